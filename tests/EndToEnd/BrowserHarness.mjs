// What the browser test and the client benchmark share: a database of
// their own, the built server on port 8080 serving the client from the
// build tree, and Debian's Chromium driven by playwright-core, with every
// page watched for console errors, uncaught exceptions and policy
// violations.
import { spawn, spawnSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const origin = 'http://127.0.0.1:8080';

export class Harness {
  constructor({ root, build, tools, browserPath, label }) {
    Object.assign(this, { root, build, tools, browserPath });
    this.dbName = `quorvel_test_${label}_` + randomUUID().slice(0, 8);
    this.attachments = fs.mkdtempSync(path.join(os.tmpdir(), `quorvel-${label}-`));
    this.children = [];
    this.failures = [];
    this.allowed = []; // console errors a phase expects (regular expressions)
    const requireTool = createRequire(path.join(tools, 'node_modules', 'noop.js'));
    this.playwright = requireTool('playwright-core');
    for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP'])
      process.on(signal, () => {
        this.cleanup().finally(() => process.exit(1));
      });
  }

  fail(message) {
    this.failures.push(message);
    console.log(`FAIL ${message}`);
  }

  psql(sql, db = this.dbName) {
    const host = process.env.QUORVEL_DB_HOST.replace(/^\[(.*)\]$/, '$1');
    const r = spawnSync(
      'psql',
      ['-X', '-q', '-A', '-t', '-v', 'ON_ERROR_STOP=1', '-h', host, '-U', 'postgres', '-d', db, '-c', sql],
      { env: { ...process.env, PGPASSWORD: process.env.QUORVEL_DB_PASSWORD }, encoding: 'utf8', timeout: 60_000 },
    );
    if (r.status !== 0) throw new Error(`psql failed: ${r.stderr}`);
    return r.stdout.trim();
  }

  serverEnv(extra = {}) {
    // QUORVEL_APP_DIR is left unset: the server must find build/app beside itself.
    const env = {
      PATH: process.env.PATH,
      TZ: 'UTC',
      QUORVEL_DB_HOST: process.env.QUORVEL_DB_HOST,
      QUORVEL_DB_PASSWORD: process.env.QUORVEL_DB_PASSWORD,
      QUORVEL_DB_NAME: this.dbName,
      QUORVEL_ATTACHMENTS_DIR: this.attachments,
      QUORVEL_ADMIN_ADDR: '',
      ...extra,
    };
    for (const k of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'TSAN_OPTIONS']) if (process.env[k]) env[k] = process.env[k];
    return env;
  }

  async startServer(extra = {}, { seed = false } = {}) {
    // Other checkouts on this machine run their servers on 8080 too: wait a
    // while for it rather than fail at once.
    for (let waited = 0; !(await portFree(8080)); waited++) {
      if (waited >= 180) throw new Error('port 8080 is in use');
      await sleep(1000);
    }
    this.psql(`CREATE DATABASE "${this.dbName}"`, 'postgres');
    this.dbCreated = true;
    const binary = path.join(this.build, 'quorvel');
    if (seed) {
      const r = spawnSync(binary, ['-seed'], {
        env: { ...this.serverEnv(extra), QUORVEL_SEED_PASSWORD: 'development', QUORVEL_SEED_PRIVATE_KEY_PLACEHOLDER: 'NotAKeyXX' },
        encoding: 'utf8',
        timeout: 120_000,
      });
      if (r.status !== 0) throw new Error(`seeding failed (${r.status}): ${r.stderr}`);
    }
    const child = spawn(binary, [], { env: this.serverEnv(extra), stdio: ['ignore', 'pipe', 'pipe'] });
    child.output = '';
    child.stdout.on('data', (d) => (child.output += d));
    child.stderr.on('data', (d) => (child.output += d));
    child.on('exit', () => (child.exited = true));
    this.children.push(child);
    this.server = child;
    const until = Date.now() + 60_000;
    while (!child.output.includes('Listening on port :8080')) {
      if (child.exited || Date.now() > until) throw new Error(`the server did not start: ${child.output}`);
      await sleep(50);
    }
    while (!(await portOpen(8080))) {
      if (Date.now() > until) throw new Error('port 8080 never opened');
      await sleep(20);
    }
  }

  async launch() {
    this.browser = await this.playwright.chromium.launch({
      executablePath: this.browserPath,
      headless: true,
      args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
    });
    return this.browser;
  }

  /** A page whose console errors, exceptions and policy violations fail the run. */
  async watchedPage(context, label) {
    await context.addInitScript(() => {
      document.addEventListener('securitypolicyviolation', (e) =>
        console.error(`policy violation: ${e.violatedDirective} blocked ${e.blockedURI}`),
      );
    });
    const page = await context.newPage();
    (this.pages ??= []).push([label, page]);
    page.on('console', (m) => {
      if (m.type() !== 'error') return;
      const text = m.text();
      if (this.allowed.some((re) => re.test(text))) return;
      this.fail(`${label}: console error: ${text}`);
    });
    page.on('pageerror', (e) => this.fail(`${label}: uncaught: ${e.message}`));
    return page;
  }

  /** Runs `f` with these console errors expected (the browser's own words for refused requests). */
  async expecting(patterns, f) {
    const before = this.allowed;
    this.allowed = [...before, ...patterns];
    try {
      return await f();
    } finally {
      this.allowed = before;
    }
  }

  /** Every page still open, as it looks now: what a failure left behind. */
  async screenshotAll(dir) {
    fs.mkdirSync(dir, { recursive: true });
    for (const [label, page] of this.pages ?? [])
      if (!page.isClosed()) await page.screenshot({ path: path.join(dir, `failed-${label}.png`) }).catch(() => {});
  }

  async cleanup() {
    try {
      await this.browser?.close();
    } catch {
      // already gone
    }
    for (const child of this.children) if (!child.exited) child.kill('SIGKILL');
    if (this.dbCreated) {
      this.dbCreated = false;
      try {
        this.psql(`DROP DATABASE IF EXISTS "${this.dbName}" WITH (FORCE)`, 'postgres');
      } catch (e) {
        console.log(String(e));
      }
    }
    fs.rmSync(this.attachments, { recursive: true, force: true });
  }
}

