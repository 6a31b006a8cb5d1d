#!/usr/bin/env python3
"""Streams for bench/scale: one WebSocket stream on the events route of each
server given, all subscribed to the same association keys, read for as long
as the posts run.

  scale_streams.py TOKEN KEYS HOST:PORT [HOST:PORT ...]

KEYS is a comma-separated list. Prints "ready" once every stream has its
"subscribed" answer; then counts the message and resync frames of each
stream until SIGTERM (or 600 s) and after it until no frame has come for
half a second (at most 15 s), and prints "drained SECONDS" (that wait) and
one line per stream: "HOST:PORT messages N resyncs N open yes|no ended
HOW reopened N". A stream the server ends is opened and subscribed again at
once (after 50 ms); HOW is how it last ended (CODE:REASON of the close
frame, or eof), N how often. Answers pings. Frames are
counted, not decoded: the reader only looks at the start of each payload,
so that it keeps up with every post's frames on one core.

It connects only to the addresses it is given: the cluster's servers, on
its own bridge.
"""

import asyncio
import base64
import json
import os
import signal
import sys

from events_driver import client_frame  # the same masked client frames

MESSAGE = b'{\n  "type": "message"'
RESYNC = b'{\n  "type": "resync"'
SUBSCRIBED = b'{\n  "type": "subscribed"'


class Stream:
    def __init__(self, addr):
        self.addr = addr
        self.messages = 0
        self.resyncs = 0
        self.open = False
        self.ended = "-"  # how the stream last ended: the close frame's code and reason, or eof
        self.reopened = 0
        self.subscribed = asyncio.Event()

    async def run(self, token, keys, stop):
        """Keeps a stream open until `stop`: one the server ends is opened
        again (and counted), so that the posts have a follower throughout."""
        await self.once(token, keys)
        while not stop.is_set():
            self.reopened += 1
            await asyncio.sleep(0.05)
            try:
                await self.once(token, keys)
            except (OSError, RuntimeError, asyncio.TimeoutError, asyncio.IncompleteReadError) as e:
                self.ended = type(e).__name__

    async def once(self, token, keys):
        host, port = self.addr.rsplit(":", 1)
        reader, writer = await asyncio.wait_for(asyncio.open_connection(host, int(port)), 10)
        nonce = base64.b64encode(os.urandom(16)).decode()
        writer.write((
            f"GET /api/v1/auth/events HTTP/1.1\r\nHost: {self.addr}\r\n"
            f"Cookie: session_token={token}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {nonce}\r\n\r\n").encode())
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
        if not head.startswith(b"HTTP/1.1 101 "):
            raise RuntimeError("%s: %s" % (self.addr, head.split(b"\r\n")[0].decode()))
        writer.write(client_frame(1, json.dumps({"subscribe": keys}).encode()))
        self.open = True
        buf = bytearray()
        pos = 0
        try:
            while True:
                chunk = await reader.read(1 << 18)
                if not chunk:
                    self.ended = "eof"
                    return
                del buf[:pos]
                pos = 0
                buf += chunk
                # Every whole frame in the buffer.
                while len(buf) - pos >= 2:
                    b0, b1 = buf[pos], buf[pos + 1]
                    n, start = b1 & 0x7F, pos + 2
                    if n == 126:
                        if len(buf) - pos < 4:
                            break
                        n, start = int.from_bytes(buf[pos + 2:pos + 4], "big"), pos + 4
                    elif n == 127:
                        if len(buf) - pos < 10:
                            break
                        n, start = int.from_bytes(buf[pos + 2:pos + 10], "big"), pos + 10
                    if len(buf) - start < n:
                        break
                    opcode = b0 & 0x0F
                    if opcode == 1:
                        if buf.startswith(MESSAGE, start):
                            self.messages += 1
                        elif buf.startswith(RESYNC, start):
                            self.resyncs += 1
                        elif buf.startswith(SUBSCRIBED, start):
                            self.subscribed.set()
                    elif opcode == 9:
                        writer.write(client_frame(10, bytes(buf[start:start + n])))
                    elif opcode == 8:
                        payload = bytes(buf[start:start + n])
                        code = int.from_bytes(payload[:2], "big") if n >= 2 else 0
                        self.ended = "%d:%s" % (code, payload[2:].decode(errors="replace").replace(" ", "_"))
                        return
                    pos = start + n
        finally:
            self.open = False
            writer.close()


async def main():
    token, keys, addrs = sys.argv[1], sys.argv[2].split(","), sys.argv[3:]
    streams = [Stream(a) for a in addrs]
    stop = asyncio.Event()
    tasks = [asyncio.create_task(s.run(token, keys, stop)) for s in streams]
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    ready = asyncio.gather(*(s.subscribed.wait() for s in streams))
    done, _ = await asyncio.wait([asyncio.ensure_future(ready), *tasks], timeout=30,
                                 return_when=asyncio.FIRST_COMPLETED)
    if not all(s.subscribed.is_set() for s in streams):
        failed = [t.exception() for t in tasks if t.done() and t.exception()]
        print(f"streams not subscribed: {failed[0] if failed else 'timed out'}", file=sys.stderr)
        return 1
    print("ready", flush=True)
    try:
        await asyncio.wait_for(stop.wait(), 600)
    except asyncio.TimeoutError:
        pass
    # Frames still on their way (the servers' hubs may lag the commits):
    # read on until none has come for half a second, at most 15 s.
    start = loop.time()
    while loop.time() - start < 15:
        before = sum(s.messages for s in streams)
        await asyncio.sleep(0.5)
        if sum(s.messages for s in streams) == before:
            break
    print("drained %.1f" % (loop.time() - start), flush=True)
    for s in streams:
        print(f"{s.addr} messages {s.messages} resyncs {s.resyncs} open {'yes' if s.open else 'no'}"
              f" ended {s.ended} reopened {s.reopened}", flush=True)
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
