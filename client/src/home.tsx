// The logged-in screens: conversations, friends and settings, kept current
// by the live stream (and, for conversations others start, by a short poll:
// the stream carries no event for a new conversation).
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import * as api from './api';
import { Account, Conversation, Friend, Shown, cannotBeRead, openPicture, openFile } from './account';
import { Live, LiveState } from './events';
import { Avatar, ErrorNote, Field, SealedFile } from './widgets';

type View = 'conversations' | 'friends' | 'settings';

function say(e: unknown): string {
  if (e instanceof api.ApiError) return e.message;
  return 'Something went wrong: ' + (e instanceof Error ? e.message : String(e));
}

const pollMs = 4000;

// A form's last outcome: `act` runs one action, then `after` (a reload),
// and shows the note of its success or the error that stopped it.
function useOutcome(after?: () => Promise<unknown>) {
  const [error, setError] = useState('');
  const [note, setNote] = useState('');
  async function act(f: () => Promise<void>, done: string) {
    setError('');
    setNote('');
    try {
      await f();
      setNote(done);
      if (after) await after();
    } catch (e) {
      setError(say(e));
    }
  }
  return { error, setError, note, act };
}

export function Home({ account, onLogout }: { account: Account; onLogout(): void }) {
  const [view, setView] = useState<View>('conversations');
  const [friends, setFriends] = useState<Friend[]>([]);
  const [conversations, setConversations] = useState<Conversation[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  // Messages by conversation id, each map keyed by message data id.
  const [messages, setMessages] = useState<Record<string, Map<string, Shown>>>({});
  const [older, setOlder] = useState<Record<string, number>>({}); // next page to load, -1: none left
  const [live, setLive] = useState<{ state: LiveState; detail?: string }>({ state: 'connecting' });
  const [error, setError] = useState('');
  const [, setTick] = useState(0);
  const [picture, setPicture] = useState<string | null>(null);
  const liveRef = useRef<Live | null>(null);
  const convRef = useRef<Conversation[]>([]);
  convRef.current = conversations;
  const selectedRef = useRef<string | null>(null);
  selectedRef.current = selected;

  const merge = (convId: string, shown: Shown[]) =>
    setMessages((all) => {
      const map = new Map(all[convId] ?? []);
      for (const m of shown) {
        const had = map.get(m.id);
        if (!had || had.pending || !m.pending) map.set(m.id, m);
      }
      return { ...all, [convId]: map };
    });

  async function loadFriends() {
    try {
      setFriends(await account.friends());
    } catch (e) {
      setError(say(e));
    }
  }

  async function loadConversations(): Promise<Conversation[]> {
    try {
      const list = await account.conversations();
      setConversations(list);
      liveRef.current?.follow(list.map((c) => c.mine?.associationKey ?? '').filter(Boolean));
      return list;
    } catch (e) {
      setError(say(e));
      return convRef.current;
    }
  }

  async function loadFirstPage(c: Conversation) {
    try {
      const { shown, full } = await account.messagePage(c, 0);
      merge(c.id, shown);
      setOlder((o) => ({ ...o, [c.id]: o[c.id] ?? (full ? 1 : -1) }));
    } catch (e) {
      setError(say(e));
    }
  }

  async function loadOlder(c: Conversation) {
    const page = older[c.id];
    if (page === undefined || page < 0) return;
    setOlder((o) => ({ ...o, [c.id]: -2 })); // loading
    try {
      const { shown, full } = await account.messagePage(c, page);
      merge(c.id, shown);
      setOlder((o) => ({ ...o, [c.id]: full ? page + 1 : -1 }));
    } catch (e) {
      setOlder((o) => ({ ...o, [c.id]: page }));
      setError(say(e));
    }
  }

  // Everything shown, afresh: on subscribing and on resync.
  async function catchUp() {
    void loadFriends();
    const list = await loadConversations();
    const open = list.find((c) => c.id === selectedRef.current);
    if (open) await loadFirstPage(open);
  }

  useEffect(() => {
    account.watch(() => setTick((t) => t + 1));
    const l = new Live({
      message: async (m) => {
        const c = convRef.current.find((c) => c.mine?.associationKey === m.association_key);
        if (c) merge(c.id, [await account.openMessage(m)]);
      },
      friendRequest: async (f) => {
        const opened = await account.openFriend(f);
        setFriends((all) => [opened, ...all.filter((x) => x.entryId !== opened.entryId)]);
      },
      catchUp: () => void catchUp(),
      state: (state, detail) => setLive({ state, detail }),
      sessionEnded: () => api.request('GET', '/api/v1/auth/check').catch(() => {}),
    });
    liveRef.current = l;
    l.start();
    // Conversations others start: no event tells of them.
    const poll = setInterval(async () => {
      try {
        // The newest entries come first: a new one shows on the first page.
        const page = await api.json<api.UserConversation[]>('GET', '/api/v1/auth/conversations?page=0');
        if (page.some((e) => !account.seenEntries.has(e.id))) await loadConversations();
      } catch {
        // shown by the live state or the next action
      }
    }, pollMs);
    return () => {
      clearInterval(poll);
      l.stop();
    };
  }, [account]);

  useEffect(() => {
    let made: string | null = null;
    if (account.localPicture) setPicture(account.localPicture);
    else if (account.s.imageLink)
      openFile(account.s.imageLink, account.s.userKey, '')
        .then((u) => {
          made = u;
          setPicture(u);
        })
        .catch(() => setPicture(null));
    return () => {
      if (made) URL.revokeObjectURL(made);
    };
  }, [account.s.imageLink, account.localPicture]);

  const current = conversations.find((c) => c.id === selected) ?? null;
  useEffect(() => {
    if (current && !messages[current.id]) void loadFirstPage(current);
  }, [current?.id]);

  const incoming = friends.filter((f) => !f.accepted).length;

  return (
    <div class="home">
      <header class="top">
        <span class="brand">Quorvel</span>
        <nav aria-label="Main">
          {(['conversations', 'friends', 'settings'] as View[]).map((v) => (
            <button type="button" aria-current={view === v ? 'page' : undefined} onClick={() => setView(v)}>
              {v === 'conversations' ? 'Conversations' : v === 'friends' ? `Friends${incoming ? ` (${incoming})` : ''}` : 'Settings'}
            </button>
          ))}
        </nav>
        <span class="me">
          <Avatar name={account.username} url={picture} />
          <span>{account.username}</span>
          <button type="button" onClick={onLogout}>
            Log out
          </button>
        </span>
      </header>
      <p class={`live ${live.state}`} role="status" data-live={live.state}>
        {live.state === 'live' ? 'Live' : live.state === 'connecting' ? 'Connecting…' : live.detail}
      </p>
      {error && (
        <div class="banner" role="alert">
          {error}{' '}
          <button type="button" onClick={() => setError('')}>
            Dismiss
          </button>
        </div>
      )}
      {view === 'conversations' && (
        <Conversations
          account={account}
          list={conversations}
          current={current}
          select={setSelected}
          shown={current ? messages[current.id] : undefined}
          olderState={current ? older[current.id] : undefined}
          loadOlder={() => current && loadOlder(current)}
          onSent={(s) => current && merge(current.id, [s])}
          reload={loadConversations}
        />
      )}
      {view === 'friends' && (
        <Friends
          account={account}
          friends={friends}
          reload={loadFriends}
          onStarted={async () => {
            await loadConversations();
            setView('conversations');
          }}
        />
      )}
      {view === 'settings' && <Settings account={account} picture={picture} />}
    </div>
  );
}

// --- Conversations -------------------------------------------------------------

function memberName(c: Conversation, account: Account, id: string | null): string {
  if (id === account.id) return 'You';
  return c.members.find((m) => m.userId === id)?.username ?? 'Someone';
}

function title(c: Conversation, account: Account): string {
  if (c.name === null) return `Conversation (name ${cannotBeRead})`;
  if (c.name) return c.name;
  return c.members.filter((m) => m.userId !== account.id).map((m) => m.username ?? '?').join(', ');
}

function ConversationPicture({ c, label }: { c: Conversation; label: string }) {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    let made: string | null = null;
    if (c.picture)
      openPicture(c.picture, c.key)
        .then((u) => {
          made = u;
          setUrl(u);
        })
        .catch(() => setUrl(null));
    return () => {
      if (made) URL.revokeObjectURL(made);
    };
  }, [c.picture?.image_link]);
  return <Avatar name={label} url={url} />;
}