// --- Steps of the screens, through their labels and roles ---------------------

export async function signup(page, who) {
  await page.getByRole('tab', { name: 'Sign up' }).click();
  await page.getByLabel('User name', { exact: true }).fill(who.name);
  await page.getByLabel('Password', { exact: true }).fill(who.password);
  await page.getByLabel('Repeat the password').fill(who.password);
  await page.getByRole('button', { name: 'Create account' }).click();
  await page.getByRole('button', { name: 'Log out' }).waitFor();
}

export async function login(page, name, password) {
  await page.getByRole('form', { name: 'Log in' }).waitFor();
  await page.getByLabel('User name', { exact: true }).fill(name);
  await page.getByLabel('Password', { exact: true }).fill(password);
  await page.getByRole('button', { name: 'Log in' }).click();
}

export async function live(page) {
  await page.locator('[data-live=live]').waitFor();
}

export async function openConversation(page, name) {
  await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Conversations' }).click();
  await page.getByRole('region', { name: 'Conversations' }).getByRole('button', { name }).click();
  await page.getByRole('log', { name: 'Messages' }).waitFor();
}

export const messages = (page) => page.getByRole('log', { name: 'Messages' });

export async function sendText(page, text) {
  const box = page.getByRole('textbox', { name: 'Message', exact: true });
  await box.fill(text);
  await box.press('Enter');
}

export async function seesText(page, text) {
  await messages(page).locator('.text', { hasText: text }).first().waitFor();
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function portOpen(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.on('connect', () => {
      s.destroy();
      resolve(true);
    });
    s.on('error', () => resolve(false));
  });
}

function portFree(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen(port, () => server.close(() => resolve(true)));
  });
}

/** A small PNG of one colour, made here so the test needs no image file. */
export function png(width, height, [r, g, b]) {
  const zlib = createRequire(import.meta.url)('node:zlib');
  const row = Buffer.alloc(1 + width * 3);
  for (let x = 0; x < width; x++) row.set([r, g, b], 1 + x * 3);
  const raw = Buffer.concat(Array.from({ length: height }, () => row));
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(body) >>> 0);
    return Buffer.concat([len, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}
