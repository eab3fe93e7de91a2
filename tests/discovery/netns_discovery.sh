#!/usr/bin/env bash
# The real announcement, seen by a real browser: a private network namespace with a veth pair
# of its own (multicast on), a private system bus and an Avahi daemon on that pair only, the
# headless host listening on the pair's address (sharing an Xvfb screen). The server starts
# before the daemon: it must say so in one line, then announce once the daemon is there.
# avahi-browse must list the server under its name and port while it runs and not once it has
# stopped, again after the daemon restarts, and with --no-discovery never. Nothing here
# touches the machine's own interfaces, bus or /run: the daemon's runtime folder is a tmpfs in
# a mount namespace of its own, and every process is stopped by its id.
#
#   tests/discovery/netns_discovery.sh VERALUME_SERVER
# Exit 77 (skipped) without root or the tools, unless peers are required (CI).
set -uo pipefail
server_bin="${1:?usage: $0 VERALUME_SERVER}"

required() { [ "${CI:-}" = true ] || [ "${VERALUME_REQUIRE_PEERS:-}" = 1 ]; }
skip() {
  echo "SKIP: $*"
  if required; then echo "(required in CI: scripts/deps.sh installs the tools; the test runs as root)"; exit 1; fi
  exit 77
}
fail() {
  echo "FAIL: $*"
  for f in "$dir"/*.log; do echo "--- ${f##*/}"; tail -n 30 "$f"; done
  exit 1
}

[ "$(id -u)" -eq 0 ] || skip "network namespaces need root"
for tool in ip avahi-daemon dbus-daemon avahi-browse unshare Xvfb; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

