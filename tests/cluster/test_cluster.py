"""The cluster of cluster/up under the faults it is built for: its state and
secrets are root's alone, and a state directory someone else made first is
refused; a session and a file made through one server are good on every
other; a server killed under load is taken out by HAProxy, loses no
acknowledged write and leaves no replication slot behind; the primary cut
off from the network, or its PostgreSQL frozen, for longer than Patroni's
TTL, and the etcd leader killed, all under load, lose no acknowledged
message on any host, leave a synchronous standby named and the servers
ready as soon as a primary takes writes; the primary's PostgreSQL killed
under load is replaced by a promoted standby, the servers reconnect
without a restart and lose no acknowledged message, and their event
streams resync and go on delivering from the new primary's WAL, having
shown nothing the failover lost; the old primary comes back as a standby
and a second failover works.

The tests run in the order of their names, on one cluster; each leaves it
whole again. Figures are printed on lines starting with "figure:".
Run by scripts/test-cluster (see cluster/README.md).
"""

import collections
import os
import socket
import signal
import stat
import subprocess
import tempfile
import time
import unittest
import uuid

import cluster as c

# HAProxy checks each server every second and takes it out after two
# failed checks (cluster/up).
CHECK_INTERVAL = 1.0
CHECK_FALL = 2
# The servers' QUORVEL_STATEMENT_TIMEOUT and QUORVEL_DB_ANSWER_TIMEOUT: no
# request waits on the database past the later of the statement's deadline
# with its margin and the answer deadline.
STATEMENT_TIMEOUT = int(c.ENV["CLUSTER_STATEMENT_TIMEOUT"])
ANSWER_TIMEOUT = int(c.ENV["CLUSTER_ANSWER_TIMEOUT"])
OVERDUE_MARGIN = 5
PATRONI_TUNED = {"ttl": 20, "loop_wait": 1, "retry_timeout": 5}
# What every fault must leave: a synchronous standby named again within a
# minute, and every server ready within seconds of a primary taking writes.
SYNC_NAMED_WITHIN = 60
READY_WITHIN = 5


def figure(text):
    c.log("figure: " + text)


class ClusterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        c.wait_for("every server up in HAProxy", 60,
                   lambda: set(c.server_states().values()) == {"UP"})
        name, password = c.new_account(c.LB)
        cls.token, _ = c.login(c.LB, name, password)

    def setUp(self):
        self.pids = {i: c.server_pid(i) for i in range(1, c.INSTANCES + 1)}

    def assertNoServerRestarted(self, pids=None):
        for i, pid in (pids or self.pids).items():
            self.assertTrue(c.alive(pid), "server q%d (pid %d) is gone" % (i, pid))
            self.assertEqual(c.server_pid(i), pid, "server q%d was restarted" % i)

    def assertSlotsOf(self, servers, seconds=30):
        """Each of `servers` streams the primary's WAL through one temporary
        logical slot of its own, and no host holds any other logical slot:
        none is left behind by a server that is gone, none is on a
        standby."""
        want = sorted(c.server_addresses(servers))

        def slots_as_wanted():
            primary = c.member_number(c.leader())
            for i in range(1, c.DB_COUNT + 1):
                slots = c.logical_slots(i)
                if slots is None:
                    return False
                if i != primary and slots:
                    return False
                if i == primary and (sorted(s[2] or "" for s in slots) != want or
                                     not all(s[1] for s in slots)):
                    return False
            return primary

        try:
            primary = c.wait_for("logical slots of exactly %s" % want, seconds, slots_as_wanted)
        except AssertionError:
            raise AssertionError("logical slots (name, temporary, reader) by host, wanted %s on "
                                 "the primary only: %s" % (want, {
                                     i: c.logical_slots(i) for i in range(1, c.DB_COUNT + 1)}))
        # Their WAL senders are the servers' events connections.
        self.assertEqual(sorted(c.events_readers(primary)), want)

    def assertAllStored(self, load, host):
        acked = load.acknowledged()
        self.assertGreater(len(acked), 0)
        found = c.stored(host, acked)
        figure("%d messages acknowledged, %d of them found on db%d" % (len(acked), found, host))
        self.assertEqual(found, len(acked), "acknowledged messages are missing on db%d" % host)

    # --- What only root may read --------------------------------------------

    def test_0_the_state_and_every_secret_are_root_s_alone(self):
        def mode(path):
            st = os.lstat(path)
            return st.st_uid, stat.S_IMODE(st.st_mode), stat.S_ISREG(st.st_mode) or stat.S_ISDIR(st.st_mode)

        postgres = int(subprocess.run(["id", "-u", "postgres"], capture_output=True, text=True).stdout)
        want = {c.CLUSTER_DIR: (0, 0o700, True), c.HOSTS_DIR: (0, 0o755, True)}
        # Every file in secrets/ and env/, whatever cluster/up put there.
        for sub in ("secrets", "env"):
            names = os.listdir(os.path.join(c.CLUSTER_DIR, sub))
            self.assertTrue(names, sub)
            for name in names:
                want[os.path.join(c.CLUSTER_DIR, sub, name)] = (0, 0o600, True)
        for i in range(1, c.DB_COUNT + 1):
            want[os.path.join(c.HOSTS_DIR, "db%d" % i)] = (postgres, 0o700, True)
            want[os.path.join(c.HOSTS_DIR, "db%d" % i, "patroni.yml")] = (postgres, 0o600, True)
        for path, expected in want.items():
            with self.subTest(path=path):
                self.assertEqual(mode(path), expected)

        # The servers run as a user of their own, with nothing secret on
        # their command lines.
        password = c.secret("superuser").encode()
        users = set()
        for i in range(1, c.INSTANCES + 1):
            pid = c.server_pid(i)
            with open("/proc/%d/status" % pid) as f:
                users.add(next(line.split()[1] for line in f if line.startswith("Uid:")))
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                self.assertNotIn(password, f.read())
        self.assertEqual(len(users), 1)
        self.assertNotIn(users.pop(), {"0", str(os.stat("/proc/self").st_uid), "65534"},
                         "the servers run as root or nobody")

        # etcd answers the database hosts only, not this machine on the bridge.
        for i in range(1, c.DB_COUNT + 1):
            with self.subTest(etcd="db%d" % i):
                with self.assertRaises(OSError):
                    socket.create_connection((c.db_addr(i), 2379), timeout=1).close()

    def test_0_a_state_directory_someone_else_made_is_refused(self):
        nobody = 65534
        cases = {
            "another user's": lambda d: (os.mkdir(d, 0o700), os.chown(d, nobody, nobody)),
            "open to others": lambda d: (os.mkdir(d), os.chmod(d, 0o777)),
            "root's, readable by others": lambda d: (os.mkdir(d), os.chmod(d, 0o755)),
            "a link to root's directory": lambda d: (os.mkdir(d + "-target", 0o700),
                                                     os.symlink(d + "-target", d)),
            "a plain file": lambda d: open(d, "w").close(),
            # The data directory beside it, made first by someone else.
            "its hosts directory another user's": lambda d: (
                os.mkdir(d + ".hosts", 0o755), os.chown(d + ".hosts", nobody, nobody)),
        }
        with tempfile.TemporaryDirectory() as top:
            for label, make in cases.items():
                with self.subTest(label):
                    d = os.path.join(top, label.replace(" ", "-").replace("'", ""))
                    make(d)
                    before = sorted(os.listdir(top))
                    out = subprocess.run([os.path.join(c.ROOT, "cluster", "up")],
                                         env=dict(os.environ, CLUSTER_DIR=d, CLUSTER_NO_BUILD="1"),
                                         capture_output=True, text=True, timeout=60)
                    self.assertNotEqual(out.returncode, 0, out.stderr)
                    self.assertIn("refusing", out.stderr)
                    # Nothing was written into it or beside it.
                    self.assertEqual(sorted(os.listdir(top)), before)
                    if os.path.isdir(d) and not os.path.islink(d):
                        self.assertEqual(os.listdir(d), [])
        # The cluster that is up was left alone.
        self.assertEqual(set(c.server_states().values()), {"UP"})

    # --- Any server serves what another made ---------------------------------

    def test_1_a_session_and_a_file_made_through_one_server_are_good_on_every_other(self):
        name, password = c.new_account(c.instance(1))
        for maker in range(1, c.INSTANCES + 1):
            token, _ = c.login(c.instance(maker), name, password)
            picture = c.png(uuid.uuid4().hex)
            c.upload_picture(c.instance(maker), token, picture)
            # The picture's file name, as the account's next login reports it.
            _, reply = c.login(c.instance(maker % c.INSTANCES + 1), name, password)
            link = reply["image_link"]
            self.assertTrue(link)
            for server in range(1, c.INSTANCES + 1):
                with self.subTest(made_on=maker, used_on=server):
                    status, _ = c.request(c.instance(server), "GET", "/api/v1/auth/check",
                                          token=token)
                    self.assertEqual(status, 200, "session of q%d on q%d" % (maker, server))
                    status, body = c.request(c.instance(server), "GET", "/files/" + link)
                    self.assertEqual((status, body), (200, picture),
                                     "file uploaded on q%d, served by q%d" % (maker, server))

    # --- Losing a server -------------------------------------------------------

    def test_2_a_killed_server_is_taken_out_and_no_acknowledged_write_is_lost(self):
        victim = c.INSTANCES
        # The replication connections reach the primary, whichever host the
        # servers name first.
        self.assertSlotsOf(self.pids)
        load = c.PostLoad(self.token).start()
        time.sleep(3)
        killed_at = time.monotonic()
        os.kill(self.pids[victim], signal.SIGKILL)
        down_at = c.wait_for("q%d taken out by HAProxy" % victim, 30,
                             lambda: c.server_states()["q%d" % victim] == "DOWN" and time.monotonic(),
                             interval=0.05)
        time.sleep(5)
        load.stop()

        out_after = down_at - killed_at
        failures = load.failures()
        late = [f for f in failures if f[2] > down_at]
        figure("server q%d killed: out of HAProxy after %.2f s; %d requests failed, %d of them "
               "sent after that; %d requests in all" % (victim, out_after, len(failures), len(late),
                                                        len(load.outcomes)))
        self.assertLessEqual(out_after, CHECK_FALL * CHECK_INTERVAL + CHECK_INTERVAL + 0.5,
                             "taken out within its checks")
        self.assertEqual(late, [], "requests sent after it was taken out all succeed")
        self.assertAllStored(load, c.member_number(c.leader()))
        survivors = {i: p for i, p in self.pids.items() if i != victim}
        self.assertNoServerRestarted(survivors)
        # The killed server's slot went with its connection.
        self.assertSlotsOf(survivors)

        # Started again, it is back in HAProxy at its next check.
        c.cluster_up()
        c.wait_for("q%d back in HAProxy" % victim, 30,
                   lambda: c.server_states()["q%d" % victim] == "UP")
        self.assertSlotsOf(self.pids)

    # --- Faults that freeze or cut off a host ----------------------------------

    def fault_under_load(self, label, inflict, heal, hold_past_failover):
        """Inflicts a fault under the posting load, keeps it until a new
        primary has acknowledged posts (or, with hold_past_failover false,
        for ten seconds), heals it with posts still coming, and checks what
        every fault must leave: every acknowledged message on every host, a
        synchronous standby named again within a minute, and every server
        ready within seconds of some host taking writes."""
        self.wait_whole()
        # Every server back in HAProxy after whatever came before.
        c.wait_for("every server up in HAProxy", 120,
                   lambda: set(c.server_states().values()) == {"UP"})
        ttl = c.patroni_config()["ttl"]
        old = c.member_number(c.leader())
        monitor = c.Monitor().start()
        load = c.PostLoad(self.token)
        healed = False
        try:
            load.start()
            time.sleep(3)
            fault_at = inflict(old)
            if hold_past_failover:
                # Longer than the TTL, and until the promoted standby has
                # acknowledged posts: the old primary wakes into a cluster
                # that has moved on without it.
                time.sleep(ttl + 5)
                c.wait_for("a new primary", 60, lambda: c.leader() not in (None, "db%d" % old))
                new_at = time.monotonic()
                c.wait_for("a post acknowledged by the new primary", 60,
                           lambda: any(o[1] is not None and 200 <= o[1] < 300 and o[2] > new_at
                                       for o in load.outcomes_so_far()))
                time.sleep(3)
            else:
                time.sleep(10)
            heal_at = heal(old)
            healed = True
            # Posts go on through the heal: what the woken host does then is
            # what loses writes, if anything does.
            time.sleep(15)
        finally:
            if not healed:
                heal(old)
            load.stop()
        try:
            self.wait_rejoined_all()
            c.wait_for("a synchronous standby named", SYNC_NAMED_WITHIN, c.sync_standby_named)
        finally:
            monitor.stop()

        acked = load.acknowledged()
        self.assertGreater(len(acked), 0)
        found = {i: c.stored(i, acked) for i in range(1, c.DB_COUNT + 1)}
        on_all = min(found.values())
        first_failure, first_success = c.recovery(load.outcomes, fault_at)
        longest = max(o[3] - o[2] for o in load.outcomes)
        unready, server = monitor.longest_unready_while_writable(fault_at)
        no_sync = monitor.longest_without_sync()
        figure("%s (held %.1f s, ttl %d): %d acknowledged, %d found on all hosts (%s), %d missing; "
               "from the fault to the first 2xx %s; the longest request %.2f s; no synchronous "
               "standby for %.1f s at most; a server was unready %.1f s into a writable primary "
               "at most%s; %d samples of a primary able to acknowledge alone%s; primary db%d -> %s" % (
                   label, heal_at - fault_at, ttl, len(acked), on_all,
                   " / ".join("db%d %d" % kv for kv in sorted(found.items())), len(acked) - on_all,
                   "%.1f s" % (first_success - fault_at) if first_success else
                   ("no failure" if first_failure is None else "none"), longest, no_sync, unready,
                   " (%s)" % server if server else "", len(monitor.foreign_sync),
                   " (%s)" % ", ".join("db%d %s x%d" % (k[0], k[1], n) for k, n in collections.Counter(
                       (i, "/".join(names)) for _, i, names in monitor.foreign_sync).items())
                   if monitor.foreign_sync else "", old, c.leader()))
        for i, n in found.items():
            self.assertEqual(n, len(acked), "acknowledged messages are missing on db%d" % i)
        # No primary counted anything but a database host as its synchronous
        # standby, nor went without one, so every commit it acknowledged
        # stood on a second host.
        self.assertEqual(monitor.foreign_sync[:3], [],
                         "a primary could acknowledge commits standing on it alone")
        self.assertLessEqual(no_sync, SYNC_NAMED_WITHIN, "no synchronous standby named for too long")
        self.assertLessEqual(unready, READY_WITHIN,
                             "%s was not ready while a primary took writes" % server)
        self.assertNoServerRestarted()

    def wait_rejoined_all(self):
        """Every member running, the standbys caught up."""
        c.wait_for("every member running and caught up", 180, lambda: sorted(
            (m.get("role"), m.get("state") in ("running", "streaming"),
             m.get("role") == "leader" or m.get("lag") == 0) for m in c.members()) == [
                ("leader", True, True), ("replica", True, True), ("sync_standby", True, True)])

    def test_3_the_primary_cut_off_longer_than_the_ttl_loses_nothing(self):
        def cut(i):
            at = time.monotonic()
            c.cut_off(i)
            return at

        def heal(i):
            c.reconnect(i)
            return time.monotonic()

        self.fault_under_load("primary cut off", cut, heal, hold_past_failover=True)

    def test_4_the_primary_frozen_longer_than_the_ttl_loses_nothing(self):
        frozen = []

        def freeze(i):
            frozen[:] = c.postgres_pids(i)
            at = time.monotonic()
            c.signal_all(frozen, signal.SIGSTOP)
            # A child the postmaster forked meanwhile.
            frozen[:] = list(dict.fromkeys(frozen + c.postgres_pids(i)))
            c.signal_all(frozen, signal.SIGSTOP)
            return at

        def thaw(i):
            c.signal_all(reversed(frozen), signal.SIGCONT)
            return time.monotonic()

        self.fault_under_load("primary's PostgreSQL frozen", freeze, thaw, hold_past_failover=True)

    def test_5_the_etcd_leader_killed_loses_nothing(self):
        victim = []

        def kill(_):
            i = c.wait_for("an etcd leader", 30, c.etcd_leader)
            victim[:] = [i]
            pid = c.process_pid("etcd%d" % i, "qvc-db%d" % i)
            at = time.monotonic()
            os.kill(pid, signal.SIGKILL)
            return at

        def restart(_):
            c.cluster_up()
            return time.monotonic()

        self.fault_under_load("etcd leader killed", kill, restart, hold_past_failover=False)

    # --- Losing the primary ------------------------------------------------------

    def failover(self, label):
        """Kills the primary's postmaster under load; returns the old primary's
        number after checking everything a failover promises."""
        self.wait_whole()
        old = c.member_number(c.leader())
        load = c.PostLoad(self.token)
        # A stream on every server, following the load's key and a key of
        # its own.
        quiet = "cluster-quiet-" + uuid.uuid4().hex
        streams = {i: c.EventStream(c.instance(i), self.token, [load.key, quiet])
                   for i in range(1, c.INSTANCES + 1)}
        try:
            load.start()
            time.sleep(3)
            killed_at = c.kill_postmaster(old)
            new = self.failover_under(load, streams, old, killed_at, label, quiet)
        finally:
            for s in streams.values():
                s.close()
        return old, load

    def failover_under(self, load, streams, old, killed_at, label, quiet):
        new = c.wait_for("a new primary", 120,
                         lambda: (lambda now: now if now not in (None, "db%d" % old) else None)(
                             c.leader()))
        c.wait_for("a success through HAProxy after the kill", 120,
                   lambda: c.recovery(list(load.outcomes_so_far()), killed_at)[1])
        time.sleep(5)
        load.stop()

        first_failure, first_success = c.recovery(load.outcomes, killed_at)
        self.assertIsNotNone(first_success)
        took = first_success - killed_at
        failures = load.failures()
        statuses = collections.Counter(f[1] for f in failures)
        longest = max(o[3] - o[2] for o in load.outcomes)
        figure("%s: db%d's postmaster killed, %s promoted; first success %.2f s after the kill; "
               "%d requests failed meanwhile (%s), the longest request took %.2f s" % (
                   label, old, new, took, len(failures),
                   ", ".join("%s x%d" % (k, n) for k, n in sorted(statuses.items(), key=str)),
                   longest))
        self.assertLess(took, 60)
        # The servers answer in the gap, with the replies their handlers
        # give when the database fails (401: the session cannot be checked;
        # 500: the message cannot be stored), or HAProxy does while no
        # server is ready (503); nothing waits past the statement deadline
        # (the database's time-out and the margin after it).
        self.assertLess(longest, max(STATEMENT_TIMEOUT + OVERDUE_MARGIN, ANSWER_TIMEOUT))
        self.assertLessEqual(set(statuses), {401, 500, 503})
        self.assertAllStored(load, c.member_number(new))
        self.assertNoServerRestarted()

        # Every stream was told to resync once the servers read the new
        # primary's WAL, and delivery goes on: a message posted now (through
        # any server) reaches each of them.
        for i, s in streams.items():
            self.assertTrue([m for m in s.messages() if m[0] < killed_at],
                            "q%d's stream showed the load's messages before the kill" % i)
        resynced = {i: s.wait("a resync on q%d after the kill" % i, 60, c.is_resync,
                              after=killed_at)
                    for i, s in streams.items()}
        # Once every server reads the new primary's WAL, what commits is
        # delivered. (A stream may resync twice: when rows of the old
        # primary could not be loaded, then when the WAL flows again.)
        want = sorted(c.server_addresses(self.pids))
        c.wait_for("every server reading %s's WAL" % new, 60,
                   lambda: sorted(c.events_readers(c.member_number(new))) == want)
        data_id = c.post_one(quiet, self.token)
        posted_at = time.monotonic()
        arrived = {i: s.wait("the message posted after the failover, on q%d" % i, 30,
                             c.is_message(data_id), since=resynced[i][0])
                   for i, s in streams.items()}
        last_resync = [max(at for at, f in s.frames if c.is_resync(f)) for s in streams.values()]
        figure("%s: each server's stream got a resync %s s after the kill (the last %s s); a "
               "message posted afterwards reached every stream within %.2f s" % (
                   label.split(" (")[0],
                   " / ".join("%.1f" % (r[1] - killed_at) for r in resynced.values()),
                   " / ".join("%.1f" % (at - killed_at) for at in last_resync),
                   max(a[1] for a in arrived.values()) - posted_at))
        # Nothing shown was lost with the old primary: each message a
        # stream delivered is on the new one.
        shown = {m[2] for s in streams.values() for m in s.messages()}
        found = c.stored(c.member_number(new), shown)
        figure("%d messages delivered on the streams, %d of them found on %s" % (len(shown), found, new))
        self.assertEqual(found, len(shown), "a stream showed a message the failover lost")
        return new

    def wait_whole(self):
        """A primary, a synchronous standby and a standby, all running."""
        c.wait_for("a primary, a synchronous standby and a standby", 180, lambda: sorted(
            (m.get("role"), m.get("state")) for m in c.members()) == [
                ("leader", "running"), ("replica", "running"), ("sync_standby", "running")])

    def wait_rejoined(self, old):
        """The old primary back as a standby that has caught up."""
        name = "db%d" % old
        c.wait_for(name + " running as a standby", 180, lambda: any(
            m["name"] == name and m.get("role") in ("replica", "sync_standby") and
            m.get("state") in ("running", "streaming") and m.get("lag") == 0
            for m in c.members()))

    def test_6_a_killed_primary_is_replaced_and_no_acknowledged_message_is_lost(self):
        t = c.patroni_config()
        old, load = self.failover("first failover (cluster/up's times: ttl %d, loop_wait %d, "
                                  "retry_timeout %d)" % (t["ttl"], t["loop_wait"], t["retry_timeout"]))
        self.wait_rejoined(old)
        # Rewound or copied again, the old primary holds every acknowledged
        # message too, and nothing else the others lack.
        self.assertAllStored(load, old)
        # The old primary's slots went with its crash; the servers stream
        # from the new one.
        self.assertSlotsOf(self.pids)

    def test_7_the_old_primary_rejoins_and_a_second_failover_works(self):
        # Shorter times: Patroni notices the crash within a second.
        c.patch_config(PATRONI_TUNED)
        time.sleep(12)  # every member's loop has read the settings
        old, load = self.failover("second failover (ttl 20, loop_wait 1, retry_timeout 5)")
        self.wait_rejoined(old)
        self.assertAllStored(load, old)
        self.assertSlotsOf(self.pids)
        # Patroni names a synchronous standby again once both stream.
        self.wait_whole()


if __name__ == "__main__":
    unittest.main(verbosity=2)
