// The API reference checked against the real server: the built binary serves
// port 8080 on a database of its own, Stoplight Prism's validation proxy
// (errors on) stands in front of it, and every route of src/Api/Routes.cpp
// is driven through the proxy, its main flows and main failures.
//
// A case fails when Prism reports a violation in either direction (an
// `sl-violations` header, or Prism answering in the server's place), when
// the status is not the one the case expects, or when the reply does not
// match the document: the status must be described, the Content-Type must be
// the described one (none for empty replies), text bodies must match their
// schema, and JSON carried in text must match its `contentSchema`, with its
// keys in the document's order. A route of the route table that no case
// sent fails the run too.
//
// Usage: node OpenApiProxy.mjs ROOT BINARY PRISM_PREFIX
// (QUORVEL_DB_HOST and QUORVEL_DB_PASSWORD from the environment.)
import { spawn, spawnSync } from 'node:child_process';
import { createHash, randomUUID } from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const [root, binary, prismPrefix] = process.argv.slice(2);
const requireTool = createRequire(path.join(prismPrefix, 'node_modules', 'noop.js'));
const yaml = requireTool('js-yaml');
const Ajv2020 = requireTool('ajv/dist/2020').default;
const addFormats = requireTool('ajv-formats');

const documentPath = path.join(root, 'docs', 'openapi.yaml');
const doc = yaml.load(fs.readFileSync(documentPath, 'utf8'));
const ajv = new Ajv2020({ strict: false, allErrors: true });
addFormats(ajv);
ajv.addSchema({ $id: 'doc', components: doc.components });

const maxBodyBytes = 1 << 20; // the server's limit in this run
const deadline = Date.now() + 240_000; // the whole run
const failures = [];
const sent = new Set(); // "METHOD /path/{template}" of every case sent
let cases = 0;

function fail(label, message) {
  failures.push(`${label}: ${message}`);
  console.log(`FAIL ${label}: ${message}`);
}

// --- Processes ------------------------------------------------------------

const children = [];
function start(command, args, env) {
  const child = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  child.output = '';
  child.stdout.on('data', (d) => (child.output += d));
  child.stderr.on('data', (d) => (child.output += d));
  child.exited = false;
  child.on('exit', () => (child.exited = true));
  children.push(child);
  return child;
}

function stopAll() {
  for (const child of children) {
    if (child.exited) continue;
    try {
      process.kill(-child.pid, 'SIGKILL'); // its whole process group: Prism forks
    } catch {
      // already gone
    }
  }
}
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, () => {
    stopAll();
    dropDatabase();
    if (attachments) fs.rmSync(attachments, { recursive: true, force: true });
    process.exit(1);
  });
}

async function waitFor(child, needle, ms) {
  const until = Math.min(Date.now() + ms, deadline);
  while (Date.now() < until) {
    if (child.output.includes(needle)) return true;
    if (child.exited) return false;
    await new Promise((r) => setTimeout(r, 50));
  }
  return false;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// --- Database -------------------------------------------------------------

const dbName = 'quorvel_test_openapi_' + randomUUID().slice(0, 8);
const pgEnv = { ...process.env, PGPASSWORD: process.env.QUORVEL_DB_PASSWORD };
function psql(sql) {
  const host = process.env.QUORVEL_DB_HOST.replace(/^\[(.*)\]$/, '$1');
  const r = spawnSync(
    'psql',
    ['-X', '-q', '-v', 'ON_ERROR_STOP=1', '-h', host, '-U', 'postgres', '-d', 'postgres', '-c', sql],
    { env: pgEnv, encoding: 'utf8', timeout: 30_000 },
  );
  if (r.status !== 0) throw new Error(`psql failed: ${r.stderr}`);
}
let dbCreated = false;
function dropDatabase() {
  if (!dbCreated) return;
  dbCreated = false;
  try {
    psql(`DROP DATABASE IF EXISTS "${dbName}" WITH (FORCE)`);
  } catch (e) {
    console.log(String(e));
  }
}

// --- The document ---------------------------------------------------------

// The document's path template matching `pathname`, with the operation.
function findOperation(method, pathname) {
  for (const [template, item] of Object.entries(doc.paths)) {
    const pattern = new RegExp(
      '^' + template.replace(/[.*+?^$()|[\]\\]/g, '\\$&').replace(/\{[^}]+\}/g, '[^/]+') + '$',
    );
    if (pattern.test(pathname) && item[method.toLowerCase()])
      return { template, operation: item[method.toLowerCase()] };
  }
  return null;
}