function Conversations(props: {
  account: Account;
  list: Conversation[];
  current: Conversation | null;
  select(id: string | null): void;
  shown: Map<string, Shown> | undefined;
  olderState: number | undefined;
  loadOlder(): void;
  onSent(s: Shown): void;
  reload(): Promise<unknown>;
}) {
  const { account, list, current } = props;
  return (
    <div class={`split ${current ? 'has-current' : ''}`}>
      <section class="list" aria-label="Conversations">
        <h2>Conversations</h2>
        {list.length === 0 && <p class="muted">No conversations yet. Start one from a friend on the Friends page.</p>}
        <ul>
          {list.map((c) => (
            <li>
              <button
                type="button"
                class="row"
                aria-current={current?.id === c.id ? 'true' : undefined}
                onClick={() => props.select(c.id)}
              >
                <ConversationPicture c={c} label={title(c, account)} />
                <span>{title(c, account)}</span>
              </button>
            </li>
          ))}
        </ul>
      </section>
      {current ? (
        <ConversationView
          key={current.id}
          account={account}
          c={current}
          shown={props.shown}
          olderState={props.olderState}
          loadOlder={props.loadOlder}
          onSent={props.onSent}
          back={() => props.select(null)}
          reload={props.reload}
        />
      ) : (
        <section class="conversation empty" aria-label="No conversation open">
          <p class="muted">Choose a conversation.</p>
        </section>
      )}
    </div>
  );
}