ns="veralume-disc-$$-$RANDOM"
dir="$(mktemp -d /tmp/veralume-disc.XXXXXX)"
pids=()
cleanup() {
  local pid i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid="${pids[$i]}"
    kill -TERM "$pid" 2>/dev/null || continue
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  ip netns delete "$ns" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

address=10.213.7.1
port=5907
# Background processes are started with ip netns exec itself (which execs the program), never
# through a shell function, so that $! is the program's own id.
in_ns() { ip netns exec "$ns" "$@"; }

# ---- the namespace and its link
ip netns add "$ns" || skip "cannot create a network namespace"
ip -n "$ns" link add vdisc0 type veth peer name vdisc1 || fail "cannot create a veth pair"
ip -n "$ns" addr add "$address/24" dev vdisc0
ip -n "$ns" addr add 10.213.7.2/24 dev vdisc1
for link in lo vdisc0 vdisc1; do ip -n "$ns" link set "$link" up; done
ip -n "$ns" link set vdisc0 multicast on
ip -n "$ns" link set vdisc1 multicast on

# ---- a system bus of our own; avahi-daemon, avahi-browse and the server find it through
# DBUS_SYSTEM_BUS_ADDRESS (libdbus reads it for the system bus).
cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus.socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
CONF
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus.socket"
ip netns exec "$ns" dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile >"$dir/dbus.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -S "$dir/bus.socket" ] && break; sleep 0.1; done
[ -S "$dir/bus.socket" ] || fail "the private system bus did not start"

# ---- a screen to share, in the namespace too (X's abstract socket is per network namespace)
ip netns exec "$ns" Xvfb -displayfd 3 -nolisten tcp -screen 0 320x240x24 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$dir/display" ] && break; sleep 0.1; done
[ -s "$dir/display" ] || fail "Xvfb did not start"
display=":$(head -n 1 "$dir/display")"

# ---- Avahi on both ends of the pair (nothing else), with /run private to it
cat >"$dir/avahi.conf" <<CONF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=vdisc0,vdisc1
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
[reflector]
enable-reflector=no
CONF
start_avahi() {
  ip netns exec "$ns" unshare --mount --propagation private sh -c \
    'mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon && exec avahi-daemon --no-chroot --no-drop-root --no-rlimits -f "$0"' \
    "$dir/avahi.conf" >"$dir/avahi.log" 2>&1 &
  pids+=($!)
  up=""
  for _ in $(seq 100); do
    if in_ns timeout 5 avahi-browse -apt >/dev/null 2>&1; then up=1; break; fi
    sleep 0.1
  done
  [ -n "$up" ] || fail "avahi-daemon did not come up"
}
browse() { in_ns timeout 10 avahi-browse -rptk "$@" 2>>"$dir/browse.log"; }

# ---- the server (the daemon starts once it runs)
host="$(hostname)"
name="Veralume on $host"
runs=0
start_server() {
  mkdir -p "$dir/home"
  runs=$((runs + 1))
  server_log="$dir/server-$runs.log"
  # No session bus: without one named, libdbus would start one for the X display, outliving us.
  ip netns exec "$ns" env -u XDG_CONFIG_HOME -u WAYLAND_DISPLAY DISPLAY="$display" HOME="$dir/home" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/no-session-bus" \
    VERALUME_PASSWORD=discovery-test-pw "$server_bin" --port "$port" --no-keep-awake --no-clipboard \
    --listen "${listen:-$address}" "$@" >"$server_log" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  for _ in $(seq 150); do
    grep -q "Listening on" "$server_log" && return 0
    kill -0 "$server_pid" 2>/dev/null || fail "the server ended before listening"
    sleep 0.1
  done
  fail "the server did not listen"
}
stop_server() {
  kill -TERM "$server_pid"
  for _ in $(seq 100); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$server_pid" 2>/dev/null && fail "the server did not stop on SIGTERM"
  wait "$server_pid" || fail "the server exited with status $?"
}
# Lines "=;vdisc0;IPv4;NAME;_rfb._tcp;local;HOST;ADDRESS;PORT;TXT" for our server (-k: the type as
# it is, not its description). The parsable form escapes the name's spaces and dots as \032 and \046.
escaped="$(printf '%s' "$name" | sed -e 's/\\/\\\\/g' -e 's/ /\\032/g' -e 's/\./\\046/g')"
listed() {
  browse _rfb._tcp >"$dir/listing.log"
  grep -F "=;${1:-vdisc0};IPv4;$escaped;_rfb._tcp;local;" "$dir/listing.log"
}

wait_for_line() {
  for _ in $(seq 100); do grep -qF "$1" "$server_log" && return 0; sleep 0.1; done
  return 1
}

# Without the daemon the server says so once and runs; a daemon that comes later is used.
start_server
wait_for_line "Not announced on the local network: the Avahi daemon is not running" ||
  fail "no line about the missing daemon"
start_avahi
wait_for_line "Announced on the local network as" || fail "not announced once the daemon came"
[ "$(grep -c "Not announced" "$server_log")" = 1 ] || fail "more than one line about the missing daemon"
grep -q "Announced on the local network as \"$name\"" "$server_log" || fail "no \"Announced\" line for \"$name\""
entry=""
for _ in $(seq 10); do entry="$(listed)" && break; sleep 0.5; done
[ -n "$entry" ] || fail "avahi-browse does not list \"$name\""
echo "listed: $entry"
IFS=';' read -r _ _ _ _ _ _ _ got_address got_port _ <<<"$entry"
[ "$got_address" = "$address" ] || fail "listed at $got_address, not $address"
[ "$got_port" = "$port" ] || fail "listed on port $got_port, not $port"
# Listening on the first end's address: not announced where that address is not.
listed vdisc1 >/dev/null && fail "announced on vdisc1, whose address the server does not listen on"

# The daemon restarts: the server announces again on the new one.
avahi_pid="${pids[-1]}"
kill -TERM "$avahi_pid"
for _ in $(seq 50); do kill -0 "$avahi_pid" 2>/dev/null || break; sleep 0.1; done
start_avahi
entry=""
for _ in $(seq 20); do entry="$(listed)" && break; sleep 0.5; done
[ -n "$entry" ] || fail "not listed again after the daemon restarted"

stop_server
grep -q "Server stopped" "$server_log" || fail "no \"Server stopped\" line"
gone=""
for _ in $(seq 10); do
  if ! listed >/dev/null; then gone=1; break; fi
  sleep 0.5
done
[ -n "$gone" ] || fail "\"$name\" is still listed after the server stopped"

# ---- listening everywhere (in the namespace): announced on both ends
listen=all start_server
entry=""
for _ in $(seq 20); do entry="$(listed vdisc1)" && break; sleep 0.5; done
[ -n "$entry" ] || fail "listening on all addresses, not listed on vdisc1"
listed vdisc0 >/dev/null || fail "listening on all addresses, not listed on vdisc0"
stop_server

# ---- switched off: listening, never listed
start_server --no-discovery
sleep 2
listed >/dev/null && fail "listed with --no-discovery"
grep -q "Announced on the local network" "$server_log" && fail "announced with --no-discovery"
stop_server
echo "PASS: announced as \"$name\" on $address:$port while running, withdrawn on stop, silent with --no-discovery"
