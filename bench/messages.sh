#!/usr/bin/env bash
# The two message routes under wrk, each beside pgbench running the same
# statements at the same concurrency, with the ratio server/database
# (target: at least 0.8 for both):
#   GET /api/v1/auth/messages/{key}: a full page of 20 messages, each with
#     its own message data (session lookup, the page, its message data);
#   POST /api/v1/auth/message: one element with two members (session
#     lookup, the message data, the two messages in one statement).
# With MESSAGES_LARGE=1 it then measures the page's latency for one key at
# 10,000 stored messages and again at 5 million (target: within 2 x); that
# fill takes several minutes and some GB of disk.
# Each rate comes with the CPU time per request of the server, the database
# and the load generator, which share this machine's cores.
# BUILD_DIR picks the build directory (default build/); CONNECTIONS and
# DURATION the load, THREADS the load generators' threads (default: one per core).
source "$(dirname "$0")/lib.sh"
connections="${CONNECTIONS:-32}"
duration="${DURATION:-10}"
threads="${THREADS:-$(nproc)}"
build="${BUILD_DIR:-$root/build}"
small="${MESSAGES_SMALL:-10000}"
large="${MESSAGES_LARGE_COUNT:-5000000}"

cmake -S "$root" -B "$build" -G Ninja -DQUORVEL_WERROR=ON >/dev/null
cmake --build "$build" --target quorvel >/dev/null

# wrk's output, refused when any reply was not a success.
run_wrk() {
  local out
  out="$(wrk "$@")"
  if grep -q "Non-2xx" <<<"$out"; then
    echo "wrk got failure replies:" >&2
    echo "$out" >&2
    exit 1
  fi
  echo "$out"
}

run_pgbench() {
  pgbench -n -h localhost -U postgres -M prepared -c "$connections" -j "$threads" \
    -T "$duration" "$@" "$bench_db"
}

bench_launch_server
read -r token session_id _ < <(bench_session | tail -1)
key="$(cat /proc/sys/kernel/random/uuid)"
member_a="$(cat /proc/sys/kernel/random/uuid)"
member_b="$(cat /proc/sys/kernel/random/uuid)"
text="$(printf 'd%.0s' $(seq 1 256))"
wrapped="$(printf 'k%.0s' $(seq 1 344))"

# The statements the store issues, with the server's texts; values the
# server binds are pgbench variables (parameters under -M prepared).
session_sql='SELECT t."id", t."user_id", t."expiry", a."id", a."username", a."password", a."email", a."asymmetric_private_key", a."asymmetric_public_key", a."symmetric_key", a."attachment_id", a."message_expiry_default" FROM "sessions" AS t LEFT JOIN "users" AS a ON a."id" = t."user_id" AND t."user_id" <> '"'00000000-0000-0000-0000-000000000000'"' WHERE t."id" = :session ORDER BY t."id" LIMIT 1;'

# --- GET: a page of 20 messages, each with its own message data ------------
psql_bench <<SQL
INSERT INTO message_data (id, data, attachment_id, sender_id, symmetric_key)
  SELECT md5('page-' || i)::uuid, '$text', NULL, 'enc-sender', '$wrapped' FROM generate_series(1, 20) AS i;
INSERT INTO messages (id, message_data_id, symmetric_key, association_key, expiry_raw, expiry, created_at)
  SELECT gen_random_uuid(), md5('page-' || i)::uuid, '$wrapped', '$key', '2030-01-01T00:00:00Z',
         timestamptz '2030-01-01 00:00:00+00', now() - i * interval '1 second'
  FROM generate_series(1, 20) AS i;
ANALYZE;
SQL
ids=()
in_list=""
for i in $(seq 1 20); do
  ids+=(-D "id$i=$(psql_bench -Atc "SELECT md5('page-$i')::uuid")")
  in_list+="${in_list:+, }:id$i"
done
cat >"$bench_dir/page.sql" <<SQL
$session_sql
SELECT "id", "message_data_id", "symmetric_key", "association_key", "expiry_raw", "expiry", "created_at" FROM "messages" WHERE "association_key" = :key ORDER BY "created_at" DESC LIMIT 20 OFFSET :offset;
SELECT "id", "data", "attachment_id", "sender_id", "symmetric_key" FROM "message_data" WHERE "id" IN ($in_list);
SQL

page_url="http://127.0.0.1:8080/api/v1/auth/messages/$key"
count="$(curl -sf -H "Cookie: session_token=$token" "$page_url" | grep -c '"association_key"')"
if [ "$count" != 20 ]; then
  echo "the page holds $count messages, not 20" >&2
  exit 1
fi
measure wrk run_wrk -t "$threads" -c "$connections" -d "${duration}s" \
  -H "Cookie: session_token=$token" "$page_url"
get_rate="$measured_rate" get_cpu="$cpu_line"
measure pgbench run_pgbench -D session="$session_id" -D key="$key" -D offset=0 "${ids[@]}" \
  -f "$bench_dir/page.sql"
