#!/usr/bin/env bash
# A private Xvfb and a fresh Wine prefix for the Windows test programs.
#   wine_env.sh start STATE   start Xvfb on a free display, make a prefix in a new temporary
#                             folder, keep its wineserver running; STATE records where
#   wine_env.sh run STATE PROGRAM.exe ARGS...   run one Windows program there
#   wine_env.sh stop STATE    end that wineserver and that Xvfb (by pid), remove the folder
# Only the processes started here are stopped: the Xvfb by its pid, the Wine processes with
# `wineserver -k` for this prefix alone.
set -euo pipefail
action="${1:?start|run|stop}"
state="${2:?state file}"
shift 2
WINE="${WINE:-wine}"
WINESERVER="${WINESERVER:-wineserver}"
XVFB="${XVFB:-Xvfb}"
export WINEDEBUG=-all
# No Mono or Gecko installer prompts while the prefix is made.
export WINEDLLOVERRIDES="mscoree,mshtml="
# The screen the tests expect (screen_test checks the monitor against it).
screen_size=1024x768

load() {
  [ -f "$state" ] || { echo "no Wine session: $state is missing" >&2; exit 1; }
  dir="$(cat "$state")"
  export WINEPREFIX="$dir/prefix"
  export DISPLAY=":$(cat "$dir/display")"
  export VERALUME_SCREEN="$screen_size"
}

stop() {
  [ -f "$state" ] || return 0
  dir="$(cat "$state")"
  if [ -d "$dir/prefix" ]; then
    WINEPREFIX="$dir/prefix" "$WINESERVER" -k >/dev/null 2>&1 || true
    WINEPREFIX="$dir/prefix" "$WINESERVER" -w >/dev/null 2>&1 || true
  fi
  if [ -f "$dir/xvfb.pid" ]; then
    pid="$(cat "$dir/xvfb.pid")"
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  case "$dir" in
    */veralume-wine.*) rm -rf "$dir" ;;
  esac
  rm -f "$state"
}

case "$action" in
  start)
    stop
    dir="$(mktemp -d "${TMPDIR:-/tmp}/veralume-wine.XXXXXX")"
    echo "$dir" >"$state"
    # Xvfb picks a free display and writes its number to fd 3. Its output goes to a file, so
    # that nothing started here holds the test runner's pipes open.
    "$XVFB" -displayfd 3 -screen 0 "${screen_size}x24" -nolisten tcp \
      3>"$dir/display" >"$dir/xvfb.log" 2>&1 </dev/null &
    echo $! >"$dir/xvfb.pid"
    for _ in $(seq 100); do [ -s "$dir/display" ] && break; sleep 0.1; done
    [ -s "$dir/display" ] || { echo "Xvfb did not start" >&2; cat "$dir/xvfb.log" >&2; exit 1; }
    load
    started=$(date +%s%N)
    # A persistent wineserver for the whole run, then the prefix.
    mkdir -p "$WINEPREFIX"
    "$WINESERVER" -p </dev/null >"$dir/wine.log" 2>&1
    "$WINE" wineboot -i </dev/null >>"$dir/wine.log" 2>&1
    # No window manager runs on this display: Wine need not wait for one (it waits 2 s for
    # each window it unmaps otherwise).
    "$WINE" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f \
      </dev/null >>"$dir/wine.log" 2>&1
    echo "Wine prefix $WINEPREFIX ready on display $DISPLAY in $((($(date +%s%N) - started) / 1000000)) ms"
    ;;
  run)
    load
    program="${1:?program}"
    shift
    out="$(mktemp "$(cat "$state")/run.XXXXXX")"
    status=0
    # The output goes through a file: Wine's helper processes must not keep the runner's pipe.
    "$WINE" "$program" "$@" </dev/null >"$out" 2>&1 || status=$?
    cat "$out"
    rm -f "$out"
    exit $status
    ;;
  stop)
    stop
    ;;
  *)
    echo "usage: $0 start|run|stop STATE [PROGRAM ARGS...]" >&2
    exit 2
    ;;
esac
