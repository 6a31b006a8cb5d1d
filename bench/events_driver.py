#!/usr/bin/env python3
"""Load for bench/events.sh: WebSocket streams on the events route, a steady
rate of message posts, and the report that joins the two.

  events_driver.py streams PORT TOKEN KEYS_FILE OUT [--hold S] [--pending N]
      Opens one stream per line of KEYS_FILE (an association key), each
      subscribed to its key, at most --pending handshakes at once. Prints
      "ready N" once every stream has its "subscribed" answer, then records
      each message frame's arrival (time.monotonic) until SIGTERM or --hold
      seconds (default 600) have passed. Answers pings. At the end writes
      "MESSAGE_ID SECONDS" lines to OUT and prints "open N of M" (streams
      still open).

  events_driver.py post PORT TOKEN KEYS_FILE OUT --rate R --duration S
      Posts R messages a second for S seconds through POST
      /api/v1/auth/message on --connections keep-alive connections (default
      32), one message a post under the keys in turn, each post at its
      scheduled time (or at once when behind). Writes "MESSAGE_ID SECONDS
      STATUS" lines to OUT, SECONDS being when the reply arrived.

  events_driver.py report POSTS ARRIVALS
      Prints the posted and delivered counts and the delivery latency
      (arrival minus the post's reply) percentiles in milliseconds.

Only 127.0.0.1 is ever connected to; every phase is bounded in time.
"""

import argparse
import asyncio
import base64
import json
import os
import signal
import sys
import time
import uuid

HOST = "127.0.0.1"
MESSAGE_ID = b'"message": {\n    "id": "'


def client_frame(opcode, payload):
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + n.to_bytes(2, "big")
    else:
        head += bytes([0x80 | 127]) + n.to_bytes(8, "big")
    mask = os.urandom(4)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


async def read_frame(reader):
    b0, b1 = await reader.readexactly(2)
    n = b1 & 0x7F
    if n == 126:
        n = int.from_bytes(await reader.readexactly(2), "big")
    elif n == 127:
        n = int.from_bytes(await reader.readexactly(8), "big")
    if b1 & 0x80:
        await reader.readexactly(4)  # servers do not mask
    return b0 & 0x0F, await reader.readexactly(n)


async def stream(port, token, key, arrivals, state, gate):
    async with gate:
        reader, writer = await asyncio.wait_for(asyncio.open_connection(HOST, port), 30)
        nonce = base64.b64encode(os.urandom(16)).decode()
        writer.write(
            (
                f"GET /api/v1/auth/events HTTP/1.1\r\nHost: {HOST}:{port}\r\n"
                f"Cookie: session_token={token}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                f"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {nonce}\r\n\r\n"
            ).encode()
        )
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 30)
        if not head.startswith(b"HTTP/1.1 101 "):
            raise RuntimeError(head.split(b"\r\n")[0].decode())
        writer.write(client_frame(1, json.dumps({"subscribe": [key]}).encode()))
        while True:
            opcode, payload = await asyncio.wait_for(read_frame(reader), 30)
            if opcode == 1 and b'"type": "subscribed"' in payload:
                break
    state["ready"] += 1
    state["open"] += 1
    try:
        while True:
            opcode, payload = await read_frame(reader)
            if opcode == 9:
                writer.write(client_frame(10, payload))
            elif opcode == 8:
                return
            elif opcode == 1:
                at = payload.find(MESSAGE_ID)
                if at >= 0:
                    start = at + len(MESSAGE_ID)
                    arrivals.setdefault(payload[start : start + 36].decode(), time.monotonic())
    except (asyncio.IncompleteReadError, ConnectionError):
        return
    finally:
        state["open"] -= 1
        writer.close()


async def run_streams(args):
    keys = open(args.keys_file).read().split()
    arrivals = {}
    state = {"ready": 0, "open": 0}
    gate = asyncio.Semaphore(args.pending)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    # A session holds at most 16 streams: with --tokens, stream i uses the
    # i-th session of the file in turn.
    tokens = open(args.tokens).read().split() if args.tokens else [args.token]
    tasks = [
        asyncio.create_task(stream(args.port, tokens[i % len(tokens)], k, arrivals, state, gate))
        for i, k in enumerate(keys)
    ]
    deadline = time.monotonic() + 120
    while state["ready"] < len(keys) and time.monotonic() < deadline:
        failed = [t for t in tasks if t.done() and t.exception()]
        if failed:
            print(f"a stream failed: {failed[0].exception()}", file=sys.stderr)
            break
        await asyncio.sleep(0.1)
    print(f"ready {state['ready']}", flush=True)
    try:
        await asyncio.wait_for(stop.wait(), args.hold)
    except asyncio.TimeoutError:
        pass
    with open(args.out, "w") as out:
        for message, at in arrivals.items():
            out.write(f"{message} {at:.6f}\n")
    still_open = state["open"]
    print(f"open {still_open} of {len(keys)}", flush=True)
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    return 0 if still_open == len(keys) else 1


