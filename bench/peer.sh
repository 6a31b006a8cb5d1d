#!/usr/bin/env bash
# The server beside the peer: a second implementation of the session check,
# the message page and the message post (hyper + tokio-postgres, sending the
# same statements and giving byte-identical replies) that lives outside this
# repository, in PEER_DIR (default ../shared/peer of the checkout). Its own
# scripts do the measuring: both servers run in a network namespace of this
# script's own (nothing listens on the host), on the peer's database
# (PEER_DB, default quorvel_peer, filled by its load_peer.sh when empty),
# and its peer_vs_server.sh runs alternating rounds (ROUNDS, default 3, of
# DURATION seconds, default 5, at CONNECTIONS, default 32) and gives the
# medians: requests/s of both, their ratio, the CPU per request of each
# server and of the database's client backends.
#
# The peer runs in its designs one after the other (PEER_VARIANTS, default
# "multi perthread notify"): multi = one multi-thread runtime, perthread = a
# runtime per thread as the server has; both without pg_notify in the post,
# as the server delivers from the WAL instead; notify = multi with pg_notify
# in every post, the post only. The summary takes, for each route, the
# design that came closest to the server (the lowest server/peer ratio of
# multi and perthread), and adds the context switches per request of both
# servers, summed over their threads' /proc status during a run of each
# alone (DURATION seconds at CONNECTIONS) after the rounds.
#
# Needs root (namespace, runuser), the peer built by its build.sh (PEER_WORK,
# default build-peer-compare/ of the checkout) and wrk. BUILD_DIR (default
# build-release/) gets the server's Release build; QUORVEL_BIN names another
# binary to measure instead. Targets: check >= 1.3,
# page >= 1.3, post >= 1.2 of the better peer; server CPU per request
# <= 0.8 x the peer's; database CPU per page <= the peer's; <= 0.5 context
# switches per request.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ -z "${PEER_BENCH_IN_NS:-}" ]; then
  PEER_DIR="${PEER_DIR:-$root/../shared/peer}"
  [ -x "$PEER_DIR/peer_vs_server.sh" ] ||
    { echo "no peer at $PEER_DIR: set PEER_DIR to its folder" >&2; exit 1; }
  PEER_DIR="$(cd "$PEER_DIR" && pwd)"
  if [ -z "${QUORVEL_BIN:-}" ]; then
    build="${BUILD_DIR:-$root/build-release}"
    "$root/scripts/build" "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    QUORVEL_BIN="$build/quorvel"
  fi
  export QUORVEL_SRC="$root" QUORVEL_BIN PEER_DIR
  export PEER_WORK="${PEER_WORK:-$root/build-peer-compare}"
  # shellcheck source=/dev/null
  source "$PEER_DIR/common.sh"
  need_peer_bin
  [ "$(qp -c "select count(*) from users where username = 'user1'" 2>/dev/null)" = 1 ] ||
    "$PEER_DIR/load_peer.sh"
  exec unshare -n env PEER_BENCH_IN_NS=1 bash "$0" "$@"
fi

# Inside the namespace.
# shellcheck source=/dev/null
source "$PEER_DIR/common.sh"
ip link set lo up
rounds="${ROUNDS:-3}"
duration="${DURATION:-5}"
connections="${CONNECTIONS:-32}"
log="$(temp_dir peer-bench)"
out="$log/table.md"
QV_PID=
PEER_PID=
finish() {
  [ -n "$PEER_PID" ] && stop_pid "$PEER_PID"
  [ -n "$QV_PID" ] && stop_pid "$QV_PID"
  [ -n "${KEEP_LOG:-}" ] && echo "kept $log" >&2 || rm -rf "$log"
}
trap finish EXIT

start_quorvel "$log"
wait_http http://127.0.0.1:8080/api/v1/auth/check

