#!/usr/bin/env bash
# IDLE (default 10,000) idle keep-alive connections held on the release
# server, each after one GET /api/v1/auth/check with a valid session
# (bench/idle_holder.py), while wrk probes the same route at a modest load
# (CHECK_CONNECTIONS, default 8, each pausing CHECK_PAUSE_MS, default 1 ms,
# between requests) for DURATION seconds (default 60). The server, the
# holder and wrk run inside a network namespace of the run's own, over a
# scratch database (see lib.sh); both are removed at the end on every path.
#
# Prints how many connections were held to the end, the server's VmRSS and
# open descriptors before, with them held and after the probe, and the
# check's latency meanwhile. Targets (exit status 1 when one is missed):
# every connection opened and still open at the end, check p99 under 20 ms,
# RSS at most 200 MiB with the connections held.
#
# The server runs with QUORVEL_MAX_CONNECTIONS at IDLE + 1,000 (room for the
# probe) and QUORVEL_IDLE_TIMEOUT at HOLD seconds (default DURATION + 120,
# so no held connection times out while measured); the open-file limit is
# raised to fit. BUILD_DIR picks the build directory (default build/).
source "$(dirname "$0")/lib.sh"
idle="${IDLE:-10000}"
duration="${DURATION:-60}"
hold="${HOLD:-$((duration + 120))}"
check_connections="${CHECK_CONNECTIONS:-8}"
check_pause_ms="${CHECK_PAUSE_MS:-1}"

need=$((idle + 1000 + 256))
hard="$(ulimit -Hn)"
if [ "$hard" != unlimited ] && [ "$hard" -lt "$need" ]; then
  echo "the open-file limit is at most $hard here; $need are needed (IDLE picks fewer connections)" >&2
  exit 1
fi
ulimit -Sn "$need"
export QUORVEL_MAX_CONNECTIONS=$((idle + 1000)) QUORVEL_IDLE_TIMEOUT="$hold"
long_start_server
read -r token _ < <(long_session | tail -1)
in_ns curl -sf -o /dev/null --max-time 5 -H "Cookie: session_token=$token" http://127.0.0.1:8080/api/v1/auth/check

printf 'GET /api/v1/auth/check HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nCookie: session_token=%s\r\n\r\n' \
  "$token" >"$long_dir/request"
rss_before="$(rss_kib "$server_pid")" fd_before="$(fd_count "$server_pid")"

ip netns exec "$long_ns" python3 "$root/bench/idle_holder.py" "$idle" 8080 "$long_dir/request" \
  --hold "$hold" >"$long_dir/holder.out" 2>"$long_dir/holder.err" &
holder_pid=$!
long_pids+=("$holder_pid")
# The holder gives up opening after 60 s.
for _ in $(seq 1 900); do
  grep -q '^ready' "$long_dir/holder.out" && break
  kill -0 "$holder_pid" 2>/dev/null || break
  sleep 0.1
done
ready="$(awk '/^ready/ {print $2}' "$long_dir/holder.out")"
established="$(in_ns ss -Htn state established '( sport = :8080 )' | wc -l)"
sleep 1
rss_held="$(rss_kib "$server_pid")" fd_held="$(fd_count "$server_pid")"

cat >"$long_dir/check.lua" <<LUA
function delay() return $check_pause_ms end
LUA
in_ns wrk -t 2 -c "$check_connections" -d "${duration}s" --timeout 5s --latency -s "$long_dir/check.lua" \
  -H "Cookie: session_token=$token" http://127.0.0.1:8080/api/v1/auth/check >"$long_dir/check.out"
rss_after="$(rss_kib "$server_pid")"
still="$(in_ns ss -Htn state established '( sport = :8080 )' | wc -l)"

kill "$holder_pid"
held_ok=1
wait "$holder_pid" || held_ok=""
long_pids=()
open_line="$(grep '^open' "$long_dir/holder.out" || true)"
held="$(awk '/^open/ {print $2}' "$long_dir/holder.out")"

read_wrk_summary "$long_dir/check.out"

echo "idle keep-alive connections: ${ready:-0} of $idle opened, $established established on :8080;" \
  "$still established at the end of the probe; holder: ${open_line:-no report}"
echo "server RSS: $(mib "$rss_before") MiB before, $(mib "$rss_held") MiB with the connections held," \
  "$(mib "$rss_after") MiB after the probe (target <= 200 MiB); open descriptors $fd_before before, $fd_held held"
echo "GET /api/v1/auth/check meanwhile ($check_connections connections, ${duration}s): $requests requests," \
  "$rate/s, ${non2xx:-0} non-2xx, p50 $p50 ms, p99 $p99 ms (target p99 < 20 ms)${errors:+; $errors}"

failed=""
[ "${ready:-0}" = "$idle" ] && [ "${held:-0}" = "$idle" ] && [ -n "$held_ok" ] || {
  echo "not every idle connection stayed open:" >&2; head -5 "$long_dir/holder.err" >&2; failed=1; }
awk -v p="$p99" 'BEGIN { exit !(p != "" && p < 20) }' || failed=1
[ "$rss_held" -le $((200 * 1024)) ] || failed=1
[ -z "$non2xx" ] && [ -z "$errors" ] || failed=1
if [ -n "$failed" ]; then echo "idle: a target was missed" >&2; exit 1; fi
echo "idle: every target met"
