// The web client in a real browser (Debian's Chromium) against the built
// server and a real database:
// - two people sign up, become friends, start a conversation and exchange
//   texts and pictures both ways, each seeing the other's arrive live;
// - both reload and read the history; one changes the password, logs in
//   from a third browser and still reads it;
// - afterwards no plaintext they used is in any text column of any table,
//   and no uploaded picture's bytes are in the attachment directory;
// - the server's refusals and a lost connection show as readable messages,
//   a ciphertext that does not open shows as "cannot be read";
// - the seeded data opens with the seed's private key, and a message the
//   browser writes there opens in an independent reader (node:crypto) that
//   follows the seeder's layout.
// Any console error, uncaught exception or policy violation fails the run.
// Screenshots of the main screens go to BUILD/client-screenshots.
//
// Usage: node BrowserClient.mjs ROOT BUILD TOOLS CHROMIUM
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { Harness, live, login, messages, openConversation, origin, png, seesText, sendText, signup } from './BrowserHarness.mjs';

const [root, build, tools, browserPath] = process.argv.slice(2);
const h = new Harness({ root, build, tools, browserPath, label: 'browser' });
const shots = path.join(build, 'client-screenshots');
const timeout = 20_000; // any one wait
const run = randomWord();
const alice = { name: `alice-${run}`, password: `first secret ${run}` };
const bob = { name: `bob-${run}`, password: `bob's secret ${run}` };
const newPassword = `second secret ${run}`;
// Every plaintext the two send; none may reach the database.
const plaintexts = [];
const said = (text) => (plaintexts.push(text), text);
const refused = [/Failed to load resource: the server responded with a status of (401|403|413|422)/];

function randomWord() {
  return crypto.randomBytes(6).toString('hex');
}

function check(ok, message) {
  if (!ok) h.fail(message);
  return ok;
}

async function step(name, f) {
  console.log(`-- ${name}`);
  try {
    await f();
  } catch (e) {
    h.fail(`${name}: ${e.stack ?? e}`);
    await h.screenshotAll(shots);
    throw e;
  }
}

async function open(context, label, viewport) {
  const page = await h.watchedPage(context, label);
  if (viewport) await page.setViewportSize(viewport);
  page.setDefaultTimeout(timeout);
  await page.goto(origin + '/app/');
  return page;
}

async function seesPicture(page, name) {
  const img = messages(page).getByRole('img', { name: `Picture: ${name}` }).first();
  await img.waitFor();
  const shown = await img.evaluate(
    (el) => new Promise((resolve) => {
      const done = () => resolve({ src: el.src, width: el.naturalWidth });
      if (el.complete) done();
      else el.addEventListener('load', done, { once: true });
    }),
  );
  check(shown.src.startsWith('blob:') && shown.width > 0, `${name} shows from a blob: URL (${JSON.stringify(shown)})`);
}

// Controls a screen reader could not name: none may be left.
async function unlabelled(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('input, select, textarea, button')]
      .filter((el) => !(el.labels?.length || el.getAttribute('aria-label') || (el.tagName === 'BUTTON' && el.textContent.trim())))
      .map((el) => el.outerHTML.slice(0, 80)),
  );
}

async function shot(page, name) {
  const missing = await unlabelled(page);
  check(missing.length === 0, `${name}: controls without a label: ${missing.join(' ')}`);
  fs.mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, `${name}.png`) });
}

// --- An independent reader of the seeder's layout ---------------------------

const seedKey = fs.readFileSync(path.join(root, 'tests', 'keys', 'development-seed-private-key.pem'), 'utf8');
const rsaOpen = (text) =>
  crypto.privateDecrypt({ key: seedKey, padding: crypto.constants.RSA_PKCS1_OAEP_PADDING, oaepHash: 'sha256' }, Buffer.from(text, 'base64'));
function aesOpen(key, text) {
  const data = Buffer.from(text, 'base64');
  const d = crypto.createDecipheriv('aes-256-cbc', key, data.subarray(0, 16));
  return Buffer.concat([d.update(data.subarray(16)), d.final()]).toString('utf8');
}

async function apiAs(name, password) {
  const res = await fetch(origin + '/api/v1/login', { method: 'POST', body: JSON.stringify({ username: name, password }) });
  const cookie = res.headers.get('set-cookie').split(';')[0];
  const me = await res.json();
  const get = async (p) => (await fetch(origin + '/api/v1/auth' + p, { headers: { cookie } })).json();
  return { me, get };
}

