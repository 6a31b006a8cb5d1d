// The HTTP API as the client uses it: same-origin requests with the session
// cookie, and every failure turned into a sentence a person can act on.

export class ApiError extends Error {
  constructor(
    readonly status: number, // 0: the server was not reached
    message: string,
  ) {
    super(message);
  }
}

/** Messages for the statuses a route answers in its own way. */
export type Reasons = Partial<Record<number, string>>;

const generic: Record<number, string> = {
  401: 'Your session has ended. Please log in again.',
  404: 'That was not found.',
  413: 'That is too large for the server to accept.',
  503: 'The server is busy. Please try again in a moment.',
};

export const unreachable = 'The server cannot be reached. Check your connection and try again.';

function reason(status: number, reasons: Reasons): string {
  return reasons[status] ?? generic[status] ?? `The server could not do that (error ${status}).`;
}

export async function request(
  method: string,
  path: string,
  body?: unknown,
  reasons: Reasons = {},
): Promise<Response> {
  let res: Response;
  try {
    res = await fetch(path, {
      method,
      credentials: 'same-origin',
      cache: 'no-store',
      headers: body === undefined ? undefined : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch {
    throw new ApiError(0, unreachable);
  }
  if (!res.ok) {
    await res.body?.cancel();
    const error = new ApiError(res.status, reason(res.status, reasons));
    if (res.status === 401 && path.startsWith('/api/v1/auth/')) sessionEnded(error);
    throw error;
  }
  return res;
}

export async function json<T>(method: string, path: string, body?: unknown, reasons?: Reasons): Promise<T> {
  const res = await request(method, path, body, reasons);
  try {
    return (await res.json()) as T;
  } catch {
    throw new ApiError(res.status, 'The server sent a reply this client cannot read.');
  }
}

let onSessionEnded: (e: ApiError) => void = () => {};
/** Called when an authenticated route answers 401: the session is gone. */
export function setSessionEndedHandler(f: (e: ApiError) => void) {
  onSessionEnded = f;
}
function sessionEnded(e: ApiError) {
  onSessionEnded(e);
}

export async function fileBytes(link: string): Promise<Uint8Array<ArrayBuffer>> {
  const res = await request('GET', '/files/' + encodeURIComponent(link), undefined, {
    404: 'The attached file is gone from the server.',
  });
  return new Uint8Array(await res.arrayBuffer());
}

// --- Records as the API writes them ------------------------------------------

export interface NullTime {
  Time: string;
  Valid: boolean;
}

export interface Attachment {
  id: string;
  mimetype: string;
  extension: string;
  data: string;
  image_link: string;
}

export interface LoginReply {
  user_id: string;
  username: string;
  asymmetric_public_key: string;
  asymmetric_private_key: string;
  symmetric_key: string;
  message_expiry_default: string;
  image_link: string;
}

export interface User {
  id: string;
  username: string;
  asymmetric_public_key: string;
  symmetric_key: string;
  attachment_id: string | null;
}

export interface FriendRequest {
  id: string;
  user_id: string;
  friend_id: string;
  friend_username: string;
  friend_image_path: string;
  asymmetric_public_key: string;
  symmetric_key: string;
  accepted_at: NullTime;
  created_at: string;
}

export interface UserConversation {
  id: string;
  user_id: string;
  conversation_detail_id: string;
  admin: string;
  symmetric_key: string;
  created_at: string;
}

export interface ConversationDetailUser {
  id: string;
  conversation_detail_id: string;
  user_id: string;
  username: string;
  admin: string;
  association_key: string;
  public_key: string;
}

export interface ConversationDetail {
  id: string;
  name: string;
  users: ConversationDetailUser[] | null;
  two_user: string;
  attachment_id: string | null;
  attachment: Attachment;
  message_expiry: string;
}

export interface MessageData {
  id: string;
  data: string;
  attachment_id: string | null;
  attachment: Attachment;
  sender_id: string;
  symmetric_key: string;
}

export interface Message {
  id: string;
  message_data_id: string;
  message_data: MessageData;
  symmetric_key: string;
  association_key: string;
  expiry: string;
  created_at: string;
}

export const expiryChoices: [string, string, number][] = [
  ['no_expiry', 'Never', 0],
  ['fifteen_min', '15 minutes', 15 * 60],
  ['thirty_min', '30 minutes', 30 * 60],
  ['one_hour', '1 hour', 3600],
  ['three_hour', '3 hours', 3 * 3600],
  ['six_hour', '6 hours', 6 * 3600],
  ['twelve_hour', '12 hours', 12 * 3600],
  ['one_day', '1 day', 24 * 3600],
  ['three_day', '3 days', 72 * 3600],
];

/** The expiry time for a message sent now under the setting, "" for none. */
export function expiryTime(setting: string, now = Date.now()): string {
  const seconds = expiryChoices.find(([name]) => name === setting)?.[2] ?? 0;
  return seconds ? new Date(now + seconds * 1000).toISOString() : '';
}
