#!/usr/bin/env bash
# GET /api/v1/auth/check with a valid session under wrk, beside pgbench
# running the same session lookup at the same concurrency. Prints both rates
# and the ratio server/database (target: at least 0.8).
source "$(dirname "$0")/lib.sh"
connections="${CONNECTIONS:-32}"
duration="${DURATION:-10}"
threads="$(nproc)"

bench_start_server
read -r token session_id _ < <(bench_session | tail -1)

cat >"$bench_dir/lookup.sql" <<SQL
SELECT s.id, s.user_id, s.expiry, u.id, u.username, u.password, u.email, u.asymmetric_private_key, u.asymmetric_public_key, u.symmetric_key, u.attachment_id, u.message_expiry_default FROM sessions s LEFT JOIN users u ON u.id = s.user_id WHERE s.id = '$session_id' ORDER BY s.id LIMIT 1;
SQL

curl -sf -o /dev/null -H "Cookie: session_token=$token" localhost:8080/api/v1/auth/check
server_rate="$(wrk -t "$threads" -c "$connections" -d "${duration}s" -H "Cookie: session_token=$token" \
  http://127.0.0.1:8080/api/v1/auth/check | wrk_rate)"
db_rate="$(pgbench -n -h localhost -U postgres -M prepared -c "$connections" -j "$threads" -T "$duration" \
  -f "$bench_dir/lookup.sql" "$bench_db" 2>/dev/null | pgbench_rate)"
echo "GET /api/v1/auth/check: $server_rate requests/s"
echo "session lookup (pgbench): $db_rate transactions/s"
echo "ratio server/database: $(ratio "$server_rate" "$db_rate") (target >= 0.8)"
