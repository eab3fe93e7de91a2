#!/usr/bin/env bash
# Side by side: Veralume, TigerVNC's x0vncserver and x11vnc share the same Xvfb display with the
# same moving content; the same libvncclient viewer watches each for SECONDS and we print updates
# per second, bytes per second and server CPU seconds per update.
#   bench/peers.sh [SECONDS] [ENCODINGS]      (default 15 s, "tight zlib raw" with JPEG level 6)
#   FPS=N bench/peers.sh                      content frame rate and Veralume's cap (default 30)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-15}"
encodings="${2:-tight zlib raw}"
fps="${FPS:-30}"
work="$(mktemp -d)"
pids=()
cleanup() {
  # A peer started under setsid leads a process group of its own (x11vnc hides its password by
  # re-executing itself in a child): the group goes with it. Only what this script started.
  for p in "${pids[@]}"; do kill -9 -- "-$p" 2>/dev/null || true; kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

server_bin="${VERALUME_SERVER:-$here/build-release/src/veralume-server}"
if [ ! -x "$server_bin" ]; then
  "$here/scripts/build.sh" "$here/build-release" -DCMAKE_BUILD_TYPE=Release -DVERALUME_TESTS=OFF -DVERALUME_BENCH=OFF
fi
gcc -O2 -o "$work/vnc_probe" "$here/tests/interop/vnc_probe.c" -lvncclient
gcc -O2 -o "$work/x11_animate" "$here/bench/x11_animate.c" -lxcb -lm

for n in $(seq 60 99); do [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || break; done
display=":$n"
Xvfb "$display" -screen 0 1280x720x24 -nolisten tcp -noreset +extension XTEST >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.05; done
DISPLAY="$display" "$work/x11_animate" 640 360 "$fps" &
pids+=($!)

ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
hz=$(getconf CLK_TCK)
password="bench-password-1"

run_peer() {
  local name="$1" port="$2"; shift 2
  "$@" >"$work/$name.log" 2>&1 &
  local pid=$!
  pids+=($pid)
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done
  sleep 1
  local t0; t0=$(ticks $pid)
  local line
  line=$(VNC_PASSWORD="$password" "$work/vnc_probe" "127.0.0.1:$port" --auth vnc --encodings "$encodings" --quality 6 \
    --updates 1000000 --seconds "$seconds" --stats 2>"$work/$name.probe" | grep '^updates' || true)
  [ -n "$line" ] || { echo "$name: the viewer got nothing ($(tail -1 "$work/$name.probe"))"; }
  local t1; t1=$(ticks $pid)
  kill $pid 2>/dev/null || true
  kill -9 -- "-$pid" 2>/dev/null || true  # its process group, when it leads one (setsid)
  wait $pid 2>/dev/null || true
  # updates N rects R seconds S bytes B
  awk -v name="$name" -v cpu="$(( t1 - t0 ))" -v hz="$hz" '{
      u=$2; s=$6; b=$8;
      printf "%-12s %8.1f %12.0f %14.5f %8.2f\n", name, u/s, b/s, (u ? cpu/hz/u : 0), cpu/hz
    }' <<<"$line"
}

printf "%-12s %8s %12s %14s %8s\n" server "upd/s" "bytes/s" "cpu-s/update" "cpu-s"
HOME="$work" DISPLAY="$display" VERALUME_PASSWORD="$password" \
  run_peer veralume 5971 "$server_bin" --listen local --port 5971 --allow-insecure --fps "$fps" --no-clipboard --no-keep-awake
if command -v x0vncserver >/dev/null; then
  printf '%s\n' "$password" | vncpasswd -f > "$work/passwd" 2>/dev/null || true
  run_peer x0vncserver 5972 X0tigervnc -display "$display" -rfbport 5972 -localhost -SecurityTypes VncAuth \
    -PasswordFile "$work/passwd"
fi
if command -v x11vnc >/dev/null; then
  [ -s "$work/passwd" ] || printf '%s\n' "$password" | vncpasswd -f > "$work/passwd"
  run_peer x11vnc 5973 setsid x11vnc -display "$display" -rfbport 5973 -localhost -rfbauth "$work/passwd" -forever -shared -quiet
fi
