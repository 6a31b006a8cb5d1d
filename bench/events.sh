#!/usr/bin/env bash
# Live delivery under load: STREAMS (default 10,000) WebSocket streams on GET
# /api/v1/auth/events, each subscribed to an association key of its own,
# while POST /api/v1/auth/message stores RATE (default 1,000) messages a
# second for DURATION (default 20) s, one under each key in turn, and wrk
# probes GET /api/v1/auth/check at a modest load (as idle.sh does).
#
# Prints, from one run each:
# - delivery latency from each post's reply to its frame's arrival, p50 and
#   p99 (target p99 < 50 ms), and delivered/s against posted/s (every
#   message delivered);
# - the server's VmRSS per stream beyond what an idle keep-alive connection
#   costs: the same server, started afresh, holding STREAMS idle keep-alive
#   connections (bench/idle_holder.py) gives the idle figure (target <= 16
#   KiB a stream more);
# - the check's latency meanwhile (target p99 < 20 ms).
#
# The streams and the posts are bench/events_driver.py, on 127.0.0.1 only.
# The server runs with QUORVEL_MAX_CONNECTIONS at STREAMS + 1,000; the open-
# file limits are raised to fit. BUILD_DIR picks the build directory.
source "$(dirname "$0")/lib.sh"
streams="${STREAMS:-10000}"
rate="${RATE:-1000}"
duration="${DURATION:-20}"
check_connections="${CHECK_CONNECTIONS:-8}"
check_pause_ms="${CHECK_PAUSE_MS:-1}"
holder_pid=""
streams_pid=""

stop_load() {
  for pid in "$holder_pid" "$streams_pid"; do
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  done
  bench_cleanup
}
trap stop_load EXIT

bench_raise_open_files $((streams + 1000 + 256)) STREAMS
export QUORVEL_MAX_CONNECTIONS=$((streams + 1000))
export QUORVEL_IDLE_TIMEOUT=600


restart_server() {
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  psql -X -q -h localhost -U postgres -d postgres -c "DROP DATABASE IF EXISTS $bench_db WITH (FORCE)" >/dev/null
  bench_launch_server
}

kib_per() { awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN { printf "%.2f", (a - b) / n }'; }

# --- An idle keep-alive connection, for comparison -----------------------------
bench_start_server
read -r token _ < <(bench_session | tail -1)
printf 'GET /api/v1/auth/check HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nCookie: session_token=%s\r\n\r\n' \
  "$token" >"$bench_dir/request"
idle_before="$(rss_kib "$server_pid")"
python3 "$root/bench/idle_holder.py" "$streams" 8080 "$bench_dir/request" --hold 300 \
  >"$bench_dir/holder.out" 2>"$bench_dir/holder.err" &
holder_pid=$!
wait_ready "$bench_dir/holder.out" "$holder_pid" "$streams"
sleep 1
idle_held="$(rss_kib "$server_pid")"
kill "$holder_pid"
wait "$holder_pid" 2>/dev/null || true
holder_pid=""

# --- Streams ----------------------------------------------------------------------
restart_server
read -r token _ user_id < <(bench_session | tail -1)
bench_more_sessions "$user_id" $(((streams + 15) / 16)) >"$bench_dir/tokens"
for _ in $(seq 1 "$streams"); do cat /proc/sys/kernel/random/uuid; done >"$bench_dir/keys"
streams_before="$(rss_kib "$server_pid")"
threads_before="$(thread_count "$server_pid")"
python3 "$root/bench/events_driver.py" streams 8080 "$token" "$bench_dir/keys" \
  "$bench_dir/arrivals" --hold 900 --tokens "$bench_dir/tokens" \
  >"$bench_dir/streams.out" 2>"$bench_dir/streams.err" &
streams_pid=$!
wait_ready "$bench_dir/streams.out" "$streams_pid" "$streams"
sleep 1
streams_held="$(rss_kib "$server_pid")"
threads_held="$(thread_count "$server_pid")"

cat >"$bench_dir/check.lua" <<LUA
function delay() return $check_pause_ms end
LUA
wrk -t 2 -c "$check_connections" -d "$((duration + 2))s" --latency -s "$bench_dir/check.lua" \
  -H "Cookie: session_token=$token" http://127.0.0.1:8080/api/v1/auth/check >"$bench_dir/check.out" &
wrk_pid=$!
sleep 1
python3 "$root/bench/events_driver.py" post 8080 "$token" "$bench_dir/keys" "$bench_dir/posts" \
  --rate "$rate" --duration "$duration" >"$bench_dir/post.out"
wait "$wrk_pid"
sleep 3 # the last frames arrive
streams_after="$(rss_kib "$server_pid")"
kill "$streams_pid"
streams_status=0
wait "$streams_pid" || streams_status=$?
streams_pid=""

if grep -q "Non-2xx" "$bench_dir/check.out"; then
  echo "the check got failure replies:" >&2
  cat "$bench_dir/check.out" >&2
  exit 1
fi
p50="$(wrk_percentile 50% <"$bench_dir/check.out")"
p99="$(wrk_percentile 99% <"$bench_dir/check.out")"
check_rate="$(wrk_rate <"$bench_dir/check.out")"

echo "streams: $streams, each subscribed to its own key; $(cat "$bench_dir/post.out") at a target of $rate/s;" \
  "$(grep '^open' "$bench_dir/streams.out")"
python3 "$root/bench/events_driver.py" report "$bench_dir/posts" "$bench_dir/arrivals" && delivered_ok=1 ||
  delivered_ok=""
echo "server threads: $threads_before before the streams, $threads_held with them open"
echo "server RSS, idle keep-alive connections: $idle_before KiB before, $idle_held KiB with $streams held" \
  "($(kib_per "$idle_held" "$idle_before" "$streams") KiB each)"
echo "server RSS, streams: $streams_before KiB before, $streams_held KiB with $streams open" \
  "($(kib_per "$streams_held" "$streams_before" "$streams") KiB each), $streams_after KiB after the posts"
held_extra="$(awk -v s="$streams_held" -v sb="$streams_before" -v i="$idle_held" -v ib="$idle_before" -v n="$streams" \
  'BEGIN { printf "%.2f", ((s - sb) - (i - ib)) / n }')"
after_extra="$(awk -v s="$streams_after" -v sb="$streams_before" -v i="$idle_held" -v ib="$idle_before" -v n="$streams" \
  'BEGIN { printf "%.2f", ((s - sb) - (i - ib)) / n }')"
echo "a stream beyond an idle connection: $held_extra KiB open and idle, $after_extra KiB after the posts" \
  "(target <= 16 KiB)"
echo "GET /api/v1/auth/check meanwhile ($check_connections connections): $check_rate requests/s," \
  "p50 $p50 ms, p99 $p99 ms (target p99 < 20 ms)"
if [ "$streams_status" != 0 ] || [ -z "$delivered_ok" ]; then
  echo "some streams closed early (the driver's status: $streams_status) or some messages were" \
    "not delivered:" >&2
  cat "$bench_dir/streams.err" >&2
  exit 1
fi
