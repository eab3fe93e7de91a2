#!/usr/bin/env bash
# Veralume beside TigerVNC's x0vncserver (its program X0tigervnc, run directly so that its CPU
# time is its own) on one Xvfb (1280x720), both served at once, viewers
# going through bench/relay.py: a link of DOWN_MBIT towards the viewer and DELAY_MS each way
# (default 10 Mbit/s, 20 ms: a 40 ms round trip). Prints markdown tables.
#   bench/slowlink.sh [PARTS]     PARTS from: link tiger cursor echo (default: all four)
#     link    scrolling text, text changing in place, a dragged window and a 640x360 video,
#             each watched by the measuring viewer asking for Tight with JPEG quality 6, Tight
#             lossless and ZRLE (each with CopyRect), and Tight with JPEG quality 6 and lossless
#             without CopyRect: updates per second, kB per update, bytes per pixel of the
#             updates' rectangles (near 4: Raw), server CPU-s per second
#     tiger   the same scenes in TigerVNC's own viewer with its defaults (on a second Xvfb): the
#             relay counts the update requests and fences it sends, and the bytes it gets. The
#             frames are estimated as requests + fences / 2: with continuous updates the viewer
#             sends no requests, and x0vncserver brackets each update with two fence pings that
#             the viewer answers. A server that pings otherwise needs its own estimate.
#     cursor  server CPU on the video, loopback, 1 and 8 viewers with and without the Cursor
#             pseudo-encoding (without it the server draws the pointer into the frames)
#     echo    keystroke to echo (bench/echo.sh): a key pressed through the viewer into a
#             terminal-like window with the focus, to the first update that carries pixels;
#             30 keys 0.3 s apart; loopback and through the relay
# Environment: WINDOW (measuring seconds, default 8), WARMUP (default 2), DELAY_MS, DOWN_MBIT,
#   QUEUE_KB (the relay's queue, default 64), PEERS (default "veralume x0vncserver"; veralume60
#   adds Veralume at --fps 60, the frame-rate cap x0vncserver has by default),
#   VERALUME_SERVER (a server binary; default: BUILD_DIR/src/veralume-server, built or brought
#   up to date first), BUILD_DIR (default build-release), KEYS (default 30), SCENES (default
#   "text inplace drag video"), ENCODINGS (which of the link part's viewers, by number: 1 Tight
#   JPEG 6, 2 Tight lossless, 3 ZRLE, 4 Tight JPEG 6 without CopyRect, 5 Tight lossless without
#   CopyRect; default "1 2 3 4 5").
# About 8 minutes for everything. Only processes this script started are stopped, by pid.
set -euo pipefail
# One block, read whole before it runs: editing this file during a run cannot derail the run.
{
here="$(cd "$(dirname "$0")/.." && pwd)"
parts="${1:-link tiger cursor echo}"
window="${WINDOW:-8}"
warmup="${WARMUP:-2}"
delay_ms="${DELAY_MS:-20}"
down_mbit="${DOWN_MBIT:-10}"
queue_kb="${QUEUE_KB:-64}"
peers="${PEERS:-veralume x0vncserver}"
keys="${KEYS:-30}"
build_dir="${BUILD_DIR:-$here/build-release}"
work="$(mktemp -d)"
pids=()

stop_pid() {
  kill "$1" 2>/dev/null || true
  for _ in $(seq 20); do kill -0 "$1" 2>/dev/null || break; sleep 0.05; done
  kill -9 "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  local p
  for p in "${pids[@]}"; do stop_pid "$p"; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Build what is needed.
if [ -n "${VERALUME_SERVER:-}" ]; then
  server_bin="$VERALUME_SERVER"
else
  if [ ! -f "$build_dir/build.ninja" ]; then
    cmake -S "$here" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVERALUME_TESTS=OFF \
      -DVERALUME_BENCH=OFF -DVERALUME_APP=OFF >/dev/null
  fi
  cmake --build "$build_dir" --target veralume-server -j "${VERALUME_JOBS:-2}" >/dev/null
  server_bin="$build_dir/src/veralume-server"
fi
gcc -O2 -o "$work/viewer" "$here/bench/slowlink_viewer.c" -lvncclient
gcc -O2 -o "$work/x11_term" "$here/bench/x11_term.c" -lxcb
gcc -O2 -o "$work/x11_animate" "$here/bench/x11_animate.c" -lxcb -lm
relay="$here/bench/relay.py"
python=/usr/bin/python3
has() { [[ " $peers " == *" $1 "* ]]; }
[ -x "$python" ] || python=python3
if has x0vncserver && ! command -v X0tigervnc >/dev/null; then
  echo "x0vncserver is not installed: Veralume alone" >&2
  peers="veralume"
fi

echo "## Slow-link bench ($(date -u +%Y-%m-%d), $(git -C "$here" rev-parse --short HEAD 2>/dev/null || echo '?'))"
echo
echo "Relay self-test:"
echo '```'
"$python" "$relay" --self-test --delay-ms "$delay_ms" --down-mbit "$down_mbit" --queue-kb "$queue_kb" || true
echo '```'

free_port() { "$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_port() {
  local _
  for _ in $(seq 300); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done
  echo "nothing listens on port $1" >&2
  return 1
}
# start_xvfb GEOMETRY: sets $display.
start_xvfb() {
  local n
  for n in $(seq 60 99); do [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || break; done
  display=":$n"
  Xvfb "$display" -screen 0 "$1x24" -nolisten tcp -noreset +extension XTEST >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.05; done
}

password="bench-password-1"
export VNC_PASSWORD="$password"
printf '%s\n' "$password" | vncpasswd -f >"$work/passwd"
start_xvfb 1280x720
host_display="$display"
DISPLAY="$host_display" xsetroot -solid '#3a6ea5' 2>/dev/null || true

# Servers: NAME -> pid, port; and a relay in front of each.
declare -A spid sport rport rpid
start_relay() {  # NAME
  local p
  p=$(free_port)
  "$python" -u "$relay" "$p" "${sport[$1]}" --delay-ms "$delay_ms" --down-mbit "$down_mbit" \
    --queue-kb "$queue_kb" >"$work/relay.$1.log" 2>&1 &
  rpid[$1]=$!
  pids+=($!)
  rport[$1]=$p
  wait_port "$p"
}
start_veralume() {  # NAME [server options]
  local name="$1" port; shift
  port=$(free_port)
  mkdir -p "$work/home.$name"
  HOME="$work/home.$name" DISPLAY="$host_display" VERALUME_PASSWORD="$password" "$server_bin" --listen local \
    --port "$port" --allow-insecure --no-clipboard --no-keep-awake "$@" >"$work/$name.log" 2>&1 &
  spid[$name]=$!
  pids+=($!)
  sport[$name]=$port
  wait_port "$port"
  start_relay "$name"
}
start_x0vncserver() {
  local port
  port=$(free_port)
  X0tigervnc -display "$host_display" -rfbport "$port" -localhost -SecurityTypes VncAuth \
    -PasswordFile "$work/passwd" >"$work/x0vncserver.log" 2>&1 &
  spid[x0vncserver]=$!
  pids+=($!)
  sport[x0vncserver]=$port
  wait_port "$port"
  start_relay x0vncserver
}
has veralume && start_veralume veralume
# PEERS may also name veralume60: the same server at --fps 60, x0vncserver's own frame-rate cap.
has veralume60 && start_veralume veralume60 --fps 60
has x0vncserver && start_x0vncserver
label() { case "$1" in veralume) echo "Veralume";; veralume60) echo "Veralume --fps 60";; *) echo "$1";; esac; }

