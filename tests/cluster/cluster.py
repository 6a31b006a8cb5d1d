"""What the cluster tests use to reach and to hurt the cluster of cluster/up.

Everything here talks only to the cluster's own namespaces on its bridge
(10.231.47.0/24): HTTP to the servers and to HAProxy, Patroni's REST API,
PostgreSQL on the database hosts, HAProxy's runtime socket. Processes are
signalled by the ids the cluster recorded, after checking that they run in
the cluster's namespace.
"""

import base64
import collections
import concurrent.futures
import functools
import http.client
import json
import os
import signal
import socket
import subprocess
import threading
import time
import urllib.request
import uuid

import psycopg2

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CLUSTER_DIR = os.environ.get("CLUSTER_DIR", "/run/quorvel-ha")
NET4 = "10.231.47"
LB = (NET4 + ".10", 8080)
DB_COUNT = 3


def read_env():
    values = {}
    with open(os.path.join(CLUSTER_DIR, "cluster.env")) as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            values[key] = value
    return values


ENV = read_env()
INSTANCES = int(ENV["CLUSTER_INSTANCES"])
HOSTS_DIR = ENV["CLUSTER_HOSTS_DIR"]


def secret(name):
    with open(os.path.join(CLUSTER_DIR, "secrets", name)) as f:
        return f.read().strip()


def db_addr(i):
    return "%s.%d" % (NET4, 10 + i)


def instance(i):
    return ("%s.%d" % (NET4, 20 + i), 8080)


def instance_admin(i):
    return ("%s.%d" % (NET4, 20 + i), 9090)


def log(*args):
    print(time.strftime("%H:%M:%S"), *args, flush=True)


# --- HTTP ------------------------------------------------------------------


def request(addr, method, path, body=None, token=None, timeout=10):
    """One request on a connection of its own: (status, body bytes)."""
    conn = http.client.HTTPConnection(addr[0], addr[1], timeout=timeout)
    try:
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Cookie"] = "session_token=" + token
        data = body if body is None or isinstance(body, bytes) else json.dumps(body).encode()
        conn.request(method, path, body=data, headers=headers)
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def signup(addr, username, password):
    status, body = request(addr, "POST", "/api/v1/signup", {
        "username": username, "password": password, "confirm_password": password,
        "asymmetric_public_key": "PUBLIC-KEY", "asymmetric_private_key": "ENCRYPTED-PRIVATE-KEY",
        "symmetric_key": "ENCRYPTED-SYMMETRIC-KEY"})
    assert status == 204, (status, body)


def login(addr, username, password):
    """The session token and the login reply."""
    conn = http.client.HTTPConnection(addr[0], addr[1], timeout=30)
    try:
        conn.request("POST", "/api/v1/login",
                     body=json.dumps({"username": username, "password": password}))
        r = conn.getresponse()
        body = r.read()
        assert r.status == 200, (r.status, body)
        cookie = r.getheader("Set-Cookie", "")
        token = cookie.split("session_token=", 1)[1].split(";", 1)[0]
        return token, json.loads(body)
    finally:
        conn.close()


def new_account(addr):
    name = "cluster-" + uuid.uuid4().hex[:12]
    password = "pw-" + uuid.uuid4().hex
    signup(addr, name, password)
    return name, password


def message_body(message_id, key):
    return json.dumps([{
        "message_data": {"id": message_id, "data": "ENCRYPTED", "sender_id": "s",
                         "symmetric_key": "k"},
        "message": [{"message_data_id": message_id, "association_key": key,
                     "symmetric_key": "w"}]}]).encode()


def png(seed):
    """A small PNG (its signature and an IHDR chunk) with a tail of its own."""
    return (b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06"
            b"\x00\x00\x00\x1f\x15\xc4\x89" + seed.encode() * 16)


def upload_picture(addr, token, data):
    status, body = request(addr, "POST", "/api/v1/auth/image", {
        "mimetype": "image/png", "extension": "png", "data": base64.b64encode(data).decode()},
        token=token, timeout=30)
    assert status == 204, (status, body)


# --- Live delivery -------------------------------------------------------------


