# Shared pieces of cluster/up and cluster/down, and of what drives the
# cluster (tests/cluster, bench/scale): names, addresses, the state
# directory, and starting a process inside a host's namespace.
#
# Every name this cluster gives the machine starts with "qvc-": the
# namespaces (qvc-db1..3, qvc-q1..N, qvc-lb), the bridge qvc-br0 and the
# host ends of the veth pairs (qvc-db1-h, ...). cluster/down removes exactly
# those, and every process running inside those namespaces.
set -euo pipefail
cluster_src="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cluster_root="$(cd "$cluster_src/.." && pwd)"

# What only root may see: secrets, the servers' environment files, logs,
# process ids, HAProxy's configuration and runtime socket. cluster/up makes
# it fresh (root's, mode 0700) and refuses a directory of that name that is
# anyone else's or open to others. Its marker file guards cluster/down's
# removal.
CLUSTER_DIR="${CLUSTER_DIR:-/run/quorvel-ha}"
cluster_marker="$CLUSTER_DIR/.quorvel-cluster"
# What the hosts' unprivileged users need to reach: each database host's
# data and Patroni configuration (postgres, 0700), each etcd member's data
# (etcd, 0700), the attachment directory (the servers' user, 0700). Root's,
# mode 0755, made fresh beside CLUSTER_DIR and checked the same way.
CLUSTER_HOSTS_DIR="$CLUSTER_DIR.hosts"
# The servers' own user: nothing else runs as it, so no other process can
# read their environment (/proc/PID/environ is readable only by the same
# user and root).
cluster_server_user=qvc-server

cluster_bridge=qvc-br0
# One /24 of 10.0.0.0/8 and one /64 of fd00::/8 that nothing else on the
# machine uses (cluster/up checks before it makes anything).
cluster_net4=10.231.47
cluster_net6=fd71:c3a5:9e4d
cluster_host4="$cluster_net4.1" # the bridge itself: where tests and benchmarks run
cluster_lb4="$cluster_net4.10"
cluster_db_count=3
cluster_max_instances=16
# Replication slots and WAL senders of each database host: the standbys'
# two physical slots and one logical slot per server make 18 at most; the
# rest is room (see cluster/up).
cluster_slots=32

db_ns() { echo "qvc-db$1"; }
db_addr() { echo "$cluster_net4.$((10 + $1))"; }
db_addr6() { echo "$cluster_net6::$((10 + $1))"; }
instance_ns() { echo "qvc-q$1"; }
instance_addr() { echo "$cluster_net4.$((20 + $1))"; }
lb_ns=qvc-lb

# The database hosts as QUORVEL_DB_HOST lists them: IPv4, or (with "6")
# IPv6 in brackets.
db_host_list() {
  local i list=""
  for i in $(seq 1 "$cluster_db_count"); do
    if [ "${1:-}" = 6 ]; then list+="${list:+,}[$(db_addr6 "$i")]"; else list+="${list:+,}$(db_addr "$i")"; fi
  done
  echo "$list"
}

cluster_need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "run as root: the cluster is made of network namespaces" >&2
    exit 1
  fi
}

# One cluster at a time on the machine (its names are fixed): whatever makes,
# uses or removes it holds this lock for as long as it runs. The commands it
# runs inherit the lock and do not take it again; the cluster's own
# processes do not inherit it (cluster_spawn closes it for them).
cluster_lock() {
  [ -z "${CLUSTER_LOCK_HELD:-}" ] || return 0
  # In /run, where only root makes files: a lock in /tmp could be anyone's.
  exec 9>>/run/quorvel-ha.lock
  if ! flock -w 1800 9; then
    echo "cluster: another run has held /run/quorvel-ha.lock for 30 minutes" >&2
    exit 1
  fi
  export CLUSTER_LOCK_HELD=1
}

# Polls a command until it succeeds: at most $2 seconds, ten times a second.
#   wait_until <what> <seconds> <command> [arguments]
wait_until() {
  local what="$1" seconds="$2" i
  shift 2
  for i in $(seq 1 $((seconds * 10))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "cluster: $what did not happen within ${seconds}s" >&2
  return 1
}

# --- Processes ---------------------------------------------------------------
# A process of the cluster runs in a host's namespace as an unprivileged
# user, in a session of its own (so a terminal's signals do not reach it),
# with its output in log/<name>.log; its id is kept in run/<name>.pid.
# `ip netns exec`, `setsid` and `setpriv` each exec into the next command,
# so that id is the process's own. It starts in /, since its user may not
# enter the caller's directory (a clone in a 0700 temporary directory).
#   cluster_spawn <name> <namespace> <user> <group> <command> [arguments]
cluster_spawn() {
  local name="$1" ns="$2" user="$3" group="$4"
  shift 4
  (
    cd /
    cluster_close_fds
    HOME="$CLUSTER_HOSTS_DIR" exec ip netns exec "$ns" setsid setpriv --reuid="$user" --regid="$group" \
      --init-groups -- "$@"
  ) >>"$CLUSTER_DIR/log/$name.log" 2>&1 </dev/null &
  echo "$! $ns" >"$CLUSTER_DIR/run/$name.pid"
}

# Closes every descriptor but the standard three in this (sub)shell: a
# process of the cluster outlives the command that started it, and must
# not hold what that command had open, such as the lock a caller took with
# flock(1) around it (the lock would last as long as the cluster).
cluster_close_fds() {
  local fd
  for fd in /proc/"$BASHPID"/fd/*; do
    fd="${fd##*/}"
    [ "$fd" -gt 2 ] 2>/dev/null && eval "exec $fd>&-"
  done
  return 0
}

