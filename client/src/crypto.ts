// Every encryption of the client, with WebCrypto only, in the forms the
// server's development seeder writes (so either side reads the other's):
// - AES-256-CBC with PKCS#7 padding, the 16-byte IV at the head of the
//   ciphertext, as standard base64 text. A fresh random IV for every
//   ciphertext (the seeder reuses one per key; a reader takes it from the
//   head either way).
// - RSA-OAEP 2048 with SHA-256 (hash and MGF1), empty label, as base64 text.
// - Public keys as SubjectPublicKeyInfo PEM text.
// The private key is stored only sealed under the password (sealPrivateKey).

const subtle = globalThis.crypto.subtle;
const utf8 = new TextEncoder();
const strictUtf8 = new TextDecoder('utf-8', { fatal: true });

/** A ciphertext that does not open: a wrong key, a tampered or foreign field. */
export class Unreadable extends Error {
  constructor(what: string) {
    super(`cannot be read: ${what}`);
  }
}

export function randomBytes(n: number): Uint8Array<ArrayBuffer> {
  return globalThis.crypto.getRandomValues(new Uint8Array(n));
}

export function toBase64(bytes: Uint8Array): string {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000)
    text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

export function fromBase64(text: string): Uint8Array<ArrayBuffer> {
  let binary: string;
  try {
    binary = atob(text);
  } catch {
    throw new Unreadable('not base64');
  }
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

function concat(a: Uint8Array, b: Uint8Array): Uint8Array<ArrayBuffer> {
  const out = new Uint8Array(a.length + b.length);
  out.set(a, 0);
  out.set(b, a.length);
  return out;
}

// --- AES-256-CBC ------------------------------------------------------------

/** A new random 32-byte key, as bytes: it must be wrapped before it is stored. */
export function newAesKeyBytes(): Uint8Array<ArrayBuffer> {
  return randomBytes(32);
}

/** The key as a CryptoKey that cannot be exported again. */
export function importAesKey(raw: Uint8Array<ArrayBuffer>): Promise<CryptoKey> {
  if (raw.length !== 32) throw new Unreadable('not a 256-bit key');
  return subtle.importKey('raw', raw, { name: 'AES-CBC' }, false, ['encrypt', 'decrypt']);
}

export async function aesEncrypt(key: CryptoKey, plain: Uint8Array<ArrayBuffer>): Promise<Uint8Array<ArrayBuffer>> {
  const iv = randomBytes(16);
  const sealed = new Uint8Array(await subtle.encrypt({ name: 'AES-CBC', iv }, key, plain));
  return concat(iv, sealed);
}

export async function aesDecrypt(key: CryptoKey, data: Uint8Array<ArrayBuffer>): Promise<Uint8Array<ArrayBuffer>> {
  if (data.length < 32 || data.length % 16 !== 0) throw new Unreadable('not an AES-CBC ciphertext');
  try {
    const plain = await subtle.decrypt({ name: 'AES-CBC', iv: data.subarray(0, 16) }, key, data.subarray(16));
    return new Uint8Array(plain);
  } catch {
    throw new Unreadable('wrong key or damaged');
  }
}

/** b64(AES(key, text)) */
export async function sealText(key: CryptoKey, text: string): Promise<string> {
  return toBase64(await aesEncrypt(key, utf8.encode(text)));
}

/** The text of b64(AES(key, text)); Unreadable when it does not open. */
export async function openText(key: CryptoKey, sealed: string): Promise<string> {
  const plain = await aesDecrypt(key, fromBase64(sealed));
  try {
    return strictUtf8.decode(plain);
  } catch {
    throw new Unreadable('not text');
  }
}

// --- RSA-OAEP ---------------------------------------------------------------

const rsaAlgorithm = { name: 'RSA-OAEP', hash: 'SHA-256' } as const;

export interface KeyPair {
  publicPem: string;
  /** PKCS#8, only long enough to seal it under the password. */
  privatePkcs8: Uint8Array<ArrayBuffer>;
  privateKey: CryptoKey; // not extractable
}

export async function generateKeyPair(): Promise<KeyPair> {
  const pair = await subtle.generateKey(
    { ...rsaAlgorithm, modulusLength: 2048, publicExponent: new Uint8Array([1, 0, 1]) },
    true,
    ['encrypt', 'decrypt'],
  );
  const spki = new Uint8Array(await subtle.exportKey('spki', pair.publicKey));
  const privatePkcs8 = new Uint8Array(await subtle.exportKey('pkcs8', pair.privateKey));
  return { publicPem: toPem('PUBLIC KEY', spki), privatePkcs8, privateKey: await importPrivateKey(privatePkcs8) };
}

/** PEM as the seeder writes it: 64-character lines, no newline after END. */
export function toPem(label: string, der: Uint8Array): string {
  const body = toBase64(der).replace(/.{64}(?=.)/g, '$&\n');
  return `-----BEGIN ${label}-----\n${body}\n-----END ${label}-----`;
}

/** The DER of the first PEM block of `text`, which must carry `label`. */
export function fromPem(text: string, label: string): Uint8Array<ArrayBuffer> {
  const m = /-----BEGIN ([A-Z0-9 ]+)-----([\s\S]*?)-----END \1-----/.exec(text);
  if (!m || m[1] !== label) throw new Unreadable(`no ${label} block`);
  return fromBase64(m[2].replace(/\s+/g, ''));
}

export async function importPublicKey(pem: string): Promise<CryptoKey> {
  try {
    return await subtle.importKey('spki', fromPem(pem, 'PUBLIC KEY'), rsaAlgorithm, false, ['encrypt']);
  } catch {
    throw new Unreadable('not an RSA public key');
  }
}

export async function importPrivateKey(pkcs8: Uint8Array<ArrayBuffer>): Promise<CryptoKey> {
  try {
    return await subtle.importKey('pkcs8', pkcs8, rsaAlgorithm, false, ['decrypt']);
  } catch {
    throw new Unreadable('not an RSA private key');
  }
}

/** b64(RSA(bytes)) */
export async function rsaSeal(publicKey: CryptoKey, bytes: Uint8Array<ArrayBuffer>): Promise<string> {
  return toBase64(new Uint8Array(await subtle.encrypt({ name: 'RSA-OAEP' }, publicKey, bytes)));
}

export async function rsaOpen(privateKey: CryptoKey, sealed: string): Promise<Uint8Array<ArrayBuffer>> {
  const data = fromBase64(sealed);
  if (data.length !== 256) throw new Unreadable('not an RSA-2048 ciphertext');
  try {
    return new Uint8Array(await subtle.decrypt({ name: 'RSA-OAEP' }, privateKey, data));
  } catch {
    throw new Unreadable('not for this key');
  }
}

export async function rsaSealText(publicKey: CryptoKey, text: string): Promise<string> {
  return rsaSeal(publicKey, utf8.encode(text));
}

export async function rsaOpenText(privateKey: CryptoKey, sealed: string): Promise<string> {
  try {
    return strictUtf8.decode(await rsaOpen(privateKey, sealed));
  } catch (e) {
    throw e instanceof Unreadable ? e : new Unreadable('not text');
  }
}

// --- The private key under the password ---------------------------------------

// "qvk1.<iterations>.<salt>.<iv>.<ciphertext>": PBKDF2-SHA-256 of the
// password over a random 16-byte salt gives an AES-256-GCM key, which seals
// the PKCS#8 private key with the account's id as additional data (a sealed
// key copied to another account does not open). The iteration count is
// stored so that it can be raised for new seals without breaking old ones.
const sealMark = 'qvk1';
export const pbkdf2Iterations = 600_000;

async function passwordKey(password: string, salt: Uint8Array<ArrayBuffer>, iterations: number): Promise<CryptoKey> {
  const base = await subtle.importKey('raw', utf8.encode(password), 'PBKDF2', false, ['deriveKey']);
  return subtle.deriveKey(
    { name: 'PBKDF2', hash: 'SHA-256', salt, iterations },
    base,
    { name: 'AES-GCM', length: 256 },
    false,
    ['encrypt', 'decrypt'],
  );
}

export async function sealPrivateKey(pkcs8: Uint8Array<ArrayBuffer>, password: string, userId: string): Promise<string> {
  const salt = randomBytes(16);
  const iv = randomBytes(12);
  const key = await passwordKey(password, salt, pbkdf2Iterations);
  const sealed = new Uint8Array(
    await subtle.encrypt({ name: 'AES-GCM', iv, additionalData: utf8.encode(userId) }, key, pkcs8),
  );
  return [sealMark, pbkdf2Iterations, toBase64(salt), toBase64(iv), toBase64(sealed)].join('.');
}

/** Whether the stored text is a private key sealed by this client (seeded accounts hold a placeholder). */
export function isSealedPrivateKey(stored: string): boolean {
  return stored.startsWith(sealMark + '.');
}

/** The PKCS#8 bytes; Unreadable for a wrong password or another form. */
export async function openPrivateKey(stored: string, password: string, userId: string): Promise<Uint8Array<ArrayBuffer>> {
  const parts = stored.split('.');
  const iterations = Number(parts[1]);
  if (parts.length !== 5 || parts[0] !== sealMark || !Number.isInteger(iterations) || iterations < pbkdf2Iterations)
    throw new Unreadable('no private key sealed by this client');
  const key = await passwordKey(password, fromBase64(parts[2]), iterations);
  try {
    const plain = await subtle.decrypt(
      { name: 'AES-GCM', iv: fromBase64(parts[3]), additionalData: utf8.encode(userId) },
      key,
      fromBase64(parts[4]),
    );
    return new Uint8Array(plain);
  } catch {
    throw new Unreadable('wrong password or damaged key');
  }
}
