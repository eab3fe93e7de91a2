#!/bin/sh
# Runs a program on a private session bus with an unlocked gnome-keyring Secret Service and
# a fresh HOME, then removes that HOME.
set -u
home="$(mktemp -d "${TMPDIR:-/tmp}/veralume-keyring-XXXXXX")"
trap 'rm -rf "$home"' EXIT
HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
XDG_RUNTIME_DIR="$home" XDG_CACHE_HOME="$home/.cache" \
  dbus-run-session -- sh -c 'printf "pw\n" | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null; exec "$@"' sh "$@"