async def read_reply(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    if length:
        await reader.readexactly(length)
    return status


async def run_post(args):
    keys = open(args.keys_file).read().split()
    total = int(args.rate * args.duration)
    queue = asyncio.Queue()
    records = []

    async def worker():
        reader, writer = await asyncio.open_connection(HOST, args.port)
        while True:
            i = await queue.get()
            if i is None:
                writer.close()
                return
            message, data = str(uuid.uuid4()), str(uuid.uuid4())
            body = json.dumps(
                [
                    {
                        "message_data": {"id": data, "data": f"enc-{i}", "sender_id": "enc-sender",
                                         "symmetric_key": "enc-key"},
                        "message": [{"id": message, "message_data_id": data,
                                     "association_key": keys[i % len(keys)], "symmetric_key": "wrapped",
                                     "expiry": ""}],
                    }
                ]
            ).encode()
            writer.write(
                (
                    f"POST /api/v1/auth/message HTTP/1.1\r\nHost: {HOST}:{args.port}\r\n"
                    f"Cookie: session_token={args.token}\r\nContent-Type: application/json\r\n"
                    f"Content-Length: {len(body)}\r\n\r\n"
                ).encode()
                + body
            )
            status = await asyncio.wait_for(read_reply(reader), 30)
            records.append((message, time.monotonic(), status))

    workers = [asyncio.create_task(worker()) for _ in range(args.connections)]
    start = time.monotonic()
    for i in range(total):
        wait = start + i / args.rate - time.monotonic()
        if wait > 0:
            await asyncio.sleep(wait)
        queue.put_nowait(i)
    for _ in workers:
        queue.put_nowait(None)
    await asyncio.wait_for(asyncio.gather(*workers), 60)
    elapsed = time.monotonic() - start
    with open(args.out, "w") as out:
        for message, at, status in records:
            out.write(f"{message} {at:.6f} {status}\n")
    print(f"posted {len(records)} in {elapsed:.2f} s", flush=True)
    return 0


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    k = min(len(sorted_values) - 1, max(0, round(p / 100 * len(sorted_values) + 0.5) - 1))
    return sorted_values[k]


def report(args):
    posts = {}
    failed = 0
    first = last = None
    for line in open(args.posts):
        message, at, status = line.split()
        at = float(at)
        if status != "204":
            failed += 1
            continue
        posts[message] = at
        first = at if first is None else min(first, at)
        last = at if last is None else max(last, at)
    arrivals = {}
    for line in open(args.arrivals):
        message, at = line.split()
        arrivals[message] = float(at)
    latencies = sorted(max(0.0, arrivals[m] - t) * 1000 for m, t in posts.items() if m in arrivals)
    early = sum(1 for m, t in posts.items() if m in arrivals and arrivals[m] < t)
    span = (last - first) if posts and last > first else float("nan")
    print(f"posted {len(posts)} (failed {failed}), delivered {len(latencies)}, "
          f"lost {len(posts) - len(latencies)}")
    print(f"posted/s {len(posts) / span:.1f}, delivered/s {len(latencies) / span:.1f}")
    print(f"latency ms p50 {percentile(latencies, 50):.2f} p90 {percentile(latencies, 90):.2f} "
          f"p99 {percentile(latencies, 99):.2f} max {latencies[-1] if latencies else float('nan'):.2f} "
          f"(frames before their post's reply: {early}, counted as 0)")
    return 0 if latencies and len(latencies) == len(posts) and failed == 0 else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="mode", required=True)
    s = sub.add_parser("streams")
    s.add_argument("port", type=int)
    s.add_argument("token")
    s.add_argument("keys_file")
    s.add_argument("out")
    s.add_argument("--hold", type=float, default=600)
    s.add_argument("--pending", type=int, default=256)
    s.add_argument("--tokens", help="a file of session tokens, one a line, used in turn")
    p = sub.add_parser("post")
    p.add_argument("port", type=int)
    p.add_argument("token")
    p.add_argument("keys_file")
    p.add_argument("out")
    p.add_argument("--rate", type=float, required=True)
    p.add_argument("--duration", type=float, required=True)
    p.add_argument("--connections", type=int, default=32)
    r = sub.add_parser("report")
    r.add_argument("posts")
    r.add_argument("arrivals")
    args = parser.parse_args()
    if args.mode == "report":
        return report(args)
    return asyncio.run(run_streams(args) if args.mode == "streams" else run_post(args))


if __name__ == "__main__":
    sys.exit(main())
