#!/usr/bin/env python3
"""A mixed load over every route of the server, for tests/long/soak.sh.

  soak_driver.py setup CLIENTS HASH STATE_FILE   prints SQL that inserts two
      users with the given (cheap) password hash and a session each per
      client, and writes what the load needs of them to STATE_FILE
  soak_driver.py run STATE_FILE DURATION PASSWORD SUMMARY_FILE [options]
      runs the load against 127.0.0.1:PORT for DURATION seconds and writes
      the replies counted by route and status (and the first failures) to
      SUMMARY_FILE as JSON

Each client is one keep-alive connection (made again when the server closes
it) working on its own two users, so clients never touch each other's rows;
it pauses --pause seconds between requests. One more connection does what
costs a cost-14 bcrypt hash, once per --slow-interval seconds in turn: a real
signup, a login of that account, its logout, and a password change of a
client's user. Every loop ends at the deadline; a request waits at most
--timeout seconds.
"""

import argparse
import asyncio
import base64
import hashlib
import json
import random
import sys
import time
import uuid

HOST = "127.0.0.1"
PNG = base64.b64encode(b"\x89PNG\r\n\x1a\n" + b"\0" * 8 + b"soak picture").decode()


def session_id(token):
    return str(uuid.UUID(bytes=hashlib.sha256(token.encode()).digest()[:16]))


def setup(args):
    users = []
    out = []
    for c in range(args.clients):
        pair = []
        for side in ("a", "b"):
            uid, token = str(uuid.uuid4()), str(uuid.uuid4())
            name = f"soak-{c}-{side}-{uid[:8]}"
            out.append(
                "INSERT INTO users (id, username, password, asymmetric_private_key, "
                f"asymmetric_public_key, symmetric_key) VALUES ('{uid}', '{name}', "
                f"'{args.hash}', 'enc-private', 'public', 'enc-symmetric');")
            out.append(f"INSERT INTO sessions (id, user_id, expiry) VALUES "
                       f"('{session_id(token)}', '{uid}', now() + interval '7 days');")
            pair.append({"id": uid, "name": name, "token": token})
        users.append(pair)
    with open(args.state, "w") as f:
        json.dump(users, f)
    print("\n".join(out))
    return 0


class Closed(Exception):
    pass


