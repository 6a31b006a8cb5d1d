#!/usr/bin/env bash
# The web client in headless Chromium (bench/client.mjs): the first load's
# size as served and gzipped; the time until the login form can be used,
# cold, against a static file of the same route; and send-to-shown latency
# between two browsers over MESSAGES (default 100) messages, p50 and p99,
# against the server's own post-to-stream delivery in the same run. RUNS
# (default 30) cold loads. BUILD_DIR picks the build directory.
source "$(dirname "$0")/lib.sh"
"$root/scripts/build" "$bench_build" >/dev/null
"$root/scripts/build-client" "$bench_build" --require || { echo "the client cannot be built here" >&2; exit 1; }
browser="$(command -v chromium)" || { echo "chromium is needed (scripts/setup)" >&2; exit 1; }
bench_wait_port_free
node "$root/bench/client.mjs" "$root" "$bench_build" "$bench_build/tools/client" "$browser"
