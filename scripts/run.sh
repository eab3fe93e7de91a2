#!/usr/bin/env bash
# Installs what is missing, builds Veralume and runs it.
# On a desktop (DISPLAY set) it shares that desktop; on a machine without one it starts a
# private Xvfb desktop with something visible on it and shares that.
#   VERALUME_PASSWORD   the password viewers must give (otherwise one is generated and saved)
#   VERALUME_PORT       the port (default 5900)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/deps.sh"
if [ ! -x "$here/build-release/src/veralume-server" ]; then
  echo "Building Veralume for the first time; this takes a few minutes (later runs rebuild only what changed)."
fi
"$here/scripts/build.sh" "$here/build-release" -DCMAKE_BUILD_TYPE=Release \
  -DVERALUME_TESTS=OFF -DVERALUME_BENCH=OFF

port="${VERALUME_PORT:-5900}"
state="${XDG_CONFIG_HOME:-$HOME/.config}/veralume"
mkdir -p "$state"
chmod 700 "$state"

if [ -n "${DISPLAY:-}" ] && [ -x "$here/build-release/src/veralume" ] && [ -z "${VERALUME_HEADLESS:-}" ]; then
  exec "$here/build-release/src/veralume" "$@"
fi

# Headless: the password comes from the environment or a generated file only the user can read.
if [ -z "${VERALUME_PASSWORD:-}" ]; then
  pwfile="$state/run-password"
  if [ ! -s "$pwfile" ]; then
    # Letters and digits without look-alikes (I, l, 1, O, 0), as the app's Generate makes them.
    pw=$(set +o pipefail; LC_ALL=C tr -dc 'ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789' </dev/urandom | head -c 21)
    (umask 077; printf '%s\n' "$pw" > "$pwfile")
    unset pw
  fi
  pwargs=(--password-file "$pwfile")
  pwtext="the password is in $pwfile (cat it to read it)"
else
  pwargs=()
  pwtext="the password is the one in VERALUME_PASSWORD"
fi

# The private desktop and its programs run in a session of their own, so that Ctrl-C reaches
# only the host: it stops first, and the desktop is taken down after it.
cleanup() {
  if [ -n "${xvfb_pid:-}" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$xvfb_pid" 2>/dev/null || break; sleep 0.1; done
  fi
}
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 42 99); do [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || break; done
  export DISPLAY=":$n"
  setsid Xvfb "$DISPLAY" -screen 0 1280x800x24 -nolisten tcp -noreset +extension XTEST >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.05; done
  xsetroot -solid '#2d4f6c' 2>/dev/null || true
  # These end by themselves when the desktop goes.
  (setsid xclock -geometry 220x220+60+60 -update 1 >/dev/null 2>&1 &)
  (setsid xeyes -geometry 200x140+320+80 >/dev/null 2>&1 &)
  (setsid xlogo -geometry 160x160+560+80 >/dev/null 2>&1 &)
  echo "Started a private desktop on $DISPLAY (Xvfb) with a clock on it."
fi

echo "Veralume shares $DISPLAY on 127.0.0.1:$port; $pwtext."
echo "Connect a VNC viewer (VeNCrypt; confirm the fingerprint printed below), for example:"
echo "  vncviewer -SecurityTypes X509Plain,X509Vnc 127.0.0.1::$port"
echo "Press Ctrl-C to stop."
# The host ends on Ctrl-C by itself (with "Server stopped"); the script carries on to the clean-up.
trap 'true' INT
status=0
"$here/build-release/src/veralume-server" --listen local --port "$port" "${pwargs[@]}" "$@" || status=$?
exit "$status"