ctxt() { # pid -> voluntary + involuntary switches over its threads
  # A thread may end while its status is read.
  { cat /proc/"$1"/task/*/status 2>/dev/null || true; } |
    awk '/^(non)?voluntary_ctxt_switches/ {n += $2} END {print n + 0}'
}
keys="$log/keys.txt"
pairs="$log/pairs.txt"
nconv="$(qp -c "select count(*) from conversation_details")"
qp -c "select md5('ak' || k)::uuid::text from generate_series(1, 2 * $nconv) k" >"$keys"
qp -c "select md5('ak' || (2 * c - 1))::uuid::text || ' ' || md5('ak' || 2 * c)::uuid::text
       from generate_series(1, $nconv) c" >"$pairs"
export PEER_WRK="$PEER_DIR/wrk"
wt=$((connections < $(nproc) ? connections : $(nproc)))
# side pid url route -> context switches per request of pid over one run
switches() {
  local pid=$1 url=$2 route=$3 script args before after n
  case $route in
    check) script=check.lua args=("$COOKIE_TOKEN") ;;
    page) script=messages.lua args=("$COOKIE_TOKEN" "$keys") ;;
    post) script=post_message.lua args=("$COOKIE_TOKEN" "$pairs") ;;
  esac
  insert_cookie
  before="$(ctxt "$pid")"
  n="$({ wrk -t"$wt" -c"$connections" -d"${duration}s" -s "$PEER_WRK/$script" "$url/" -- "${args[@]}" || true; } |
    awk '/ requests in / {print $1}')"
  after="$(ctxt "$pid")"
  if [ "$route" = post ]; then
    qp -v nusers="$(qp -c "select count(*) from users")" <"$PEER_DIR/reset_writes.sql" >/dev/null
  fi
  awk -v d=$((after - before)) -v n="${n:-0}" 'BEGIN {printf "%.2f\n", (n > 0 ? d / n : 0)}'
}

for variant in ${PEER_VARIANTS:-multi perthread notify}; do
  case $variant in
    multi) start_peer "$log" PEER_NOTIFY=0; ops="check page post" ;;
    perthread) start_peer "$log" PEER_NOTIFY=0 PEER_RUNTIME=per-thread; ops="check page post" ;;
    notify) start_peer "$log" PEER_NOTIFY=1; ops=post ;;
    *) echo "unknown variant $variant" >&2; exit 2 ;;
  esac
  wait_http http://127.0.0.1:8181/api/v1/auth/check
  PEER_RESULTS="$log/results" "$PEER_DIR/peer_vs_server.sh" --server-pid "$QV_PID" \
    --peer-pid "$PEER_PID" --rounds "$rounds" --duration "$duration" \
    --connections "$connections" --ops "$ops" --label "$variant" --out "$out" \
    ${appended:+--append} 2>"$log/rounds-$variant.err" || { cat "$log/rounds-$variant.err" >&2; exit 1; }
  appended=1
  if [ "$variant" != notify ]; then
    for route in $ops; do
      echo "$variant $route $(switches "$QV_PID" http://127.0.0.1:8080 "$route")" \
        "$(switches "$PEER_PID" http://127.0.0.1:8181 "$route")" >>"$log/switches"
    done
  fi
  stop_pid "$PEER_PID"
  PEER_PID=
done

echo "Rounds: ROUNDS=$rounds DURATION=$duration CONNECTIONS=$connections, $(nproc) shared cores"
echo
grep -m1 '^| op ' "$out"
grep -m1 '^|---' "$out"
grep '^| [a-z]* (' "$out"
echo
grep "WARNING 'there is no transaction in progress'" "$out" | sed 's/^- //'
echo
echo "Each route against the peer's design that came closest (server ÷ peer):"
echo
echo "| route | peer design | req/s | CPU/req | db CPU/req | server / peer CPU µs | db µs (server / peer runs) | switches/req (server / peer) |"
echo "|---|---|---:|---:|---:|---:|---:|---:|"
# | op (label) | srps | prps | ratio | scpu | pcpu | dbs | dbp | ...
awk -F'|' -v sw="$log/switches" '
  BEGIN { while ((getline line < sw) > 0) { split(line, f, " "); s[f[1] " " f[2]] = f[3] " / " f[4] } }
  /^\| [a-z]+ \((multi|perthread)\)/ {
    split($2, o, /[ ()]+/); r = o[2]; v = o[3]
    if (!(r in min) || $5 + 0 < min[r]) { min[r] = $5 + 0; row[r] = $0; label[r] = v }
  }
  END {
    n = split("check page post", routes, " ")
    for (i = 1; i <= n; i++) {
      r = routes[i]; if (!(r in row)) continue
      split(row[r], c, "|")
      printf "| %s | %s | %.2f | %.2f | %.2f | %.1f / %.1f | %.1f / %.1f | %s |\n", r, label[r],
        c[5], c[6] / c[7], c[8] / c[9], c[6], c[7], c[8], c[9], s[label[r] " " r]
    }
  }' "$out"
