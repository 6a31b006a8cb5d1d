#!/usr/bin/env bash
# A mixed load over all 22 routes for DURATION seconds (first argument,
# default 3600), against the release server inside a network namespace of
# the run's own, over a scratch database (both removed at the end on every
# path). The load is tests/long/soak_driver.py: CLIENTS (default 32)
# keep-alive clients, each on two users of its own inserted directly with a
# cheap (cost 4) password hash and pausing PAUSE seconds (default 0.02)
# between requests, plus one connection doing a real signup, a login of that
# account and its logout, and a password change (each a cost-14 hash), one
# step per SLOW_INTERVAL seconds (default 5).
#
# Every SAMPLE seconds (default 5) the server's VmRSS, open descriptors and
# threads go to soak.csv, drawn as soak-memory.png with gnuplot (both in
# OUT_DIR, default ./soak-out). Targets, each making the exit status 1 when
# missed:
#   - the server stays alive throughout, and stops with status 0 at the end;
#   - no 5xx reply, except 503 from login, signup and password change (a
#     full hash queue, by design); the replies are counted by route and
#     status, and the 5xx listed;
#   - RSS flat after warm-up: the mean of the last minute's samples under
#     load within 10 % of that of the minute after WARMUP seconds (default a
#     tenth of the run, at most 600);
#   - no descriptor leak. Each sample splits the descriptors into database
#     connections (pg_stat_activity), client connections (established on
#     :8080 in the namespace), handles on the attachment directory (each
#     thread that serves a file keeps one, reopened once a second) and the
#     others. Targets: database connections at most loops x
#     QUORVEL_DB_CONNECTIONS and directory handles at most the loops; the
#     others, in the last minute of the load and a few seconds after it
#     ended, at most 2 more than the most during the minute after warm-up
#     (the server makes a few of them once, as the load first needs them).
#     A priming load of the same kind (PRIME seconds, default 30, not
#     counted in the figures) runs before the samples, and the counts after
#     it are printed too.
# BUILD_DIR picks the build directory (default build/); LONG_NO_BUILD=1
# skips the build.
source "$(dirname "$0")/lib.sh"
duration="${1:-3600}"
clients="${CLIENTS:-32}"
pause="${PAUSE:-0.02}"
slow_interval="${SLOW_INTERVAL:-5}"
sample="${SAMPLE:-5}"
prime="${PRIME:-30}"
warmup="${WARMUP:-$(( duration / 10 > 600 ? 600 : duration / 10 ))}"
out_dir="${OUT_DIR:-$PWD/soak-out}"
case "$duration" in ''|*[!0-9]*) echo "usage: $0 [DURATION seconds]" >&2; exit 2 ;; esac
if [ "$duration" -lt 120 ]; then echo "DURATION must be at least 120 s" >&2; exit 2; fi
mkdir -p "$out_dir"
csv="$out_dir/soak.csv"
png="$out_dir/soak-memory.png"
summary="$out_dir/summary.json"

long_start_server
psql_long -c "SELECT 1" >/dev/null
python3 "$root/tests/long/soak_driver.py" setup "$clients" "$(long_cheap_hash)" "$long_dir/state.json" \
  >"$long_dir/setup.sql"
psql_long -f "$long_dir/setup.sql" >/dev/null
sleep 1
loops="${QUORVEL_THREADS:-$(($(nproc) > 1 ? $(nproc) / 2 : 1))}"
db_limit=$((loops * ${QUORVEL_DB_CONNECTIONS:-5}))
# The server's database connections; -1 when the cluster cannot be asked
# in three tries (the cluster is shared: other test runs may take all its
# connections for a moment).
db_conns() {
  local n="" try
  for try in 1 2 3; do
    n="$(psql_long -Atc "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()" 2>/dev/null)" && break
    n=""
    sleep 0.5
  done
  echo "${n:--1}"
}
# "total database clients directory others" descriptors of the server; the
# others are -1 when the database connections are unknown.
fd_kinds() {
  local total db clients dirs
  total="$(fd_count "$server_pid")"
  db="$(db_conns)"
  clients="$(in_ns ss -Htn state established '( sport = :8080 )' | wc -l)"
  dirs="$(find "/proc/$server_pid/fd" -mindepth 1 -lname "$long_dir/attachments" 2>/dev/null | wc -l)"
  echo "$total $db $clients $dirs $([ "$db" -ge 0 ] && echo $((total - db - clients - dirs)) || echo -1)"
}
read -r fd_unprimed db_unprimed _ _ other_unprimed <<<"$(fd_kinds)"
ip netns exec "$long_ns" python3 "$root/tests/long/soak_driver.py" run "$long_dir/state.json" "$prime" \
  "$LONG_PASSWORD" "$long_dir/prime.json" --pause "$pause" --slow-interval "$slow_interval" \
  >"$long_dir/prime.out" 2>&1 &
