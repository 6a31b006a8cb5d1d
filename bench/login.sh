#!/usr/bin/env bash
# A burst of logins (LOGINS at once, default 4 x cores) of a real cost-14
# account made by signup, while wrk measures GET /api/v1/auth/check on other
# connections with a valid session. Prints check's latency percentiles
# during the burst and the rate of successful logins beside cores / (one
# cost-14 hash's time), the rate the hashing pool (a thread per core) can
# reach. Targets: check's p99 under 20 ms, and that hash rate ratio at least
# 0.9.
#
# The hashes wait in a queue bounded by QUORVEL_HASH_QUEUE per core (64 by
# default, far more than LOGINS); a login beyond it is answered 503. The
# replies are counted by status: only 200s count as logins, and any 503 is
# reported.
# BUILD_DIR picks the build directory (default build/).
source "$(dirname "$0")/lib.sh"
build="${BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DQUORVEL_WERROR=ON -DQUORVEL_BENCH=ON >/dev/null
cmake --build "$build" --target quorvel bench_password_hash >/dev/null

cores="$(nproc)"
logins="${LOGINS:-$((4 * cores))}"
burst="${BURST:-20}"          # seconds of logins
check_duration="${CHECK:-12}" # seconds of checks, inside the burst
check_connections="${CHECK_CONNECTIONS:-4}"
# Each check connection pauses this long between requests: a steady probe
# of the latency other users see, not a second load that takes cores from
# the hashing.
check_pause_ms="${CHECK_PAUSE_MS:-1}"

hash_seconds="$("$build/bench_password_hash" 3)"
bench_launch_server

# Throw-away account of the scratch database, dropped at the end.
password="bench-login-password"
signup="$(curl -s -o /dev/null -w '%{http_code}' -X POST localhost:8080/api/v1/signup \
  -d "{\"username\":\"bench-login\",\"password\":\"$password\",\"confirm_password\":\"$password\",\"asymmetric_private_key\":\"k\",\"asymmetric_public_key\":\"k\",\"symmetric_key\":\"k\"}")"
if [ "$signup" != 204 ]; then
  echo "signup failed with status $signup" >&2
  exit 1
fi
login_status="$(curl -s -o /dev/null -w '%{http_code}' -X POST localhost:8080/api/v1/login \
  -d "{\"username\":\"bench-login\",\"password\":\"$password\"}")"
if [ "$login_status" != 200 ]; then
  echo "login failed with status $login_status" >&2
  exit 1
fi
read -r token _ < <(bench_session | tail -1)

cat >"$bench_dir/login.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"username":"bench-login","password":"$password"}'
wrk.headers["Content-Type"] = "application/json"

-- Replies by status, summed over the threads at the end.
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) ok = 0; busy = 0; other = 0 end
function response(status, headers, body)
  if status == 200 then ok = ok + 1 elseif status == 503 then busy = busy + 1 else other = other + 1 end
end
function done(summary, latency, requests)
  local o, b, x = 0, 0, 0
  for _, t in ipairs(threads) do o = o + t:get("ok"); b = b + t:get("busy"); x = x + t:get("other") end
  io.write(string.format("statuses: %d %d %d\n", o, b, x))
end
LUA

wrk -t "$((logins < cores ? logins : cores))" -c "$logins" -d "${burst}s" --timeout 60s \
  -s "$bench_dir/login.lua" http://127.0.0.1:8080/api/v1/login >"$bench_dir/login.out" &
login_pid=$!
sleep 3 # every login connection busy hashing
cat >"$bench_dir/check.lua" <<LUA
function delay() return $check_pause_ms end
LUA
wrk -t 1 -c "$check_connections" -d "${check_duration}s" --latency -s "$bench_dir/check.lua" \
  -H "Cookie: session_token=$token" http://127.0.0.1:8080/api/v1/auth/check >"$bench_dir/check.out"
wait "$login_pid"

p50="$(wrk_percentile 50% <"$bench_dir/check.out")"
p99="$(wrk_percentile 99% <"$bench_dir/check.out")"
check_rate="$(wrk_rate <"$bench_dir/check.out")"
read -r logins_ok logins_busy logins_other < <(awk '/^statuses:/ {print $2, $3, $4}' "$bench_dir/login.out")
login_seconds="$(awk '/ requests in / {sub(/s,$/, "", $4); print $4}' "$bench_dir/login.out")"
login_rate="$(ratio "$logins_ok" "$login_seconds")"
login_errors="$(awk '/Socket errors/' "$bench_dir/login.out")"
check_errors="$(awk '/Non-2xx|Socket errors/' "$bench_dir/check.out")"
pool_rate="$(awk -v c="$cores" -v h="$hash_seconds" 'BEGIN { printf "%.2f", c / h }')"

echo "cores: $cores, one cost-14 hash: ${hash_seconds} s, logins in flight: $logins"
echo "GET /api/v1/auth/check during the burst: $check_rate requests/s, p50 $p50 ms, p99 $p99 ms (target p99 < 20 ms)"
echo "POST /api/v1/login: $login_rate logins/s ($logins_ok answered 200, $logins_busy 503, $logins_other other)"
echo "  cores / one hash's time: $pool_rate hashes/s; hash rate ratio $(ratio "$login_rate" "$pool_rate") (target >= 0.9)"
[ -z "$login_errors" ] || echo "login errors: $login_errors"
[ -z "$check_errors" ] || echo "check errors: $check_errors"