content_pid=""
set_content() {  # COMMAND...: replaces the moving content
  [ -z "$content_pid" ] || stop_pid "$content_pid"
  content_pid=""
  [ $# -gt 0 ] || return 0
  DISPLAY="$host_display" "$@" >/dev/null 2>&1 &
  content_pid=$!
  pids+=($!)
  sleep 1
}
scene() {
  case "$1" in
    text) set_content "$work/x11_term" scroll 10 ;;
    inplace) set_content "$work/x11_term" inplace 10 ;;
    drag) set_content "$work/x11_term" drag 30 ;;
    video) set_content "$work/x11_animate" 640 360 25 ;;
  esac
}
scene_name() {
  case "$1" in
    text) echo "scrolling text (10 lines/s)" ;;
    inplace) echo "text in place (3 lines, 10 times/s)" ;;
    drag) echo "window dragged (480x320, 30 moves/s)" ;;
    video) echo "640x360 video (25 fps)" ;;
  esac
}

# measure NAME PORT [viewer options]: "updates/s kB/update bytes/pixel cpu-s/s" or "- - - -".
measure() {
  local name="$1" port="$2" out; shift 2
  out=$(timeout $(( ${window%.*} + ${warmup%.*} + 45 )) "$work/viewer" "127.0.0.1:$port" --warmup "$warmup" \
    --seconds "$window" --cpu-pid "${spid[$name]}" "$@" 2>>"$work/viewer.err" | grep '^window' || true)
  [ -n "$out" ] || { echo "- - - -"; return; }
  awk '{ s = $2; u = $4; b = $6; t = $8; hz = $10; px = $12
         printf "%.2f %s %s %.3f\n", u / s, (u ? sprintf("%.2f", b / u / 1000) : "-"),
                (px ? sprintf("%.2f", b / px) : "-"), t / hz / s }' <<<"$out"
}

