// What a logged-in person can do, with every field sealed before it leaves
// and opened after it arrives. The key layout is the development seeder's:
// - the account: `symmetric_key` = RSA(own public key, U), U the account's
//   own AES key (it seals the profile picture);
// - a friend entry filed under its owner O, told by the other party P:
//   `friend_id` and `friend_username` = RSA(O, P's id and name),
//   `symmetric_key` = RSA(O, F) and `asymmetric_public_key` = AES(F, P's PEM);
// - a conversation under key K: its name and `two_user` flag AES(K, ...);
//   each member's id, name, admin flag, association key and public key
//   AES(K, ...); each member's own entry `symmetric_key` = RSA(member, K),
//   `conversation_detail_id` and `admin` AES(K, ...);
// - a message under key X, itself sealed under W: `data`, `sender_id` (and
//   an attachment's type, name and bytes) AES(X, ...), the message data's
//   `symmetric_key` = AES(W, base64 of X), and each member's copy
//   `symmetric_key` = RSA(member, W), filed under the member's association key.
import * as api from './api';
import {
  Unreadable,
  aesDecrypt,
  aesEncrypt,
  fromBase64,
  generateKeyPair,
  importAesKey,
  importPrivateKey,
  importPublicKey,
  isSealedPrivateKey,
  newAesKeyBytes,
  openPrivateKey,
  openText,
  rsaOpen,
  rsaOpenText,
  rsaSeal,
  rsaSealText,
  sealPrivateKey,
  sealText,
  toBase64,
  fromPem,
} from './crypto';
import { StoredAccount, clearAccount, saveAccount } from './keystore';

export const cannotBeRead = 'cannot be read';

/** A field that did not open shows as this, in its place. */
async function readable(p: Promise<string>): Promise<string | null> {
  try {
    return await p;
  } catch (e) {
    if (e instanceof Unreadable) return null;
    throw e;
  }
}

const uuid = () => globalThis.crypto.randomUUID();

// --- Signup, login ------------------------------------------------------------

export async function signup(username: string, password: string): Promise<void> {
  const userId = uuid();
  const pair = await generateKeyPair();
  const publicKey = await importPublicKey(pair.publicPem);
  const body = {
    id: userId,
    username,
    password,
    confirm_password: password,
    asymmetric_public_key: pair.publicPem,
    asymmetric_private_key: await sealPrivateKey(pair.privatePkcs8, password, userId),
    symmetric_key: await rsaSeal(publicKey, newAesKeyBytes()),
  };
  pair.privatePkcs8.fill(0);
  await api.request('POST', '/api/v1/signup', body, {
    422: 'That user name is taken. Please choose another.',
  });
}

/** After the password: either unlocked, or a seeded account whose private key must be supplied. */
export type LoginResult = { account: Account } | { needsKey: api.LoginReply };

export async function login(username: string, password: string): Promise<LoginResult> {
  const reply = await api.json<api.LoginReply>('POST', '/api/v1/login', { username, password }, {
    401: 'Wrong user name or password.',
  });
  if (!isSealedPrivateKey(reply.asymmetric_private_key)) return { needsKey: reply };
  const pkcs8 = await openPrivateKey(reply.asymmetric_private_key, password, reply.user_id);
  const privateKey = await importPrivateKey(pkcs8);
  pkcs8.fill(0);
  return { account: await Account.unlock(reply, privateKey) };
}

/** A seeded account: its private key comes as PEM text from its holder. */
export async function unlockWithPem(reply: api.LoginReply, pem: string): Promise<Account> {
  const privateKey = await importPrivateKey(fromPem(pem, 'PRIVATE KEY'));
  return Account.unlock(reply, privateKey);
}

export async function logout(): Promise<void> {
  await clearAccount();
  try {
    await api.request('GET', '/api/v1/logout');
  } catch {
    // The cookie may be gone already; the keys are.
  }
}

// --- Records as the client shows them ---------------------------------------

export interface Friend {
  entryId: string; // the entry filed under this account
  userId: string | null;
  username: string | null; // null: cannot be read
  publicPem: string | null;
  accepted: boolean;
  createdAt: string;
}