class EventStream:
    """One WebSocket stream on a server's events route, subscribed to `keys`,
    read by a thread of its own that answers pings and keeps every text
    frame as (time.monotonic(), decoded JSON). The server's frames are
    never masked; ours always are."""

    def __init__(self, addr, token, keys, timeout=30):
        self.frames = []
        self._cond = threading.Condition()
        self._send_lock = threading.Lock()
        self.closed = None  # why the stream ended, once it has
        self._sock = socket.create_connection(addr, timeout=timeout)
        nonce = base64.b64encode(os.urandom(16)).decode()
        self._sock.sendall((
            "GET /api/v1/auth/events HTTP/1.1\r\nHost: %s:%d\r\n"
            "Cookie: session_token=%s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: %s\r\n\r\n" % (
                addr[0], addr[1], token, nonce)).encode())
        self._buf = b""
        while b"\r\n\r\n" not in self._buf:
            chunk = self._sock.recv(65536)
            if not chunk:
                raise OSError("the events route closed the connection during the handshake")
            self._buf += chunk
        head, self._buf = self._buf.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101 "):
            raise AssertionError("events route on %s:%d: %s" % (
                addr[0], addr[1], head.split(b"\r\n")[0].decode()))
        self._sock.settimeout(None)
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()
        self._send(1, json.dumps({"subscribe": list(keys)}).encode())
        self.wait("the subscription", timeout,
                  lambda f: f.get("type") == "subscribed" and
                  set(keys) <= set(f.get("association_keys", [])))

    def _send(self, opcode, payload):
        with self._send_lock:
            self._send_locked(opcode, payload)

    def _send_locked(self, opcode, payload):
        head = bytes([0x80 | opcode])
        n = len(payload)
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + n.to_bytes(2, "big")
        else:
            head += bytes([0x80 | 127]) + n.to_bytes(8, "big")
        mask = os.urandom(4)
        self._sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def _need(self, n):
        while len(self._buf) < n:
            chunk = self._sock.recv(65536)
            if not chunk:
                raise EOFError("the server closed the connection")
            self._buf += chunk
        out, self._buf = self._buf[:n], self._buf[n:]
        return out

    def _read(self):
        try:
            while True:
                b0, b1 = self._need(2)
                n = b1 & 0x7F
                if n == 126:
                    n = int.from_bytes(self._need(2), "big")
                elif n == 127:
                    n = int.from_bytes(self._need(8), "big")
                payload = self._need(n)
                opcode = b0 & 0x0F
                if opcode == 9:
                    self._send(10, payload)
                elif opcode == 8:
                    raise EOFError("closed by the server (%s)" % payload[:2].hex())
                elif opcode == 1:
                    with self._cond:
                        self.frames.append((time.monotonic(), json.loads(payload)))
                        self._cond.notify_all()
        except (OSError, EOFError, ValueError) as e:
            with self._cond:
                self.closed = str(e) or type(e).__name__
                self._cond.notify_all()

    def wait(self, what, seconds, match, since=0, after=None):
        """The first frame at index `since` or later (and arrived after the
        time `after`) that `match` accepts: (its index, its arrival time,
        the frame). Fails after `seconds`, or when the stream has ended."""
        deadline = time.monotonic() + seconds
        with self._cond:
            i = since
            while True:
                while i < len(self.frames):
                    at, frame = self.frames[i]
                    if (after is None or at > after) and match(frame):
                        return i, at, frame
                    i += 1
                if self.closed is not None:
                    raise AssertionError("the stream ended before %s: %s" % (what, self.closed))
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("%s did not arrive within %d s" % (what, seconds))
                self._cond.wait(left)

    def messages(self):
        """The message frames so far: (arrival, association key, message data id)."""
        with self._cond:
            return [(at, f["association_key"], f["message"]["message_data_id"])
                    for at, f in self.frames if f.get("type") == "message"]

    def close(self):
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()
        self._thread.join(5)


def is_resync(frame):
    return frame.get("type") == "resync"


def is_message(data_id):
    return lambda frame: frame.get("type") == "message" and \
        frame["message"]["message_data_id"] == data_id