all_encodings=("Tight, JPEG quality 6|tight copyrect|--quality 6" "Tight lossless|tight copyrect|" "ZRLE|zrle copyrect|"
  "Tight, JPEG quality 6, no CopyRect|tight|--quality 6" "Tight lossless, no CopyRect|tight|")
encodings=()
for i in ${ENCODINGS:-1 2 3 4 5}; do encodings+=("${all_encodings[$((i - 1))]}"); done
scenes="${SCENES:-text inplace drag video}"

if [[ " $parts " == *" link "* ]]; then
  echo
  echo "### One libvncclient viewer, ${down_mbit} Mbit/s, $(( 2 * ${delay_ms%.*} )) ms round trip, ${window} s windows"
  echo
  head="| scene | viewer asks for |"; rule="|---|---|"
  for p in $peers; do head+=" $(label "$p") upd/s | kB/upd | B/px | CPU-s/s |"; rule+="---|---|---|---|"; done
  echo "$head"; echo "$rule"
  for s in $scenes; do
    scene "$s"
    for e in "${encodings[@]}"; do
      IFS='|' read -r title list opts <<<"$e"
      line="| $(scene_name "$s") | $title |"
      for p in $peers; do
        # shellcheck disable=SC2086
        read -r ups kb bpp cpu < <(measure "$p" "${rport[$p]}" --encodings "$list" $opts)
        line+=" $ups | $kb | $bpp | $cpu |"
      done
      echo "$line"
    done
  done
fi

