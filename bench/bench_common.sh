# Shared by the bench/*.sh scripts, sourced once they run in their own
# network namespace. The caller sets $work (its temp folder) and $host_bin,
# and defines fail(), which reports and exits.

# Starts the host program with a configuration whose hub is a closed local
# port and whose mode is passive: the hub client's name look-ups and port
# mapping would otherwise stall the loop now and then with no network to
# reach. Sets host_pid, engine_port and token.
start_engine() {
  mkdir -p "$work/home"
  cat >"$work/conf.xml" <<XML
<?xml version="1.0" encoding="utf-8" standalone="yes"?>
<Talvorn>
	<Settings>
		<HTTPPort type="int">0</HTTPPort>
		<HubHost type="string">127.0.0.1</HubHost>
		<HubPort type="int">1</HubPort>
		<ConnectionMode type="string">passive</ConnectionMode>
		<DownloadDirectory type="string">$work/incoming/</DownloadDirectory>
	</Settings>
</Talvorn>
XML
  HOME="$work/home" "$host_bin" -c "$work/conf.xml" >"$work/host.out" 2>"$work/host.err" &
  host_pid=$!
  for _ in $(seq 1 500); do
    [ "$(wc -l <"$work/host.out")" -ge 2 ] && break
    kill -0 "$host_pid" 2>/dev/null || fail "the host program ended"
    sleep 0.01
  done
  local address
  address="$(sed -n 's/^address //p' "$work/host.out")"
  token="$(sed -n 's/^auth_token //p' "$work/host.out")"
  [ -n "$address" ] && [ -n "$token" ] || fail "the host program printed no address"
  engine_port="$(echo "$address" | sed -n 's|^http://127.0.0.1:\([0-9]*\)/$|\1|p')"
}

# Waits until nginx (already started as $nginx_pid) accepts on its port.
wait_for_nginx() {
  for _ in $(seq 1 500); do
    (exec 4<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    kill -0 "$nginx_pid" 2>/dev/null || { cat "$work/nginx/logs/start.log" >&2; fail "nginx ended"; }
    sleep 0.01
  done
}

# Ends the host program and nginx, where they run; for the EXIT trap.
stop_servers() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
}

# wrk's latency ("812.00us", "1.20ms", "2.00s") in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n += 0; else if (v ~ /s$/) n *= 1000
    printf "%.3f", n
  }'
}