long_pids+=("$!")
wait "$!" || { echo "the priming load failed:" >&2; tail -20 "$long_dir/prime.out" >&2; exit 1; }
long_pids=()
sleep 3
read -r fd_before db_before _ dirs_before other_before <<<"$(fd_kinds)"
rss_start="$(rss_kib "$server_pid")"

ip netns exec "$long_ns" python3 "$root/tests/long/soak_driver.py" run "$long_dir/state.json" "$duration" \
  "$LONG_PASSWORD" "$summary" --pause "$pause" --slow-interval "$slow_interval" \
  >"$long_dir/driver.out" 2>"$long_dir/driver.err" &
driver_pid=$!
long_pids+=("$driver_pid")
start="$(date +%s)"
echo "soak: ${duration}s, $clients clients, server pid $server_pid, namespace $long_ns, database $long_db"
echo "elapsed_s,rss_kib,fds,threads,db_conns,client_conns,dir_handles,other_fds" >"$csv"
alive=1
# Bounded: the driver ends within its duration plus its time-outs.
for _ in $(seq 1 $(( (duration + 300) / sample + 1 ))); do
  kill -0 "$driver_pid" 2>/dev/null || break
  # A server gone ends the run at once.
  if ! kill -0 "$server_pid" 2>/dev/null; then alive=""; kill "$driver_pid" 2>/dev/null || true; break; fi
  now="$(date +%s)"
  read -r total db clients dirs other <<<"$(fd_kinds)"
  echo "$((now - start)),$(rss_kib "$server_pid"),$total,$(thread_count "$server_pid"),$db,$clients,$dirs,$other" >>"$csv"
  sleep "$sample"
done
driver_status=0
wait "$driver_pid" || driver_status=$?
long_pids=()
end="$(date +%s)"
kill -0 "$server_pid" 2>/dev/null || alive=""
sleep 3
fd_after=-1 db_after=0 dirs_after=0 other_after=-1
[ -n "$alive" ] && read -r fd_after db_after _ dirs_after other_after <<<"$(fd_kinds)"
rss_after="$(rss_kib "$server_pid" 2>/dev/null || echo 0)"
failed=""

# --- Figures -------------------------------------------------------------------
# Means of RSS and maxima of the descriptors over the minute from WARMUP and
# the last minute of samples; maxima of database connections and directory
# handles over the whole run.
read -r warm_rss end_rss warm_fd_max end_fd warm_other end_other db_max dirs_max <<<"$(awk -F, -v w="$warmup" '
  NR == 1 { next }
  { t[NR] = $1; r[NR] = $2; f[NR] = $3; o[NR] = $8; n = NR  # o is -1 when unknown
    if ($5 > dbm) dbm = $5; if ($7 > dm) dm = $7 }
  END {
    for (i = 2; i <= n; i++) if (t[i] >= w && t[i] < w + 60) {
      ws += r[i]; wn++; if (f[i] > wf) wf = f[i]; if (o[i] > wo) wo = o[i] }
    last = t[n]
    for (i = 2; i <= n; i++) if (t[i] > last - 60) {
      es += r[i]; en++; if (f[i] > ef) ef = f[i]; if (o[i] > eo) eo = o[i] }
    printf "%d %d %d %d %d %d %d %d\n", wn ? ws / wn : 0, en ? es / en : 0, wf, ef, wo, eo, dbm, dm }' "$csv")"

# Without a summary (a driver stopped early) the figures read as no route.
python3 - "$summary" >"$long_dir/routes.txt" <<'PY' || echo "ROUTES 0 BAD5XX 0 UNEXPECTED 0 TRANSPORT 0" >"$long_dir/routes.txt"
import json, sys
s = json.load(open(sys.argv[1]))
by_design = {"POST /login 503", "POST /signup 503", "POST /auth/change_password 503"}
routes = {}
for key, n in s["counts"].items():
    route, status = key.rsplit(" ", 1)
    routes.setdefault(route, {})[status] = n
total = sum(s["counts"].values())
print(f"requests: {total} in {s['seconds']} s ({total / s['seconds']:.0f}/s), {len(routes)} routes,"
      f" {s['stats']['connections']} connections made, {s['stats']['reconnects']} reconnects,"
      f" {s['stats']['transport_errors']} transport errors")
for route in sorted(routes):
    print(f"  {route:42} " + ", ".join(f"{st}: {n}" for st, n in sorted(routes[route].items())))
