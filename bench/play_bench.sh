#!/usr/bin/env bash
# "/play" of a large shared file against nginx (sendfile on) serving the same
# file on the same loopback, in the same run:
#  1. one whole-file stream with curl to /dev/null, throughput of both
#     (goal: the engine reaches at least 0.8 of nginx's throughput);
#  2. random-seek ranges under wrk (a Lua script asks for one small random
#     range per request), requests per second and p99 latency of both.
#
#   bench/play_bench.sh [size in MiB, default 2048] [seconds per wrk run, default 10]
#
# Runs in a network namespace of its own (unshare -n, loopback only), so it
# needs root. Tools: curl, wrk, nginx and rhash (benchmark-only; not test
# dependencies). The engine runs in the host program: TALVORN_HOST names it,
# default build/tests/host/talvorn_host. PLAY_BENCH_ROUNDS (default 3) sets
# how many whole-file streams each side gets; the median counts.
set -euo pipefail

size_mib="${1:-2048}"
seconds="${2:-10}"
rounds="${PLAY_BENCH_ROUNDS:-3}"
range_bytes=65536
connections=16
threads=2
repo="$(cd "$(dirname "$0")/.." && pwd)"
host_bin="${TALVORN_HOST:-$repo/build/tests/host/talvorn_host}"

case "$size_mib$seconds$rounds" in
  *[!0-9]*) echo "usage: $0 [size in MiB] [seconds per wrk run]" >&2; exit 2 ;;
esac
[ "$size_mib" -gt 0 ] && [ "$seconds" -gt 0 ] && [ "$rounds" -gt 0 ] ||
  { echo "usage: $0 [size in MiB] [seconds per wrk run]" >&2; exit 2; }

if [ "${PLAY_BENCH_IN_NAMESPACE:-}" != 1 ]; then
  for tool in curl wrk nginx rhash cmp unshare ip; do
    command -v "$tool" >/dev/null || { echo "play_bench: $tool not found" >&2; exit 1; }
  done
  [ -x "$host_bin" ] || { echo "play_bench: no host program at $host_bin" >&2; exit 1; }
  export PLAY_BENCH_IN_NAMESPACE=1 TALVORN_HOST="$host_bin"
  exec unshare -n -- "$0" "$@"
fi

ip link set lo up
# shellcheck source=bench/bench_common.sh
. "$repo/bench/bench_common.sh"
# Every "/play" answer closes its connection, so wrk opens tens of thousands
# of connections a run; the namespace's own port range and TIME_WAIT reuse
# keep it from running out of local ports.
sysctl -qw net.ipv4.ip_local_port_range="1024 65000" 2>/dev/null || true
sysctl -qw net.ipv4.tcp_tw_reuse=1 2>/dev/null || true

size=$((size_mib * 1024 * 1024))
work="$(mktemp -d /tmp/play_bench.XXXXXX)"
host_pid=""
nginx_pid=""
cleanup() {
  stop_servers
  rm -rf "$work"
}
trap cleanup EXIT
# A signal (a closed output pipe too) ends the script through the EXIT trap,
# so nothing is left running in the namespace.
trap 'exit 1' INT TERM HUP PIPE

fail() {
  echo "play_bench: $*" >&2
  for log in "$work/host.err" "$work/nginx/logs/error.log"; do
    [ -s "$log" ] && { echo "--- $log" >&2; tail -c 2000 "$log" >&2; }
  done
  exit 1
}

# Random bytes: nothing on the path may get an easy time from zeros.
file="$work/www/play.bin"
mkdir -p "$work/www"
head -c "$size" /dev/urandom >"$file"
tth="$(rhash --tth --base32 "$file" | awk '{print toupper($1)}')"

# ---------------------------------------------------------------- engine
start_engine
api="http://127.0.0.1:$engine_port"

status="$(curl -s -o /dev/null -w '%{http_code}' --max-time 30 \
  "$api/share/add?name=play.bin&path=$file&auth_token=$token")"
[ "$status" = 200 ] || fail "the engine answered $status to /share/add"
hash_started="$(date +%s.%N)"
hashed=""
for _ in $(seq 1 3000); do
  if curl -s --max-time 10 "$api/share/list?auth_token=$token" | grep -q "<Size>$size</Size>"; then
    hashed=1
    break
  fi
  sleep 0.2
done
[ -n "$hashed" ] || fail "the engine did not list the shared file in 600 s"
hash_seconds="$(awk -v a="$hash_started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')"
play_target="/play?xt=urn:tree:tiger:$tth&xl=$size&dn=play.bin&auth_token=$token"

# ----------------------------------------------------------------- nginx
# One worker: the engine serves its streams from one loop thread too.
nginx_port=18080
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
user root;
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 100000000;
  # No tcp_nopush: with it, small keep-alive range answers wait on the
  # peer's delayed ACK (about 40 ms each) and nginx looks slow for nothing.
  client_body_temp_path $work/nginx/tmp_body;
  proxy_temp_path $work/nginx/tmp_proxy;
  fastcgi_temp_path $work/nginx/tmp_fastcgi;
  uwsgi_temp_path $work/nginx/tmp_uwsgi;
  scgi_temp_path $work/nginx/tmp_scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    default_type application/octet-stream;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/logs/start.log" &
nginx_pid=$!
wait_for_nginx "$nginx_port"
nginx_target="/play.bin"

# Both serve from the page cache: the disk is not what is measured.
cat "$file" >/dev/null