function ConversationView(props: {
  account: Account;
  c: Conversation;
  shown: Map<string, Shown> | undefined;
  olderState: number | undefined;
  loadOlder(): void;
  onSent(s: Shown): void;
  back(): void;
  reload(): Promise<unknown>;
}) {
  const { account, c } = props;
  const [text, setText] = useState('');
  const [expiry, setExpiry] = useState(c.expiryDefault !== 'no_expiry' ? c.expiryDefault : account.s.expiryDefault);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [showSettings, setShowSettings] = useState(false);
  const logRef = useRef<HTMLDivElement>(null);
  const fileRef = useRef<HTMLInputElement>(null);
  const nearBottom = useRef(true);

  const now = Date.now();
  const ordered = useMemo(
    () =>
      [...(props.shown?.values() ?? [])]
        .filter((m) => !m.expiry || !(Date.parse(m.expiry) <= now))
        .sort((a, b) => (a.createdAt < b.createdAt ? -1 : a.createdAt > b.createdAt ? 1 : 0)),
    [props.shown, Math.floor(now / 60000)],
  );

  useEffect(() => {
    const el = logRef.current;
    if (el && nearBottom.current) el.scrollTop = el.scrollHeight;
  }, [ordered.length]);

  function onScroll() {
    const el = logRef.current!;
    nearBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight < 80;
    if (el.scrollTop < 40 && props.olderState !== undefined && props.olderState > 0) {
      const before = el.scrollHeight;
      props.loadOlder();
      // Keep the reader's place when older messages come in above.
      requestAnimationFrame(() => requestAnimationFrame(() => (el.scrollTop += el.scrollHeight - before)));
    }
  }

  async function send(content: { text: string } | { file: File }) {
    setError('');
    setBusy(true);
    try {
      nearBottom.current = true;
      props.onSent(await account.send(c, content, expiry));
      if ('text' in content) setText('');
      else if (fileRef.current) fileRef.current.value = '';
    } catch (e) {
      setError(say(e));
    } finally {
      setBusy(false);
    }
  }

  function submit(e: Event) {
    e.preventDefault();
    if (text.trim()) void send({ text });
  }

  return (
    <section class="conversation" aria-label={`Conversation ${title(c, account)}`}>
      <header class="conv-head">
        <button type="button" class="back" onClick={props.back} aria-label="Back to the conversations">
          ‹
        </button>
        <ConversationPicture c={c} label={title(c, account)} />
        <h2>{title(c, account)}</h2>
        <button type="button" onClick={() => setShowSettings(!showSettings)} aria-expanded={showSettings}>
          Details
        </button>
      </header>
      {showSettings && <ConversationSettings account={account} c={c} reload={props.reload} />}
      <div class="log" role="log" aria-live="polite" aria-label="Messages" ref={logRef} onScroll={onScroll} tabIndex={0}>
        {props.olderState !== undefined && props.olderState > 0 && (
          <button type="button" class="older" onClick={props.loadOlder}>
            Load older messages
          </button>
        )}
        {props.olderState === -2 && <p class="muted">Loading older messages…</p>}
        {props.shown === undefined && <p class="muted">Loading messages…</p>}
        {ordered.map((m) => (
          <article class={`msg ${m.senderId === account.id ? 'mine' : ''}`} data-id={m.id}>
            <header>
              <span class="who">{m.unreadable ? '' : memberName(c, account, m.senderId)}</span>{' '}
              <time dateTime={m.createdAt}>{new Date(m.createdAt).toLocaleString()}</time>
              {m.expiry && <span class="muted"> · expires {new Date(m.expiry).toLocaleString()}</span>}
              {m.pending && <span class="muted"> · sending</span>}
            </header>
            {m.unreadable ? (
              <p class="unreadable">This message {cannotBeRead}.</p>
            ) : m.file ? (
              <SealedFile link={m.file.link} fileKey={m.file.key} type={m.file.type} name={m.file.name} />
            ) : m.text !== null ? (
              <p class="text">{m.text}</p>
            ) : (
              <p class="muted">Sending a file…</p>
            )}
          </article>
        ))}
      </div>
      <form class="composer" onSubmit={submit}>
        <label class="grow">
          <span class="sr-only">Message</span>
          <textarea
            rows={2}
            placeholder="Write a message"
            value={text}
            onInput={(e) => setText((e.currentTarget as HTMLTextAreaElement).value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.shiftKey) submit(e);
            }}
          />
        </label>
        <label>
          <span class="sr-only">Attach a file</span>
          <input
            ref={fileRef}
            type="file"
            aria-label="Attach a file"
            onChange={(e) => {
              const file = (e.currentTarget as HTMLInputElement).files?.[0];
              if (file) void send({ file });
            }}
          />
        </label>
        <label>
          Expires
          <select value={expiry} onChange={(e) => setExpiry((e.currentTarget as HTMLSelectElement).value)}>
            {api.expiryChoices.map(([name, label]) => (
              <option value={name}>{label}</option>
            ))}
          </select>
        </label>
        <button type="submit" class="primary" disabled={busy || !text.trim()}>
          Send
        </button>
        <ErrorNote text={error} />
      </form>
    </section>
  );
}