/** The newest texts under testUser's side of the seeded conversation, opened with node:crypto. */
async function readSeededConversation() {
  const { me, get } = await apiAs('testUser', 'development');
  const [entry] = await get('/conversations');
  const k = rsaOpen(entry.symmetric_key);
  const detailId = aesOpen(k, entry.conversation_detail_id);
  const [detail] = await get(`/conversation_details?conversation_detail_ids=${detailId}`);
  const mine = detail.users.find((u) => aesOpen(k, u.user_id) === me.user_id);
  const key = aesOpen(k, mine.association_key);
  const list = await get(`/messages/${key}`);
  return list.map((m) => {
    const w = rsaOpen(m.symmetric_key);
    const x = Buffer.from(aesOpen(w, m.message_data.symmetric_key), 'base64');
    return { text: aesOpen(x, m.message_data.data), sender: aesOpen(x, m.message_data.sender_id) };
  });
}

// --- The run -------------------------------------------------------------------

async function main() {
  await h.startServer({ QUORVEL_MAX_BODY_BYTES: String(1 << 20) }, { seed: true });
  const browser = await h.launch();
  const ctxA = await browser.newContext();
  const ctxB = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  let a, b;
  const picA = png(160, 100, [200, 60, 40]);
  const picB = png(100, 140, [40, 90, 200]);
  const conversationName = bob.name; // a two-person conversation is named by the other person

  await step('the login form loads under the strict policy', async () => {
    a = await open(ctxA, 'alice');
    await shot(a, 'login');
    b = await open(ctxB, 'bob');
  });

  await step('the log-in works from the keyboard alone', async () => {
    const ctx = await browser.newContext();
    const p = await open(ctx, 'keyboard');
    await signup(p, { name: `carol-${run}`, password: `carol ${run}` });
    await p.getByRole('button', { name: 'Log out' }).click();
    await p.getByRole('form', { name: 'Log in' }).waitFor();
    // The tabs, then the name and the password; Enter submits.
    for (let i = 0; i < 3; i++) await p.keyboard.press('Tab');
    await p.keyboard.type(`carol-${run}`);
    await p.keyboard.press('Tab');
    await p.keyboard.type(`carol ${run}`);
    await p.keyboard.press('Enter');
    await p.getByRole('button', { name: 'Log out' }).waitFor();
    await ctx.close();
  });

  await step('both sign up and are logged in', async () => {
    await signup(a, alice);
    await signup(b, bob);
    await live(a);
    await live(b);
  });

  await step('a taken name is refused readably', async () => {
    const ctx = await browser.newContext();
    const p = await open(ctx, 'taken');
    await h.expecting(refused, async () => {
      await p.getByRole('tab', { name: 'Sign up' }).click();
      await p.getByLabel('User name', { exact: true }).fill(alice.name);
      await p.getByLabel('Password', { exact: true }).fill('whatever');
      await p.getByLabel('Repeat the password').fill('whatever');
      await p.getByRole('button', { name: 'Create account' }).click();
      await p.getByRole('alert').filter({ hasText: 'That user name is taken' }).waitFor();
    });
    await ctx.close();
  });

  await step('alice finds bob and asks; bob sees the request live and accepts', async () => {
    await a.getByRole('button', { name: 'Friends' }).click();
    await a.getByLabel('Exact user name').fill(bob.name);
    await a.getByRole('button', { name: 'Search' }).click();
    await a.getByRole('button', { name: 'Send friend request' }).click();
    await a.getByText(`Friend request sent to ${bob.name}.`).waitFor();
    await b.getByRole('button', { name: 'Friends (1)' }).click();
    const request = b.locator(`[data-request="${alice.name}"]`);
    await request.waitFor();
    await shot(b, 'friend-request');
    await request.getByRole('button', { name: 'Accept' }).click();
    await b.locator(`[data-friend="${alice.name}"]`).waitFor();
    // Alice's list gains bob from the event of his entry, without a reload.
    await a.locator(`[data-friend="${bob.name}"]`).waitFor();
  });

  let started = '';
  await step('alice starts the conversation; both exchange texts and pictures live', async () => {
    started = h.psql('SELECT now()');
    await a.locator(`[data-friend="${bob.name}"]`).getByRole('button', { name: 'Start conversation' }).click();
    await openConversation(a, conversationName);
    // Bob's client learns of it by its poll, then follows its key.
    await b.getByRole('button', { name: 'Conversations' }).click();
    await b.getByRole('region', { name: 'Conversations' }).getByRole('button', { name: alice.name }).click();
    await messages(b).waitFor();
    await live(b);
    const first = said(`Hello Bob, the first words ${run}`);
    await sendText(a, first);
    await seesText(b, first);
    const reply = said(`Hi Alice, a reply ${run}`);
    await sendText(b, reply);
    await seesText(a, reply);
    await a.getByLabel('Attach a file').setInputFiles({ name: `red-${run}.png`, mimeType: 'image/png', buffer: picA });
    await seesPicture(b, `red-${run}.png`);
    await b.getByLabel('Attach a file').setInputFiles({ name: `blue-${run}.png`, mimeType: 'image/png', buffer: picB });
    await seesPicture(a, `blue-${run}.png`);
    plaintexts.push(`red-${run}.png`, `blue-${run}.png`);
    const doc = Buffer.from(`A plain document ${run}`);
    plaintexts.push(doc.toString(), `notes-${run}.txt`);
    await a.getByLabel('Attach a file').setInputFiles({ name: `notes-${run}.txt`, mimeType: 'text/plain', buffer: doc });
    const link = messages(b).getByRole('link', { name: `Download notes-${run}.txt` });
    await link.waitFor();
    check((await link.getAttribute('href')).startsWith('blob:'), 'a file that is no picture is offered as a download');
    // An SVG can carry script: never shown inline, whatever its sender says.
    const svg = Buffer.from(`<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>`);
    await b.getByLabel('Attach a file').setInputFiles({ name: `drawing-${run}.svg`, mimeType: 'image/svg+xml', buffer: svg });
    await messages(a).getByRole('link', { name: `Download drawing-${run}.svg` }).waitFor();
    check((await messages(a).getByRole('img', { name: `Picture: drawing-${run}.svg` }).count()) === 0, 'an SVG is not shown inline');
    await shot(a, 'conversation');
    await shot(b, 'conversation-phone');
  });

  await step('both reload and read the history', async () => {
    for (const [page, name] of [[a, conversationName], [b, alice.name]]) {
      await page.reload();
      await live(page);
      await openConversation(page, name);
      for (const text of plaintexts.slice(0, 2)) await seesText(page, text);
    }
    await seesPicture(a, `blue-${run}.png`);
    await seesPicture(b, `red-${run}.png`);
  });

  await step('settings: the default expiry and a profile picture', async () => {
    await a.getByRole('button', { name: 'Settings' }).click();
    await a.getByLabel('Default for new messages').selectOption('one_day');
    await a.getByText('The default expiry is saved.').waitFor();
    await a.getByLabel('Choose a picture').setInputFiles({ name: 'me.png', mimeType: 'image/png', buffer: picA });
    await a.getByText('Your picture is saved.').waitFor();
    await shot(a, 'settings');
  });

  await step('alice changes her password and reads the history from a third browser', async () => {
    await a.getByLabel('Current password', { exact: true }).fill(alice.password);
    await a.getByLabel('New password', { exact: true }).fill(newPassword);
    await a.getByLabel('Repeat the new password').fill(newPassword);
    await a.getByRole('button', { name: 'Change password' }).click();
    await a.getByText('Your password is changed').waitFor();
    plaintexts.push(alice.password, newPassword, bob.password);

    const ctxC = await browser.newContext();
    const c = await open(ctxC, 'alice-again');
    await h.expecting(refused, async () => {
      await login(c, alice.name, alice.password);
      await c.getByRole('alert').filter({ hasText: 'Wrong user name or password.' }).waitFor();
    });
    await login(c, alice.name, newPassword);
    await live(c);
    await openConversation(c, conversationName);
    for (const text of plaintexts.slice(0, 2)) await seesText(c, text);
    await seesPicture(c, `blue-${run}.png`);
    // A message sent now takes the new default expiry, and shows it.
    const later = said(`Sent with an expiry ${run}`);
    await sendText(c, later);
    await seesText(b, later);
    await messages(c).locator('article', { hasText: later }).getByText('expires').waitFor();
    const stored = h.psql(`SELECT expiry_raw FROM messages ORDER BY created_at DESC LIMIT 1`);
    check(/^\d{4}-\d\d-\d\dT/.test(stored), `the message's expiry is stored (${stored})`);

    await step('a file too large for the server is refused readably', async () => {
      await h.expecting([...refused, /net::ERR_/], async () => {
        await c.getByLabel('Attach a file').setInputFiles({
          name: 'big.bin',
          mimeType: 'application/octet-stream',
          buffer: crypto.randomBytes(900 * 1024),
        });
        await c.getByRole('alert').filter({ hasText: /too large|cannot be reached/ }).waitFor();
      });
      const text = await c.getByRole('alert').first().textContent();
      check(text.includes('too large'), `the refusal names the size: "${text}"`);
    });

    await step('a lost connection is told, and the page recovers', async () => {
      await h.expecting([/net::ERR_INTERNET_DISCONNECTED/, /WebSocket connection to .* failed/], async () => {
        await ctxC.setOffline(true);
        await sendText(c, 'never sent');
        await c.getByRole('alert').filter({ hasText: 'The server cannot be reached' }).waitFor();
        await ctxC.setOffline(false);
        await live(c);
      });
    });
  });

  await step('no plaintext reaches the database, no picture the attachment directory', async () => {
    const columns = h
      .psql(`SELECT table_name || '.' || column_name FROM information_schema.columns
             WHERE table_schema = 'public' AND data_type IN ('text', 'character varying', 'character')`)
      .split('\n');
    check(columns.length > 10, `text columns found: ${columns.length}`);
    for (const text of plaintexts) {
      const literal = "'" + text.replaceAll("'", "''") + "'";
      const hits = columns.filter((c) => {
        const [table, column] = c.split('.');
        return h.psql(`SELECT count(*) FROM "${table}" WHERE strpos("${column}", ${literal}) > 0`) !== '0';
      });
      check(hits.length === 0, `"${text}" is stored in the clear in ${hits.join(', ')}`);
    }
    const files = fs.readdirSync(h.attachments);
    check(files.length >= 4, `uploads stored: ${files.length}`);
    for (const f of files) {
      const bytes = fs.readFileSync(path.join(h.attachments, f));
      check(!bytes.includes(picA) && !bytes.includes(picB) && !bytes.includes(Buffer.from('\x89PNG', 'latin1')),
        `${f} holds a picture in the clear`);
    }
  });

  await step('a tampered message shows as "cannot be read" and the rest stays', async () => {
    const md = h.psql(`SELECT md.id FROM message_data md JOIN messages m ON m.message_data_id = md.id
                       WHERE md.data <> '' AND m.created_at > '${started}' ORDER BY m.created_at LIMIT 1`);
    h.psql(`UPDATE message_data SET data = '${crypto.randomBytes(48).toString('base64')}' WHERE id = '${md}'`);
    await b.reload();
    await openConversation(b, alice.name);
    await messages(b).getByText('This message cannot be read.').first().waitFor();
    await seesText(b, plaintexts[1]);
  });

  await step('the events route being unavailable is told', async () => {
    const ctx = await browser.newContext();
    await ctx.routeWebSocket(/\/api\/v1\/auth\/events/, (ws) => ws.close({ code: 1011, reason: 'unavailable' }));
    const p = await open(ctx, 'no-events');
    await login(p, bob.name, bob.password);
    await p.getByRole('status').filter({ hasText: /unavailable|lost/ }).waitFor();
    await openConversation(p, alice.name);
    await seesText(p, plaintexts[1]);
    await ctx.close();
  });

  await step('the seeded data: unreadable without the seed key, readable with it', async () => {
    const wrong = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 }).privateKey.export({ type: 'pkcs8', format: 'pem' });
    const ctx = await browser.newContext();
    const p = await open(ctx, 'seeded');
    await login(p, 'testUser', 'development');
    await p.getByLabel('Or paste it').fill(wrong);
    await p.getByRole('button', { name: 'Unlock' }).click();
    await p.getByRole('button', { name: /^Friends/ }).click();
    await p.getByText('cannot be read').first().waitFor();
    await p.getByRole('button', { name: 'Log out' }).click();

    await login(p, 'testUser', 'development');
    await p.getByLabel('Private key file').setInputFiles(path.join(root, 'tests', 'keys', 'development-seed-private-key.pem'));
    await p.getByRole('button', { name: 'Unlock' }).click();
    await openConversation(p, 'Test Conversation');
    await seesText(p, 'Test Message');
    // Scrolling back pages through all 101 seeded messages.
    for (let i = 0; i < 10; i++) {
      const before = await messages(p).locator('article').count();
      if (before >= 101) break;
      await messages(p).getByRole('button', { name: 'Load older messages' }).click();
      await p.waitForFunction((n) => document.querySelectorAll('.log article').length > n, before);
    }
    check((await messages(p).locator('article').count()) === 101, 'all 101 seeded messages are read');
    check((await messages(p).getByText('cannot be read').count()) === 0, 'every seeded message opens');
    await shot(p, 'seeded');
    const interop = said(`Written in the browser ${run}`);
    await sendText(p, interop);
    await seesText(p, interop);
    const read = await readSeededConversation();
    const me = h.psql(`SELECT id FROM users WHERE username = 'testUser'`);
    check(read.some((m) => m.text === interop && m.sender === me), `node:crypto reads the browser's message: ${JSON.stringify(read.slice(0, 2))}`);
    await ctx.close();
  });
}

let crashed = false;
try {
  await main();
} catch (e) {
  if (!h.failures.length) h.fail(String(e.stack ?? e));
  crashed = true;
}
const serverLog = h.server?.output ?? '';
await h.cleanup();
if (/AddressSanitizer|ThreadSanitizer|runtime error:/.test(serverLog)) h.fail(`the server reported: ${serverLog.slice(-4000)}`);
if (h.failures.length || crashed) {
  console.log(`${h.failures.length} failure(s)`);
  process.exit(1);
}
console.log('the browser client passed every step');