export interface Member {
  userId: string | null;
  username: string | null;
  admin: boolean;
  associationKey: string | null;
  publicPem: string | null;
}

export interface Conversation {
  id: string;
  name: string | null;
  twoUser: boolean;
  members: Member[];
  mine: Member | undefined;
  key: CryptoKey;
  expiryDefault: string;
  picture: api.Attachment | null;
  createdAt: string;
}

export interface Shown {
  id: string; // the message data's id: the same for every member's copy
  createdAt: string;
  expiry: string;
  senderId: string | null;
  text: string | null; // null: cannot be read (or an attachment)
  file: { link: string; type: string | null; name: string | null; key: CryptoKey } | null;
  unreadable: boolean;
  pending?: boolean;
}

export class Account {
  private constructor(
    public s: StoredAccount,
    private onChange: () => void = () => {},
  ) {}

  static async unlock(reply: api.LoginReply, privateKey: CryptoKey): Promise<Account> {
    const userKeyBytes = await rsaOpen(privateKey, reply.symmetric_key).catch(() => null);
    // An account whose own key does not open still logs in; its picture is
    // then unreadable.
    const userKey = await importAesKey(userKeyBytes ?? newAesKeyBytes());
    userKeyBytes?.fill(0);
    const s: StoredAccount = {
      userId: reply.user_id,
      username: reply.username,
      publicPem: reply.asymmetric_public_key,
      sealedPrivateKey: reply.asymmetric_private_key,
      privateKey,
      userKey,
      expiryDefault: reply.message_expiry_default || 'no_expiry',
      imageLink: reply.image_link,
    };
    await saveAccount(s);
    return new Account(s);
  }

  static resume(s: StoredAccount): Account {
    return new Account(s);
  }

  watch(f: () => void) {
    this.onChange = f;
  }

  get id() {
    return this.s.userId;
  }
  get username() {
    return this.s.username;
  }

  private async update(change: Partial<StoredAccount>) {
    this.s = { ...this.s, ...change };
    await saveAccount(this.s);
    this.onChange();
  }

  // --- Settings ---------------------------------------------------------------

  async changePassword(current: string, next: string): Promise<void> {
    if (!isSealedPrivateKey(this.s.sealedPrivateKey))
      throw new api.ApiError(0, 'This account’s private key is not stored with the server, so the password cannot re-seal it.');
    let pkcs8: Uint8Array<ArrayBuffer>;
    try {
      pkcs8 = await openPrivateKey(this.s.sealedPrivateKey, current, this.s.userId);
    } catch {
      throw new api.ApiError(403, 'The current password is wrong.');
    }
    const sealed = await sealPrivateKey(pkcs8, next, this.s.userId);
    pkcs8.fill(0);
    await api.request(
      'POST',
      '/api/v1/auth/change_password',
      { old_password: current, new_password: next, new_password_confirm: next, private_key: sealed },
      { 403: 'The current password is wrong.', 422: 'The new passwords do not match.' },
    );
    await this.update({ sealedPrivateKey: sealed });
  }

  async setExpiryDefault(expiry: string): Promise<void> {
    await api.request('POST', '/api/v1/auth/message_expiry', { message_expiry: expiry });
    await this.update({ expiryDefault: expiry });
  }

  /** The profile picture, sealed under the account's own key: only its owner reads it. */
  async setPicture(file: File): Promise<void> {
    const upload = await sealUpload(this.s.userKey, file);
    await api.request('POST', '/api/v1/auth/image', upload, {
      413: 'That picture is too large for the server to accept.',
    });
    // The new file's name comes only with the next login; until then the
    // picture shows from the bytes in hand.
    this.localPicture = URL.createObjectURL(file);
    this.onChange();
  }
  localPicture: string | null = null;

  // --- Friends ------------------------------------------------------------------

  async searchUser(username: string): Promise<api.User | null> {
    try {
      return await api.json<api.User>('GET', '/api/v1/auth/users?username=' + encodeURIComponent(username));
    } catch (e) {
      if (e instanceof api.ApiError && e.status === 404) return null;
      throw e;
    }
  }

