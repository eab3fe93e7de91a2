#!/usr/bin/env bash
# Side by side: Veralume, TigerVNC's x0vncserver and x11vnc share the same Xvfb display with the
# same content; the same libvncclient viewer watches each for SECONDS and we print updates per
# second (per viewer), bytes per second (all viewers), server CPU seconds per update, server CPU
# seconds in all, server CPU seconds per second and the server's peak resident memory.
#   bench/peers.sh [SECONDS] [ENCODINGS]      (default 15 s, "tight zlib raw" with JPEG level 6)
#   FPS=N bench/peers.sh                      content frame rate and Veralume's cap (default 30)
#   ROWS="moving idle full viewers" bench/peers.sh     which rows (default: moving)
#     moving   a 640x360 animation on a 1280x720 screen, one viewer
#     idle     a still 1920x1080 screen with a small clock that changes once a second, one
#              viewer, Veralume capped at 20 fps, IDLE_SECONDS long (default 30)
#     full     an animation covering the whole screen (FULL_SIZE, default 1920x1080), one viewer
#     viewers  the moving row on a 1920x1080 screen with 1, 4 and 8 viewers at once
#   PEERS="veralume x0vncserver x11vnc"       which servers (default: all that are installed)
#   VERALUME_SERVER=path                      the server binary (default build-release, built when missing)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-15}"
encodings="${2:-tight zlib raw}"
fps="${FPS:-30}"
rows="${ROWS:-moving}"
peers="${PEERS:-veralume x0vncserver x11vnc}"
idle_seconds="${IDLE_SECONDS:-30}"
work="$(mktemp -d)"
pids=()
# Stops one process this script started, and its process group when it leads one: a peer
# started under setsid leads a group of its own (x11vnc hides its password by re-executing
# itself in a child).
stop_pid() {
  kill -9 -- "-$1" 2>/dev/null || true
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  for p in "${pids[@]}"; do stop_pid "$p"; done
  rm -rf "$work"
}
trap cleanup EXIT

server_bin="${VERALUME_SERVER:-$here/build-release/src/veralume-server}"
if [ ! -x "$server_bin" ]; then
  "$here/scripts/build.sh" "$here/build-release" -DCMAKE_BUILD_TYPE=Release -DVERALUME_TESTS=OFF -DVERALUME_BENCH=OFF
fi
gcc -O2 -o "$work/vnc_probe" "$here/tests/interop/vnc_probe.c" -lvncclient
gcc -O2 -o "$work/x11_animate" "$here/bench/x11_animate.c" -lxcb -lm

