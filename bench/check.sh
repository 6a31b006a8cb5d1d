#!/usr/bin/env bash
# GET /api/v1/auth/check with a valid session under wrk, beside pgbench
# running the same session lookup at the same concurrency. Prints both rates
# and the ratio server/database (target: at least 0.8).
#
# Both load generators run on this machine beside what they measure, so
# they get the same number of client threads: half the cores (THREADS),
# leaving the other half to the server and the database. With a thread per
# core the clients crowd the cores they measure, wrk more so than pgbench as
# it shares them with both the server and the database. CONNECTIONS
# (default 32) requests are in flight at any time on both sides.
# REFERENCE=1 also measures two paths without the database: an unrouted GET
# (404, no log line) and the check without a cookie (401, one log line).
# Each rate comes with the CPU time per request of the server, the database
# and the load generator, which share this machine's cores.
# BUILD_DIR picks the build directory (default build/).
source "$(dirname "$0")/lib.sh"
connections="${CONNECTIONS:-32}"
duration="${DURATION:-10}"
threads="${THREADS:-$(($(nproc) > 1 ? $(nproc) / 2 : 1))}"

bench_start_server
read -r token session_id _ < <(bench_session | tail -1)

cat >"$bench_dir/lookup.sql" <<SQL
SELECT s.id, s.user_id, s.expiry, u.id, u.username, u.password, u.email, u.asymmetric_private_key, u.asymmetric_public_key, u.symmetric_key, u.attachment_id, u.message_expiry_default FROM sessions s LEFT JOIN users u ON u.id = s.user_id WHERE s.id = '$session_id' ORDER BY s.id LIMIT 1;
SQL

wrk_get() { wrk -t "$threads" -c "$connections" -d "${duration}s" "$@" | wrk_rate; }

echo "$threads client threads, $connections connections, ${duration}s each"
curl -sf -o /dev/null -H "Cookie: session_token=$token" localhost:8080/api/v1/auth/check
if [ -n "${REFERENCE:-}" ]; then
  echo "GET of an unrouted path (404): $(wrk_get http://127.0.0.1:8080/unrouted) requests/s"
  echo "GET /api/v1/auth/check without a cookie (401): $(wrk_get http://127.0.0.1:8080/api/v1/auth/check) requests/s"
fi
measure wrk wrk -t "$threads" -c "$connections" -d "${duration}s" \
  -H "Cookie: session_token=$token" http://127.0.0.1:8080/api/v1/auth/check
server_rate="$measured_rate" server_cpu="$cpu_line"
measure pgbench pgbench -n -h localhost -U postgres -M prepared -c "$connections" -j "$threads" \
  -T "$duration" -f "$bench_dir/lookup.sql" "$bench_db"
db_rate="$measured_rate" db_cpu="$cpu_line"
echo "GET /api/v1/auth/check: $server_rate requests/s"
echo "$server_cpu"
echo "session lookup (pgbench): $db_rate transactions/s"
echo "$db_cpu"
echo "ratio server/database: $(ratio "$server_rate" "$db_rate") (target >= 0.8)"
