#!/usr/bin/env bash
# scripts/run.sh as a user runs it without a desktop: it says a first build takes a few minutes,
# makes a password without look-alikes, and Ctrl-C (SIGINT to its whole process group, as a
# terminal sends it) stops the host first, ending in "Server stopped", and its private Xvfb after.
# Usage: run_sh_ctrl_c.sh SOURCE_DIR SERVER_BINARY
set -euo pipefail
src="$1"; server="$2"
work="$(mktemp -d)"
runner=""
finish() {
  if [ -n "$runner" ] && kill -0 "$runner" 2>/dev/null; then kill -KILL -- "-$runner" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap finish EXIT
fail() { echo "FAIL: $*"; echo "--- run.sh printed:"; cat "$work/out"; exit 1; }

# A copy of the script beside stand-ins for installing and building, and the built host.
mkdir -p "$work/tree/scripts" "$work/home"
cp "$src/scripts/run.sh" "$work/tree/scripts/"
printf '#!/bin/sh\nexit 0\n' > "$work/tree/scripts/deps.sh"
printf '#!/bin/sh\nmkdir -p "$1/src" && ln -sf "%s" "$1/src/veralume-server"\n' "$server" > "$work/tree/scripts/build.sh"
chmod +x "$work/tree/scripts/"*.sh

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# A process group of its own, as a terminal's foreground job.
env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" \
  VERALUME_PORT="$port" \
  setsid "$work/tree/scripts/run.sh" --no-keep-awake --no-clipboard >"$work/out" 2>&1 &
runner=$!

for _ in $(seq 300); do grep -q "TLS certificate fingerprint" "$work/out" && break; sleep 0.1; done
grep -q "TLS certificate fingerprint" "$work/out" || fail "the host did not start"
grep -q "this takes a few minutes" "$work/out" || fail "no word about the first build's time"
# The password it made: 21 letters and digits without look-alikes (I, l, 1, O, 0).
pw=$(cat "$work/home/.config/veralume/run-password")
[[ "$pw" =~ ^[A-HJ-NP-Za-km-z2-9]{21}$ ]] || fail "generated password '$pw'"
[ "$(stat -c %a "$work/home/.config/veralume/run-password")" = 600 ] || fail "password file not owner-only"
display=$(sed -n 's/^Started a private desktop on \(:[0-9]*\) .*/\1/p' "$work/out")
[ -n "$display" ] || fail "no private desktop"
xvfb=$(ps -eo pid=,args= | awk -v d="$display" '$2 ~ /Xvfb$/ && $3 == d {print $1}')
[ -n "$xvfb" ] || fail "no Xvfb on $display"

kill -INT -- "-$runner"
for _ in $(seq 200); do kill -0 "$runner" 2>/dev/null || break; sleep 0.1; done
kill -0 "$runner" 2>/dev/null && fail "run.sh still runs 20 s after Ctrl-C"
wait "$runner" || true
runner=""
last=$(grep -v '^$' "$work/out" | tail -n 1)
case "$last" in *"INFO Server stopped") ;; *) fail "last line is not Server stopped: $last" ;; esac
grep -q "X11 connection broke" "$work/out" && fail "the X server went first"
kill -0 "$xvfb" 2>/dev/null && { kill "$xvfb"; fail "Xvfb $xvfb outlived run.sh"; }
echo "ok"
