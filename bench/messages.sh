#!/usr/bin/env bash
# The two message routes under wrk, each beside two pgbench runs at the
# same concurrency:
#   - the reference of bench/reference/: the route's statements one by one
#     (session, user, then the route's reads or its two transactions). It
#     stays fixed, so a server that needs fewer round trips shows a higher
#     ratio. Target: server/reference at least 1.0 for both routes.
#   - the statements the server sends, for comparison.
# The routes:
#   GET /api/v1/auth/messages/{key}: a full page of 20 messages, each with
#     its own message data and attachment (server: the session joined with
#     its user, the page, its message data, their attachments);
#   POST /api/v1/auth/message: one element with two members (server: the
#     session joined with its user, the message data, the two messages in
#     one statement).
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

# --- GET: a page of 20 messages, each with its own message data and file ---
psql_bench <<SQL
INSERT INTO attachments (id, file_path, mimetype, extension)
  SELECT md5('page-file-' || i)::uuid, 'pagefile' || i, 'image/png', 'png' FROM generate_series(1, 20) AS i;
INSERT INTO message_data (id, data, attachment_id, sender_id, symmetric_key)
  SELECT md5('page-' || i)::uuid, '$text', md5('page-file-' || i)::uuid, 'enc-sender', '$wrapped'
  FROM generate_series(1, 20) AS i;
INSERT INTO messages (id, message_data_id, symmetric_key, association_key, expiry_raw, expiry, created_at)
  SELECT gen_random_uuid(), md5('page-' || i)::uuid, '$wrapped', '$key', '2030-01-01T00:00:00Z',
         timestamptz '2030-01-01 00:00:00+00', now() - i * interval '1 second'
  FROM generate_series(1, 20) AS i;
ANALYZE;
SQL
# The page's message data ids (md1 .. md20) and their files' (at1 .. at20),
# the names bench/reference/page.sql uses.
ids=()
in_list=""
files_list=""
for i in $(seq 1 20); do
  ids+=(-D "md$i=$(psql_bench -Atc "SELECT md5('page-$i')::uuid")")
  ids+=(-D "at$i=$(psql_bench -Atc "SELECT md5('page-file-$i')::uuid")")
  in_list+="${in_list:+, }:md$i"
  files_list+="${files_list:+, }:at$i"
done
cat >"$bench_dir/page.sql" <<SQL
$session_sql
SELECT "id", "message_data_id", "symmetric_key", "association_key", "expiry_raw", "expiry", "created_at" FROM "messages" WHERE "association_key" = :key ORDER BY "created_at" DESC LIMIT 20 OFFSET :offset;
SELECT "id", "data", "attachment_id", "sender_id", "symmetric_key" FROM "message_data" WHERE "id" IN ($in_list);
SELECT "id", "file_path", "mimetype", "extension" FROM "attachments" WHERE "id" IN ($files_list);
SQL

page_url="http://127.0.0.1:8080/api/v1/auth/messages/$key"
page="$(curl -sf -H "Cookie: session_token=$token" "$page_url")"
count="$(grep -c '"association_key"' <<<"$page")"
files="$(grep -c '"image_link": "pagefile' <<<"$page")"
if [ "$count" != 20 ] || [ "$files" != 20 ]; then
  echo "the page holds $count messages and $files files, not 20 of each" >&2
  exit 1
fi
measure wrk run_wrk -t "$threads" -c "$connections" -d "${duration}s" \
  -H "Cookie: session_token=$token" "$page_url"
get_rate="$measured_rate" get_cpu="$cpu_line"
measure pgbench run_pgbench -D session="$session_id" -D key="$key" -D offset=0 "${ids[@]}" \
  -f "$root/bench/reference/page.sql"
get_ref_rate="$measured_rate" get_ref_cpu="$cpu_line"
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
# Live delivery on, as in service: a stream follows each posted key, and
# every stored message reaches it.
printf '%s\n' "$member_a" "$member_b" >"$bench_dir/keys"
python3 "$root/bench/events_driver.py" streams 8080 "$token" "$bench_dir/keys" \
  "$bench_dir/arrivals" --hold 600 >"$bench_dir/streams.out" 2>"$bench_dir/streams.err" &
streams_pid=$!
bench_pids+=("$streams_pid")
wait_ready "$bench_dir/streams.out" "$streams_pid" 2
measure wrk run_wrk -t "$threads" -c "$connections" -d "${duration}s" \
  -s "$root/bench/message_post.lua" http://127.0.0.1:8080/api/v1/auth/message \
  -- "$token" "$member_a" "$member_b"
post_rate="$measured_rate" post_cpu="$cpu_line"
sleep 2 # the last frames arrive
kill "$streams_pid"
wait "$streams_pid" || true
delivered="$(wc -l <"$bench_dir/arrivals")"
posted_messages="$(psql_bench -Atc "SELECT count(*) FROM messages WHERE association_key IN ('$member_a', '$member_b')")"
stored="$(psql_bench -Atc "SELECT count(*) FROM messages WHERE association_key = '$member_a'")"
if [ "$stored" -lt 1 ]; then
  echo "POST stored no messages" >&2
  exit 1
fi
post_vars=(-D session="$session_id" -D text="$text" -D wrapped="$wrapped" -D a="$member_a" -D b="$member_b")
measure pgbench run_pgbench "${post_vars[@]}" -f "$root/bench/reference/post.sql"
post_ref_rate="$measured_rate" post_ref_cpu="$cpu_line"
measure pgbench run_pgbench "${post_vars[@]}" -f "$bench_dir/post.sql"
post_db_rate="$measured_rate" post_db_cpu="$cpu_line"

echo "GET /api/v1/auth/messages/{key} (20 messages): $get_rate requests/s"
echo "$get_cpu"
echo "  reference, five statements (pgbench): $get_ref_rate transactions/s"
echo "$get_ref_cpu"
echo "  the server's statements (pgbench): $get_db_rate transactions/s"
echo "$get_db_cpu"
echo "  ratio server/reference: $(ratio "$get_rate" "$get_ref_rate") (target >= 1.0)"
echo "  ratio server/same statements: $(ratio "$get_rate" "$get_db_rate")"
echo "POST /api/v1/auth/message (one element, two members): $post_rate requests/s"
echo "$post_cpu"
echo "  reference, session, user and two transactions (pgbench): $post_ref_rate transactions/s"
echo "$post_ref_cpu"
echo "  the server's statements (pgbench): $post_db_rate transactions/s"
echo "$post_db_cpu"
echo "  live delivery: $delivered frames to the two streams following the posted keys, of $posted_messages messages stored; streams $(grep '^open' "$bench_dir/streams.out")"
echo "  ratio server/reference: $(ratio "$post_rate" "$post_ref_rate") (target >= 1.0)"
echo "  ratio server/same statements: $(ratio "$post_rate" "$post_db_rate")"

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