def post_one(key, token, tries=50):
    """Posts one message under `key` through HAProxy, again after a failure
    reply (at most `tries` times, a tenth of a second apart); its message
    data id once acknowledged."""
    for _ in range(tries):
        message_id = str(uuid.uuid4())
        try:
            status, _ = request(LB, "POST", "/api/v1/auth/message", message_body(message_id, key),
                                token=token)
            if 200 <= status < 300:
                return message_id
        except (OSError, http.client.HTTPException):
            pass
        time.sleep(0.1)
    raise AssertionError("no post under %s was acknowledged in %d tries" % (key, tries))


# --- Load ------------------------------------------------------------------


class Background:
    """Threads of an object's own, each running one of the functions given
    to _start until _finish sets the stop event and joins them."""

    def __init__(self):
        self._stop = threading.Event()
        self._threads = []

    def _start(self, work):
        for fn in work:
            t = threading.Thread(target=fn, daemon=True)
            t.start()
            self._threads.append(t)
        return self

    def _finish(self, join_timeout):
        self._stop.set()
        for t in self._threads:
            t.join(join_timeout)
        return self


class PostLoad(Background):
    """Clients posting messages through HAProxy, each on a keep-alive
    connection, each message under a fresh id. A client whose request fails
    (an error reply, a broken connection, a time-out) waits a little and
    goes on with the next message, on a new connection if the old one broke.
    Every outcome is kept: (id, status or None, sent, answered)."""

    def __init__(self, token, clients=8, timeout=60, pause_after_error=0.05):
        super().__init__()
        self.token = token
        self.key = "cluster-load-" + uuid.uuid4().hex
        self.clients = clients
        self.timeout = timeout
        self.pause = pause_after_error
        self.outcomes = []
        self._lock = threading.Lock()

    def start(self):
        return self._start([self._client] * self.clients)

    def stop(self):
        return self._finish(self.timeout + 5)

    def outcomes_so_far(self):
        with self._lock:
            return list(self.outcomes)

    def _client(self):
        conn = None
        headers = {"Content-Type": "application/json", "Cookie": "session_token=" + self.token}
        while not self._stop.is_set():
            message_id = str(uuid.uuid4())
            status = None
            sent = time.monotonic()
            try:
                if conn is None:
                    conn = http.client.HTTPConnection(LB[0], LB[1], timeout=self.timeout)
                conn.request("POST", "/api/v1/auth/message", body=message_body(message_id, self.key),
                             headers=headers)
                r = conn.getresponse()
                r.read()
                status = r.status
                if r.getheader("Connection", "").lower() == "close":
                    conn.close()
                    conn = None
            except (OSError, http.client.HTTPException):
                if conn is not None:
                    conn.close()
                conn = None
            with self._lock:
                self.outcomes.append((message_id, status, sent, time.monotonic()))
            if status is None or not 200 <= status < 300:
                time.sleep(self.pause)
        if conn is not None:
            conn.close()

    def acknowledged(self):
        return [o[0] for o in self.outcomes if o[1] is not None and 200 <= o[1] < 300]

    def failures(self):
        return [o for o in self.outcomes if o[1] is None or not 200 <= o[1] < 300]


def recovery(outcomes, since):
    """After an event at `since`: the first failure answered after it, and
    the first success of a request sent after that failure, both as times
    (None when there was none)."""
    failed = [o[3] for o in outcomes if o[3] >= since and (o[1] is None or not 200 <= o[1] < 300)]
    if not failed:
        return None, None
    first_failure = min(failed)
    ok = [o[3] for o in outcomes if o[2] >= first_failure and o[1] is not None and 200 <= o[1] < 300]
    return first_failure, (min(ok) if ok else None)


def wait_for(what, seconds, check, interval=0.1):
    """Polls `check` until it returns something true; at most `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            value = check()
        except Exception:  # the cluster is in the middle of changing
            value = None
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("%s did not happen within %d s" % (what, seconds))
        time.sleep(interval)


# --- Patroni and PostgreSQL --------------------------------------------------


def members():
    """Patroni's view of the cluster, from the first member that answers."""
    for i in range(1, DB_COUNT + 1):
        try:
            with urllib.request.urlopen("http://%s:8008/cluster" % db_addr(i), timeout=2) as r:
                return json.load(r)["members"]
        except OSError:
            continue
    raise OSError("no Patroni member answers")