if [[ " $parts " == *" tiger "* ]] && command -v xtigervncviewer >/dev/null; then
  start_xvfb 1280x800
  viewer_display="$display"
  echo
  echo "### TigerVNC's viewer with its defaults, same link: what it asks for, and what it gets"
  echo
  echo "| scene | server | update requests/s | fences/s | frames/s (est.) | kB/s received | kB per frame |"
  echo "|---|---|---|---|---|---|---|"
  for s in $scenes; do
    scene "$s"
    for p in $peers; do
      log="$work/relay.$p.log"
      DISPLAY="$viewer_display" xtigervncviewer -passwd "$work/passwd" -SecurityTypes VncAuth \
        "127.0.0.1::${rport[$p]}" >"$work/tiger.log" 2>&1 &
      vpid=$!
      pids+=($vpid)
      sleep $(( ${warmup%.*} + 3 ))
      kill -USR1 "${rpid[$p]}"
      sleep "$window"
      kill -USR1 "${rpid[$p]}"
      sleep 0.2
      stop_pid "$vpid"
      # The last two "stats" lines are the window's ends for the newest connection.
      row=$(grep '^stats' "$log" | tail -2 | awk '
        NR == 1 { id = $2; t = $3; d = $4; r = $6; f = $7 }
        NR == 2 && $2 == id { s = $3 - t; q = ($6 - r) / s; fe = ($7 - f) / s; k = ($4 - d) / s / 1000
          n = ($6 - r) + ($7 - f) / 2
          printf "%.2f | %.2f | %.2f | %.1f | %s", q, fe, n / s, k, (n ? sprintf("%.1f", ($4 - d) / 1000 / n) : "-")
          if (!$8) printf " (stream not followed)" }')
      echo "| $(scene_name "$s") | $(label "$p") | ${row:-- | - | - | - | -} |"
    done
  done
fi

if [[ " $parts " == *" cursor "* ]]; then
  scene video
  DISPLAY="$host_display" xdotool mousemove 320 180 2>/dev/null || true
  echo
  echo "### Server CPU with the pointer over the video, Tight JPEG 6 viewers on loopback, ${window} s windows"
  echo
  echo "| server | viewers | Cursor pseudo-encoding | CPU-s/s | upd/s per viewer | to 1 viewer listing it | to 1 viewer alike |"
  echo "|---|---|---|---|---|---|---|"
  for p in $peers; do
    base="" base_nc=""
    for row in "1 " "1 --no-cursor" "8 " "8 --no-cursor"; do
      read -r n flag <<<"$row"
      vp=()
      for i in $(seq "$n"); do
        # shellcheck disable=SC2086
        timeout $(( ${window%.*} + ${warmup%.*} + 45 )) "$work/viewer" "127.0.0.1:${sport[$p]}" --warmup "$warmup" \
          --seconds "$window" --cpu-pid "${spid[$p]}" --encodings "tight copyrect" --quality 6 $flag \
          >"$work/cpu.$i" 2>>"$work/viewer.err" &
        vp+=($!)
        sleep 0.1
      done
      for v in "${vp[@]}"; do wait "$v" || true; done
      # CPU: the first viewer's window; updates: the mean over the viewers.
      read -r cpu ups k < <(cat "$work"/cpu.* | awk '/^window/ { if (!c) c = $8 / $10 / $2; u += $4 / $2; k++ }
        END { if (k) printf "%.3f %.2f %d\n", c, u / k, k; else print "- - 0" }')
      rm -f "$work"/cpu.*
      [ -n "$base" ] || base="$cpu"
      [ -n "$base_nc" ] || [ -z "$flag" ] || base_nc="$cpu"
      alike="$base"
      [ -z "$flag" ] || alike="$base_nc"
      ratio=$(awk -v a="$cpu" -v b="$base" 'BEGIN { if (b + 0 > 0 && a != "-") printf "%.2f", a / b; else print "-" }')
      ratio2=$(awk -v a="$cpu" -v b="$alike" 'BEGIN { if (b + 0 > 0 && a != "-") printf "%.2f", a / b; else print "-" }')
      [ "$k" = "$n" ] || n="$n ($k measured)"
      echo "| $(label "$p") | $n | $([ -z "$flag" ] && echo listed || echo "not listed") | $cpu | $ups | $ratio | $ratio2 |"
    done
  done
fi

if [[ " $parts " == *" echo "* ]]; then
  set_content
  has veralume && [ -z "${spid[veralume60]:-}" ] && start_veralume veralume60 --fps 60
  DISPLAY="$host_display" xdotool mousemove 400 200 2>/dev/null || true
  set_content "$work/x11_term" echo
  echo
  echo "### Keystroke to echo: $keys keys 0.3 s apart, one request outstanding"
  echo
  echo "| server | link | median ms | 90th percentile ms | keys without echo |"
  echo "|---|---|---|---|---|"
  echo_peers=""
  has veralume && echo_peers+=" veralume veralume60"
  has x0vncserver && echo_peers+=" x0vncserver"
  for link in loopback relay; do
    for p in $echo_peers; do
      port="${sport[$p]}"
      [ "$link" = loopback ] || port="${rport[$p]}"
      out=$(timeout $(( keys + 45 )) "$work/viewer" "127.0.0.1:$port" --warmup 1 --echo "$keys" --gap 0.3 \
        --encodings "tight copyrect" --quality 6 2>>"$work/viewer.err" | grep '^echo' || true)
      name="$link"
      [ "$link" = loopback ] || name="relay (${down_mbit} Mbit/s, $(( 2 * ${delay_ms%.*} )) ms)"
      if [ -n "$out" ]; then
        read -r _ _ n _ missed _ med _ p90 <<<"$out"
        echo "| $(label "$p") | $name | $med | $p90 | $missed |"
      else
        echo "| $(label "$p") | $name | - | - | no connection |"
      fi
    done
  done
fi
if [ -s "$work/viewer.err" ]; then
  echo
  echo "Viewer errors:"; sort "$work/viewer.err" | uniq -c | head -5
  for p in "${!sport[@]}"; do echo "  $p: port ${sport[$p]}, relay ${rport[$p]:-}"; done
fi
exit 0
}
