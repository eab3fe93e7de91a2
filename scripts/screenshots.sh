#!/usr/bin/env bash
# Pictures of the settings window for the README: starts `veralume` on a private Xvfb desktop
# with a temporary HOME, a private session bus and keyring, and saves one PNG per tab
# (docs/settings-general.png, -display.png, -status.png). The server listens on 127.0.0.1.
#   scripts/screenshots.sh [BUILD_DIR]      (default: build)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
program="$build/src/veralume"
out="$here/docs"
[ -x "$program" ] || { echo "no $program: build the veralume target first" >&2; exit 1; }
for tool in Xvfb dbus-run-session gnome-keyring-daemon; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/deps.sh installs it)" >&2; exit 1; }
done

tmp="$(mktemp -d "${TMPDIR:-/tmp}/veralume-shots-XXXXXX")"
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# A free display number.
n=90
while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done

# Settings for the pictures: loopback only, a port that is rarely taken.
mkdir -p "$tmp/home/.config/Veralume" "$tmp/run"
chmod 700 "$tmp/run"
cat >"$tmp/home/.config/Veralume/Server.conf" <<CONF
[General]
port=5959
listen=local
start_on_launch=false
fps=30
CONF

mkdir -p "$out"
env -u WAYLAND_DISPLAY HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" XDG_DATA_HOME="$tmp/home/.local/share" \
  XDG_RUNTIME_DIR="$tmp/run" DISPLAY=":$n" QT_QPA_PLATFORM=xcb VERALUME_DEVELOPER=1 \
  dbus-run-session -- sh -c 'printf "pw\n" | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null
                             exec "$0" --screenshot-tabs "$1"' "$program" "$out"
ls -l "$out"/settings-*.png
