#!/usr/bin/env bash
# A burst of logins (LOGINS at once, default 4 x cores) of a real cost-14
# account made by signup, while wrk measures GET /api/v1/auth/check on other
# connections with a valid session. Prints check's latency percentiles
# during the burst and the login rate. Targets: check's p99 under 20 ms, and
# logins/s at least 0.9 x cores / (one cost-14 hash's time).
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

# wrk prints latencies as 950.00us, 1.23ms or 1.01s: milliseconds.
to_ms() {
  awk '{ v = $1; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
         f = (u == "us") ? 0.001 : (u == "s") ? 1000 : (u == "m") ? 60000 : 1;
         printf "%.2f", v * f }'
}
percentile() { awk -v p="$1" '$1 == p {print $2}' "$bench_dir/check.out" | to_ms; }
p50="$(percentile 50%)"
p99="$(percentile 99%)"
check_rate="$(wrk_rate <"$bench_dir/check.out")"
login_rate="$(wrk_rate <"$bench_dir/login.out")"
login_errors="$(awk '/Non-2xx|Socket errors/' "$bench_dir/login.out")"
check_errors="$(awk '/Non-2xx|Socket errors/' "$bench_dir/check.out")"
login_target="$(awk -v c="$cores" -v h="$hash_seconds" 'BEGIN { printf "%.2f", 0.9 * c / h }')"

echo "cores: $cores, one cost-14 hash: ${hash_seconds} s, logins in flight: $logins"
echo "GET /api/v1/auth/check during the burst: $check_rate requests/s, p50 $p50 ms, p99 $p99 ms (target p99 < 20 ms)"
echo "POST /api/v1/login: $login_rate logins/s (target >= $login_target); ratio $(ratio "$login_rate" "$login_target")"
[ -z "$login_errors" ] || echo "login errors: $login_errors"
[ -z "$check_errors" ] || echo "check errors: $check_errors"
