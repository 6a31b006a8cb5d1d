#!/usr/bin/env bash
# One seeding run (`quorvel -seed`) on a scratch database, timed from start to
# exit, against the target 1.5 x ceil(13 / cores) x (one cost-14 hash) + 1 s:
# the 13 password hashes dominate and run in parallel. Prints the times and
# the ratio run/target (at most 1.00 meets it). BUILD_DIR picks the build
# directory (default build/).
source "$(dirname "$0")/lib.sh"
build="${BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DQUORVEL_WERROR=ON -DQUORVEL_BENCH=ON >/dev/null
cmake --build "$build" --target quorvel bench_password_hash >/dev/null

cores="$(nproc)"
hash_seconds="$("$build/bench_password_hash" 3)"
target="$(awk -v h="$hash_seconds" -v c="$cores" \
  'BEGIN { waves = int((13 + c - 1) / c); printf "%.3f", 1.5 * waves * h + 1 }')"

psql -X -q -h localhost -U postgres -d postgres -c "CREATE DATABASE $bench_db" >/dev/null
# Throw-away values: the scratch database is dropped at the end.
export QUORVEL_SEED_PASSWORD="bench-seed-password"
export QUORVEL_SEED_PRIVATE_KEY_PLACEHOLDER="BenchSeed"
unset QUORVEL_SEED_PUBLIC_KEY

start="$(date +%s.%N)"
if ! QUORVEL_DB_NAME="$bench_db" "$build/quorvel" -seed >"$bench_dir/seed.out" 2>"$bench_dir/seed.err"; then
  echo "seeding failed:" >&2
  cat "$bench_dir/seed.err" >&2
  exit 1
fi
stop="$(date +%s.%N)"
run="$(awk -v a="$start" -v b="$stop" 'BEGIN { printf "%.3f", b - a }')"

echo "one cost-14 hash: ${hash_seconds} s; cores: $cores"
echo "seeding run: ${run} s; target: ${target} s"
echo "ratio run/target: $(ratio "$run" "$target") (target <= 1.00)"