function ConversationSettings({ account, c, reload }: { account: Account; c: Conversation; reload(): Promise<unknown> }) {
  const { error, note, act } = useOutcome(reload);
  return (
    <div class="panel">
      <p>Members: {c.members.map((m) => m.username ?? cannotBeRead).join(', ')}</p>
      <label>
        Conversation picture (members see it; sealed with the conversation's key)
        <input
          type="file"
          accept="image/*"
          onChange={(e) => {
            const file = (e.currentTarget as HTMLInputElement).files?.[0];
            if (file) void act(() => account.setConversationPicture(c, file), 'The picture is saved.');
          }}
        />
      </label>
      <label>
        Default expiry for this conversation
        <select
          value={c.expiryDefault}
          onChange={(e) =>
            void act(
              () => account.setConversationExpiry(c, (e.currentTarget as HTMLSelectElement).value),
              'The default expiry is saved.',
            )
          }
        >
          {api.expiryChoices.map(([name, label]) => (
            <option value={name}>{label}</option>
          ))}
        </select>
      </label>
      {note && <p role="status">{note}</p>}
      <ErrorNote text={error} />
    </div>
  );
}

// --- Friends -------------------------------------------------------------------

function Friends(props: { account: Account; friends: Friend[]; reload(): Promise<void>; onStarted(): Promise<void> }) {
  const { account, friends } = props;
  const [query, setQuery] = useState('');
  const [found, setFound] = useState<api.User | null | undefined>(undefined);
  const { error, setError, note, act } = useOutcome();
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const [name, setName] = useState('');

  const pending = friends.filter((f) => !f.accepted);
  const accepted = friends.filter((f) => f.accepted);
  const known = (id: string) => friends.some((f) => f.userId === id);

  return (
    <div class="friends">
      <section aria-label="Find people">
        <h2>Find people</h2>
        <form
          class="inline"
          onSubmit={(e) => {
            e.preventDefault();
            if (query)
              void act(async () => {
                setFound(await account.searchUser(query));
              }, '');
          }}
        >
          <Field label="Exact user name" value={query} onInput={setQuery} />
          <button type="submit">Search</button>
        </form>
        {found === null && <p role="status">Nobody has that user name.</p>}
        {found && (
          <div class="row">
            <Avatar name={found.username} />
            <span>{found.username}</span>
            {found.id === account.id ? (
              <span class="muted">That is you.</span>
            ) : known(found.id) ? (
              <span class="muted">Already in your list.</span>
            ) : (
              <button
                type="button"
                onClick={() =>
                  void act(() => account.sendFriendRequest(found), `Friend request sent to ${found.username}.`)
                }
              >
                Send friend request
              </button>
            )}
          </div>
        )}
      </section>
      {note && <p role="status">{note}</p>}
      <ErrorNote text={error} />
      <section aria-label="Friend requests">
        <h2>Friend requests</h2>
        {pending.length === 0 && <p class="muted">No requests waiting.</p>}
        <ul>
          {pending.map((f) => (
            <li class="row" data-request={f.username ?? ''}>
              <Avatar name={f.username ?? '?'} />
              <span>{f.username ?? `A request that ${cannotBeRead}`}</span>
              <button
                type="button"
                disabled={!f.userId}
                onClick={() =>
                  void act(async () => {
                    await account.acceptFriend(f);
                    await props.reload();
                  }, `You and ${f.username} are friends.`)
                }
              >
                Accept
              </button>
              <button
                type="button"
                onClick={() =>
                  void act(async () => {
                    await account.rejectFriend(f);
                    await props.reload();
                  }, 'Request rejected.')
                }
              >
                Reject
              </button>
            </li>
          ))}
        </ul>
      </section>
      <section aria-label="Friends">
        <h2>Friends</h2>
        {accepted.length === 0 && <p class="muted">No friends yet.</p>}
        <ul>
          {accepted.map((f) => (
            <li class="row" data-friend={f.username ?? ''}>
              <label class="check">
                <input
                  type="checkbox"
                  disabled={!f.userId}
                  checked={chosen.has(f.entryId)}
                  onChange={(e) => {
                    const next = new Set(chosen);
                    if ((e.currentTarget as HTMLInputElement).checked) next.add(f.entryId);
                    else next.delete(f.entryId);
                    setChosen(next);
                  }}
                />
                <Avatar name={f.username ?? '?'} />
                <span>{f.username ?? `A friend who ${cannotBeRead}`}</span>
              </label>
              <button
                type="button"
                disabled={!f.userId}
                onClick={() =>
                  void act(async () => {
                    await account.createConversation('', [f]);
                    await props.onStarted();
                  }, '')
                }
              >
                Start conversation
              </button>
            </li>
          ))}
        </ul>
        {accepted.length > 1 && (
          <form
            class="inline"
            onSubmit={(e) => {
              e.preventDefault();
              const people = accepted.filter((f) => chosen.has(f.entryId));
              if (people.length === 0) return setError('Choose at least one friend.');
              void act(async () => {
                await account.createConversation(name, people);
                setChosen(new Set());
                setName('');
                await props.onStarted();
              }, '');
            }}
          >
            <Field label="Group name" value={name} onInput={setName} />
            <button type="submit">Start a group with the chosen friends</button>
          </form>
        )}
      </section>
    </div>
  );
}

// --- Settings --------------------------------------------------------------------

function Settings({ account, picture }: { account: Account; picture: string | null }) {
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [repeat, setRepeat] = useState('');
  const { error, setError, note, act } = useOutcome();

  return (
    <div class="settings">
      <section aria-label="Profile picture">
        <h2>Profile picture</h2>
        <Avatar name={account.username} url={picture} size="large" />
        <p class="muted">Sealed with your account's own key: only you can see it.</p>
        <label>
          Choose a picture
          <input
            type="file"
            accept="image/*"
            onChange={(e) => {
              const file = (e.currentTarget as HTMLInputElement).files?.[0];
              if (file) void act(() => account.setPicture(file), 'Your picture is saved.');
            }}
          />
        </label>
      </section>
      <section aria-label="Default expiry">
        <h2>Messages expire after</h2>
        <label>
          Default for new messages
          <select
            value={account.s.expiryDefault}
            onChange={(e) =>
              void act(
                () => account.setExpiryDefault((e.currentTarget as HTMLSelectElement).value),
                'The default expiry is saved.',
              )
            }
          >
            {api.expiryChoices.map(([name, label]) => (
              <option value={name}>{label}</option>
            ))}
          </select>
        </label>
      </section>
      <section aria-label="Change password">
        <h2>Change password</h2>
        <form
          onSubmit={(e) => {
            e.preventDefault();
            if (!next) return setError('Please enter a new password.');
            if (next !== repeat) return setError('The new passwords do not match.');
            void act(async () => {
              await account.changePassword(current, next);
              setCurrent('');
              setNext('');
              setRepeat('');
            }, 'Your password is changed. Other sessions were logged out.');
          }}
        >
          <Field label="Current password" type="password" value={current} onInput={setCurrent} autocomplete="current-password" />
          <Field label="New password" type="password" value={next} onInput={setNext} autocomplete="new-password" />
          <Field label="Repeat the new password" type="password" value={repeat} onInput={setRepeat} autocomplete="new-password" />
          <button type="submit" class="primary">
            Change password
          </button>
        </form>
      </section>
      {note && <p role="status">{note}</p>}
      <ErrorNote text={error} />
    </div>
  );
}
