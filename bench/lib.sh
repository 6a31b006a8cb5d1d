# Shared pieces of the benchmark scripts: a scratch database, the server
# started on it, and number extraction. Source it from a bench script.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
settings="$("$root/scripts/postgres")"  # fails here when PostgreSQL cannot start
eval "$settings"
export QUORVEL_DB_HOST QUORVEL_DB_PASSWORD
export PGPASSWORD="$QUORVEL_DB_PASSWORD"
bench_db="quorvel_bench_$$"
bench_dir="$(mktemp -d)"
server_pid=""
bench_pids=() # load processes of a script, ended before the server

psql_bench() { psql -X -q -v ON_ERROR_STOP=1 -h localhost -U postgres -d "$bench_db" "$@"; }

bench_cleanup() {
  local pid
  for pid in "${bench_pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  # The server's replication slot goes a moment after the server.
  for _ in $(seq 1 50); do
    psql -X -q -h localhost -U postgres -d postgres -c "DROP DATABASE IF EXISTS $bench_db WITH (FORCE)" >/dev/null 2>&1 && break
    sleep 0.1
  done
  rm -rf "$bench_dir"
}
trap bench_cleanup EXIT

# Builds the release binary and starts it on :8080 over a fresh database.
# BUILD_DIR picks the build directory (default build/).
bench_build="${BUILD_DIR:-$root/build}"
bench_start_server() {
  "$root/scripts/build" "$bench_build" >/dev/null
  bench_launch_server
}

# Starts the already built binary of BUILD_DIR on :8080 over a fresh
# database, once the port is free.
bench_launch_server() {
  bench_wait_port_free
  psql -X -q -h localhost -U postgres -d postgres -c "CREATE DATABASE $bench_db" >/dev/null
  mkdir -p "$bench_dir/attachments"
  QUORVEL_DB_NAME="$bench_db" QUORVEL_ATTACHMENTS_DIR="$bench_dir/attachments" \
    "$bench_build/quorvel" >"$bench_dir/server.out" 2>"$bench_dir/server.err" &
  server_pid=$!
  for _ in $(seq 1 100); do
    # An answer from another process on the port would be measured instead.
    kill -0 "$server_pid" 2>/dev/null || break
    curl -s -o /dev/null localhost:8080/ && return 0
    sleep 0.1
  done
  echo "server did not start:" >&2
  cat "$bench_dir/server.err" >&2
  exit 1
}

# Other test runs use :8080 too: waits up to BENCH_PORT_WAIT seconds (default
# 300) for it to be free rather than measuring someone else's server.
bench_wait_port_free() {
  local waited=0
  while ss -Hltn 'sport = :8080' | grep -q .; do
    if [ "$waited" -ge "${BENCH_PORT_WAIT:-300}" ]; then
      echo "port 8080 is in use" >&2
      exit 1
    fi
    sleep 1
    waited=$((waited + 1))
  done
}

# A user with a cheap (cost 4) password hash and a session; prints the token.
# The session id is the first 16 bytes of SHA-256 over the token's text.
bench_session() {
  local user_id token session_id
  user_id="$(cat /proc/sys/kernel/random/uuid)"
  token="$(cat /proc/sys/kernel/random/uuid)"
  session_id="$(printf '%s' "$token" | sha256sum | cut -c1-32)"
  psql_bench -c "INSERT INTO users (id, username, password, asymmetric_private_key, asymmetric_public_key, symmetric_key) VALUES ('$user_id', 'bench-$user_id', '\$2a\$04\$abcdefghijklmnopqrstuu5Xc8l3C8h6ubVsV3OCmS1gQE9VvPwe', 'k', 'k', 'k')"
  psql_bench -c "INSERT INTO sessions (id, user_id, expiry) VALUES ('$session_id', '$user_id', now() + interval '1 day')"
  echo "$token $session_id $user_id"
}

# Prints $2 new session tokens of user $1, one a line: a session holds at
# most 16 event streams.
bench_more_sessions() {
  local user_id="$1" values="" token
  for _ in $(seq 1 "$2"); do
    token="$(cat /proc/sys/kernel/random/uuid)"
    echo "$token"
    values+="${values:+,}('$(printf '%s' "$token" | sha256sum | cut -c1-32)', '$user_id', now() + interval '1 day')"
  done
  psql_bench -c "INSERT INTO sessions (id, user_id, expiry) VALUES $values" >/dev/null
}

# Raises this shell's open-file limit to $1, ending the run when the hard
# limit is lower. $2 names the setting that picks fewer connections.
bench_raise_open_files() {
  local hard
  hard="$(ulimit -Hn)"
  if [ "$hard" != unlimited ] && [ "$hard" -lt "$1" ]; then
    echo "the open-file limit is at most $hard here; $1 are needed ($2 picks fewer connections)" >&2
    exit 1
  fi
  ulimit -Sn "$1"
}

# wrk's output, refused when any reply was not a success.
run_wrk() {
  local out
  out="$(wrk "$@")"
  if grep -q "Non-2xx" <<<"$out"; then
    echo "wrk got failure replies:" >&2
    echo "$out" >&2
    exit 1
  fi
  echo "$out"
}