display="" xvfb_pid="" content_pid=""
# A fresh Xvfb of the given size (the previous one stopped).
start_display() {
  [ -z "$content_pid" ] || { stop_pid "$content_pid"; content_pid=""; }
  [ -z "$xvfb_pid" ] || stop_pid "$xvfb_pid"
  local n
  for n in $(seq 60 99); do [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || break; done
  display=":$n"
  Xvfb "$display" -screen 0 "${1}x24" -nolisten tcp -noreset +extension XTEST >/dev/null 2>&1 &
  xvfb_pid=$!
  pids+=($xvfb_pid)
  for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.05; done
}
# The animation: a WIDTH x HEIGHT window at the top left, redrawn FPS times a second.
start_content() {
  [ -z "$content_pid" ] || stop_pid "$content_pid"
  DISPLAY="$display" "$work/x11_animate" "$1" "$2" "$3" &
  content_pid=$!
  pids+=($content_pid)
}

# The process and, when it leads a process group, the rest of its group.
members() {
  if [ "$(ps -o pgid= -p "$1" 2>/dev/null | tr -d ' ')" = "$1" ]; then ps -o pid= -g "$1"; else echo "$1"; fi
}
ticks() {
  local sum=0 p
  for p in $(members "$1"); do sum=$(( sum + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0) )); done
  echo "$sum"
}
rss_kb() {
  local sum=0 p
  for p in $(members "$1"); do sum=$(( sum + $(awk '/^VmHWM/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0) )); done
  echo "$sum"
}
hz=$(getconf CLK_TCK)
password="bench-password-1"

# The first port from $1 on that nothing on this machine listens on.
free_port() {
  local p
  for p in $(seq "$1" $(( $1 + 200 ))); do
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}

# run_peer NAME PORT VIEWERS SECONDS COMMAND...
run_peer() {
  local name="$1" port="$2" viewers="$3" span="$4"; shift 4
  "$@" >"$work/$name.log" 2>&1 &
  local pid=$!
  pids+=($pid)
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done
  sleep 1
  local t0 w0 i probes=()
  t0=$(ticks "$pid")
  w0=$(date +%s.%N)
  for i in $(seq "$viewers"); do
    VNC_PASSWORD="$password" "$work/vnc_probe" "127.0.0.1:$port" --auth vnc --encodings "$encodings" --quality 6 \
      --updates 1000000 --seconds "$span" --stats >"$work/$name.$i.out" 2>"$work/$name.$i.probe" &
    probes+=($!)
  done
  for i in "${probes[@]}"; do wait "$i" || true; done
  local t1 w1 rss
  t1=$(ticks "$pid")
  w1=$(date +%s.%N)
  rss=$(rss_kb "$pid")
  stop_pid "$pid"
  local lines
  lines=$(cat "$work/$name".*.out | grep '^updates' || true)
  [ -n "$lines" ] || {
    echo "$name: the viewer got nothing ($(tail -1 "$work/$name.1.probe"); server: $(tail -1 "$work/$name.log"))"
    return
  }
  local label="$name"
  [ "$viewers" -eq 1 ] || label="$name x$viewers"
  # Each viewer: updates N rects R seconds S bytes B
  awk -v name="$label" -v cpu="$(( t1 - t0 ))" -v hz="$hz" -v wall="$(awk -v a="$w0" -v b="$w1" 'BEGIN {print b - a}')" \
      -v rss="$rss" \
      -v viewers="$viewers" '{ u += $2; ups += $2 / $6; bps += $8 / $6 }
    END {
      printf "%-16s %8.1f %12.0f %14.5f %8.2f %8.4f %8.1f\n", name, ups / viewers, bps, (u ? cpu/hz/u : 0), cpu/hz,
             cpu/hz/wall, rss/1024
    }' <<<"$lines"
  rm -f "$work/$name".*.out
}

# run_row VIEWERS SECONDS VERALUME_FPS: every chosen server in turn.
run_row() {
  local viewers="$1" span="$2" cap="$3" port
  if [[ " $peers " == *" veralume "* ]]; then
    port=$(free_port 5971)
    HOME="$work" DISPLAY="$display" VERALUME_PASSWORD="$password" \
      run_peer veralume "$port" "$viewers" "$span" "$server_bin" --listen local --port "$port" --allow-insecure --fps "$cap" \
      --no-clipboard --no-keep-awake
  fi
  if [[ " $peers " == *" x0vncserver "* ]] && command -v x0vncserver >/dev/null; then
    [ -s "$work/passwd" ] || printf '%s\n' "$password" | vncpasswd -f > "$work/passwd" 2>/dev/null || true
    port=$(free_port 5972)
    run_peer x0vncserver "$port" "$viewers" "$span" X0tigervnc -display "$display" -rfbport "$port" -localhost \
      -SecurityTypes VncAuth -PasswordFile "$work/passwd"
  fi
  if [[ " $peers " == *" x11vnc "* ]] && command -v x11vnc >/dev/null; then
    [ -s "$work/passwd" ] || printf '%s\n' "$password" | vncpasswd -f > "$work/passwd"
    port=$(free_port 5973)
    run_peer x11vnc "$port" "$viewers" "$span" setsid x11vnc -display "$display" -rfbport "$port" -localhost \
      -rfbauth "$work/passwd" -forever -shared -quiet
  fi
}

printf "%-16s %8s %12s %14s %8s %8s %8s\n" server "upd/s" "bytes/s" "cpu-s/update" "cpu-s" "cpu-s/s" "rss-MB"
for row in $rows; do
  case "$row" in
    moving)
      start_display 1280x720
      start_content 640 360 "$fps"
      echo "# moving: 640x360 at $fps fps on 1280x720, 1 viewer, $seconds s"
      run_row 1 "$seconds" "$fps" ;;
    idle)
      start_display 1920x1080
      start_content 200 40 1
      echo "# idle: still 1920x1080 with a 200x40 clock changing once a second, 1 viewer, 20 fps cap, $idle_seconds s"
      run_row 1 "$idle_seconds" 20 ;;
    full)
      size="${FULL_SIZE:-1920x1080}"
      start_display "$size"
      start_content "${size%x*}" "${size#*x}" "$fps"
      echo "# full: $size animation at $fps fps covering the screen, 1 viewer, $seconds s"
      run_row 1 "$seconds" "$fps" ;;
    viewers)
      start_display 1920x1080
      start_content 640 360 "$fps"
      for v in 1 4 8; do
        echo "# viewers: 640x360 at $fps fps on 1920x1080, $v viewer(s), $seconds s"
        run_row "$v" "$seconds" "$fps"
      done ;;
    *) echo "unknown row: $row" >&2; exit 2 ;;
  esac
done