class Conn:
    """One keep-alive HTTP/1.1 connection, made on first use and again
    after the server closes it."""

    def __init__(self, port, timeout, stats):
        self.port, self.timeout, self.stats = port, timeout, stats
        self.reader = self.writer = None

    async def close(self):
        if self.writer is not None:
            self.writer.close()
            try:
                await asyncio.wait_for(self.writer.wait_closed(), 2)
            except Exception:
                pass
        self.reader = self.writer = None

    async def _exchange(self, data):
        if self.writer is None:
            self.reader, self.writer = await asyncio.open_connection(HOST, self.port)
            self.stats["connections"] += 1
        self.writer.write(data)
        await self.writer.drain()
        head = await self.reader.readuntil(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers.setdefault(k.strip().lower(), []).append(v.strip())
        if "chunked" in ",".join(headers.get("transfer-encoding", [])).lower():
            body = b""
            while True:
                size = int((await self.reader.readuntil(b"\r\n")).split(b";")[0], 16)
                body += await self.reader.readexactly(size + 2)
                if size == 0:
                    break
            body = body[:-2]
        else:
            body = await self.reader.readexactly(int(headers.get("content-length", ["0"])[0]))
        if "close" in ",".join(headers.get("connection", [])).lower():
            await self.close()
        return status, headers, body

    async def request(self, method, target, body=b"", token=None):
        if isinstance(body, str):
            body = body.encode()
        head = f"{method} {target} HTTP/1.1\r\nHost: {HOST}:{self.port}\r\n"
        if token:
            head += f"Cookie: session_token={token}\r\n"
        if body or method in ("POST", "PUT"):
            head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
        data = head.encode() + b"\r\n" + body
        # A reused connection the server closed meanwhile is made again once.
        for attempt in (0, 1):
            fresh = self.writer is None
            try:
                return await asyncio.wait_for(self._exchange(data), self.timeout)
            except (ConnectionError, asyncio.IncompleteReadError, OSError) as e:
                await self.close()
                if fresh or attempt:
                    raise Closed(repr(e))
                self.stats["reconnects"] += 1
            except asyncio.TimeoutError:
                await self.close()
                raise Closed("timed out")


class Load:
    def __init__(self, args, users):
        self.args, self.users = args, users
        self.deadline = time.monotonic() + args.duration
        self.counts = {}  # "route status" -> replies
        self.stats = {"connections": 0, "reconnects": 0, "transport_errors": 0}
        self.failures = []  # the first 5xx and unexpected replies
        self.transport = []

    def note(self, route, status, body, expected):
        key = f"{route} {status}"
        self.counts[key] = self.counts.get(key, 0) + 1
        if status not in expected and len(self.failures) < 50:
            self.failures.append({"route": route, "status": status,
                                  "body": body[:200].decode("utf-8", "replace")})

    async def call(self, conn, route, method, target, body=b"", token=None, expected=(200, 204)):
        try:
            status, headers, reply = await conn.request(method, target, body, token)
        except Closed as e:
            self.stats["transport_errors"] += 1
            key = f"{route} transport"
            self.counts[key] = self.counts.get(key, 0) + 1
            if len(self.transport) < 20:
                self.transport.append({"route": route, "error": str(e)})
            return None, None, b""
        self.note(route, status, reply, expected)
        return status, headers, reply

    async def client(self, n):
        a, b = self.users[n]
        conn = Conn(self.args.port, self.args.timeout, self.stats)
        rnd = random.Random(n)
        pending = []        # friend requests filed under b, not yet answered
        conversations = []  # ids of conversations a made
        files = []          # attachment file names seen in replies
        key = str(uuid.uuid4())  # a's association key in its conversations
        expiries = ["one_day", "three_day", "six_hour", "fifteen_min", "no_expiry"]

        async def friend_request():
            body = json.dumps({"user_id": b["id"], "friend_id": "enc-" + a["id"],
                               "friend_username": "enc-name", "friend_image_path": "",
                               "asymmetric_public_key": "enc-pub", "symmetric_key": "enc-key"})
            s, _, reply = await self.call(conn, "POST /auth/friend_request", "POST",
                                          "/api/v1/auth/friend_request", body, a["token"],
                                          (200,))
            if s == 200:
                pending.append(json.loads(reply)["id"])

        async def accept():
            if not pending:
                return await friend_request()
            rid = pending.pop(0)
            body = json.dumps({"id": str(uuid.uuid4()), "user_id": a["id"],
                               "friend_id": "enc-" + b["id"], "friend_username": "enc-b",
                               "symmetric_key": "k"})
            await self.call(conn, "POST /auth/friend_request/{id}", "POST",
                            f"/api/v1/auth/friend_request/{rid}", body, b["token"], (204,))

        async def reject():
            if not pending:
                return await friend_request()
            rid = pending.pop(0)
            await self.call(conn, "DELETE /auth/friend_request/{id}", "DELETE",
                            f"/api/v1/auth/friend_request/{rid}", b"", b["token"], (204,))

        async def qr_code():
            body = json.dumps([
                {"id": str(uuid.uuid4()), "user_id": a["id"], "friend_id": "enc-b",
                 "symmetric_key": "k1"},
                {"id": str(uuid.uuid4()), "user_id": b["id"], "friend_id": "enc-a",
                 "symmetric_key": "k2"}])
            await self.call(conn, "POST /auth/friend_request/qr_code", "POST",
                            "/api/v1/auth/friend_request/qr_code", body, a["token"], (200,))

        def member(name, assoc):
            return {"user_id": "enc-uid", "username": name, "admin": "enc-admin",
                    "association_key": assoc, "public_key": "pub"}

        async def create_conversation():
            cid = str(uuid.uuid4())
            body = json.dumps({"id": cid, "name": "enc-name", "two_user": "enc-two",
                               "users": [member("enc-a", key), member("enc-b", str(uuid.uuid4()))],
                               "user_conversations": [
                                   {"id": str(uuid.uuid4()), "user_id": a["id"],
                                    "conversation_detail_id": "enc-" + cid, "admin": "enc-admin",
                                    "symmetric_key": "enc-sym"}]})
            s, _, _ = await self.call(conn, "POST /auth/conversations", "POST",
                                      "/api/v1/auth/conversations", body, a["token"], (204,))
            if s == 204:
                conversations.append(cid)
                del conversations[:-20]

        def some_conversation():
            return rnd.choice(conversations) if conversations else None

        async def update_conversation():
            cid = some_conversation()
            if cid is None:
                return await create_conversation()
            await self.call(conn, "PUT /auth/conversations", "PUT", "/api/v1/auth/conversations",
                            json.dumps({"id": cid, "name": f"enc-renamed-{rnd.randrange(1000)}"}),
                            a["token"], (204,))

        async def conversation_image():
            cid = some_conversation()
            if cid is None:
                return await create_conversation()
            body = json.dumps({"mimetype": "image/png", "extension": "png", "data": PNG})
            await self.call(conn, "POST /auth/conversations/{id}/image", "POST",
                            f"/api/v1/auth/conversations/{cid}/image", body, a["token"], (204,))

        async def conversation_expiry():
            cid = some_conversation()
            if cid is None:
                return await create_conversation()
            await self.call(conn, "POST /auth/conversations/{id}/message_expiry", "POST",
                            f"/api/v1/auth/conversations/{cid}/message_expiry",
                            json.dumps({"message_expiry": rnd.choice(expiries)}), a["token"],
                            (204,))

        async def conversation_details():
            if not conversations:
                return await create_conversation()
            ids = ",".join(rnd.sample(conversations, min(3, len(conversations))))
            s, _, reply = await self.call(conn, "GET /auth/conversation_details", "GET",
                                          f"/api/v1/auth/conversation_details?conversation_detail_ids={ids}",
                                          b"", a["token"], (200,))
            if s == 200:
                for d in json.loads(reply) or []:
                    link = (d.get("attachment") or {}).get("image_link")
                    if link:
                        files.append(link)
                del files[:-20]

        async def get_file():
            if not files:
                return await conversation_details()
            await self.call(conn, "GET /files/{name}", "GET", "/files/" + rnd.choice(files),
                            expected=(200,))

        async def post_message():
            data = str(uuid.uuid4())
            body = json.dumps([{
                "message_data": {"id": data, "data": "enc-text", "sender_id": "enc-sender",
                                 "symmetric_key": "enc-key"},
                "message": [{"message_data_id": data, "association_key": k,
                             "symmetric_key": "wrapped", "expiry": ""}
                            for k in (key, b["id"])]}])
            await self.call(conn, "POST /auth/message", "POST", "/api/v1/auth/message", body,
                            a["token"], (204,))

        async def messages():
            page = rnd.choice(["", "", "?page=1"])
            await self.call(conn, "GET /auth/messages/{key}", "GET",
                            f"/api/v1/auth/messages/{key}{page}", b"", a["token"], (200,))

        async def login_logout():
            body = json.dumps({"username": a["name"], "password": self.args.password})
            s, headers, _ = await self.call(conn, "POST /login", "POST", "/api/v1/login", body,
                                            expected=(200,))
            if s != 200:
                return
            token = headers["set-cookie"][0].split(";")[0].split("=", 1)[1]
            await self.call(conn, "GET /auth/check", "GET", "/api/v1/auth/check", b"", token,
                            (200,))
            await self.call(conn, "GET /logout", "GET", "/api/v1/logout", b"", token, (200, 204))

        simple = {
            "check": lambda: self.call(conn, "GET /auth/check", "GET", "/api/v1/auth/check", b"",
                                       a["token"], (200,)),
            "users": lambda: self.call(conn, "GET /auth/users", "GET",
                                       f"/api/v1/auth/users?username={b['name']}", b"",
                                       a["token"], (200,)),
            "friend_requests": lambda: self.call(conn, "GET /auth/friend_requests", "GET",
                                                 "/api/v1/auth/friend_requests", b"", b["token"],
                                                 (200,)),
            "conversations": lambda: self.call(conn, "GET /auth/conversations", "GET",
                                               "/api/v1/auth/conversations", b"", a["token"],
                                               (200,)),
            "user_expiry": lambda: self.call(conn, "POST /auth/message_expiry", "POST",
                                             "/api/v1/auth/message_expiry",
                                             json.dumps({"message_expiry": rnd.choice(expiries)}),
                                             a["token"], (204,)),
            "profile_image": lambda: self.call(conn, "POST /auth/image", "POST",
                                               "/api/v1/auth/image", json.dumps({"data": PNG}),
                                               b["token"], (204,)),
        }
        actions = [
            (simple["check"], 16), (simple["users"], 5), (simple["friend_requests"], 5),
            (friend_request, 4), (accept, 2), (reject, 2), (qr_code, 1),
            (create_conversation, 3), (simple["conversations"], 5), (conversation_details, 5),
            (update_conversation, 2), (conversation_image, 1), (conversation_expiry, 2),
            (post_message, 10), (messages, 10), (simple["user_expiry"], 2),
            (simple["profile_image"], 1), (get_file, 5), (login_logout, 2),
        ]
        funcs = [f for f, _ in actions]
        weights = [w for _, w in actions]
        try:
            while time.monotonic() < self.deadline:
                await rnd.choices(funcs, weights)[0]()
                await asyncio.sleep(self.args.pause)
        finally:
            await conn.close()

    async def slow(self):
        """What costs a cost-14 hash, one step per --slow-interval seconds."""
        conn = Conn(self.args.port, max(self.args.timeout, 60), self.stats)
        n = 0
        try:
            while time.monotonic() < self.deadline:
                n += 1
                name, password = f"soak-signup-{n}-{uuid.uuid4().hex[:8]}", f"password {n}"
                body = json.dumps({"username": name, "password": password,
                                   "confirm_password": password,
                                   "asymmetric_private_key": "enc-private",
                                   "asymmetric_public_key": "public",
                                   "symmetric_key": "enc-symmetric"})
                steps = [("POST /signup", "/api/v1/signup", body)]
                steps.append(("POST /login", "/api/v1/login",
                              json.dumps({"username": name, "password": password})))
                for route, target, step_body in steps:
                    if time.monotonic() >= self.deadline:
                        return
                    s, headers, _ = await self.call(conn, route, "POST", target, step_body,
                                                    expected=(200, 204))
                    if route == "POST /login" and s == 200:
                        token = headers["set-cookie"][0].split(";")[0].split("=", 1)[1]
                        await self.call(conn, "GET /logout", "GET", "/api/v1/logout", b"",
                                        token, (200, 204))
                    await asyncio.sleep(self.args.slow_interval)
                # A password change of one client's user b, to the same
                # password: its own session stays valid.
                b = self.users[n % len(self.users)][1]
                if time.monotonic() < self.deadline:
                    body = json.dumps({"old_password": self.args.password,
                                       "new_password": self.args.password,
                                       "new_password_confirm": self.args.password})
                    await self.call(conn, "POST /auth/change_password", "POST",
                                    "/api/v1/auth/change_password", body, b["token"], (204,))
                    await asyncio.sleep(self.args.slow_interval)
        finally:
            await conn.close()

    async def run(self):
        tasks = [asyncio.create_task(self.client(n)) for n in range(len(self.users))]
        tasks.append(asyncio.create_task(self.slow()))
        # Every task ends at the deadline; a request in flight then ends
        # within its timeout.
        await asyncio.wait_for(asyncio.gather(*tasks),
                               self.args.duration + max(self.args.timeout, 60) + 30)


def run(args):
    with open(args.state) as f:
        users = json.load(f)[: args.clients or None]
    load = Load(args, users)
    start = time.monotonic()
    asyncio.run(load.run())
    summary = {"seconds": round(time.monotonic() - start, 1), "clients": len(users),
               "counts": dict(sorted(load.counts.items())), "stats": load.stats,
               "failures": load.failures, "transport": load.transport}
    with open(args.summary, "w") as f:
        json.dump(summary, f, indent=1)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    s = sub.add_parser("setup")
    s.add_argument("clients", type=int)
    s.add_argument("hash")
    s.add_argument("state")
    r = sub.add_parser("run")
    r.add_argument("state")
    r.add_argument("duration", type=float)
    r.add_argument("password")
    r.add_argument("summary")
    r.add_argument("--port", type=int, default=8080)
    r.add_argument("--clients", type=int, default=0, help="clients of the state file to use")
    r.add_argument("--pause", type=float, default=0.02)
    r.add_argument("--timeout", type=float, default=30.0)
    r.add_argument("--slow-interval", type=float, default=5.0)
    args = parser.parse_args()
    return setup(args) if args.command == "setup" else run(args)


if __name__ == "__main__":
    sys.exit(main())
