#!/usr/bin/env bash
# GET /api/v1/auth/check with a valid session under wrk, beside two pgbench
# runs at the same concurrency:
#   - the reference (bench/reference/check.sql): the session lookup, then the
#     user load, as two statements. It stays fixed, so a server that needs
#     fewer round trips shows a higher ratio. Target: server/reference at
#     least 0.8.
#   - the same statement the server sends (the session joined with its user),
#     for comparison.
# Also prints the server's context switches per request under the check
# load (target: at most 0.5), summed over its threads' /proc status before
# and after the wrk run, and its thread count.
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

# The server's text of its one statement; the session id is a parameter
# under -M prepared, as the server binds it.
cat >"$bench_dir/lookup.sql" <<'SQL'
SELECT t."id", t."user_id", t."expiry", a."id", a."username", a."password", a."email", a."asymmetric_private_key", a."asymmetric_public_key", a."symmetric_key", a."attachment_id", a."message_expiry_default" FROM "sessions" AS t LEFT JOIN "users" AS a ON a."id" = t."user_id" AND t."user_id" <> '00000000-0000-0000-0000-000000000000' WHERE t."id" = :session ORDER BY t."id" LIMIT 1;
SQL

wrk_get() { wrk -t "$threads" -c "$connections" -d "${duration}s" "$@" | wrk_rate; }

echo "$threads client threads, $connections connections, ${duration}s each"
curl -sf -o /dev/null -H "Cookie: session_token=$token" localhost:8080/api/v1/auth/check
if [ -n "${REFERENCE:-}" ]; then
  echo "GET of an unrouted path (404): $(wrk_get http://127.0.0.1:8080/unrouted) requests/s"
  echo "GET /api/v1/auth/check without a cookie (401): $(wrk_get http://127.0.0.1:8080/api/v1/auth/check) requests/s"
fi
switches_before="$(ctxt_switches "$server_pid")"
measure wrk run_wrk -t "$threads" -c "$connections" -d "${duration}s" \
  -H "Cookie: session_token=$token" http://127.0.0.1:8080/api/v1/auth/check
switches_after="$(ctxt_switches "$server_pid")"
server_rate="$measured_rate" server_cpu="$cpu_line" server_count="$measured_count"
server_threads="$(thread_count "$server_pid")"
run_pgbench() {
  pgbench -n -h localhost -U postgres -M prepared -c "$connections" -j "$threads" \
    -T "$duration" "$@" "$bench_db"
}
measure pgbench run_pgbench -D session="$session_id" -f "$root/bench/reference/check.sql"
ref_rate="$measured_rate" ref_cpu="$cpu_line"
measure pgbench run_pgbench -D session="$session_id" -f "$bench_dir/lookup.sql"
db_rate="$measured_rate" db_cpu="$cpu_line"
echo "GET /api/v1/auth/check: $server_rate requests/s"
echo "$server_cpu"
echo "  server threads: $server_threads"
echo "  context switches per request: $(ratio "$((switches_after - switches_before))" "$server_count") (target <= 0.5)"
echo "reference, session lookup then user load (pgbench): $ref_rate transactions/s"
echo "$ref_cpu"
echo "the server's statement, session joined with its user (pgbench): $db_rate transactions/s"
echo "$db_cpu"
echo "ratio server/reference: $(ratio "$server_rate" "$ref_rate") (target >= 0.8)"
echo "ratio server/same statement: $(ratio "$server_rate" "$db_rate")"
