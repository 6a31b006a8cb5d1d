// Builds the client: type-check (tsc --noEmit), then one esbuild bundle of
// script and style, each renamed by a hash of its bytes, and index.html
// naming them.
// Usage: node build.mjs CLIENT_DIR TOOLS_DIR OUT_DIR
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

const [clientDir, toolsDir, outDir] = process.argv.slice(2);
const requireTool = createRequire(path.join(toolsDir, 'node_modules', 'noop.js'));
const esbuild = requireTool('esbuild');

// tsc resolves "preact" from the tools' node_modules through a tsconfig
// written beside them that extends the client's own.
const tsconfig = path.join(toolsDir, 'tsconfig.json');
fs.writeFileSync(
  tsconfig,
  JSON.stringify({
    extends: path.join(clientDir, 'tsconfig.json'),
    compilerOptions: { paths: { preact: ['./node_modules/preact'], 'preact/*': ['./node_modules/preact/*'] } },
    include: [path.join(clientDir, 'src')],
  }),
);
const tsc = spawnSync(path.join(toolsDir, 'node_modules', '.bin', 'tsc'), ['--noEmit', '-p', tsconfig], {
  stdio: 'inherit',
});
if (tsc.status !== 0) {
  console.error('build-client: type errors');
  process.exit(1);
}

const staging = outDir + '.new';
fs.rmSync(staging, { recursive: true, force: true });
const result = await esbuild.build({
  // Paths in the output are relative to this: the same sources give the
  // same bytes, and so the same names, from any working directory.
  absWorkingDir: clientDir,
  entryPoints: [path.join(clientDir, 'src', 'main.tsx')],
  bundle: true,
  minify: true,
  format: 'esm',
  target: ['chrome120', 'firefox120', 'safari17'],
  jsx: 'automatic',
  jsxImportSource: 'preact',
  nodePaths: [path.join(toolsDir, 'node_modules')],
  entryNames: '[name]',
  outdir: staging,
  metafile: true,
  legalComments: 'none',
  logLevel: 'warning',
});
// Each file is named by its own bytes ("main-7H2K4QZX.js"): esbuild's
// [hash] also covers the inputs' paths, so builds in two directories (two
// servers behind one balancer) would name the same bytes differently.
const base32 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
const hashed = (file) => {
  const digest = createHash('sha256').update(fs.readFileSync(file)).digest();
  let tag = '';
  for (let i = 0; i < 8; i++) tag += base32[digest[i] & 31];
  const ext = path.extname(file);
  const name = `${path.basename(file, ext)}-${tag}${ext}`;
  fs.renameSync(file, path.join(path.dirname(file), name));
  return name;
};
const outputs = Object.keys(result.metafile.outputs).map((o) => path.resolve(clientDir, o));
const script = hashed(outputs.find((o) => o.endsWith('.js')));
const style = hashed(outputs.find((o) => o.endsWith('.css')));
const page = fs
  .readFileSync(path.join(clientDir, 'index.html'), 'utf8')
  .replace('__SCRIPT__', script)
  .replace('__STYLE__', style);
fs.writeFileSync(path.join(staging, 'index.html'), page);
fs.copyFileSync(path.join(clientDir, 'icon.svg'), path.join(staging, 'icon.svg'));
// Replaced whole, so a server reading it meanwhile sees the old set or the new.
fs.rmSync(outDir + '.old', { recursive: true, force: true });
if (fs.existsSync(outDir)) fs.renameSync(outDir, outDir + '.old');
fs.renameSync(staging, outDir);
fs.rmSync(outDir + '.old', { recursive: true, force: true });
console.log(`build-client: ${outDir}: ${fs.readdirSync(outDir).join(' ')}`);