def leader():
    """The running primary's member name (db1..3), or None."""
    for m in members():
        if m.get("role") == "leader" and m.get("state") == "running":
            return m["name"]
    return None


def member_number(name):
    return int(name[2:])


def patch_config(change):
    """Changes Patroni's dynamic configuration (in etcd, for every member)."""
    auth = base64.b64encode(("patroni:" + secret("patroni-api")).encode()).decode()
    req = urllib.request.Request("http://%s:8008/config" % db_addr(1), method="PATCH",
                                 data=json.dumps(change).encode(),
                                 headers={"Authorization": "Basic " + auth,
                                          "Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=5) as r:
        return json.load(r)


def connect(i, dbname="quorvel"):
    return psycopg2.connect(host=db_addr(i), port=5432, user="postgres", dbname=dbname,
                            password=secret("superuser"), connect_timeout=3)


def stored(i, ids):
    """How many of the message data ids are on database host i."""
    conn = connect(i)
    try:
        with conn.cursor() as cur:
            cur.execute("SELECT count(*) FROM message_data WHERE id = ANY(%s::uuid[])", (list(ids),))
            return cur.fetchone()[0]
    finally:
        conn.close()


def logical_slots(i):
    """The logical replication slots on database host i, with the address
    of the client that streams each (None when none does): a list of
    (slot name, temporary, client address); None when the host does not
    answer."""
    try:
        conn = connect(i, dbname="postgres")
    except psycopg2.Error:
        return None
    try:
        with conn.cursor() as cur:
            cur.execute("SELECT s.slot_name, s.temporary, host(r.client_addr) FROM pg_replication_slots s "
                        "LEFT JOIN pg_stat_replication r ON r.pid = s.active_pid "
                        "WHERE s.slot_type = 'logical' ORDER BY 3")
            return cur.fetchall()
    finally:
        conn.close()


def events_readers(i):
    """The addresses whose quorvel-events connections stream from host i's
    WAL senders (pg_stat_replication), sorted."""
    conn = connect(i, dbname="postgres")
    try:
        with conn.cursor() as cur:
            cur.execute("SELECT host(client_addr) FROM pg_stat_replication "
                        "WHERE application_name = 'quorvel-events' AND state = 'streaming' ORDER BY 1")
            return [r[0] for r in cur.fetchall()]
    finally:
        conn.close()


def server_addresses(servers):
    """How each server's address shows in the database's views: server 2
    names the database hosts by IPv6 (cluster/up)."""
    return sorted("fd71:c3a5:9e4d::%d" % (20 + i) if i == 2 else instance(i)[0] for i in servers)


def in_namespace(pid, ns):
    out = subprocess.run(["ip", "netns", "identify", str(pid)], capture_output=True, text=True)
    return out.stdout.strip() == ns


def postmaster_pid(i):
    with open(os.path.join(HOSTS_DIR, "db%d" % i, "data", "postmaster.pid")) as f:
        return int(f.readline())


def kill_postmaster(i):
    """SIGKILL to database host i's postmaster; the time it was sent."""
    pid = postmaster_pid(i)
    assert in_namespace(pid, "qvc-db%d" % i), "postmaster %d is not in qvc-db%d" % (pid, i)
    at = time.monotonic()
    os.kill(pid, signal.SIGKILL)
    return at


# --- The servers and HAProxy -------------------------------------------------


def server_pid(i):
    with open(os.path.join(CLUSTER_DIR, "run", "quorvel%d.pid" % i)) as f:
        pid = int(f.read().split()[0])
    assert in_namespace(pid, "qvc-q%d" % i)
    return pid


def alive(pid):
    """The process runs: it is there and no zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except FileNotFoundError:
        return False


def haproxy(command):
    """One command on HAProxy's runtime socket; its answer."""
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(5)
    s.connect(os.path.join(CLUSTER_DIR, "haproxy.sock"))
    s.sendall(command.encode() + b"\n")
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    return data.decode()


def server_states():
    """HAProxy's state (UP, DOWN, MAINT, ...) of each server, by name."""
    lines = haproxy("show stat").splitlines()
    header = lines[0].lstrip("# ").split(",")
    states = {}
    for line in lines[1:]:
        row = dict(zip(header, line.split(",")))
        if row.get("pxname") == "quorvel" and row.get("svname", "").startswith("q"):
            states[row["svname"]] = row["status"]
    return states


def cluster_up():
    """cluster/up again: starts what is not running (a killed server)."""
    subprocess.run([os.path.join(ROOT, "cluster", "up"), "--again"], check=True,
                   stdout=subprocess.DEVNULL, env=dict(os.environ, CLUSTER_NO_BUILD="1"))


def parallel(calls):
    with concurrent.futures.ThreadPoolExecutor(len(calls)) as pool:
        return list(pool.map(lambda c: c(), calls))


# --- Faults ------------------------------------------------------------------


def postgres_pids(i):
    """Database host i's postmaster and its children (the backends, the WAL
    senders, the checkpointer...), the postmaster first."""
    postmaster = postmaster_pid(i)
    assert in_namespace(postmaster, "qvc-db%d" % i), "postmaster %d is not in qvc-db%d" % (postmaster, i)
    children = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/status" % entry) as f:
                ppid = next(int(line.split()[1]) for line in f if line.startswith("PPid:"))
        except (OSError, StopIteration, ValueError):
            continue
        if ppid == postmaster:
            children.append(int(entry))
    return [postmaster] + children


def signal_all(pids, sig):
    for pid in pids:
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass


def nft(i, script):
    """An nftables script in database host i's namespace."""
    subprocess.run(["ip", "netns", "exec", "qvc-db%d" % i, "nft", "-f", "-"], input=script.encode(),
                   check=True)


CUT_TABLE = "qvc-cut"


def cut_off(i):
    """Drops every packet database host i sends or receives on the bridge:
    its peers see it go silent, as behind a failed switch (no resets)."""
    nft(i, """table inet %s {
  chain in { type filter hook input priority -10; policy accept; iifname "eth0" drop; }
  chain out { type filter hook output priority -10; policy accept; oifname "eth0" drop; }
}
""" % CUT_TABLE)


def reconnect(i):
    out = subprocess.run(["ip", "netns", "exec", "qvc-db%d" % i, "nft", "list", "tables"],
                         capture_output=True, text=True, check=True).stdout
    if CUT_TABLE in out:
        nft(i, "delete table inet %s\n" % CUT_TABLE)


def etcd_endpoints():
    return ",".join("http://%s:2379" % db_addr(i) for i in range(1, DB_COUNT + 1))


def etcd_leader():
    """The database host whose etcd member leads the raft, asked from inside
    database host 1 (etcd answers the database hosts only)."""
    out = subprocess.run(["ip", "netns", "exec", "qvc-db1", "env", "ETCDCTL_API=3", "etcdctl",
                          "--endpoints=" + etcd_endpoints(), "--dial-timeout=1s",
                          "--command-timeout=2s", "endpoint", "status", "-w", "json"],
                         capture_output=True, text=True, timeout=10)
    for status in json.loads(out.stdout or "[]"):
        if status["Status"]["header"]["member_id"] == status["Status"]["leader"]:
            return int(status["Endpoint"].split(":")[1].rsplit(".", 1)[1]) - 10
    return None


def process_pid(name, ns):
    """A process the cluster recorded (run/<name>.pid), after checking its namespace."""
    with open(os.path.join(CLUSTER_DIR, "run", name + ".pid")) as f:
        pid = int(f.read().split()[0])
    assert in_namespace(pid, ns), "%s (pid %d) is not in %s" % (name, pid, ns)
    return pid


def patroni_config():
    with urllib.request.urlopen("http://%s:8008/config" % db_addr(1), timeout=2) as r:
        return json.load(r)


def primary_state(i):
    """Whether database host i answers and takes writes, and what would
    let it acknowledge a commit that stands on it alone: the application
    names of what it counts as a synchronous standby that is no database
    host (a server's replication stream), or an empty
    synchronous_standby_names: (True, [...]), or (False, []). In a process of its own with a deadline: a
    frozen PostgreSQL accepts TCP connections (the kernel does) and then
    never answers."""
    try:
        out = subprocess.run(
            ["psql", "-X", "-At", "-F", " ", "-h", db_addr(i), "-U", "postgres", "-d", "quorvel",
             "-c", "SELECT NOT pg_is_in_recovery(), (SELECT string_agg(application_name, ',') "
                   "FROM pg_stat_replication WHERE sync_state IN ('sync', 'quorum') "
                   "AND application_name !~ '^db[0-9]+$'), "
                   "current_setting('synchronous_standby_names') = ''"],
            env=dict(os.environ, PGPASSWORD=secret("superuser"), PGCONNECT_TIMEOUT="1"),
            capture_output=True, text=True, timeout=1.5)
    except subprocess.TimeoutExpired:
        return False, []
    if out.returncode != 0:
        return False, []
    writable, foreign, alone = (out.stdout.strip().split(" ") + ["", ""])[:3]
    foreign = [n for n in foreign.split(",") if n]
    if alone == "t":
        foreign.append("(none: synchronous_standby_names is empty)")
    return writable == "t", foreign


def takes_writes(i):
    return primary_state(i)[0]


def server_ready(i):
    try:
        status, _ = request(instance_admin(i), "GET", "/readyz", timeout=1)
        return status == 200
    except (OSError, http.client.HTTPException):
        return False


def sync_standby_named():
    """Patroni names a synchronous standby of the running primary (None when
    no member answers)."""
    try:
        ms = members()
    except OSError:
        return None
    return any(m.get("role") == "sync_standby" and m.get("state") in ("running", "streaming")
               for m in ms) and any(m.get("role") == "leader" and m.get("state") == "running"
                                    for m in ms)


class Monitor(Background):
    """Samples, from threads of its own until stopped, whether each database
    host takes writes, whether each server is ready and whether Patroni
    names a synchronous standby: {what: [(time answered, True/False/None)]}."""

    def __init__(self, interval=0.25):
        super().__init__()
        self.interval = interval
        self.samples = collections.defaultdict(list)
        checks = {"db%d" % i: (lambda i=i: self._primary(i)) for i in range(1, DB_COUNT + 1)}
        checks.update({"q%d" % i: (lambda i=i: server_ready(i)) for i in range(1, INSTANCES + 1)})
        checks["sync"] = sync_standby_named
        self._checks = checks
        self.foreign_sync = []  # (time, host, names) a primary counted as synchronous

    def _primary(self, i):
        writable, foreign = primary_state(i)
        if writable and foreign:
            self.foreign_sync.append((time.monotonic(), i, foreign))
        return writable

    def start(self):
        return self._start([functools.partial(self._run, name, check)
                            for name, check in self._checks.items()])

    def stop(self):
        return self._finish(10)

    def _run(self, name, check):
        while not self._stop.is_set():
            value = check()
            self.samples[name].append((time.monotonic(), value))
            self._stop.wait(self.interval)

    def database_writable(self):
        """[(since, until)] stretches in which some database host took writes."""
        events = sorted((t, name, v) for name, rows in self.samples.items()
                        if name.startswith("db") for t, v in rows)
        state, stretches, since = {}, [], None
        for t, name, v in events:
            state[name] = v
            up = any(state.values())
            if up and since is None:
                since = t
            elif not up and since is not None:
                stretches.append((since, t))
                since = None
        if since is not None:
            stretches.append((since, events[-1][0]))
        return stretches

    def longest_unready_while_writable(self, after):
        """The longest a server stayed not ready, after `after`, while some
        database host had been taking writes without a break: (seconds,
        server name)."""
        stretches = self.database_writable()
        worst = (0.0, None)
        for name, rows in self.samples.items():
            if not name.startswith("q"):
                continue
            for t, ready in rows:
                if ready or t < after:
                    continue
                for since, until in stretches:
                    if since <= t <= until and t - max(since, after) > worst[0]:
                        worst = (t - max(since, after), name)
        return worst

    def longest_without_sync(self):
        """The longest time Patroni named no synchronous standby, in seconds."""
        rows = [(t, v) for t, v in self.samples["sync"] if v is not None]
        longest, since = 0.0, None
        for t, v in rows:
            if not v and since is None:
                since = t
            elif v and since is not None:
                longest = max(longest, t - since)
                since = None
        if since is not None and rows:
            longest = max(longest, rows[-1][0] - since)
        return longest
