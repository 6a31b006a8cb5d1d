#!/usr/bin/env bash
# IDLE (default 10,000) idle keep-alive connections held open on the server,
# each after one GET /api/v1/auth/check with a valid session, while wrk
# measures the same route's latency at a modest load on other connections.
# Prints the server's resident memory (VmRSS) before the connections, with
# them held and after the latency run, and the check's latency percentiles
# meanwhile. Targets: RSS at most 200 MiB with the connections held, check
# p99 under 20 ms.
#
# The connections are held by bench/idle_holder.py (at most HOLD seconds,
# default 300, then it closes them all in any case). The server runs with
# QUORVEL_MAX_CONNECTIONS at IDLE + 1,000 (so the cap leaves room for the
# probe) and QUORVEL_IDLE_TIMEOUT at HOLD (so no held connection times out
# while measured); both shells' open-file limits are raised to fit.
# CHECK_CONNECTIONS (default 8) connections probe the check, each pausing
# CHECK_PAUSE_MS (default 1) between requests, for DURATION (default 10) s.
# BUILD_DIR picks the build directory (default build/).
source "$(dirname "$0")/lib.sh"
idle="${IDLE:-10000}"
hold="${HOLD:-300}"
duration="${DURATION:-10}"
check_connections="${CHECK_CONNECTIONS:-8}"
check_pause_ms="${CHECK_PAUSE_MS:-1}"
holder_pid=""

stop_holder() {
  if [ -n "$holder_pid" ]; then kill "$holder_pid" 2>/dev/null || true; wait "$holder_pid" 2>/dev/null || true; fi
  bench_cleanup
}
trap stop_holder EXIT

# Each side needs a descriptor per connection and some to spare.
bench_raise_open_files $((idle + 1000 + 256)) IDLE

export QUORVEL_MAX_CONNECTIONS=$((idle + 1000))
export QUORVEL_IDLE_TIMEOUT="$hold"
bench_start_server
read -r token _ < <(bench_session | tail -1)
curl -sf -o /dev/null -H "Cookie: session_token=$token" localhost:8080/api/v1/auth/check

printf 'GET /api/v1/auth/check HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nCookie: session_token=%s\r\n\r\n' \
  "$token" >"$bench_dir/request"
rss_before="$(rss_kib "$server_pid")"
threads_before="$(thread_count "$server_pid")"

python3 "$root/bench/idle_holder.py" "$idle" 8080 "$bench_dir/request" --hold "$hold" \
  >"$bench_dir/holder.out" 2>"$bench_dir/holder.err" &
holder_pid=$!
# Waits for the holder's "ready" line; it gives up opening after 60 s.
for _ in $(seq 1 900); do
  grep -q '^ready' "$bench_dir/holder.out" && break
  kill -0 "$holder_pid" 2>/dev/null || break
  sleep 0.1
done
ready="$(awk '/^ready/ {print $2}' "$bench_dir/holder.out")"
if [ "${ready:-0}" != "$idle" ]; then
  echo "only ${ready:-0} of $idle idle connections opened:" >&2
  cat "$bench_dir/holder.err" >&2
  exit 1
fi
established="$(ss -Htn state established '( sport = :8080 )' | wc -l)"
sleep 1 # the replies' buffers settle
rss_held="$(rss_kib "$server_pid")"

cat >"$bench_dir/check.lua" <<LUA
function delay() return $check_pause_ms end
LUA
run_wrk -t 2 -c "$check_connections" -d "${duration}s" --latency -s "$bench_dir/check.lua" \
  -H "Cookie: session_token=$token" http://127.0.0.1:8080/api/v1/auth/check >"$bench_dir/check.out"
rss_after="$(rss_kib "$server_pid")"
threads_held="$(thread_count "$server_pid")"

kill "$holder_pid"
wait "$holder_pid" && held_ok=1 || held_ok=""
holder_pid=""
open_line="$(grep '^open' "$bench_dir/holder.out" || true)"

p50="$(wrk_percentile 50% <"$bench_dir/check.out")"
p99="$(wrk_percentile 99% <"$bench_dir/check.out")"
check_rate="$(wrk_rate <"$bench_dir/check.out")"
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

echo "idle keep-alive connections: $idle opened, $established established on :8080; at the end $open_line"
echo "server threads: $threads_before before, $threads_held with the connections held"
echo "server RSS: $(mib "$rss_before") MiB before, $(mib "$rss_held") MiB with the connections held," \
  "$(mib "$rss_after") MiB after the check run (target <= 200 MiB)"
echo "GET /api/v1/auth/check meanwhile ($check_connections connections): $check_rate requests/s," \
  "p50 $p50 ms, p99 $p99 ms (target p99 < 20 ms)"
if [ -z "$held_ok" ]; then
  echo "some idle connections did not stay open to the end:" >&2
  cat "$bench_dir/holder.err" >&2
  exit 1
fi
