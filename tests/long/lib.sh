# Shared pieces of the long reliability runs: a network namespace of the
# run's own (so its server's port 8080 is not the host's), a scratch
# database, the server started inside the namespace over PostgreSQL's Unix
# socket, and clean-up on every path. Source it from a tests/long script.
#
# The local cluster authenticates Unix-socket connections by peer, so the
# server runs as the operating-system user postgres (role postgres); its
# password setting is required but not used there. Nothing crosses the
# namespace but that socket. Run as root (namespaces need it).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
if [ "$(id -u)" -ne 0 ]; then
  echo "run as root: the run makes a network namespace of its own" >&2
  exit 1
fi
settings="$("$root/scripts/postgres")"  # fails here when PostgreSQL cannot start
eval "$settings"
export QUORVEL_DB_PASSWORD
export PGPASSWORD="$QUORVEL_DB_PASSWORD"
long_socket_dir=/var/run/postgresql
long_db="quorvel_long_$$"
long_ns="quorvel-long-$$"
long_dir="$(mktemp -d /tmp/quorvel-long.XXXXXX)"
long_build="${BUILD_DIR:-$root/build}"
server_pid=""
long_ns_made=""
long_db_made=""
long_pids=() # other processes of the run, stopped at the end

psql_long() { psql -X -q -v ON_ERROR_STOP=1 -h localhost -U postgres -d "$long_db" "$@"; }
# Runs a command inside the run's namespace. (A background process is
# started with ip netns exec itself, so that its pid is that of the process.)
in_ns() { ip netns exec "$long_ns" "$@"; }

# Stops what the run started (the server with SIGTERM, waiting up to 40 s
# for it), deletes the namespace and drops the database. Safe to call twice.
long_cleanup() {
  local pid
  for pid in "${long_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${long_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  long_pids=()
  long_stop_server || true
  if [ -n "$long_ns_made" ]; then
    # Whatever still runs in the run's own namespace is the run's.
    for pid in $(ip netns pids "$long_ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns del "$long_ns" 2>/dev/null || true; long_ns_made=""; fi
  if [ -n "$long_db_made" ]; then
    psql -X -q -h localhost -U postgres -d postgres \
      -c "DROP DATABASE IF EXISTS $long_db WITH (FORCE)" >/dev/null 2>&1 || true
    long_db_made=""
  fi
  rm -rf "$long_dir"
}
trap long_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Stops the server with SIGTERM; sets server_status to its exit status
# (SIGKILL after 40 s, then the status is that of the kill).
server_status=""
long_stop_server() {
  [ -n "$server_pid" ] || return 0
  kill -TERM "$server_pid" 2>/dev/null || true
  local i
  for i in $(seq 1 400); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$server_pid" 2>/dev/null || true
  server_status=0
  wait "$server_pid" 2>/dev/null || server_status=$?
  server_pid=""
}

# Builds the release binary (unless LONG_NO_BUILD is set), makes the
# namespace and the database, and starts the server in the namespace with
# the QUORVEL_* settings of the environment. Sets server_pid (the server
# itself: ip netns exec and setpriv both exec into it).
long_start_server() {
  [ -n "${LONG_NO_BUILD:-}" ] || "$root/scripts/build" "$long_build" >/dev/null
  ip netns add "$long_ns"
  long_ns_made=1
  ip -n "$long_ns" link set lo up
  psql -X -q -h localhost -U postgres -d postgres -c "CREATE DATABASE $long_db" >/dev/null
  long_db_made=1
  mkdir -p "$long_dir/attachments"
  chown postgres: "$long_dir" "$long_dir/attachments"
  QUORVEL_DB_HOST="$long_socket_dir" QUORVEL_DB_NAME="$long_db" \
    QUORVEL_ATTACHMENTS_DIR="$long_dir/attachments" \
    ip netns exec "$long_ns" setpriv --reuid=postgres --regid=postgres --clear-groups -- \
    "$long_build/quorvel" >"$long_dir/server.out" 2>"$long_dir/server.err" &
  server_pid=$!
  local i
  for i in $(seq 1 100); do
    kill -0 "$server_pid" 2>/dev/null || break
    in_ns curl -s -o /dev/null --max-time 2 http://127.0.0.1:8080/ && return 0
    sleep 0.1
  done
  echo "server did not start:" >&2
  cat "$long_dir/server.err" >&2
  exit 1
}

# The cost-4 bcrypt hash of LONG_PASSWORD: users inserted directly log in
# with it cheaply.
LONG_PASSWORD="long run password"
long_cheap_hash() {
  python3 -W ignore -c 'import crypt, sys; print(crypt.crypt(sys.argv[1], crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=16)))' \
    "$LONG_PASSWORD"
}

# A user with a cheap password hash and a day-long session, inserted
# directly; prints "token user_id username".
long_session() {
  local user_id token session_id hash
  user_id="$(cat /proc/sys/kernel/random/uuid)"
  token="$(cat /proc/sys/kernel/random/uuid)"
  session_id="$(printf '%s' "$token" | sha256sum | cut -c1-32)"
  hash="$(long_cheap_hash)"
  psql_long -c "INSERT INTO users (id, username, password, asymmetric_private_key, asymmetric_public_key, symmetric_key) VALUES ('$user_id', 'long-$user_id', '$hash', 'k', 'k', 'k')"
  psql_long -c "INSERT INTO sessions (id, user_id, expiry) VALUES ('$session_id', '$user_id', now() + interval '1 day')"
  echo "$token $user_id long-$user_id"
}

# --- The server process ------------------------------------------------------
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
fd_count() { ls "/proc/$1/fd" | wc -l; }
thread_count() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# wrk's latency figures (950.00us, 1.23ms, 1.01s) in milliseconds, and one
# percentile ("99%") of the output of wrk --latency.
to_ms() {
  awk '{ v = $1; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
         f = (u == "us") ? 0.001 : (u == "s") ? 1000 : (u == "m") ? 60000 : 1;
         printf "%.2f", v * f }'
}
wrk_percentile() { awk -v p="$1" '$1 == p {print $2}' | to_ms; }

# Sets p50, p99, rate, requests, non2xx and errors from the wrk output in $1.
read_wrk_summary() {
  p50="$(wrk_percentile 50% <"$1")"
  p99="$(wrk_percentile 99% <"$1")"
  rate="$(awk '/Requests\/sec/ {print $2}' "$1")"
  requests="$(awk '/ requests in / {print $1}' "$1")"
  non2xx="$(awk '/Non-2xx/ {print $NF}' "$1")"
  errors="$(grep 'Socket errors' "$1" || true)"
}