  /** The entry the other party P files under `owner`, telling who P is (P = this account). */
  private async entryFor(ownerId: string, ownerPem: string) {
    const owner = await importPublicKey(ownerPem);
    const f = newAesKeyBytes();
    const fKey = await importAesKey(f);
    const body = {
      id: uuid(),
      user_id: ownerId,
      friend_id: await rsaSealText(owner, this.s.userId),
      friend_username: await rsaSealText(owner, this.s.username),
      friend_image_path: '',
      asymmetric_public_key: toBase64(await aesEncrypt(fKey, new TextEncoder().encode(this.s.publicPem))),
      symmetric_key: await rsaSeal(owner, f),
    };
    f.fill(0);
    return body;
  }

  async sendFriendRequest(user: api.User): Promise<void> {
    const body = await this.entryFor(user.id, user.asymmetric_public_key);
    await api.request('POST', '/api/v1/auth/friend_request', body, {
      500: 'The friend request could not be stored.',
    });
  }

  async acceptFriend(friend: Friend): Promise<void> {
    if (!friend.userId || !friend.publicPem) throw new api.ApiError(0, 'This request cannot be read, so it cannot be accepted.');
    const body = await this.entryFor(friend.userId, friend.publicPem);
    await api.request('POST', `/api/v1/auth/friend_request/${friend.entryId}`, body, {
      404: 'That request is gone.',
    });
  }

  async rejectFriend(friend: Friend): Promise<void> {
    await api.request('DELETE', `/api/v1/auth/friend_request/${friend.entryId}`, undefined, {
      500: 'That request could not be removed.',
    });
  }

  async openFriend(e: api.FriendRequest): Promise<Friend> {
    const [userId, username, fBytes] = await Promise.all([
      readable(rsaOpenText(this.s.privateKey, e.friend_id)),
      readable(rsaOpenText(this.s.privateKey, e.friend_username)),
      rsaOpen(this.s.privateKey, e.symmetric_key).catch(() => null),
    ]);
    let publicPem: string | null = null;
    if (fBytes) {
      const f = await importAesKey(fBytes).catch(() => null);
      fBytes.fill(0);
      if (f) publicPem = await readable(openText(f, e.asymmetric_public_key));
    }
    return { entryId: e.id, userId, username, publicPem, accepted: e.accepted_at.Valid, createdAt: e.created_at };
  }

  async friends(): Promise<Friend[]> {
    const all: Friend[] = [];
    for (let page = 0; page < 50; page++) {
      const list = await api.json<api.FriendRequest[]>('GET', `/api/v1/auth/friend_requests?page=${page}`);
      all.push(...(await Promise.all(list.map((e) => this.openFriend(e)))));
      if (list.length < 20) break;
    }
    return all;
  }

  // --- Conversations --------------------------------------------------------------

  async createConversation(name: string, friends: Friend[]): Promise<void> {
    const people = [
      { userId: this.s.userId, username: this.s.username, pem: this.s.publicPem, admin: true },
      ...friends.map((f) => {
        if (!f.userId || !f.username || !f.publicPem) throw new api.ApiError(0, 'A chosen friend cannot be read.');
        return { userId: f.userId, username: f.username, pem: f.publicPem, admin: false };
      }),
    ];
    const k = newAesKeyBytes();
    const key = await importAesKey(k);
    const id = uuid();
    const seal = (t: string) => sealText(key, t);
    const body = {
      id,
      name: await seal(name),
      two_user: await seal(people.length === 2 ? 'true' : 'false'),
      users: await Promise.all(
        people.map(async (p) => ({
          user_id: await seal(p.userId),
          username: await seal(p.username),
          admin: await seal(p.admin ? 'true' : 'false'),
          association_key: await seal(uuid()),
          public_key: await seal(p.pem),
        })),
      ),
      user_conversations: await Promise.all(
        people.map(async (p) => ({
          id: uuid(),
          user_id: p.userId,
          conversation_detail_id: await seal(id),
          admin: await seal(p.admin ? 'true' : 'false'),
          symmetric_key: await rsaSeal(await importPublicKey(p.pem), k),
        })),
      ),
    };
    k.fill(0);
    await api.request('POST', '/api/v1/auth/conversations', body, {
      500: 'The conversation could not be stored.',
    });
  }

