#!/usr/bin/env bash
# The file route beside nginx serving the same attachment directory: wrk
# fetches a 1 KiB and a 64 KiB file from each, one after the other with the
# same load. Prints both rates per size and the ratio quorvel/nginx (target:
# at least 0.8). BUILD_DIR picks the build directory (default build/).
source "$(dirname "$0")/lib.sh"
build="${BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DQUORVEL_WERROR=ON >/dev/null
cmake --build "$build" --target quorvel >/dev/null

connections="${CONNECTIONS:-64}"
duration="${DURATION:-10}"
threads="${THREADS:-4}"
nginx_port="${NGINX_PORT:-8081}"
nginx_pid=""

if ! command -v nginx >/dev/null; then
  apt-get install -o DPkg::Lock::Timeout=300 -y nginx-light >/dev/null
fi

stop_nginx() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  bench_cleanup
}
trap stop_nginx EXIT

bench_launch_server

# Files named as WriteFile names them: 32 letters, no extension.
declare -A names=([1KiB]=1024 [64KiB]=65536)
for size in "${!names[@]}"; do
  name="$(LC_ALL=C tr -dc 'a-zA-Z' < <(head -c 4096 /dev/urandom))"
  name="${name:0:32}"
  head -c "${names[$size]}" /dev/urandom >"$bench_dir/attachments/$name"
  names[$size]="$name"
done

mkdir -p "$bench_dir/nginx"
cat >"$bench_dir/nginx/nginx.conf" <<CONF
daemon off;
user root;
worker_processes auto;
pid $bench_dir/nginx/nginx.pid;
error_log $bench_dir/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  client_body_temp_path $bench_dir/nginx/body;
  proxy_temp_path $bench_dir/nginx/proxy;
  fastcgi_temp_path $bench_dir/nginx/fastcgi;
  uwsgi_temp_path $bench_dir/nginx/uwsgi;
  scgi_temp_path $bench_dir/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location /files/ { alias $bench_dir/attachments/; }
  }
}
CONF
if curl -s -o /dev/null "localhost:$nginx_port/"; then
  echo "port $nginx_port is taken (NGINX_PORT picks another)" >&2
  exit 1
fi
nginx -p "$bench_dir/nginx" -c "$bench_dir/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 1 100); do
  if ! kill -0 "$nginx_pid" 2>/dev/null; then
    echo "nginx did not start:" >&2
    cat "$bench_dir/nginx/error.log" >&2
    exit 1
  fi
  curl -s -o /dev/null "localhost:$nginx_port/" && break
  sleep 0.1
done

for size in 1KiB 64KiB; do
  name="${names[$size]}"
  for url in "http://127.0.0.1:8080/files/$name" "http://127.0.0.1:$nginx_port/files/$name"; do
    if ! cmp -s <(curl -sf "$url") "$bench_dir/attachments/$name"; then
      echo "$url does not serve the file" >&2
      exit 1
    fi
  done
  ours="$(wrk -t "$threads" -c "$connections" -d "${duration}s" \
    "http://127.0.0.1:8080/files/$name" | wrk_rate)"
  theirs="$(wrk -t "$threads" -c "$connections" -d "${duration}s" \
    "http://127.0.0.1:$nginx_port/files/$name" | wrk_rate)"
  echo "$size file: quorvel $ours requests/s, nginx $theirs requests/s," \
    "ratio $(ratio "$ours" "$theirs") (target >= 0.8)"
done
