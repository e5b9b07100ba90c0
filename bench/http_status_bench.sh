#!/usr/bin/env bash
# Requests per second and p99 latency of the local API's "/status" under wrk
# (64 connections, keep-alive), against nginx serving a static file of the
# same size on the same loopback in the same run. Goals: at least half of
# nginx's requests per second, p99 under 5 ms.
#
#   bench/http_status_bench.sh [seconds per run, default 10]
#
# Runs in a network namespace of its own (unshare -n, loopback only), so it
# needs root. Tools: wrk and nginx (benchmark-only; not test dependencies).
# The engine runs in the host program: TALVORN_HOST names it, default
# build/tests/host/talvorn_host.
set -euo pipefail

seconds="${1:-10}"
connections=64
threads=2
repo="$(cd "$(dirname "$0")/.." && pwd)"
host_bin="${TALVORN_HOST:-$repo/build/tests/host/talvorn_host}"

if [ "${HTTP_BENCH_IN_NAMESPACE:-}" != 1 ]; then
  for tool in wrk nginx unshare ip; do
    command -v "$tool" >/dev/null || { echo "http_status_bench: $tool not found" >&2; exit 1; }
  done
  [ -x "$host_bin" ] || { echo "http_status_bench: no host program at $host_bin" >&2; exit 1; }
  export HTTP_BENCH_IN_NAMESPACE=1 TALVORN_HOST="$host_bin"
  exec unshare -n -- "$0" "$@"
fi

ip link set lo up
# shellcheck source=bench/bench_common.sh
. "$repo/bench/bench_common.sh"

work="$(mktemp -d)"
host_pid=""
nginx_pid=""
cleanup() {
  stop_servers
  [ -n "${HTTP_BENCH_KEEP:-}" ] && cp "$work/wrk.log" "$HTTP_BENCH_KEEP" 2>/dev/null; rm -rf "$work"
}
trap cleanup EXIT
# A signal (a closed output pipe too) ends the script through the EXIT trap,
# so nothing is left running in the namespace.
trap 'exit 1' INT TERM HUP PIPE

fail() {
  echo "http_status_bench: $*" >&2
  [ -s "$work/host.err" ] && cat "$work/host.err" >&2
  exit 1
}

# ---------------------------------------------------------------- engine
# This measures the API alone: the hub is a closed local port and the mode
# is passive.
start_engine
target="/status?auth_token=$token"

# The size of the engine's answer body, read over a plain socket.
exec 3<>"/dev/tcp/127.0.0.1/$engine_port"
printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' "$target" >&3
answer="$(timeout 5 cat <&3 | tr -d '\r' || true)"
exec 3<&-
body_size="$(echo "$answer" | sed -n 's/^Content-Length: //p')"
[ -n "$body_size" ] || { echo "http_status_bench: /status gave no answer" >&2; exit 1; }

# ----------------------------------------------------------------- nginx
# One worker: the engine serves its API from one thread too.
nginx_port=18080
mkdir -p "$work/nginx/www" "$work/nginx/logs"
head -c "$body_size" /dev/zero | tr '\0' 'x' >"$work/nginx/www/status"
# The worker keeps root's rights (as the script has them) to read the
# private temp folder.
cat >"$work/nginx/nginx.conf" <<CONF
user root;
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $work/nginx/tmp_body;
  proxy_temp_path $work/nginx/tmp_proxy;
  fastcgi_temp_path $work/nginx/tmp_fastcgi;
  uwsgi_temp_path $work/nginx/tmp_uwsgi;
  scgi_temp_path $work/nginx/tmp_scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/www;
    default_type application/xml;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/logs/start.log" &
nginx_pid=$!
wait_for_nginx "$nginx_port"

# ------------------------------------------------------------------ runs
# Prints "requests_per_second p99_milliseconds" for one wrk run.
measure() {
  local out
  out="$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$1")"
  echo "$out" >>"$work/wrk.log"
  local rps p99
  rps="$(echo "$out" | awk '/^Requests\/sec:/ {print $2}')"
  p99="$(echo "$out" | awk '$1 == "99%" {print $2}')"
  echo "$rps $(to_ms "$p99")"
}

read -r engine_rps engine_p99 < <(measure "http://127.0.0.1:$engine_port$target")
read -r nginx_rps nginx_p99 < <(measure "http://127.0.0.1:$nginx_port$target")

errors="$(grep -c 'Non-2xx\|Socket errors' "$work/wrk.log" || true)"
ratio="$(awk -v a="$engine_rps" -v b="$nginx_rps" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"

printf 'http_status_bench: %s s per run, %d connections, %d wrk threads, body %s bytes\n' \
  "$seconds" "$connections" "$threads" "$body_size"
printf '  engine /status   %12.0f req/s   p99 %8.3f ms\n' "$engine_rps" "$engine_p99"
printf '  nginx static     %12.0f req/s   p99 %8.3f ms\n' "$nginx_rps" "$nginx_p99"
printf '  ratio engine/nginx %.2f (goal >= 0.5)   engine p99 %.3f ms (goal < 5 ms)\n' "$ratio" "$engine_p99"
if [ "$errors" != 0 ]; then
  echo "  wrk reported errors or non-2xx answers; the numbers above do not count:"
  grep 'Running\|Non-2xx\|Socket errors' "$work/wrk.log" | sed 's/^/    /'
  exit 1
fi