function resolve(node) {
  while (node && node.$ref) {
    node = node.$ref
      .slice(2)
      .split('/')
      .reduce((n, key) => n[key], doc);
  }
  return node;
}

// Errors of `value` against a schema of the document.
function schemaErrors(schema, value) {
  const wrapped = JSON.parse(
    JSON.stringify(schema).replace(/"#\/components\//g, '"doc#/components/'),
  );
  const validate = ajv.compile(wrapped);
  return validate(value) ? [] : validate.errors.map((e) => `${e.instancePath} ${e.message}`);
}

// Keys of `value` out of the order in which `schema` lists its properties.
function orderErrors(schema, value, where = '') {
  schema = resolve(schema);
  if (!schema || value === null || typeof value !== 'object') return [];
  for (const alternatives of [schema.oneOf, schema.anyOf]) {
    if (!alternatives) continue;
    const kind = Array.isArray(value) ? 'array' : 'object';
    const match = alternatives.map(resolve).find((s) => s.type === kind);
    return match ? orderErrors(match, value, where) : [];
  }
  if (Array.isArray(value))
    return value.flatMap((v, i) => orderErrors(schema.items, v, `${where}/${i}`));
  if (!schema.properties) return [];
  const expected = Object.keys(schema.properties).filter((k) => k in value);
  const actual = Object.keys(value).filter((k) => k in schema.properties);
  const errors = [];
  if (expected.join() !== actual.join())
    errors.push(`${where || '/'} keys ${actual.join(',')} not in the order ${expected.join(',')}`);
  for (const key of actual)
    errors.push(...orderErrors(schema.properties[key], value[key], `${where}/${key}`));
  return errors;
}

function checkReply(label, method, pathname, status, headers, body) {
  const found = findOperation(method, pathname);
  if (!found) return fail(label, `the document has no ${method} ${pathname}`);
  const response = resolve(found.operation.responses[String(status)]);
  if (!response) return fail(label, `status ${status} is not described`);
  const type = headers.get('content-type');
  if (!response.content) {
    // A HEAD reply keeps the type of the body a GET would get.
    if (body !== '' || (type !== null && method !== 'HEAD'))
      fail(label, `an empty reply is described, got ${JSON.stringify(type)} ${JSON.stringify(body)}`);
    return;
  }
  const media = response.content[type] ?? response.content['*/*'];
  if (!media) return fail(label, `Content-Type ${type} is not described for ${status}`);
  if (!media.schema || media.schema.contentMediaType === 'application/octet-stream') return;
  for (const e of schemaErrors(media.schema, body)) fail(label, `body ${e}: ${body}`);
  if (media.schema.contentSchema) {
    let value;
    try {
      value = JSON.parse(body);
    } catch {
      return fail(label, `body is no JSON: ${body}`);
    }
    for (const e of schemaErrors(media.schema.contentSchema, value)) fail(label, `JSON ${e}`);
    for (const e of orderErrors(media.schema.contentSchema, value)) fail(label, `JSON ${e}`);
    return value;
  }
}

// --- Requests through the proxy -------------------------------------------

let proxy = '';

// Sends one case through the proxy and checks it. `expect` is the status the
// server must answer; returns the reply (its JSON in `json`).
async function send(label, { method = 'GET', target, cookie, body, headers = {}, expect }) {
  cases++;
  const pathname = target.split('?')[0];
  const found = findOperation(method, pathname);
  if (found) sent.add(`${method} ${found.template}`);
  const init = { method, headers: { ...headers }, redirect: 'manual', signal: AbortSignal.timeout(30_000) };
  if (cookie !== undefined) init.headers.Cookie = cookie;
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = typeof body === 'string' ? body : JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(proxy + target, init);
  } catch (e) {
    fail(label, `no reply: ${e}`);
    return { status: 0, headers: new Headers(), text: '' };
  }
  const text = await res.text();
  const violations = res.headers.get('sl-violations');
  if (violations) fail(label, `Prism reports violations: ${violations}`);
  if (res.status !== expect) fail(label, `status ${res.status}, expected ${expect}: ${text}`);
  else if (!violations) {
    const json = checkReply(label, method, pathname, res.status, res.headers, text);
    return { status: res.status, headers: res.headers, text, json };
  }
  return { status: res.status, headers: res.headers, text };
}

