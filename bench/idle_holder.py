#!/usr/bin/env python3
"""Holds many idle keep-alive connections to a server on this machine.

Opens COUNT connections to 127.0.0.1:PORT, at most --pending connecting at
once, sends one request on each (REQUEST_FILE holds its bytes) and reads
its whole reply, which must be a 200. Then it prints "ready N" and holds the
connections open, doing nothing on them, until SIGTERM or SIGINT arrives or
--hold seconds have passed since it started. It watches them meanwhile: a
connection the server closes counts as lost. At the end it prints
"open N of COUNT", closes every connection and exits (status 0 when all of
them were opened and stayed open).

Only the loopback is ever connected to. Every phase is bounded in time.
"""

import argparse
import errno
import selectors
import signal
import socket
import sys
import time

HOST = "127.0.0.1"


class Conn:
    __slots__ = ("sock", "state", "out", "inbuf", "need")

    def __init__(self, sock, request):
        self.sock = sock
        self.state = "connecting"
        self.out = request
        self.inbuf = b""
        self.need = None  # bytes of the whole reply, once its head is read


def reply_length(head):
    """Bytes of the reply given its complete head (through the blank line),
    or None when the head is not that of a 200 with a Content-Length."""
    lines = head.split(b"\r\n")
    status = lines[0].split(b" ")
    if len(status) < 2 or status[1] != b"200":
        return None
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            try:
                return len(head) + int(value.strip())
            except ValueError:
                return None
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("count", type=int)
    parser.add_argument("port", type=int)
    parser.add_argument("request_file")
    parser.add_argument("--pending", type=int, default=256,
                        help="connections connecting or awaiting their reply at once")
    parser.add_argument("--open-timeout", type=float, default=60.0,
                        help="seconds to open all connections and read their replies")
    parser.add_argument("--hold", type=float, default=300.0,
                        help="seconds after start at which it ends in any case")
    args = parser.parse_args()

    start = time.monotonic()
    hold_until = start + args.hold
    open_until = min(start + args.open_timeout, hold_until)
    with open(args.request_file, "rb") as f:
        request = f.read()

    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    signal.signal(signal.SIGINT, lambda *_: stop.append(True))

    sel = selectors.DefaultSelector()
    started = 0
    busy = 0  # connecting or awaiting a reply
    idle = set()
    failed = 0
    lost = 0

    def close(conn):
        try:
            sel.unregister(conn.sock)
        except (KeyError, ValueError):
            pass
        conn.sock.close()

    def fail(conn, why):
        nonlocal failed, busy
        if failed < 5:
            print(f"connection failed: {why}", file=sys.stderr, flush=True)
        failed += 1
        busy -= 1
        close(conn)

    # --- Opening: bounded by --open-timeout -----------------------------------
    while (started < args.count or busy > 0) and not stop:
        now = time.monotonic()
        if now >= open_until:
            print(f"opening timed out with {len(idle)} ready, {busy} in progress",
                  file=sys.stderr, flush=True)
            break
        while started < args.count and busy < args.pending:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setblocking(False)
            started += 1
            busy += 1
            conn = Conn(sock, request)
            err = sock.connect_ex((HOST, args.port))
            if err not in (0, errno.EINPROGRESS):
                fail(conn, errno.errorcode.get(err, str(err)))
                continue
            sel.register(sock, selectors.EVENT_WRITE, conn)
        for key, events in sel.select(timeout=min(0.5, open_until - now)):
            conn = key.data
            if conn.state == "idle":
                # Readable while idle: the server closed it (or sent bytes
                # nobody asked for); either way it no longer counts.
                idle.discard(conn)
                lost += 1
                close(conn)
                continue
            if conn.state == "connecting":
                err = conn.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err != 0:
                    fail(conn, errno.errorcode.get(err, str(err)))
                    continue
                conn.state = "writing"
            if conn.state == "writing":
                try:
                    sent = conn.sock.send(conn.out)
                except BlockingIOError:
                    continue
                except OSError as e:
                    fail(conn, e)
                    continue
                conn.out = conn.out[sent:]
                if not conn.out:
                    conn.state = "reading"
                    sel.modify(conn.sock, selectors.EVENT_READ, conn)
                continue
            # Reading the reply.
            try:
                data = conn.sock.recv(65536)
            except BlockingIOError:
                continue
            except OSError as e:
                fail(conn, e)
                continue
            if not data:
                fail(conn, "closed before its reply")
                continue
            conn.inbuf += data
            if conn.need is None:
                end = conn.inbuf.find(b"\r\n\r\n")
                if end < 0:
                    if len(conn.inbuf) > 65536:
                        fail(conn, "reply head too long")
                    continue
                conn.need = reply_length(conn.inbuf[:end + 4])
                if conn.need is None:
                    fail(conn, "reply not a 200 with a length: " +
                         repr(conn.inbuf[:end].split(b"\r\n")[0]))
                    continue
            if len(conn.inbuf) > conn.need:
                fail(conn, "bytes after the reply")
            elif len(conn.inbuf) == conn.need:
                conn.state = "idle"
                conn.inbuf = b""
                busy -= 1
                idle.add(conn)

    print(f"ready {len(idle)}", flush=True)

    # --- Holding: until a signal or --hold --------------------------------------
    while not stop:
        now = time.monotonic()
        if now >= hold_until:
            break
        for key, _ in sel.select(timeout=min(0.5, hold_until - now)):
            conn = key.data
            if conn in idle:
                idle.discard(conn)
                lost += 1
            close(conn)

    print(f"open {len(idle)} of {args.count} (failed {failed}, closed by the server {lost})",
          flush=True)
    for key in list(sel.get_map().values()):
        close(key.data)
    sel.close()
    return 0 if len(idle) == args.count else 1


if __name__ == "__main__":
    sys.exit(main())