bad = {k: n for k, n in s["counts"].items() if k.split()[-1].startswith("5") and k not in by_design}
designed = {k: n for k, n in s["counts"].items() if k in by_design}
print("5xx: " + (", ".join(f"{k}: {n}" for k, n in sorted(bad.items())) or "none")
      + (" (by design: " + ", ".join(f"{k}: {n}" for k, n in designed.items()) + ")" if designed else ""))
unexpected = [f for f in s["failures"]]
if unexpected:
    print("unexpected replies (first ones):")
    for f in unexpected[:10]:
        print(f"  {f['route']} {f['status']}: {f['body']!r}")
for t in s["transport"][:5]:
    print(f"  transport: {t['route']}: {t['error']}")
print(f"ROUTES {len(routes)} BAD5XX {sum(bad.values())} UNEXPECTED {len(unexpected)} TRANSPORT {s['stats']['transport_errors']}")
PY
grep -v '^ROUTES' "$long_dir/routes.txt" || true
read -r _ routes _ bad5xx _ unexpected _ transport <<<"$(grep '^ROUTES' "$long_dir/routes.txt")"

long_stop_server
echo "soak duration: $((end - start)) s of load (asked: ${duration} s), $(($(wc -l <"$csv") - 1)) samples every ${sample} s"
echo "server alive throughout: $([ -n "$alive" ] && echo yes || echo NO); stopped with status $server_status"
[ -n "$alive" ] && [ "$server_status" = 0 ] || failed=1
[ "$driver_status" = 0 ] || { echo "the load driver failed (status $driver_status):" >&2; tail -20 "$long_dir/driver.err" >&2; failed=1; }
[ "$routes" = 22 ] || { echo "only $routes of 22 routes were answered" >&2; failed=1; }
[ "$bad5xx" = 0 ] || failed=1
[ "$unexpected" = 0 ] || echo "note: $unexpected replies other than the route's success (listed above)"
[ "$transport" = 0 ] || echo "note: $transport requests failed without a reply (listed above)"

rss_ratio="$(awk -v a="$warm_rss" -v b="$end_rss" 'BEGIN { printf "%.3f", a ? b / a : 0 }')"
echo "RSS: $(mib "$rss_start") MiB before the load, $(mib "$warm_rss") MiB after warm-up (minute from ${warmup} s)," \
  "$(mib "$end_rss") MiB at the end (last minute), ratio $rss_ratio (target within 10 %), $(mib "$rss_after") MiB after the load"
awk -v r="$rss_ratio" 'BEGIN { exit !(r >= 0.9 && r <= 1.1) }' || failed=1
echo "open descriptors: $fd_unprimed before any load, $fd_before after the priming load," \
  "at most $warm_fd_max in the warm-up minute and $end_fd in the last minute, $fd_after after the load"
echo "  database connections: $db_unprimed before any load, $db_before after priming, at most $db_max, $db_after after" \
  "(target <= $db_limit: $loops loops x ${QUORVEL_DB_CONNECTIONS:-5})"
echo "  attachment-directory handles: $dirs_before after priming, at most $dirs_max, $dirs_after after (target <= $loops)"
echo "  others (listeners, event loops' descriptors, logs, pipes): $other_unprimed before any load, $other_before after priming," \
  "at most $warm_other in the warm-up minute and $end_other in the last minute, $other_after after" \
  "(target: last minute and after <= warm-up minute + 2)"
[ "$fd_after" -ge 0 ] && [ "$other_after" -le $((warm_other + 2)) ] && [ "$end_other" -le $((warm_other + 2)) ] &&
  [ "$db_max" -le "$db_limit" ] && [ "$dirs_max" -le "$loops" ] || failed=1

if command -v gnuplot >/dev/null; then
  gnuplot <<GP
set terminal pngcairo size 900,500
set output "$png"
set datafile separator ","
set title "Server memory and open descriptors over a ${duration} s soak ($clients clients)"
set xlabel "minutes"
set ylabel "VmRSS (MiB)"
set y2label "open descriptors"
set ytics nomirror
set y2tics
set yrange [0:*]
set y2range [0:*]
set key bottom right
set grid
set arrow from $warmup/60.0, graph 0 to $warmup/60.0, graph 1 nohead dt 2
plot "$csv" every ::1 using (\$1/60):(\$2/1024) with lines lw 2 title "VmRSS", \
     "$csv" every ::1 using (\$1/60):3 axes x1y2 with lines title "open descriptors", \
     "$csv" every ::1 using (\$1/60):8 axes x1y2 with lines dt 3 title "descriptors other than connections and directory handles"
GP
  echo "samples: $csv; memory curve: $png"
else
  echo "samples: $csv; gnuplot is missing, so no memory curve (apt-get install gnuplot-nox, or scripts/setup)"
fi

if [ -n "$failed" ]; then
  echo "soak: a target was missed" >&2
  exit 1
fi
echo "soak: every target met"
