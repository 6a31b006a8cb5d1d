#!/usr/bin/env bash
# SLOW (default 1,000) slow clients, each sending one byte of a request's
# head every INTERVAL seconds (default 10) and never finishing it
# (tests/long/slow_clients.py), against the release server run with
# QUORVEL_READ_HEADER_TIMEOUT at HEADER_TIMEOUT seconds (default 15, instead
# of 30, to keep the run short; any value above INTERVAL shows the same: the
# time-out bounds the whole head, however steadily its bytes arrive).
# Meanwhile wrk sends normal requests, GET /api/v1/auth/check with a valid
# session (CHECK_CONNECTIONS, default 8, each pausing CHECK_PAUSE_MS,
# default 1 ms, between requests) for HEADER_TIMEOUT + 15 seconds. The
# server, the clients and wrk run inside a network namespace of the run's
# own, over a scratch database (see lib.sh); both are removed at the end on
# every path.
#
# Prints how many slow clients the server closed and after how many seconds
# (min, median, max from each one's start), and the normal requests' count,
# failures and latency. Targets (exit status 1 when one is missed): every
# slow client closed by the server by the header time-out (between
# HEADER_TIMEOUT - 1 and HEADER_TIMEOUT + INTERVAL seconds after its start,
# so before a later byte could have been taken as progress), and every
# normal request answered with a success. BUILD_DIR picks the build
# directory (default build/).
source "$(dirname "$0")/lib.sh"
slow="${SLOW:-1000}"
interval="${INTERVAL:-10}"
header_timeout="${HEADER_TIMEOUT:-15}"
check_connections="${CHECK_CONNECTIONS:-8}"
check_pause_ms="${CHECK_PAUSE_MS:-1}"
duration=$((header_timeout + 15))

ulimit -Sn $((slow + 1256))
export QUORVEL_READ_HEADER_TIMEOUT="$header_timeout"
long_start_server
read -r token _ < <(long_session | tail -1)
in_ns curl -sf -o /dev/null --max-time 5 -H "Cookie: session_token=$token" http://127.0.0.1:8080/api/v1/auth/check
fd_before="$(fd_count "$server_pid")"

ip netns exec "$long_ns" python3 "$root/tests/long/slow_clients.py" "$slow" 8080 \
  --interval "$interval" --give-up $((header_timeout + interval + 60)) \
  >"$long_dir/slow.out" 2>"$long_dir/slow.err" &
slow_pid=$!
long_pids+=("$slow_pid")
for _ in $(seq 1 600); do
  grep -q '^ready' "$long_dir/slow.out" && break
  kill -0 "$slow_pid" 2>/dev/null || break
  sleep 0.1
done
sleep 1
fd_slow="$(fd_count "$server_pid")"

cat >"$long_dir/check.lua" <<LUA
function delay() return $check_pause_ms end
LUA
in_ns wrk -t 2 -c "$check_connections" -d "${duration}s" --timeout 5s --latency -s "$long_dir/check.lua" \
  -H "Cookie: session_token=$token" http://127.0.0.1:8080/api/v1/auth/check >"$long_dir/check.out"
slow_status=0
wait "$slow_pid" || slow_status=$?
long_pids=()
fd_after="$(fd_count "$server_pid")"

summary="$(grep '^{' "$long_dir/slow.out" || echo '{}')"
read -r opened closed still failed_open smin smed smax replies <<<"$(python3 -c '
import json, sys
s = json.loads(sys.argv[1])
t = s.get("seconds") or ["-", "-", "-"]
r = "; ".join(f"{k!r}: {n}" for k, n in s.get("replies", {}).items()).replace(" ", "_")
print(s.get("opened", 0), s.get("closed", 0), s.get("still_open", 0), s.get("failed", 0), *t, r or "-")
' "$summary")"

read_wrk_summary "$long_dir/check.out"

echo "slow clients: $opened of $slow opened ($failed_open failed), one byte every ${interval}s;" \
  "server header time-out ${header_timeout}s"
echo "closed by the server: $closed, after ${smin} s (first), ${smed} s (median), ${smax} s (last) from each one's start;" \
  "still open when the run gave up: $still; what they received before the close: ${replies//_/ }"
echo "server open descriptors: $fd_before before, $fd_slow with the slow clients, $fd_after after"
echo "GET /api/v1/auth/check meanwhile ($check_connections connections, ${duration}s): $requests requests," \
  "$rate/s, ${non2xx:-0} non-2xx${errors:+, $errors}, p50 $p50 ms, p99 $p99 ms"

failed=""
[ "$opened" = "$slow" ] && [ "$closed" = "$slow" ] && [ "$slow_status" = 0 ] || failed=1
awk -v a="$smin" -v b="$smax" -v t="$header_timeout" -v i="$interval" \
  'BEGIN { exit !(a >= t - 1 && b <= t + i) }' || failed=1
[ -z "$non2xx" ] && [ -z "$errors" ] && [ "${requests:-0}" -gt 0 ] || failed=1
if [ -n "$failed" ]; then echo "slow clients: a target was missed" >&2; exit 1; fi
echo "slow clients: every target met"