  /** Every conversation entry the last listing saw, those left out included. */
  seenEntries = new Set<string>();

  /** This account's conversations, newest first; those whose key does not open are left out. */
  async conversations(): Promise<Conversation[]> {
    const entries: api.UserConversation[] = [];
    for (let page = 0; page < 50; page++) {
      const list = await api.json<api.UserConversation[]>('GET', `/api/v1/auth/conversations?page=${page}`);
      entries.push(...list);
      if (list.length < 20) break;
    }
    this.seenEntries = new Set(entries.map((e) => e.id));
    const opened = (
      await Promise.all(
        entries.map(async (e) => {
          const k = await rsaOpen(this.s.privateKey, e.symmetric_key).catch(() => null);
          if (!k) return null;
          const key = await importAesKey(k).catch(() => null);
          k.fill(0);
          if (!key) return null;
          const id = await readable(openText(key, e.conversation_detail_id));
          return id && /^[0-9a-f-]{36}$/i.test(id) ? { key, id, createdAt: e.created_at } : null;
        }),
      )
    ).filter((x) => x !== null);
    if (opened.length === 0) return [];
    const details: api.ConversationDetail[] = [];
    for (let i = 0; i < opened.length; i += 50) {
      const ids = opened.slice(i, i + 50).map((o) => o.id).join(',');
      details.push(...(await api.json<api.ConversationDetail[]>('GET', `/api/v1/auth/conversation_details?conversation_detail_ids=${ids}`)));
    }
    const byId = new Map(details.map((d) => [d.id, d]));
    const out: Conversation[] = [];
    for (const o of opened) {
      const d = byId.get(o.id.toLowerCase());
      if (d) out.push(await this.openConversation(d, o.key, o.createdAt));
    }
    return out;
  }

  private async openConversation(d: api.ConversationDetail, key: CryptoKey, createdAt: string): Promise<Conversation> {
    const open = (t: string) => readable(openText(key, t));
    const members = await Promise.all(
      (d.users ?? []).map(async (u) => ({
        userId: await open(u.user_id),
        username: await open(u.username),
        admin: (await open(u.admin)) === 'true',
        associationKey: await open(u.association_key),
        publicPem: await open(u.public_key),
      })),
    );
    return {
      id: d.id,
      name: await open(d.name),
      twoUser: (await open(d.two_user)) === 'true',
      members,
      mine: members.find((m) => m.userId === this.s.userId),
      key,
      expiryDefault: d.message_expiry || 'no_expiry',
      picture: d.attachment_id && d.attachment.image_link ? d.attachment : null,
      createdAt,
    };
  }

  /** A conversation's picture, sealed under its key: every member reads it. */
  async setConversationPicture(c: Conversation, file: File): Promise<void> {
    await api.request('POST', `/api/v1/auth/conversations/${c.id}/image`, await sealUpload(c.key, file), {
      413: 'That picture is too large for the server to accept.',
    });
  }

  async setConversationExpiry(c: Conversation, expiry: string): Promise<void> {
    await api.request('POST', `/api/v1/auth/conversations/${c.id}/message_expiry`, { message_expiry: expiry });
  }

  // --- Messages ---------------------------------------------------------------------

  async messagePage(c: Conversation, page: number): Promise<{ shown: Shown[]; full: boolean }> {
    if (!c.mine?.associationKey) return { shown: [], full: false };
    const list = await api.json<api.Message[]>(
      'GET',
      `/api/v1/auth/messages/${encodeURIComponent(c.mine.associationKey)}?page=${page}`,
    );
    return { shown: await Promise.all(list.map((m) => this.openMessage(m))), full: list.length >= 20 };
  }