# The same with the environment a file gives (KEY=VALUE lines, as
# cluster/up writes them), and nothing of it on a command line.
#   cluster_spawn_env <file> <name> <namespace> <user> <group> <command> [arguments]
cluster_spawn_env() {
  local file="$1" line
  shift
  (
    while IFS= read -r line; do
      [[ "$line" =~ ^[A-Z_][A-Z0-9_]*= ]] && export "$line"
    done <"$file"
    cluster_spawn "$@"
  )
}

# The process id of a named process of the cluster, when it runs: the
# process is there, not a zombie (nothing may have reaped it yet), and in
# its namespace (not another process that got the id since).
cluster_pid() {
  local file="$CLUSTER_DIR/run/$1.pid" pid ns state
  [ -s "$file" ] || return 1
  read -r pid ns <"$file"
  state="$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f1)" || return 1
  case "$state" in "" | Z | X) return 1 ;; esac
  [ "$(ip netns identify "$pid" 2>/dev/null)" = "$ns" ] || return 1
  echo "$pid"
}

# --- The state directories ----------------------------------------------------
# A directory the cluster keeps its state in is root's and writable by root
# alone (mode 0700, or 0755 with "open"): a directory of that name that
# anyone else made first could hand them what root writes into it.
#   cluster_dir_ok <path> <mode>
cluster_dir_ok() {
  [ -d "$1" ] && [ ! -L "$1" ] && [ "$(stat -c '%u %a' "$1")" = "0 $2" ]
}

# Makes a state directory afresh: mkdir fails on anything already there, so
# what it makes is root's own from the start.
#   cluster_make_dir <path> <mode>
cluster_make_dir() {
  if ! mkdir -m "$2" "$1"; then
    echo "cluster/up: could not make $1 afresh" >&2
    exit 1
  fi
}

# --- Secrets -----------------------------------------------------------------
# Passwords are drawn per cluster, kept in secrets/ (root only), and reach
# processes through configuration files of mode 0600 or the environment,
# never a command line.
cluster_secret() { cat "$CLUSTER_DIR/secrets/$1"; }

# Writes its standard input to a new file of mode 0600: umask 077 from the
# start, and noclobber makes ">" open it with O_EXCL, so a file (or a link)
# someone put there first makes it fail instead of being written through.
#   cluster_write_new <path> <<<"content"
cluster_write_new() {
  (umask 077 && set -o noclobber && cat >"$1")
}

# --- Patroni's REST API --------------------------------------------------------
# GET on one member's API, e.g. patroni_get 1 cluster.
patroni_get() { curl -sf --max-time 2 "http://$(db_addr "$1"):8008/$2"; }

# The name (db1..3) of the member that holds the leader key, from any member
# that answers.
cluster_leader() {
  local i out
  for i in $(seq 1 "$cluster_db_count"); do
    out="$(patroni_get "$i" cluster 2>/dev/null)" || continue
    /usr/bin/python3 -c '
import json, sys
for m in json.load(sys.stdin).get("members", []):
    if m.get("role") == "leader" and m.get("state") == "running":
        print(m["name"]); break
else:
    sys.exit(1)' <<<"$out" && return 0
  done
  return 1
}

# --- HAProxy's runtime API ---------------------------------------------------------
# One command on HAProxy's socket (root only); prints the answer.
haproxy_cmd() {
  /usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX); s.settimeout(5); s.connect(sys.argv[1])
s.sendall(sys.argv[2].encode() + b"\n")
data = b""
while chunk := s.recv(65536): data += chunk
sys.stdout.write(data.decode())' "$CLUSTER_DIR/haproxy.sock" "$1"
}

# How many of the servers HAProxy counts as up.
haproxy_servers_up() {
  haproxy_cmd "show stat" | awk -F, '$1 == "quorvel" && $2 ~ /^q[0-9]+$/ && $18 == "UP"' | wc -l
}
