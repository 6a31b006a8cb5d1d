// The unlocked account kept across reloads in IndexedDB: its keys only as
// CryptoKeys that cannot be exported, beside what the server told at login
// and has no route to tell again (names, settings). Nothing secret goes
// anywhere else; logout deletes it.

export interface StoredAccount {
  userId: string;
  username: string;
  publicPem: string;
  /** The private key as the server stores it (sealed under the password), for a password change. */
  sealedPrivateKey: string;
  privateKey: CryptoKey;
  userKey: CryptoKey;
  expiryDefault: string;
  imageLink: string;
}

const dbName = 'quorvel';
const store = 'account';

function open(): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const req = indexedDB.open(dbName, 1);
    req.onupgradeneeded = () => req.result.createObjectStore(store);
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

async function run<T>(mode: IDBTransactionMode, f: (s: IDBObjectStore) => IDBRequest<T>): Promise<T> {
  const db = await open();
  try {
    return await new Promise<T>((resolve, reject) => {
      const tx = db.transaction(store, mode);
      const req = f(tx.objectStore(store));
      tx.oncomplete = () => resolve(req.result);
      tx.onerror = () => reject(tx.error);
      tx.onabort = () => reject(tx.error);
    });
  } finally {
    db.close();
  }
}

export async function loadAccount(): Promise<StoredAccount | undefined> {
  try {
    return (await run('readonly', (s) => s.get('current'))) as StoredAccount | undefined;
  } catch {
    return undefined; // a browser without IndexedDB (private mode): log in again
  }
}

export async function saveAccount(account: StoredAccount): Promise<void> {
  try {
    await run('readwrite', (s) => s.put(account, 'current'));
  } catch {
    // Kept in memory only: a reload asks for the password again.
  }
}

export async function clearAccount(): Promise<void> {
  try {
    await run('readwrite', (s) => s.delete('current'));
  } catch {
    // nothing stored
  }
}
