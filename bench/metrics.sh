#!/usr/bin/env bash
# What the metrics cost the check route (GET /api/v1/auth/check with a
# valid session), two ways:
#   - per request, on one thread: bench/metrics_cost.cpp's nanoseconds for
#     what every request records (its route's count and latency, its round
#     trip's statements and latency), against the server's CPU time per
#     check request measured below. Target: under 1 %.
#   - end to end: the server as it is now against the same server built
#     from BASE (default: the commit before the metrics were added), in
#     alternating rounds (ROUNDS, default 3) of DURATION seconds (default
#     8) each under wrk with CONNECTIONS (default 32), each round on a
#     fresh database. Prints each side's median rate and server CPU per
#     request, and their ratios, now / before.
# The base is built in build-metrics-base/ from a worktree there, removed
# again at the end.
source "$(dirname "$0")/lib.sh"
connections="${CONNECTIONS:-32}"
duration="${DURATION:-8}"
rounds="${ROUNDS:-3}"
threads="${THREADS:-$(($(nproc) > 1 ? $(nproc) / 2 : 1))}"

now_build="${BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$now_build" -G Ninja -DQUORVEL_WERROR=ON -DQUORVEL_BENCH=ON >/dev/null
cmake --build "$now_build" --target quorvel bench_metrics_cost >/dev/null

base="${BASE:-$(git -C "$root" log --format=%H -1 --diff-filter=A -- src/Platform/Metrics.cpp)^}"
# A fixed place, so that the base's build is reused by the next run.
base_tree="$root/build-metrics-base/tree"
base_build="$root/build-metrics-base/build"
git -C "$root" worktree remove --force "$base_tree" 2>/dev/null || rm -rf "$base_tree"
git -C "$root" worktree prune
git -C "$root" worktree add -q --detach "$base_tree" "$base"
trap 'git -C "$root" worktree remove --force "$base_tree" 2>/dev/null || true; bench_cleanup' EXIT
cmake -S "$base_tree" -B "$base_build" -G Ninja -DQUORVEL_WERROR=ON >/dev/null
cmake --build "$base_build" --target quorvel >/dev/null

# One round of one binary: rate and server CPU microseconds per request.
round() {
  bench_build="$1"
  bench_launch_server
  read -r token _ < <(bench_session | tail -1)
  curl -sf -o /dev/null -H "Cookie: session_token=$token" localhost:8080/api/v1/auth/check
  local before
  before="$(proc_ticks "$server_pid")"
  measure wrk run_wrk -t "$threads" -c "$connections" -d "${duration}s" \
    -H "Cookie: session_token=$token" http://127.0.0.1:8080/api/v1/auth/check
  server_us="$(awk -v t="$(($(proc_ticks "$server_pid") - before))" -v n="$measured_count" \
    -v hz="$bench_hz" 'BEGIN { printf "%.2f", t / hz * 1e6 / n }')"
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  psql -X -q -h localhost -U postgres -d postgres -c "DROP DATABASE $bench_db WITH (FORCE)" >/dev/null
}

median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

echo "$threads client threads, $connections connections, ${duration}s rounds, base $(git -C "$root" rev-parse --short "$base")"
: >"$bench_dir/rates-now" && : >"$bench_dir/rates-base"
for r in $(seq 1 "$rounds"); do
  for side in base now; do
    if [ "$side" = now ]; then round "$now_build"; else round "$base_build"; fi
    echo "$measured_rate $server_us" >>"$bench_dir/rates-$side"
    echo "  round $r, $side: $measured_rate requests/s, server $server_us us per request"
  done
done
now_rate="$(cut -d' ' -f1 "$bench_dir/rates-now" | median)" now_us="$(cut -d' ' -f2 "$bench_dir/rates-now" | median)"
base_rate="$(cut -d' ' -f1 "$bench_dir/rates-base" | median)" base_us="$(cut -d' ' -f2 "$bench_dir/rates-base" | median)"
echo "median rate: now $now_rate, before $base_rate requests/s, ratio $(ratio "$now_rate" "$base_rate")"
echo "median server CPU per request: now $now_us us, before $base_us us, ratio $(awk -v a="$now_us" -v b="$base_us" 'BEGIN { printf "%.3f", a / b }')"

cost_ns="$("$now_build/bench_metrics_cost")"
echo "metrics per request: $cost_ns ns on one thread, $(awk -v c="$cost_ns" -v s="$now_us" 'BEGIN { printf "%.3f", c / (s * 1000) * 100 }') % of the server's CPU per check request (target: under 1 %)"
