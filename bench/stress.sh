#!/usr/bin/env bash
# The limits before authentication under load, against the real server on a private Xvfb,
# 127.0.0.1 only. Every scenario starts a server of its own (a fresh failure table).
#   bench/stress.sh guess [SECONDS]       wrong X509Plain passwords from one address with 1, 50
#                                         and 500 parallel connections (default 60 s each); the
#                                         server's log says which guesses it checked
#   bench/stress.sh hold [SECONDS]        an honest viewer from 127.0.0.2 logging in while 10,
#                                         100, 1000 and 10000 peers from 127.0.0.1 hold connections
#                                         (silent, then a byte a second), with a raised descriptor
#                                         limit and with the server under prlimit --nofile=256;
#                                         then 1000 silent peers spread over 1000 addresses
#   bench/stress.sh access [SECONDS]     start-up places and the guess budget: an honest viewer
#                                         from 127.0.0.2 logging in while idle peers hold
#                                         connections (10 from each of 10 addresses, 1 from
#                                         each of 1000; silent after the version, or at the
#                                         password prompt after TLS), while addresses guess wrong
#                                         passwords (checked guesses per second)
#   bench/stress.sh tls [SECONDS]         a flood of TLS handshakes (50 parallel, default 20 s):
#                                         CPU per handshake of the server loop and the workers
#   bench/stress.sh paste [ROUNDS]        another viewer's update round trip (request to whole
#                                         update, median and 99th percentile) while one viewer
#                                         pastes a batch of 10,000 empty files, then ROUNDS 16 MiB
#                                         images in a row (default 3); first with nobody pasting
#   bench/stress.sh soak [SECONDS]        50 authenticated libvncclient viewers (waves of 10) on
#                                         moving content (default 600 s); the server's RSS and
#                                         descriptors before, during and after
#   bench/stress.sh web [SECONDS]         the browser port on: honest logins on both ports (RFB from
#                                         127.0.0.2, browser from 127.0.0.3) with nobody else, and
#                                         while 1000 browser connections from 100 addresses ask for
#                                         a file and read none of it; first-try knocks served, RSS
#   bench/stress.sh pingflood [SECONDS]   a logged-in browser viewer that reads nothing and floods
#                                         pings (default 20 s): what the server took, its RSS
#   bench/stress.sh fairguess [SECONDS]   three wrong passwords a second, each from a new address,
#                                         for SECONDS (default 70); the owner, who logged in before
#                                         from 127.0.0.2, logs in every 3 s meanwhile
#   bench/stress.sh linkcut               a browser viewer and an RFB viewer in a network namespace
#                                         of their own; the link goes down; when the server drops
#                                         them (needs root for ip netns)
#   VERALUME_SERVER=path overrides the server binary (default build-release/src/veralume-server).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
what="${1:-guess}"
work="$(mktemp -d)"
pids=()
server_pid=""
cleanup() {
  for p in "${pids[@]}" $server_pid; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

server_bin="${VERALUME_SERVER:-$here/build-release/src/veralume-server}"
if [ ! -x "$server_bin" ]; then
  cmake -S "$here" -B "$here/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVERALUME_TESTS=OFF \
    -DVERALUME_BENCH=OFF -DVERALUME_APP=OFF >/dev/null
  cmake --build "$here/build-release" --target veralume-server -j "${VERALUME_JOBS:-2}"
fi
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
export VERALUME_PASSWORD="stress-password-1"

for n in $(seq 60 99); do [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || break; done
display=":$n"
Xvfb "$display" -screen 0 1280x720x24 -nolisten tcp -noreset +extension XTEST >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.05; done
export DISPLAY="$display"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# start_server LOG [prefix command...]: a fresh HOME, the server listening on 127.0.0.1:$port
# (and with WEB=1 the browser port on $web_port).
start_server() {
  local log="$1"; shift
  port="$(free_port)"
  web_port="$(free_port)"
  local web_args=()
  [ "${WEB:-0}" = 1 ] && web_args=(--web-port "$web_port")
  local home; home="$(mktemp -d "$work/home.XXXX")"
  # On a loaded machine the first start (a new RSA key) can outlast the server's own start-up
  # limit; the next start reuses the key.
  for _ in 1 2 3; do
    HOME="$home" "$@" "$server_bin" --listen "${LISTEN:-local}" --port "$port" "${web_args[@]}" --no-keep-awake \
      >"$log" 2>&1 &
    server_pid=$!
    for _ in $(seq 600); do
      grep -q "Listening on" "$log" 2>/dev/null && break 2
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.05
    done
    wait "$server_pid" 2>/dev/null || true
  done
  cert="$(find "$home" -name server-cert.pem | head -n1)"
}
stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
fds() { ls "/proc/$1/fd" | wc -l; }
# Samples the server's resident memory and descriptors once a second while any of the given
# processes runs, into the caller's peak (kB) and peak_fds.
watch_peaks() {
  while :; do
    local p alive=""
    for p in "$@"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ -n "$alive" ] || break
    local r f; r=$(rss_kb "$server_pid" 2>/dev/null || echo 0); f=$(fds "$server_pid" 2>/dev/null || echo 0)
    [ "${r:-0}" -gt "$peak" ] && peak=$r
    [ "$f" -gt "$peak_fds" ] && peak_fds=$f
    sleep 1
  done
}
count() { grep -c -- "$1" "$2" || true; }

case "$what" in
  guess)
    seconds="${2:-60}"
    echo "| parallel | seconds | attempts answered | checked (wrong password) | refused unchecked | turned away at once (log lines) | checked per 900 s |"
    echo "| --- | --- | --- | --- | --- | --- | --- |"
    for parallel in 1 50 500; do
      start_server "$work/guess-$parallel.log"
      out="$(python3 "$here/bench/stress.py" guess "$port" "$parallel" "$seconds")"
      stop_server
      log="$work/guess-$parallel.log"
      checked=$(count "authentication failed: wrong password" "$log")
      unchecked=$(count "password not checked" "$log")
      blocked=$(count "blocked after repeated authentication failures$" "$log")
      refusals=$(count "too many connections waiting to authenticate" "$log")
      answered=$(sed -E 's/.*answered ([0-9]+).*/\1/' <<<"$out")
      echo "| $parallel | $seconds | $answered | $checked | $unchecked | blocked at connect $blocked, over the limit $refusals | $checked |"
    done
    ;;
  hold)
    seconds="${2:-40}"
    echo "| peers | kind | server descriptor limit | sources | honest logins | median s | max s | most tries | server fds (peak) | log: refused lines |"
    echo "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |"
    run_hold() {  # PEERS MODE SOURCES LIMIT
      local peers="$1" mode="$2" sources="$3" limit="$4"
      if [ "$limit" = raised ]; then
        start_server "$work/hold.log"
      else
        start_server "$work/hold.log" prlimit --nofile="$limit"
      fi
      python3 "$here/bench/stress.py" hold "$port" "$peers" "$seconds" "$mode" "$sources" >"$work/hold.out" &
      local client=$!
      sleep 5  # the peers are in place
      python3 "$here/bench/stress.py" honest "$port" "$((seconds - 10))" >"$work/honest.out" &
      local honest=$!
      local peak=0
      while kill -0 "$client" 2>/dev/null || kill -0 "$honest" 2>/dev/null; do
        local f; f=$(fds "$server_pid" 2>/dev/null || echo 0)
        [ "$f" -gt "$peak" ] && peak=$f
        sleep 1
      done
      wait "$client" || true
      wait "$honest" || true
      stop_server
      local out; out="$(cat "$work/honest.out")"
      local logins median worst tries
      logins=$(sed -E 's/.*logins ([0-9]+) failed ([0-9]+).*/\1 (\2 failed)/' <<<"$out")
      median=$(sed -E 's/.*median_s ([0-9.na]+).*/\1/' <<<"$out")
      worst=$(sed -E 's/.*max_s ([0-9.na]+).*/\1/' <<<"$out")
      tries=$(sed -E 's/.*tries_max ([0-9]+).*/\1/' <<<"$out")
      echo "| $peers | $mode | $limit | $sources | $logins | $median | $worst | $tries | $peak | $(count "too many connections waiting" "$work/hold.log") |"
    }
    for peers in 10 100 1000 10000; do run_hold "$peers" silent 1 raised; done
    for peers in 10 1000 10000; do run_hold "$peers" drip 1 raised; done
    for peers in 100 1000 10000; do run_hold "$peers" silent 1 256; done
    seconds="${HOLD_SPREAD_SECONDS:-100}"
    run_hold 1000 silent 1000 raised
    ;;
  access)
    seconds="${2:-45}"
    echo "| attack | sources | connections | honest logins (within 5 s) | median s | max s | most tries | checked guesses | checked per s | log: refused lines | server RSS peak MB | fds peak |"
    echo "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |"
    run_access() {  # KIND PEERS SOURCES
      local kind="$1" peers="$2" sources="$3"
      start_server "$work/access.log"
      if [ "$kind" = guess ]; then
        python3 "$here/bench/stress.py" guess "$port" "$peers" "$seconds" "$sources" >"$work/attack.out" &
      else
        python3 "$here/bench/stress.py" hold "$port" "$peers" "$seconds" "$kind" "$sources" >"$work/attack.out" &
      fi
      local attack=$!
      sleep 5  # the peers are in place
      python3 "$here/bench/stress.py" honest "$port" "$((seconds - 10))" >"$work/honest.out" &
      local honest=$! peak=0 peak_fds=0
      watch_peaks "$honest"
      wait "$honest" || true
      wait "$attack" || true
      stop_server
      local out; out="$(cat "$work/honest.out")"
      local logins median worst tries within checked
      logins=$(sed -E 's/.*logins ([0-9]+) failed ([0-9]+).*/\1 (\2 failed)/' <<<"$out")
      within=$(sed -E 's/.*within_5s ([0-9]+).*/\1/' <<<"$out")
      median=$(sed -E 's/.*median_s ([0-9.na]+).*/\1/' <<<"$out")
      worst=$(sed -E 's/.*max_s ([0-9.na]+).*/\1/' <<<"$out")
      tries=$(sed -E 's/.*tries_max ([0-9]+).*/\1/' <<<"$out")
      checked=$(count "authentication failed: wrong password" "$work/access.log")
      local rate; rate=$(awk -v c="$checked" -v s="$seconds" 'BEGIN {printf "%.2f", c / s}')
      local refused; refused=$(grep -c "password refused" "$work/honest.out" || true)
      echo "| $kind | $sources | $peers | $logins ($within within 5 s; password refused $refused) | $median | $worst | $tries | $checked | $rate | $(count "too many connections waiting" "$work/access.log") | $((peak / 1024)) | $peak_fds |"
    }
    # ACCESS_ROWS picks rows: KIND:CONNECTIONS:SOURCES each.
    for row in ${ACCESS_ROWS:-silent:100:10 silent:1000:1000 tls:1000:1000 guess:1000:1000 guess:200:200}; do
      IFS=: read -r kind peers sources <<<"$row"
      run_access "$kind" "$peers" "$sources"
    done
    ;;
  tls)
    # The TLS handshake's signing off the server loop: CPU of the loop thread and of the
    # worker pool per handshake, in a flood of 50 parallel handshakes.
    seconds="${2:-20}"
    # CPU ticks of the server's threads by name, "name ticks" per line; of the threads named
    # "vnc-server" the first is the server loop ("loop"), the rest its worker pool ("worker").
    thread_ticks() {
      python3 - "$server_pid" <<'PY'
import collections, glob, sys
ticks = collections.Counter()
stats = sorted(glob.glob(f"/proc/{sys.argv[1]}/task/*/stat"), key=lambda p: int(p.split("/")[4]))
loop_seen = False
for stat in stats:
    try:
        text = open(stat).read()
    except OSError:
        continue
    name = text[text.index("(") + 1:text.rindex(")")].replace(" ", "_")
    if name == "vnc-server":
        name = "worker" if loop_seen else "loop"
        loop_seen = True
    fields = text[text.rindex(")") + 2:].split()
    ticks[name] += int(fields[11]) + int(fields[12])  # utime, stime
for name, n in ticks.items():
    print(name, n)
PY
    }
    start_server "$work/tls.log"
    before="$(thread_ticks)"
    out="$(python3 "$here/bench/stress.py" tls "$port" 50 "$seconds")"
    after="$(thread_ticks)"
    stop_server
    done_n=$(sed -E 's/handshakes ([0-9]+).*/\1/' <<<"$out")
    hz=$(getconf CLK_TCK)
    echo "TLS flood, $seconds s, 50 parallel: $out"
    join <(sort <<<"$before") <(sort <<<"$after") | awk -v n="$done_n" -v hz="$hz" \
      '{d = $3 - $2; if (d > 0) printf "  thread %-16s %7.2f CPU s  %6.3f ms per handshake\n", $1, d / hz, 1000 * d / hz / (n > 0 ? n : 1)}'
    ;;
  paste)
    rounds="${2:-3}"
    echo "| while another viewer pastes | sent in | handled by the server in | server log: files received / images | round trips | median ms | p99 ms | max ms |"
    echo "| --- | --- | --- | --- | --- | --- | --- | --- |"
    run_paste() {  # LABEL KIND COUNT
      local log="$work/paste-$2.log"
      start_server "$log"
      local took="-" handled="-"
      python3 "$here/bench/stress.py" roundtrip "$port" 8 >"$work/rt.out" &
      local measure=$!
      if [ "$2" != none ]; then
        sleep 1
        local t0; t0=$(date +%s.%N)
        python3 "$here/bench/stress.py" paste "$port" "$2" "$3" >"$work/paste.out" &
        local paster=$!
        # When the server has handled the whole paste (its log says so for every item).
        local want="$3" what="clipboard image ("
        [ "$2" = files ] && want=10000 && what=" received "
        for _ in $(seq 300); do
          [ "$(count "$what" "$log")" -ge "$want" ] && break
          sleep 0.1
        done
        handled="$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f s", b - a}')"
        wait "$paster" || true
        took=$(sed -E 's/pasted in ([0-9.]+) s/\1 s/' "$work/paste.out")
      fi
      wait "$measure" || true
      stop_server
      read -r _ n _ median _ p99 _ max <"$work/rt.out"
      local got; got="$(count " received " "$log") / $(count "clipboard image (" "$log")"
      echo "| $1 | $took | $handled | $got | $n | $median | $p99 | $max |"
    }
    run_paste "nothing" none 0
    run_paste "a batch of 10,000 empty files" files 1
    run_paste "$rounds images of 16 MiB" image "$rounds"
    ;;
  soak)
    seconds="${2:-600}"
    gcc -O2 -o "$work/vnc_probe" "$here/tests/interop/vnc_probe.c" -lvncclient
    gcc -O2 -o "$work/x11_animate" "$here/bench/x11_animate.c" -lxcb -lm
    "$work/x11_animate" 640 360 15 &
    pids+=($!)
    start_server "$work/soak.log"
    sample() { echo "$1: rss $(rss_kb "$server_pid") kB, fds $(fds "$server_pid")"; }
    sample "before"
    # SOAK_ROUNDS=N repeats the whole round on the same server: what stays after the viewers
    # left should not grow from round to round.
    for round in $(seq "${SOAK_ROUNDS:-1}"); do
      viewers=()
      rm -f "$work"/viewer-*.out
      for wave in 0 1 2 3 4; do
        for i in $(seq 10); do
          VNC_PASSWORD="$VERALUME_PASSWORD" "$work/vnc_probe" "127.0.0.1:$port" --auth vencrypt --ca "$cert" \
            --encodings "tight zlib raw" --quality 6 --updates 100000000 --seconds "$seconds" --stats \
            >"$work/viewer-$wave-$i.out" 2>&1 &
          viewers+=($!)
          pids+=($!)
        done
        sleep 3
      done
      sample "round $round: 50 viewers connected ($(count " connected$" "$work/soak.log") connected lines in all)"
      start=$(date +%s)
      while [ $(($(date +%s) - start)) -lt $((seconds - 60)) ]; do
        sleep 60
        sample "round $round: after $(($(date +%s) - start)) s"
      done
      for v in "${viewers[@]}"; do wait "$v" || true; done
      sleep 2
      sample "round $round: all viewers gone"
      ok=0; updates=0
      for f in "$work"/viewer-*.out; do
        line=$(grep '^updates' "$f" || true)
        [ -n "$line" ] && ok=$((ok + 1)) && updates=$((updates + $(awk '{print $2}' <<<"$line")))
      done
      echo "round $round: viewers with updates: $ok of 50, updates in all: $updates"
    done
    echo "server log: $(count " connected$" "$work/soak.log") connected, $(count "closed$" "$work/soak.log") closed, $(count "ERROR" "$work/soak.log") errors"
    stop_server
    ;;
  web)
    seconds="${2:-45}"
    export WEB=1
    echo "| attack | honest RFB logins (within 5 s) | RFB knocks served | honest browser logins (within 5 s) | browser knocks served | log: refused lines | server RSS MB (start, peak) | fds peak |"
    echo "| --- | --- | --- | --- | --- | --- | --- | --- |"
    run_web() {  # PEERS SOURCES
      start_server "$work/web.log"
      local base; base=$(rss_kb "$server_pid")
      if [ "$1" -gt 0 ]; then
        python3 "$here/bench/stress.py" webhold "$web_port" "$1" "$seconds" "$2" >"$work/attack.out" &
        local attack=$!
        sleep 8
      fi
      python3 "$here/bench/stress.py" honest "$port" "$((seconds - 12))" >"$work/honest.out" &
      local honest=$!
      python3 "$here/bench/stress.py" webhonest "$web_port" "$((seconds - 12))" >"$work/webhonest.out" &
      local webhonest=$! peak=0 peak_fds=0
      watch_peaks "$honest" "$webhonest"
      wait "$honest" || true
      wait "$webhonest" || true
      [ "$1" -gt 0 ] && { wait "$attack" || true; }
      stop_server
      local rfb web
      rfb=$(sed -E 's/.*logins ([0-9]+) failed ([0-9]+).*within_5s ([0-9]+).*/\1 (\3; \2 failed)/' "$work/honest.out")
      web=$(sed -E 's/.*logins ([0-9]+) failed ([0-9]+).*within_5s ([0-9]+) knocks ([0-9]+) served ([0-9]+).*/\1 (\3; \2 failed)/' "$work/webhonest.out")
      local web_knocks; web_knocks=$(sed -E 's/.*knocks ([0-9]+) served ([0-9]+).*/\2 of \1/' "$work/webhonest.out")
      local rfb_knocks; rfb_knocks=$(sed -E 's/.*logins ([0-9]+) .*tries_max ([0-9]+).*/\1 logins, at most \2 tries/' "$work/honest.out")
      local label="none"; [ "$1" -gt 0 ] && label="$1 stalled browser connections from $2 addresses"
      echo "| $label | $rfb | $rfb_knocks | $web | $web_knocks | $(count "refused: too many" "$work/web.log") | $((base / 1024)), $((peak / 1024)) | $peak_fds |"
    }
    run_web 0 0
    run_web "${WEB_PEERS:-1000}" "${WEB_SOURCES:-100}"
    ;;
  pingflood)
    seconds="${2:-20}"
    export WEB=1
    start_server "$work/flood.log"
    before=$(rss_kb "$server_pid")
    python3 "$here/bench/stress.py" pingflood "$web_port" "$seconds" >"$work/flood.out" &
    flood=$! peak=0
    while kill -0 "$flood" 2>/dev/null; do
      r=$(rss_kb "$server_pid"); [ "$r" -gt "$peak" ] && peak=$r
      sleep 0.5
    done
    after=$(rss_kb "$server_pid")
    stop_server
    echo "ping flood, $seconds s: $(cat "$work/flood.out"); server RSS $((before / 1024)) MB before, $((peak / 1024)) MB peak, $((after / 1024)) MB after"
    ;;
  fairguess)
    seconds="${2:-70}"
    start_server "$work/fair.log"
    python3 "$here/bench/stress.py" honest "$port" 1 >/dev/null  # the owner's earlier login
    python3 "$here/bench/stress.py" trickle "$port" "$seconds" 3 >"$work/trickle.out" &
    trickler=$!
    sleep 8
    python3 "$here/bench/stress.py" honest "$port" "$((seconds - 20))" >"$work/honest.out"
    wait "$trickler" || true
    stop_server
    echo "| wrong guesses (3/s, each from a new address) | checked | refused unchecked | owner logins | within 5 s | median s | max s | most tries | owner's password refused |"
    echo "| --- | --- | --- | --- | --- | --- | --- | --- | --- |"
    out="$(cat "$work/honest.out")"
    echo "| $(sed -E 's/trickle guesses ([0-9]+).*/\1/' "$work/trickle.out") in $seconds s | $(count "authentication failed: wrong password" "$work/fair.log") | $(count "password not checked" "$work/fair.log") | $(sed -E 's/.*logins ([0-9]+) failed ([0-9]+).*/\1 (\2 failed)/' <<<"$out") | $(sed -E 's/.*within_5s ([0-9]+).*/\1/' <<<"$out") | $(sed -E 's/.*median_s ([0-9.na]+).*/\1/' <<<"$out") | $(sed -E 's/.*max_s ([0-9.na]+).*/\1/' <<<"$out") | $(sed -E 's/.*tries_max ([0-9]+).*/\1/' <<<"$out") | $(grep -c "password refused" <<<"$out" || true) |"
    ;;
  linkcut)
    # A namespace with a veth pair: the server listens on the host end, the viewers run inside.
    ns="vl-cut-$$"; host_if="vlh$$"; ns_if="vln$$"
    ip netns add "$ns"
    cleanup_ns() { ip link del "$host_if" 2>/dev/null || true; ip netns del "$ns" 2>/dev/null || true; }
    trap 'cleanup_ns; cleanup' EXIT
    ip link add "$host_if" type veth peer name "$ns_if"
    ip link set "$ns_if" netns "$ns"
    ip addr add 10.213.77.1/30 dev "$host_if"; ip link set "$host_if" up
    ip netns exec "$ns" ip addr add 10.213.77.2/30 dev "$ns_if"
    ip netns exec "$ns" ip link set "$ns_if" up
    ip netns exec "$ns" ip link set lo up
    export WEB=1 LISTEN=10.213.77.1
    start_server "$work/cut.log"
    ip netns exec "$ns" python3 "$here/bench/stress.py" webview 10.213.77.1 "$web_port" 400 >"$work/webview.out" 2>&1 &
    pids+=($!)
    ip netns exec "$ns" python3 "$here/bench/stress.py" rfbview 10.213.77.1 "$port" 400 >"$work/rfbview.out" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do [ "$(count " connected$" "$work/cut.log")" -ge 2 ] && break; sleep 0.1; done
    sleep 2
    ip netns exec "$ns" ip link set "$ns_if" down
    cut=$(date +%s.%N)
    for _ in $(seq 300); do [ "$(count " closed$" "$work/cut.log")" -ge 2 ] && break; sleep 1; done
    stop_server
    echo "link cut at $(date -d @"${cut%.*}" +%T):"
    grep -E "connected$|closing|disconnected|closed$" "$work/cut.log" | sed 's/^/  /'
    ;;
  *)
    sed -n '2,40p' "$0"
    exit 2
    ;;
esac
