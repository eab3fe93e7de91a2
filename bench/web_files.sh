#!/usr/bin/env bash
# The web viewer's file throughput in Chromium beside the host's own over TLS, in one run:
# bench_file_throughput (the suite's viewer over VeNCrypt TLS) for the baseline, then the page
# (bench/web_files.mjs) over the browser port. Prints both and the ratios.
#   bench/web_files.sh [MIB] [ROUNDS]        (default 100 MiB, 3 rounds; uses build/)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-$here/build}"
mib="${1:-100}"
rounds="${2:-3}"
cmake --build "$build" -j "${VERALUME_JOBS:-2}" --target veralume-server bench_file_throughput web_client web_viewer_driver >/dev/null
driver="$build/tests/web_viewer/driver"
native="$("$build/bench/bench_file_throughput" "$mib" "$rounds")"
echo "$native"
web="$(VERALUME_SERVER_BIN="$build/src/veralume-server" node "$here/bench/web_files.mjs" "$driver" "$mib" "$rounds" | tail -n 1)"
python3 - "$native" "$web" <<'PY'
import json, re, sys
native, web = sys.argv[1], json.loads(sys.argv[2])
def figure(label):
    return float(re.search(re.escape(label) + r"\s+([0-9.]+)", native).group(1))
paste, copy = figure("paste: viewer -> host receive folder"), figure("copy: host clipboard -> viewer (BEGIN to END)")
print()
print(f"Web viewer in Chromium, {web['mib']} MiB each way over the browser port (median of {web['rounds']} rounds)")
print(f"{'':44} {'MiB/s':>8} {'vs native':>10}")
print(f"{'paste: page -> host receive folder':44} {web['paste']:8.1f} {web['paste'] / paste:10.2f}")
print(f"{'copy: host clipboard -> page (BEGIN to file)':44} {web['copy']:8.1f} {web['copy'] / copy:10.2f}")
print()
print("The same browser's bare WebSocket over TLS on 127.0.0.1, same bytes and message sizes (its ceiling):")
print(f"{'  page -> server':44} {web['bareUp']:8.1f}   web paste / bare: {web['paste'] / web['bareUp']:.2f}")
print(f"{'  server -> page':44} {web['bareDown']:8.1f}   web copy / bare:  {web['copy'] / web['bareDown']:.2f}")
print("rounds (MiB/s): paste " + " ".join(f"{x:.0f}" for x in web['pasteRounds']) +
      " | copy " + " ".join(f"{x:.0f}" for x in web['copyRounds']))
PY
