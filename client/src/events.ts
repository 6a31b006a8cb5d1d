// The live stream (docs/EVENTS.md) on this page's own origin: follows the
// given association keys, reconnects with growing pauses, and asks the
// page to catch up whenever events may have been missed.
import type { FriendRequest, Message } from './api';

export type LiveState = 'connecting' | 'live' | 'retrying';

export interface LiveHandlers {
  message(m: Message): void;
  friendRequest(f: FriendRequest): void;
  /** Subscribed afresh, or told to resync: reload what is shown. */
  catchUp(): void;
  state(s: LiveState, detail?: string): void;
  sessionEnded(): void;
}

export class Live {
  private ws: WebSocket | null = null;
  private keys = new Set<string>();
  private wait = 1000;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private stopped = false;

  constructor(private h: LiveHandlers) {}

  start() {
    this.stopped = false;
    this.connect();
  }

  stop() {
    this.stopped = true;
    clearTimeout(this.timer);
    this.ws?.close(1000);
    this.ws = null;
  }

  follow(keys: string[]) {
    const added = keys.filter((k) => k && !this.keys.has(k));
    added.forEach((k) => this.keys.add(k));
    if (added.length && this.ws?.readyState === WebSocket.OPEN)
      this.ws.send(JSON.stringify({ subscribe: added }));
  }

  private connect() {
    this.h.state('connecting');
    const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
    const ws = new WebSocket(scheme + location.host + '/api/v1/auth/events');
    this.ws = ws;
    let opened = false;
    ws.onopen = () => {
      opened = true;
      this.wait = 1000;
      // Subscribing even with no key yet: its answer starts the catch-up.
      ws.send(JSON.stringify({ subscribe: [...this.keys] }));
    };
    ws.onmessage = (e) => {
      let event: { type?: string; message?: Message; friend_request?: FriendRequest; error?: string };
      try {
        event = JSON.parse(String(e.data));
      } catch {
        return;
      }
      if (event.type === 'subscribed') {
        this.h.state('live');
        this.h.catchUp();
      } else if (event.type === 'resync') this.h.catchUp();
      else if (event.type === 'message' && event.message) this.h.message(event.message);
      else if (event.type === 'friend_request' && event.friend_request) this.h.friendRequest(event.friend_request);
      // An event too large to travel whole names its record: read it as on a resync.
      else if (event.type === 'message_hint' || event.type === 'friend_request_hint') this.h.catchUp();
    };
    ws.onclose = (e) => {
      if (this.ws !== ws) return;
      this.ws = null;
      if (e.code === 1008 && e.reason === 'session ended') return this.h.sessionEnded();
      if (this.stopped) return;
      this.h.state(
        'retrying',
        opened ? 'The live connection was lost; reconnecting…' : 'Live updates are unavailable right now; retrying…',
      );
      this.timer = setTimeout(() => this.connect(), this.wait);
      this.wait = Math.min(this.wait * 2, 30000);
    };
  }
}