# Requests per second from wrk's output.
wrk_rate() { awk '/Requests\/sec/ {print $2}'; }
# Transactions per second from pgbench's output (excluding connections).
pgbench_rate() { awk '/^tps/ {print $3; exit}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# --- CPU time per request ----------------------------------------------------
# The server, the database and the load generator share this machine's
# cores, so a ratio is bounded by what each of them costs per request. These
# helpers measure it: cpu_mark before a run, then cpu_report with the run's
# request count prints each party's user + system time per request.

bench_hz="$(getconf CLK_TCK)"

# User + system clock ticks of a process and all its threads (0 once gone);
# with "waited", also those of its children that ended and were reaped.
proc_ticks() {
  local fields
  # The command name may hold spaces: the numbered fields follow its ")".
  fields="$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null)" || { echo 0; return; }
  awk -v waited="${2:-}" '{print $12 + $13 + (waited ? $14 + $15 : 0)}' <<<"$fields"
}

# The postmaster: the parent of its checkpointer, which lives as long as it.
bench_postmaster() {
  local pid
  pid="$(psql -X -Atq -h localhost -U postgres -d postgres \
    -c "SELECT pid FROM pg_stat_activity WHERE backend_type = 'checkpointer'")"
  ps -o ppid= -p "$pid" | tr -d ' '
}

# The whole database cluster, backends that ended during the run included.
db_ticks() {
  local total child
  total="$(proc_ticks "$bench_pm" waited)"
  for child in $(pgrep -P "$bench_pm"); do total=$((total + $(proc_ticks "$child"))); done
  echo "$total"
}

# Sets client_cpu to the seconds of CPU of this shell's reaped children: the
# load generator, once its command substitution has returned. `times` must
# run in this shell itself, not in a pipeline or substitution.
client_seconds() {
  times >"$bench_dir/times"
  client_cpu="$(awk 'NR == 2 {
    split($1, u, /[ms]/); split($2, s, /[ms]/)
    print u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$bench_dir/times")"
}

cpu_mark() {
  bench_pm="${bench_pm:-$(bench_postmaster)}"
  cpu_server=0
  [ -n "$server_pid" ] && cpu_server="$(proc_ticks "$server_pid")"
  cpu_db="$(db_ticks)"
  client_seconds
  cpu_client="$client_cpu"
}

# Sets cpu_line to the CPU microseconds per request since cpu_mark of the
# server (when `server` is the first argument), the database and the client
# named last. Not to be called in a substitution (see client_seconds).
#   cpu_report [server] <requests> <client name> [unit, default "request"]
cpu_report() {
  local with_server="" server=0 db
  if [ "$1" = server ]; then with_server=1; shift; fi
  [ -n "$with_server" ] && server="$(proc_ticks "$server_pid")"
  db="$(db_ticks)"
  client_seconds
  cpu_line="$(awk -v n="$1" -v name="$2" -v unit="${3:-request}" -v hz="$bench_hz" \
    -v ws="$with_server" -v s0="$cpu_server" -v s1="$server" -v d0="$cpu_db" -v d1="$db" \
    -v c0="$cpu_client" -v c1="$client_cpu" \
    'BEGIN {
      us = 1e6 / n
      line = "  CPU per " unit ":"
      if (ws) line = line sprintf(" server %.0f us,", (s1 - s0) / hz * us)
      printf "%s database %.0f us, %s %.0f us\n", line, (d1 - d0) / hz * us, name, (c1 - c0) * us }')"
}

# Request counts from wrk's and pgbench's output.
wrk_count() { awk '/ requests in / {print $1}'; }
pgbench_count() { awk -F': ' '/number of transactions actually processed/ {split($2, a, "/"); print a[1]}'; }

# One measured load: runs the command (a wrk or a pgbench run, as the first
# argument says) and sets measured_rate to its rate, measured_count to its
# requests or transactions and cpu_line to the CPU per request, the server's
# included for wrk. pgbench's progress lines on standard error are dropped.
# Not to be called in a substitution (see client_seconds).
#   measure wrk|pgbench <command> [arguments]
measure() {
  local kind="$1" out
  shift
  cpu_mark
  if [ "$kind" = wrk ]; then
    out="$("$@")"
    measured_rate="$(wrk_rate <<<"$out")"
    measured_count="$(wrk_count <<<"$out")"
    cpu_report server "$measured_count" wrk
  else
    out="$("$@" 2>/dev/null)"
    measured_rate="$(pgbench_rate <<<"$out")"
    measured_count="$(pgbench_count <<<"$out")"
    cpu_report "$measured_count" pgbench transaction
  fi
}

# --- The server process ------------------------------------------------------

# Voluntary and involuntary context switches of all of a process's threads
# so far (those of threads that already ended are not counted; one that
# ends while being read is skipped).
ctxt_switches() {
  { cat /proc/"$1"/task/*/status 2>/dev/null || true; } |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ {n += $2} END {print n + 0}'
}

# The number of threads of a process.
thread_count() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }

# Resident memory of a process in KiB.
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# wrk's latency figures (950.00us, 1.23ms, 1.01s, 1.00m) in milliseconds.
to_ms() {
  awk '{ v = $1; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
         f = (u == "us") ? 0.001 : (u == "s") ? 1000 : (u == "m") ? 60000 : 1;
         printf "%.2f", v * f }'
}
# A percentile ("50%", "99%") of the output of wrk --latency, in ms.
wrk_percentile() { awk -v p="$1" '$1 == p {print $2}' | to_ms; }

# Waits for a driver's "ready N" line (at most 180 s) and checks N.
wait_ready() {
  local out="$1" pid="$2" want="$3"
  for _ in $(seq 1 1800); do
    grep -q '^ready' "$out" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  local got
  got="$(awk '/^ready/ {print $2}' "$out")"
  if [ "${got:-0}" != "$want" ]; then
    echo "only ${got:-0} of $want connections opened" >&2
    cat "$out" "${out%.out}.err" >&2 2>/dev/null || true
    exit 1
  fi
}