  async openMessage(m: api.Message): Promise<Shown> {
    const md = m.message_data;
    const base: Shown = {
      id: md.id || m.id,
      createdAt: m.created_at,
      expiry: m.expiry,
      senderId: null,
      text: null,
      file: null,
      unreadable: true,
    };
    try {
      const w = await importAesKey(await rsaOpen(this.s.privateKey, m.symmetric_key));
      const xText = await openText(w, md.symmetric_key);
      const xBytes = fromBase64(xText);
      const x = await importAesKey(xBytes);
      xBytes.fill(0);
      const senderId = await readable(openText(x, md.sender_id));
      if (md.attachment_id && md.attachment.image_link) {
        return {
          ...base,
          senderId,
          unreadable: false,
          file: {
            link: md.attachment.image_link,
            type: await readable(openText(x, md.attachment.mimetype)),
            name: await readable(openText(x, md.attachment.extension)),
            key: x,
          },
        };
      }
      const text = await readable(openText(x, md.data));
      return { ...base, senderId, text, unreadable: text === null };
    } catch (e) {
      if (e instanceof Unreadable) return base;
      throw e;
    }
  }

  /** Sends a text or a file to every member; `expiry` a setting name. */
  async send(c: Conversation, content: { text: string } | { file: File }, expiry: string): Promise<Shown> {
    const recipients = c.members.filter((m) => m.associationKey && m.publicPem);
    if (!c.mine?.associationKey) throw new api.ApiError(0, 'You are not a member of this conversation.');
    const x = newAesKeyBytes();
    const w = newAesKeyBytes();
    const xKey = await importAesKey(x);
    const wKey = await importAesKey(w);
    const id = uuid();
    const when = api.expiryTime(expiry);
    const messageData: Record<string, unknown> = {
      id,
      sender_id: await sealText(xKey, this.s.userId),
      symmetric_key: await sealText(wKey, toBase64(x)),
      data: '',
    };
    if ('text' in content) messageData.data = await sealText(xKey, content.text);
    else messageData.attachment = await sealUpload(xKey, content.file);
    const copies = await Promise.all(
      recipients.map(async (m) => ({
        message_data_id: id,
        symmetric_key: await rsaSeal(await importPublicKey(m.publicPem!), w),
        association_key: m.associationKey,
        expiry: when,
      })),
    );
    x.fill(0);
    w.fill(0);
    await api.request('POST', '/api/v1/auth/message', [{ message_data: messageData, message: copies }], {
      413: 'That file is too large for the server to accept.',
      500: 'The message could not be stored.',
    });
    return {
      id,
      createdAt: new Date().toISOString(),
      expiry: when,
      senderId: this.s.userId,
      text: 'text' in content ? content.text : null,
      file: null,
      unreadable: false,
      pending: true,
    };
  }
}

/** An upload whose type, name and bytes are sealed under `key`. */
async function sealUpload(key: CryptoKey, file: File) {
  const bytes = new Uint8Array(await file.arrayBuffer());
  return {
    mimetype: await sealText(key, file.type || 'application/octet-stream'),
    extension: await sealText(key, file.name),
    data: toBase64(await aesEncrypt(key, bytes)),
  };
}

/** A sealed file opened into a blob: URL; null when it cannot be read. */
export async function openFile(link: string, key: CryptoKey, type: string | null): Promise<string | null> {
  const sealed = await api.fileBytes(link);
  try {
    const plain = await aesDecrypt(key, sealed);
    return URL.createObjectURL(new Blob([plain], { type: type ?? 'application/octet-stream' }));
  } catch (e) {
    if (e instanceof Unreadable) return null;
    throw e;
  }
}

/**
 * The raster types shown inline. Anything else, SVG included (a document
 * that can carry script), becomes a download of opaque bytes, whatever type
 * its sender named.
 */
export function inlineImageType(type: string | null): string | null {
  return type && /^image\/(png|jpeg|gif|webp|avif|bmp)$/.test(type) ? type : null;
}

/** A picture (profile or conversation): its type is sealed too. */
export async function openPicture(a: api.Attachment, key: CryptoKey): Promise<string | null> {
  const type = inlineImageType(await readable(openText(key, a.mimetype)));
  if (!type) return null;
  return openFile(a.image_link, key, type);
}
