// The web client's figures in headless Chromium (bench/client.sh):
// - the first load's transferred bytes as served, and gzipped (-9) as a
//   compressing front would send them;
// - the time until the login form can be used, cold (a new browser context
//   each time, RUNS of them), against a same-origin navigation to a static
//   file of the same route measured alternately in the same run;
// - the time from pressing Enter in one browser until the other shows the
//   message, MESSAGES of them, against the same server's delivery alone: a
//   post of as many sealed bytes by fetch from the first page to a raw
//   WebSocket in the second, alternately in the same run.
// Usage: node client.mjs ROOT BUILD TOOLS CHROMIUM
import crypto from 'node:crypto';
import zlib from 'node:zlib';
import { Harness, live, messages, openConversation, origin, signup } from '../tests/EndToEnd/BrowserHarness.mjs';

const [root, build, tools, browserPath] = process.argv.slice(2);
const runs = Number(process.env.RUNS ?? 30);
const count = Number(process.env.MESSAGES ?? 100);
const h = new Harness({ root, build, tools, browserPath, label: 'bench_client' });

const pct = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
};
const ms = (v) => `${v.toFixed(1)} ms`;

async function firstLoad(browser) {
  const ctx = await browser.newContext();
  const page = await h.watchedPage(ctx, 'first-load');
  const bodies = [];
  page.on('response', async (r) => bodies.push(r.body().then((b) => ({ url: r.url(), b })).catch(() => null)));
  await page.goto(origin + '/app/');
  await page.locator('form[data-ready] button[type=submit]').waitFor();
  await page.waitForLoadState('networkidle');
  const transferred = await page.evaluate(() =>
    [...performance.getEntriesByType('navigation'), ...performance.getEntriesByType('resource')].reduce(
      (n, e) => n + e.transferSize,
      0,
    ),
  );
  const files = (await Promise.all(bodies)).filter(Boolean);
  const raw = files.reduce((n, f) => n + f.b.length, 0);
  const gzip = files.reduce((n, f) => n + zlib.gzipSync(f.b, { level: 9 }).length, 0);
  await ctx.close();
  return { transferred, raw, gzip, files: files.map((f) => `${new URL(f.url).pathname} ${f.b.length}`) };
}

// performance.now() when the element first exists, from an observer set up
// before the page's own script runs.
async function timeTo(browser, target, selector) {
  const ctx = await browser.newContext();
  await ctx.addInitScript((sel) => {
    const seen = () => {
      if (!window.__ready && document.querySelector(sel)) window.__ready = performance.now();
    };
    new MutationObserver(seen).observe(document, { childList: true, subtree: true });
    document.addEventListener('DOMContentLoaded', seen);
  }, selector);
  const page = await h.watchedPage(ctx, 'usable');
  await page.goto(origin + target);
  await page.waitForFunction(() => window.__ready !== undefined);
  const t = await page.evaluate(() => window.__ready);
  await ctx.close();
  return t;
}