# ------------------------------------------------- 1. whole-file stream
# Prints the MiB/s of one whole-file GET, after checking it got every byte.
stream_once() {
  local out bytes code speed
  out="$(curl -s -o /dev/null --max-time 300 -w '%{http_code} %{size_download} %{speed_download}' "$1")" ||
    fail "curl failed on $2"
  read -r code bytes speed <<<"$out"
  [ "$code" = 200 ] && [ "$bytes" = "$size" ] || fail "$2 answered $code with $bytes of $size bytes"
  awk -v s="$speed" 'BEGIN { printf "%.1f", s / 1048576 }'
}

median() {
  tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END {
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Alternating, so a slow moment of the machine hits both sides alike.
engine_speeds=""
nginx_speeds=""
for _ in $(seq 1 "$rounds"); do
  engine_speeds="$engine_speeds $(stream_once "$api$play_target" "/play")"
  nginx_speeds="$nginx_speeds $(stream_once "http://127.0.0.1:$nginx_port$nginx_target" "nginx")"
done
engine_mibs="$(echo "$engine_speeds" | median)"
nginx_mibs="$(echo "$nginx_speeds" | median)"

# ----------------------------------------------- 2. random-seek ranges
# One range from each side first: both must answer 206 with the file's own
# bytes, or the request rates below compare different work.
check_range() {
  local first=$((size / 3)) code
  code="$(curl -s --max-time 30 -o "$work/range.got" -w '%{http_code}' \
    -H "Range: bytes=$first-$((first + range_bytes - 1))" "$1")"
  [ "$code" = 206 ] || fail "$2 answered $code to a range"
  dd if="$file" iflag=skip_bytes,count_bytes skip="$first" count="$range_bytes" status=none |
    cmp -s - "$work/range.got" ||
    fail "$2 sent other bytes than the file's for a range"
}
check_range "$api$play_target" "/play"
check_range "http://127.0.0.1:$nginx_port$nginx_target" "nginx"

# Each wrk thread has a Lua state of its own, seeded apart from the others.
cat >"$work/ranges.lua" <<LUA
local size = $size
local span = $range_bytes
local close = os.getenv("PLAY_BENCH_CLOSE") == "1"
local next_id = 0

function setup(thread)
  next_id = next_id + 1
  thread:set("id", next_id)
end

function init(args)
  math.randomseed(os.time() * 1000 + id)
end

function request()
  local first = math.floor(math.random() * (size - span + 1))
  local headers = { Range = string.format("bytes=%d-%d", first, first + span - 1) }
  if close then headers["Connection"] = "close" end
  return wrk.format("GET", nil, headers)
end
LUA

# Prints "requests_per_second p99_milliseconds" for one wrk run.
measure() {
  local out rps p99
  out="$(PLAY_BENCH_CLOSE="$2" timeout $((seconds + 30)) \
    wrk -t"$threads" -c"$connections" -d"${seconds}s" --timeout 5s --latency -s "$work/ranges.lua" "$1")" ||
    fail "wrk failed on $1"
  printf '%s\n' "--- $3" "$out" >>"$work/wrk.log"
  rps="$(echo "$out" | awk '/^Requests\/sec:/ {print $2}')"
  p99="$(echo "$out" | awk '$1 == "99%" {print $2}')"
  echo "$rps $(to_ms "$p99")"
}

read -r engine_rps engine_p99 < <(measure "$api$play_target" 0 "engine /play")
read -r nginx_close_rps nginx_close_p99 < <(measure "http://127.0.0.1:$nginx_port$nginx_target" 1 \
  "nginx, a connection per request")
read -r nginx_keep_rps nginx_keep_p99 < <(measure "http://127.0.0.1:$nginx_port$nginx_target" 0 \
  "nginx, keep-alive")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

printf 'play_bench: %d MiB shared file (random bytes), loopback, engine hashed it in %s s\n' \
  "$size_mib" "$hash_seconds"
echo "1. whole file with curl to /dev/null, median of $rounds streams each (page cache warm)"
printf '  engine /play          %10.1f MiB/s   (runs:%s)\n' "$engine_mibs" "$engine_speeds"
printf '  nginx sendfile on     %10.1f MiB/s   (runs:%s)\n' "$nginx_mibs" "$nginx_speeds"
printf '  ratio engine/nginx %s (goal >= 0.8)\n' "$(ratio "$engine_mibs" "$nginx_mibs")"
printf '2. random %d-byte ranges with wrk, %d s per run, %d connections, %d threads\n' \
  "$range_bytes" "$seconds" "$connections" "$threads"
echo "   (latency is the time to the full answer; with ranges this small it is close to the"
echo "   time to the first byte. \"/play\" closes its connection after every answer, so wrk"
echo "   opens a new connection per request: the connect is inside the engine's numbers.)"
printf '  engine /play                      %10.0f req/s   p99 %8.3f ms\n' "$engine_rps" "$engine_p99"
printf '  nginx, a connection per request   %10.0f req/s   p99 %8.3f ms\n' "$nginx_close_rps" \
  "$nginx_close_p99"
printf '  nginx, keep-alive                 %10.0f req/s   p99 %8.3f ms\n' "$nginx_keep_rps" \
  "$nginx_keep_p99"
printf '  ratio engine/nginx req/s: %s against a connection per request, %s against keep-alive\n' \
  "$(ratio "$engine_rps" "$nginx_close_rps")" "$(ratio "$engine_rps" "$nginx_keep_rps")"

errors="$(grep -c 'Non-2xx\|Socket errors' "$work/wrk.log" || true)"
if [ "$errors" != 0 ]; then
  echo "  wrk reported errors or non-2xx answers; the numbers above do not count:"
  grep -e '^---' -e 'Non-2xx' -e 'Socket errors' "$work/wrk.log" | sed 's/^/    /'
  exit 1
fi
