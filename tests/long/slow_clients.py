#!/usr/bin/env python3
"""Slow clients: connections that send a request's head one byte at a time.

  slow_clients.py COUNT PORT [--interval 10] [--give-up 120]

Opens COUNT connections to 127.0.0.1:PORT (at most --pending connecting at
once) and on each sends the next byte of a GET request's head every
--interval seconds, counted from that connection's own start, never the
blank line that would end it. It prints "ready N" once all are open, then
watches for the server to close them: a connection whose read ends (end of
file or reset) counts as closed by the server, at the seconds since its
start, and whatever it received first (an error reply's status line, or
nothing) is noted. It ends when every connection is closed, or --give-up
seconds after its start in any case, then prints one JSON line:
{"count", "opened", "closed", "still_open", "failed", "seconds": [min,
median, max], "replies": {status line: n}} and exits (status 0 when every
opened connection was closed by the server).

Only the loopback is ever connected to; every phase is bounded in time.
"""

import argparse
import errno
import json
import selectors
import signal
import socket
import sys
import time

HOST = "127.0.0.1"
HEAD = b"GET /api/v1/auth/check HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"x" * 256


class Conn:
    __slots__ = ("sock", "start", "sent", "connected", "received", "closed_after")

    def __init__(self, sock, start):
        self.sock, self.start = sock, start
        self.sent, self.connected = 0, False
        self.received = b""
        self.closed_after = None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("count", type=int)
    parser.add_argument("port", type=int)
    parser.add_argument("--interval", type=float, default=10.0)
    parser.add_argument("--give-up", type=float, default=120.0)
    parser.add_argument("--pending", type=int, default=256)
    args = parser.parse_args()

    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    signal.signal(signal.SIGINT, lambda *_: stop.append(True))
    begin = time.monotonic()
    until = begin + args.give_up
    sel = selectors.DefaultSelector()
    conns, failed = [], 0
    connecting = 0
    ready_printed = False

    def finish(conn, now):
        conn.closed_after = now - conn.start
        try:
            sel.unregister(conn.sock)
        except (KeyError, ValueError):
            pass
        conn.sock.close()

    while not stop:
        now = time.monotonic()
        if now >= until:
            break
        # Open the next connections.
        while len(conns) + failed < args.count and connecting < args.pending:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setblocking(False)
            err = sock.connect_ex((HOST, args.port))
            if err not in (0, errno.EINPROGRESS):
                failed += 1
                sock.close()
                continue
            conn = Conn(sock, time.monotonic())
            conns.append(conn)
            connecting += 1
            sel.register(sock, selectors.EVENT_READ | selectors.EVENT_WRITE, conn)
        if not ready_printed and len(conns) + failed == args.count and connecting == 0:
            print(f"ready {len(conns)}", flush=True)
            ready_printed = True
        open_conns = [c for c in conns if c.closed_after is None]
        if ready_printed and not open_conns:
            break
        # Send each connection's due byte.
        next_due = until
        for c in open_conns:
            if not c.connected:
                continue
            due = c.start + c.sent * args.interval
            if due <= now and c.sent < len(HEAD):
                try:
                    c.sock.send(HEAD[c.sent:c.sent + 1])
                    c.sent += 1
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    finish(c, now)
                    continue
                due = c.start + c.sent * args.interval
            next_due = min(next_due, due)
        timeout = max(0.0, min(next_due, until) - time.monotonic())
        for key, events in sel.select(timeout=min(timeout, 0.5)):
            c = key.data
            now = time.monotonic()
            if not c.connected and events & selectors.EVENT_WRITE:
                connecting -= 1
                err = c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err:
                    conns.remove(c)
                    failed += 1
                    sel.unregister(c.sock)
                    c.sock.close()
                    continue
                c.connected = True
                sel.modify(c.sock, selectors.EVENT_READ, c)
                continue
            if events & selectors.EVENT_READ:
                try:
                    data = c.sock.recv(4096)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                if data:
                    c.received += data[:256]
                else:
                    finish(c, now)

    closed = sorted(c.closed_after for c in conns if c.closed_after is not None)
    replies = {}
    for c in conns:
        if c.closed_after is not None:
            line = c.received.split(b"\r\n")[0].decode("latin-1") or "(nothing)"
            replies[line] = replies.get(line, 0) + 1
    still = sum(1 for c in conns if c.closed_after is None)
    for c in conns:
        if c.closed_after is None:
            c.sock.close()
    summary = {
        "count": args.count, "opened": len(conns), "failed": failed, "closed": len(closed),
        "still_open": still,
        "seconds": [round(closed[0], 2), round(closed[len(closed) // 2], 2),
                    round(closed[-1], 2)] if closed else [],
        "bytes_sent_max": max((c.sent for c in conns), default=0),
        "replies": replies,
    }
    print(json.dumps(summary), flush=True)
    return 0 if conns and len(closed) == len(conns) and not failed else 1


if __name__ == "__main__":
    sys.exit(main())