async function main() {
  await h.startServer();
  const browser = await h.launch();

  const load = await firstLoad(browser);

  const form = [];
  const reference = [];
  for (let i = 0; i < runs; i++) {
    form.push(await timeTo(browser, '/app/', 'form[data-ready] button[type=submit]'));
    // A document of its own asks for /favicon.ico, which the server lacks.
    reference.push(await h.expecting([/status of 404/], () => timeTo(browser, '/app/icon.svg', 'svg')));
  }

  // Two people in one conversation, as a person would set it up.
  const run = crypto.randomBytes(4).toString('hex');
  const [ctxA, ctxB] = [await browser.newContext(), await browser.newContext()];
  const a = await h.watchedPage(ctxA, 'a');
  const b = await h.watchedPage(ctxB, 'b');
  for (const p of [a, b]) {
    p.setDefaultTimeout(30_000);
    await p.goto(origin + '/app/');
  }
  const alice = { name: `a-${run}`, password: `pw a ${run}` };
  const bob = { name: `b-${run}`, password: `pw b ${run}` };
  await signup(a, alice);
  await signup(b, bob);
  await a.getByRole('button', { name: 'Friends' }).click();
  await a.getByLabel('Exact user name').fill(bob.name);
  await a.getByRole('button', { name: 'Search' }).click();
  await a.getByRole('button', { name: 'Send friend request' }).click();
  await b.getByRole('button', { name: 'Friends (1)' }).click();
  await b.locator(`[data-request="${alice.name}"]`).getByRole('button', { name: 'Accept' }).click();
  await a.locator(`[data-friend="${bob.name}"]`).getByRole('button', { name: 'Start conversation' }).click();
  await openConversation(a, bob.name);
  await b.getByRole('button', { name: 'Conversations' }).click();
  await b.getByRole('region', { name: 'Conversations' }).getByRole('button', { name: alice.name }).click();
  await messages(b).waitFor();
  await live(a);
  await live(b);

  // The moment Enter goes down in the composer, and the moment a text shows.
  await a.evaluate(() =>
    document.addEventListener('keydown', (e) => e.key === 'Enter' && (window.__sentAt = performance.timeOrigin + performance.now()), true),
  );
  const shown = (text) =>
    b.evaluate(
      (t) =>
        new Promise((resolve) => {
          const log = document.querySelector('.log');
          const look = () => {
            if ([...log.querySelectorAll('.text')].some((el) => el.textContent === t)) {
              obs.disconnect();
              resolve(performance.timeOrigin + performance.now());
            }
          };
          const obs = new MutationObserver(look);
          obs.observe(log, { childList: true, subtree: true, characterData: true });
          look();
        }),
      text,
    );
  // The reference: a raw stream in B's page on a key of its own, and posts
  // of the same shape from A's page.
  const refKey = crypto.randomUUID();
  await b.evaluate(
    (key) =>
      new Promise((resolve) => {
        const ws = new WebSocket(`ws://${location.host}/api/v1/auth/events`);
        window.__refSeen = new Map();
        ws.onopen = () => ws.send(JSON.stringify({ subscribe: [key] }));
        ws.onmessage = (e) => {
          const ev = JSON.parse(e.data);
          if (ev.type === 'subscribed') resolve();
          if (ev.type === 'message') window.__refSeen.set(ev.message.message_data.id, performance.timeOrigin + performance.now());
        };
      }),
    refKey,
  );
  const b64 = (n) => crypto.randomBytes(n).toString('base64');

  const client = [];
  const server = [];
  const box = a.getByRole('textbox', { name: 'Message', exact: true });
  for (let i = 0; i < count; i++) {
    const text = `message ${i} of ${run}`;
    await box.fill(text);
    const seen = shown(text);
    await box.press('Enter');
    const seenAt = await seen;
    client.push(seenAt - (await a.evaluate(() => window.__sentAt)));

    const id = crypto.randomUUID();
    const body = [{
      message_data: { id, data: b64(32), sender_id: b64(64), symmetric_key: b64(64) },
      message: [refKey, refKey].map((key) => ({ message_data_id: id, symmetric_key: b64(256), association_key: key, expiry: '' })),
    }];
    const sentAt = await a.evaluate(async (body) => {
      const t = performance.timeOrigin + performance.now();
      await fetch('/api/v1/auth/message', { method: 'POST', body: JSON.stringify(body) });
      return t;
    }, body);
    await b.waitForFunction((id) => window.__refSeen.has(id), id);
    server.push((await b.evaluate((id) => window.__refSeen.get(id), id)) - sentAt);
  }

  const row = (name, values, ref) =>
    `| ${name} | ${ms(pct(values, 50))} | ${ms(pct(values, 99))} | ${ms(pct(ref, 50))} | ${ms(pct(ref, 99))} | ${(pct(values, 50) / pct(ref, 50)).toFixed(2)} | ${(pct(values, 99) / pct(ref, 99)).toFixed(2)} |`;
  console.log(`\nFirst load of /app/ (${load.files.join(', ')}):`);
  console.log(`  transferred as served: ${load.transferred} bytes (bodies ${load.raw} bytes); gzip -9 of the bodies: ${load.gzip} bytes\n`);
  console.log('| Figure | p50 | p99 | reference p50 | reference p99 | ratio p50 | ratio p99 |');
  console.log('|---|---|---|---|---|---|---|');
  console.log(row(`login form usable, cold, ${runs} runs (reference: static file of /app/)`, form, reference));
  console.log(row(`send → shown in the other browser, ${count} messages (reference: post → raw stream)`, client, server));
}

let failed = false;
try {
  await main();
} catch (e) {
  console.log(String(e.stack ?? e));
  failed = true;
}
await h.cleanup();
if (failed || h.failures.length) process.exit(1);