// A request the document refuses: Prism must answer it itself, with its
// violations, and never hand it on.
async function refusedByDocument(label, { method = 'GET', target, cookie, body }) {
  cases++;
  const init = { method, headers: {}, signal: AbortSignal.timeout(30_000) };
  if (cookie !== undefined) init.headers.Cookie = cookie;
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch(proxy + target, init);
  await res.text();
  const byPrism =
    res.headers.get('sl-violations') || (res.headers.get('content-type') || '').startsWith('application/problem+json');
  if (res.status < 400 || !byPrism)
    fail(label, `Prism let it through (${res.status}); the document does not refuse it`);
}

// Every route of the route table, as "METHOD /path/{var}".
function routeTable() {
  const source = fs.readFileSync(path.join(root, 'src', 'Api', 'Routes.cpp'), 'utf8');
  const routes = [];
  for (const m of source.matchAll(/(api|authAPI)\.Handle\("([^"]+)",\s*[\w:]+\)\.Methods\(\{"(\w+)"\}\)/g)) {
    const prefix = m[1] === 'api' ? '/api/v1' : '/api/v1/auth';
    routes.push(`${m[3]} ${prefix}${m[2]}`);
  }
  if (/router\.PathPrefix\("\/files\/"/.test(source)) routes.push('GET /files/{name}');
  return routes;
}

// A WebSocket handshake cannot pass the proxy, which answers over plain
// HTTP: it goes to the server itself, and its 101 is checked against the
// document's description (its headers, and the key's answer).
async function handshake(label, cookie) {
  cases++;
  const key = Buffer.from(randomUUID().replace(/-/g, ''), 'hex').toString('base64');
  const head = await new Promise((resolve) => {
    const socket = net.connect(8080, '127.0.0.1');
    let text = '';
    socket.setTimeout(30_000, () => socket.destroy());
    socket.on('data', (d) => {
      text += d.toString('latin1');
      if (text.includes('\r\n\r\n')) socket.destroy();
    });
    socket.on('close', () => resolve(text));
    socket.on('error', () => {});
    socket.write(
      `GET /api/v1/auth/events HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nCookie: ${cookie}\r\n` +
        `Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n` +
        `Sec-WebSocket-Key: ${key}\r\n\r\n`,
    );
  });
  const [statusLine, ...lines] = head.split('\r\n\r\n')[0].split('\r\n');
  const fields = new Map(lines.map((l) => [l.slice(0, l.indexOf(':')).toLowerCase(), l.slice(l.indexOf(':') + 1).trim()]));
  if (!statusLine.startsWith('HTTP/1.1 101 ')) return fail(label, `no 101: ${statusLine}`);
  const response = findOperation('GET', '/api/v1/auth/events').operation.responses['101'];
  for (const name of Object.keys(response.headers ?? {}))
    if (!fields.has(name.toLowerCase())) fail(label, `the 101 lacks ${name}`);
  const accept = createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
  if (fields.get('sec-websocket-accept') !== accept) fail(label, `Sec-WebSocket-Accept ${fields.get('sec-websocket-accept')}, expected ${accept}`);
  if ((fields.get('upgrade') ?? '').toLowerCase() !== 'websocket') fail(label, `Upgrade: ${fields.get('upgrade')}`);
}

// --- The flows --------------------------------------------------------------

const png = Buffer.from(
  '89504e470d0a1a0a0000000d4948445200000001000000010806000000' +
    '1f15c4890000000d49444154789c6360000002000001e221bc330000000049454e44ae426082',
  'hex',
);

async function run() {
  const stamp = randomUUID().slice(0, 8);
  const nameA = `openapi-a-${stamp}`;
  const nameB = `openapi-b-${stamp}`;
  const account = (name) => ({
    username: name,
    password: 'pw-' + name,
    confirm_password: 'pw-' + name,
    email: '',
    asymmetric_private_key: 'enc-private',
    asymmetric_public_key: 'public-' + name,
    symmetric_key: 'enc-symmetric',
  });

  // Accounts.
  for (const name of [nameA, nameB])
    await send(`signup ${name}`, { method: 'POST', target: '/api/v1/signup', body: account(name), expect: 204 });
  await send('signup: name taken', { method: 'POST', target: '/api/v1/signup', body: account(nameA), expect: 422 });
  await send('signup: passwords differ', {
    method: 'POST',
    target: '/api/v1/signup',
    body: { ...account(`openapi-c-${stamp}`), confirm_password: 'other' },
    expect: 422,
  });

  const login = async (name, password = 'pw-' + name, expect = 200) =>
    send(`login ${name}`, { method: 'POST', target: '/api/v1/login', body: { username: name, password }, expect });
  const loggedA = await login(nameA);
  const loggedB = await login(nameB);
  await login(nameA, 'wrong', 401);
  if (!loggedA.json || !loggedB.json) throw new Error('login gave no account; cannot go on');
  const cookieOf = (reply) => (reply.headers.get('set-cookie') || '').split(';')[0];
  const a = { id: loggedA.json.user_id, cookie: cookieOf(loggedA) };
  const b = { id: loggedB.json.user_id, cookie: cookieOf(loggedB) };
  const stale = `session_token=${randomUUID()}`;

  await send('check', { target: '/api/v1/auth/check', cookie: a.cookie, expect: 200 });
  await send('check: unknown session', { target: '/api/v1/auth/check', cookie: stale, expect: 401 });

  await send('user expiry', {
    method: 'POST', target: '/api/v1/auth/message_expiry', cookie: a.cookie,
    body: { message_expiry: 'one_day' }, expect: 204,
  });
  await send('user expiry: unknown session', {
    method: 'POST', target: '/api/v1/auth/message_expiry', cookie: stale,
    body: { message_expiry: 'one_day' }, expect: 401,
  });

  const upload = { mimetype: 'image/png', extension: 'png', data: png.toString('base64') };
  await send('profile image', { method: 'POST', target: '/api/v1/auth/image', cookie: a.cookie, body: upload, expect: 204 });
  await send('profile image: data no base64', {
    method: 'POST', target: '/api/v1/auth/image', cookie: a.cookie, body: { ...upload, data: 'abcde' }, expect: 500,
  });
  const relogged = await login(nameA);
  const picture = relogged.json?.image_link;
  if (!picture) fail('login after the picture', 'no image_link');
  if (relogged.json?.message_expiry_default !== 'one_day') fail('login after the expiry', 'expiry not one_day');

  // Files.
  if (picture) {
    await send('file', { target: `/files/${picture}`, expect: 200 });
    await send('file: HEAD', { method: 'HEAD', target: `/files/${picture}`, expect: 200 });
    await send('file: one range', { target: `/files/${picture}`, headers: { Range: 'bytes=0-7' }, expect: 206 });
    await send('file: range past the end', {
      target: `/files/${picture}`, headers: { Range: 'bytes=100000-' }, expect: 416,
    });
  }
  await send('file: unknown', { target: '/files/no-such-file', expect: 404 });

  // Users.
  await send('search user', { target: `/api/v1/auth/users?username=${nameB}`, cookie: a.cookie, expect: 200 });
  await send('search user: unknown', { target: `/api/v1/auth/users?username=nobody-${stamp}`, cookie: a.cookie, expect: 404 });

  // Friend requests: A asks B, B accepts; A asks again, B rejects.
  const ask = (to, from) => ({
    user_id: to.id, friend_id: from.id, friend_username: 'enc-name', friend_image_path: '',
    asymmetric_public_key: 'public', symmetric_key: 'enc-key',
  });
  const created = await send('friend request', {
    method: 'POST', target: '/api/v1/auth/friend_request', cookie: a.cookie, body: ask(b, a), expect: 200,
  });
  await send('friend request: no such account', {
    method: 'POST', target: '/api/v1/auth/friend_request', cookie: a.cookie,
    body: ask({ id: randomUUID() }, a), expect: 500,
  });
  const listed = await send('friend requests', { target: '/api/v1/auth/friend_requests', cookie: b.cookie, expect: 200 });
  if (listed.json && listed.json.length !== 1) fail('friend requests', `${listed.json.length} listed, expected 1`);
  await send('friend requests: page past the end', {
    target: '/api/v1/auth/friend_requests?page=3', cookie: b.cookie, expect: 200,
  });
  if (created.json) {
    await send('accept: another account\'s request', {
      method: 'POST', target: `/api/v1/auth/friend_request/${created.json.id}`, cookie: a.cookie,
      body: ask(a, b), expect: 404,
    });
    await send('accept', {
      method: 'POST', target: `/api/v1/auth/friend_request/${created.json.id}`, cookie: b.cookie,
      body: ask(a, b), expect: 204,
    });
  }
  await send('accept: unknown', {
    method: 'POST', target: `/api/v1/auth/friend_request/${randomUUID()}`, cookie: b.cookie, body: ask(a, b), expect: 404,
  });
  const again = await send('friend request again', {
    method: 'POST', target: '/api/v1/auth/friend_request', cookie: a.cookie, body: ask(b, a), expect: 200,
  });
  if (again.json)
    await send('reject', { method: 'DELETE', target: `/api/v1/auth/friend_request/${again.json.id}`, cookie: b.cookie, expect: 204 });
  await send('reject: unknown', { method: 'DELETE', target: `/api/v1/auth/friend_request/${randomUUID()}`, cookie: b.cookie, expect: 500 });
  await send('qr code', {
    method: 'POST', target: '/api/v1/auth/friend_request/qr_code', cookie: a.cookie,
    body: [ask(a, b), ask(b, a)], expect: 200,
  });
  await send('qr code: one of no account', {
    method: 'POST', target: '/api/v1/auth/friend_request/qr_code', cookie: a.cookie,
    body: [ask(a, b), ask({ id: randomUUID() }, a)], expect: 500,
  });

  // Conversations.
  const conversation = randomUUID();
  const keyA = `assoc-a-${stamp}`;
  const keyB = `assoc-b-${stamp}`;
  const member = (who, key) => ({
    user_id: who.id, username: 'enc-user', admin: 'enc-true', association_key: key, public_key: 'public',
  });
  const entry = (who) => ({ user_id: who.id, conversation_detail_id: conversation, admin: 'enc-true', symmetric_key: 'enc-key' });
  await send('create conversation', {
    method: 'POST', target: '/api/v1/auth/conversations', cookie: a.cookie,
    body: { id: conversation, name: 'enc-name', two_user: 'enc-true', users: [member(a, keyA), member(b, keyB)],
      user_conversations: [entry(a), entry(b)] },
    expect: 204,
  });
  await send('create conversation: entry of no account', {
    method: 'POST', target: '/api/v1/auth/conversations', cookie: a.cookie,
    body: { name: 'enc-name', two_user: 'enc-false', users: [], user_conversations: [entry({ id: randomUUID() })] },
    expect: 500,
  });
  await send('update conversation', {
    method: 'PUT', target: '/api/v1/auth/conversations', cookie: a.cookie,
    body: { id: conversation, name: 'enc-new-name', users: [member(b, keyB + '-2')], user_conversations: [entry(b)] },
    expect: 204,
  });
  await send('update conversation: entry of no account', {
    method: 'PUT', target: '/api/v1/auth/conversations', cookie: a.cookie,
    body: { id: conversation, user_conversations: [{ ...entry({ id: randomUUID() }), id: randomUUID() }] },
    expect: 500,
  });
  await send('conversation image', {
    method: 'POST', target: `/api/v1/auth/conversations/${conversation}/image`, cookie: a.cookie, body: upload, expect: 204,
  });
  await send('conversation image: unknown', {
    method: 'POST', target: `/api/v1/auth/conversations/${randomUUID()}/image`, cookie: a.cookie, body: upload, expect: 404,
  });
  await send('conversation expiry', {
    method: 'POST', target: `/api/v1/auth/conversations/${conversation}/message_expiry`, cookie: a.cookie,
    body: { message_expiry: 'three_day' }, expect: 204,
  });
  await send('conversation expiry: unknown', {
    method: 'POST', target: `/api/v1/auth/conversations/${randomUUID()}/message_expiry`, cookie: a.cookie,
    body: { message_expiry: 'three_day' }, expect: 404,
  });
  const entries = await send('conversations', { target: '/api/v1/auth/conversations', cookie: a.cookie, expect: 200 });
  if (entries.json && entries.json.length !== 1) fail('conversations', `${entries.json.length} entries, expected 1`);
  const details = await send('conversation details', {
    target: `/api/v1/auth/conversation_details?conversation_detail_ids=${conversation},${randomUUID()}`,
    cookie: a.cookie, expect: 200,
  });
  const detail = details.json?.[0];
  if (!detail || detail.users?.length !== 3 || detail.message_expiry !== 'three_day' || !detail.attachment.image_link)
    fail('conversation details', `not the stored conversation: ${details.text}`);
  else await send('conversation picture file', { target: `/files/${detail.attachment.image_link}`, expect: 200 });
  await send('conversation details: an id that is no UUID', {
    target: '/api/v1/auth/conversation_details?conversation_detail_ids=abc', cookie: a.cookie, expect: 500,
  });

  // Messages: a text message and an attachment message, each to both.
  const textData = randomUUID();
  const fileData = randomUUID();
  const copy = (data, key) => ({
    message_data_id: data, symmetric_key: 'enc-key', association_key: key, expiry: '2030-01-01T12:00:00Z',
  });
  const repeated = randomUUID();
  await send('post messages', {
    method: 'POST', target: '/api/v1/auth/message', cookie: a.cookie,
    body: [
      { message_data: { id: textData, data: 'enc-text', sender_id: a.id, symmetric_key: 'enc-key' },
        message: [{ ...copy(textData, keyA), id: repeated }, copy(textData, keyB)] },
      { message_data: { id: fileData, data: '', attachment: upload, sender_id: a.id, symmetric_key: 'enc-key' },
        message: [{ ...copy(fileData, keyA), expiry: '' }, copy(fileData, keyB)] },
    ],
    expect: 204,
  });
  await send('post messages: an id taken', {
    method: 'POST', target: '/api/v1/auth/message', cookie: a.cookie,
    body: [{
      message_data: { id: randomUUID(), data: 'enc-text', sender_id: a.id, symmetric_key: 'enc-key' },
      message: [{ ...copy(textData, keyA), id: repeated }],
    }],
    expect: 500,
  });
  await send('post messages: body over QUORVEL_MAX_BODY_BYTES', {
    method: 'POST', target: '/api/v1/auth/message', cookie: a.cookie,
    body: [{
      message_data: { id: randomUUID(), data: 'x'.repeat(maxBodyBytes), sender_id: a.id, symmetric_key: 'enc-key' },
      message: [copy(textData, keyA)],
    }],
    expect: 413,
  });
  const messages = await send('messages', { target: `/api/v1/auth/messages/${keyA}`, cookie: a.cookie, expect: 200 });
  if (messages.json && messages.json.length !== 2) fail('messages', `${messages.json.length} listed, expected 2`);
  const attached = messages.json?.find((m) => m.message_data.data === '');
  if (attached) await send('message attachment file', { target: `/files/${attached.message_data.attachment.image_link}`, expect: 200 });
  else fail('messages', 'no attachment message listed');
  await send('messages: page past the end', { target: `/api/v1/auth/messages/${keyA}?page=1`, cookie: a.cookie, expect: 200 });
  await send('messages: unknown session', { target: `/api/v1/auth/messages/${keyA}`, cookie: stale, expect: 401 });

  // Live delivery.
  await send('events: unknown session', { target: '/api/v1/auth/events', cookie: stale, expect: 401 });
  await send('events: no WebSocket handshake', { target: '/api/v1/auth/events', cookie: a.cookie, expect: 426 });
  await handshake('events: WebSocket handshake', a.cookie);

  // Password, then logout.
  const change = (old, next, confirm) => ({ old_password: old, new_password: next, new_password_confirm: confirm, private_key: 'enc-private-2' });
  const pwA = 'pw-' + nameA;
  await send('change password: wrong current', {
    method: 'POST', target: '/api/v1/auth/change_password', cookie: a.cookie, body: change('wrong', 'n', 'n'), expect: 403,
  });
  await send('change password: confirmation differs', {
    method: 'POST', target: '/api/v1/auth/change_password', cookie: a.cookie, body: change(pwA, 'n1', 'n2'), expect: 422,
  });
  await send('change password', {
    method: 'POST', target: '/api/v1/auth/change_password', cookie: a.cookie, body: change(pwA, 'new-pw', 'new-pw'), expect: 204,
  });
  await send('logout', { target: '/api/v1/logout', cookie: b.cookie, expect: 200 });
  await send('logout: no cookie', { target: '/api/v1/logout', expect: 401 });
  await send('check after logout', { target: '/api/v1/auth/check', cookie: b.cookie, expect: 401 });

  // Requests the document refuses never reach the server.
  await refusedByDocument('refused: unknown expiry name', {
    method: 'POST', target: '/api/v1/auth/message_expiry', cookie: a.cookie, body: { message_expiry: 'two_days' },
  });
  await refusedByDocument('refused: signup without a key', {
    method: 'POST', target: '/api/v1/signup', body: { username: 'x', password: 'p', confirm_password: 'p' },
  });
  await refusedByDocument('refused: no session cookie', { target: '/api/v1/auth/check' });
  await refusedByDocument('refused: a route the document lacks', { target: '/api/v1/auth/nothing', cookie: a.cookie });

  for (const route of routeTable())
    if (!sent.has(route)) fail('route table', `no case sent ${route} (or the document lacks it)`);
}

let attachments = '';

async function main() {
  attachments = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-openapi-'));
  try {
    psql(`CREATE DATABASE "${dbName}"`);
    dbCreated = true;
    const server = start(binary, [], {
      PATH: process.env.PATH,
      QUORVEL_DB_HOST: process.env.QUORVEL_DB_HOST,
      QUORVEL_DB_PASSWORD: process.env.QUORVEL_DB_PASSWORD,
      QUORVEL_DB_NAME: dbName,
      QUORVEL_ATTACHMENTS_DIR: attachments,
      QUORVEL_THREADS: '1',
      QUORVEL_DB_CONNECTIONS: '2',
      QUORVEL_MAX_BODY_BYTES: String(maxBodyBytes),
      TZ: 'UTC',
    });
    if (!(await waitFor(server, 'Listening on port :8080', 30_000)))
      throw new Error(`the server did not start:\n${server.output}`);
    const port = await freePort();
    const prism = start(
      path.join(prismPrefix, 'node_modules', '.bin', 'prism'),
      ['proxy', '--errors', documentPath, 'http://127.0.0.1:8080', '--port', String(port), '--host', '127.0.0.1'],
      { ...process.env },
    );
    if (!(await waitFor(prism, 'Prism is listening', 60_000)))
      throw new Error(`Prism did not start:\n${prism.output}`);
    proxy = `http://127.0.0.1:${port}`;
    await Promise.race([
      run(),
      new Promise((_, reject) => setTimeout(() => reject(new Error('the run took too long')), deadline - Date.now())),
    ]);
    if (server.exited) fail('server', `exited during the run:\n${server.output}`);
    if (failures.length > 0) console.log(`--- Prism's log ---\n${prism.output}`);
  } catch (e) {
    fail('run', String(e.stack || e));
  } finally {
    stopAll();
    dropDatabase();
    fs.rmSync(attachments, { recursive: true, force: true });
  }
  console.log(`${cases} cases, ${failures.length} failures`);
  process.exit(failures.length === 0 ? 0 : 1);
}

main();