get_db_rate="$measured_rate" get_db_cpu="$cpu_line"

# --- POST: one element, two members ------------------------------------------
cat >"$bench_dir/post.sql" <<SQL
\set r random(1, 9223372036854775806)
$session_sql
INSERT INTO "message_data" ("id", "data", "attachment_id", "sender_id", "symmetric_key") VALUES (md5(:r::text)::uuid, :text, NULL, 'enc-sender', :wrapped) ON CONFLICT DO NOTHING;
INSERT INTO "messages" ("id", "message_data_id", "symmetric_key", "association_key", "expiry_raw", "expiry", "created_at") VALUES (gen_random_uuid(), md5(:r::text)::uuid, :wrapped, :a, '2030-01-01T00:00:00Z', timestamptz '2030-01-01 00:00:00+00', now()), (gen_random_uuid(), md5(:r::text)::uuid, :wrapped, :b, '2030-01-01T00:00:00Z', timestamptz '2030-01-01 00:00:00+00', now());
SQL
measure wrk run_wrk -t "$threads" -c "$connections" -d "${duration}s" \
  -s "$root/bench/message_post.lua" http://127.0.0.1:8080/api/v1/auth/message \
  -- "$token" "$member_a" "$member_b"
post_rate="$measured_rate" post_cpu="$cpu_line"
stored="$(psql_bench -Atc "SELECT count(*) FROM messages WHERE association_key = '$member_a'")"
if [ "$stored" -lt 1 ]; then
  echo "POST stored no messages" >&2
  exit 1
fi
measure pgbench run_pgbench -D session="$session_id" -D text="$text" -D wrapped="$wrapped" \
  -D a="$member_a" -D b="$member_b" -f "$bench_dir/post.sql"
post_db_rate="$measured_rate" post_db_cpu="$cpu_line"

echo "GET /api/v1/auth/messages/{key} (20 messages): $get_rate requests/s"
echo "$get_cpu"
echo "  the same statements (pgbench): $get_db_rate transactions/s"
echo "$get_db_cpu"
echo "  ratio server/database: $(ratio "$get_rate" "$get_db_rate") (target >= 0.8)"
echo "POST /api/v1/auth/message (one element, two members): $post_rate requests/s"
echo "$post_cpu"
echo "  the same statements (pgbench): $post_db_rate transactions/s"
echo "$post_db_cpu"
echo "  ratio server/database: $(ratio "$post_rate" "$post_db_rate") (target >= 0.8)"

[ "${MESSAGES_LARGE:-0}" = 1 ] || exit 0

# --- Page latency at 10,000 and at 5 million stored messages ----------------
# Every tenth message is filed under one key, the rest spread over 9,973
# others, one message data each, one second apart.
hot="$(cat /proc/sys/kernel/random/uuid)"
fill() {
  local from="$1" to="$2"
  psql_bench <<SQL
INSERT INTO message_data (id, data, attachment_id, sender_id, symmetric_key)
  SELECT md5('fill-' || i)::uuid, repeat('d', 128), NULL, 'enc-sender', repeat('k', 64)
  FROM generate_series($from, $to) AS i;
INSERT INTO messages (id, message_data_id, symmetric_key, association_key, expiry_raw, expiry, created_at)
  SELECT md5('fill-m-' || i)::uuid, md5('fill-' || i)::uuid, repeat('k', 64),
         CASE WHEN i % 10 = 0 THEN '$hot' ELSE 'key-' || (i % 9973) END, '', NULL,
         timestamptz '2020-01-01 00:00:00+00' + i * interval '1 second'
  FROM generate_series($from, $to) AS i;
VACUUM ANALYZE messages;
VACUUM ANALYZE message_data;
SQL
}
# Median and mean latency of one client paging the hot key.
latency() {
  run_wrk -t 1 -c 1 -d "${duration}s" --latency -H "Cookie: session_token=$token" \
    "http://127.0.0.1:8080/api/v1/auth/messages/$hot" |
    awk '/^ +Latency +[0-9]/ {mean=$2} /^ +50% / {median=$2} END {print median, mean}'
}
# wrk's "1.23ms" / "456.00us" / "1.01s" in microseconds.
micros() {
  awk -v t="$1" 'BEGIN {
    if (t ~ /us$/) { sub(/us$/, "", t); print t + 0 }
    else if (t ~ /ms$/) { sub(/ms$/, "", t); print t * 1000 }
    else { sub(/s$/, "", t); print t * 1000000 } }'
}

psql_bench -c "TRUNCATE messages, message_data" >/dev/null
fill 1 "$small"
read -r small_median small_mean < <(latency)
fill "$((small + 1))" "$large"
read -r large_median large_mean < <(latency)
echo "page of one key at $small messages: median $small_median, mean $small_mean"
echo "page of one key at $large messages: median $large_median, mean $large_mean"
echo "  ratio large/small (median): $(ratio "$(micros "$large_median")" "$(micros "$small_median")") (target <= 2)"
