#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*.cpp) with clang and runs each for a while.
#   scripts/fuzz.sh [SECONDS] [BUILD_DIR]      defaults: 60 seconds each, build-fuzz/
#   FUZZERS="transfer_receive" scripts/fuzz.sh 30   only the named targets
# Seeds come from fuzz/corpus/<name>/ (when present); the growing corpus and any crash files
# stay in BUILD_DIR/fuzz-work/<name>/. Exits non-zero when a target finds a failure.
# The harnesses keep their scratch folders in $TMPDIR when set, else in /dev/shm when writable
# (no disk writes to wait for), else in the system's temporary directory.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
dir="${2:-$here/build-fuzz}"
VERALUME_DEPS_EXTRA=fuzz "$here/scripts/deps.sh"

# The library is built with coverage instrumentation and the sanitizers too, so that the
# fuzzers see into it. Asio recognises coroutines only under GCC and MSVC on its own: clang is
# told. Clang 14 cannot emit its function-type check into split coroutines ("Cannot represent
# a difference across sections"), so that one check of UBSan is left out. (The library itself
# pins Asio's frame allocator for every unit.)
sanitize="-fsanitize=address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
CC=clang CXX=clang++ cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVERALUME_FUZZ=ON -DVERALUME_APP=OFF -DVERALUME_TESTS=OFF -DVERALUME_BENCH=OFF -DVERALUME_SANITIZE=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $sanitize -DASIO_HAS_CO_AWAIT=1" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null

shopt -s nullglob
names=()
if [ -n "${FUZZERS:-}" ]; then
  read -r -a names <<<"$FUZZERS"
else
  for src in "$here"/fuzz/*.cpp; do names+=("$(basename "$src" .cpp)"); done
fi
[ ${#names[@]} -eq 0 ] && { echo "no fuzz targets"; exit 0; }

targets=()
for n in "${names[@]}"; do targets+=("fuzz_$n"); done
cmake --build "$dir" --target "${targets[@]}" -j "${VERALUME_JOBS:-2}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
status=0
passed=0
failed=0
for n in "${names[@]}"; do
  work="$dir/fuzz-work/$n"
  mkdir -p "$work/corpus"
  seeds=()
  [ -d "$here/fuzz/corpus/$n" ] && seeds=("$here/fuzz/corpus/$n")
  echo "== fuzz_$n for ${seconds}s"
  if ! "$dir/fuzz/fuzz_$n" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$work/" "$work/corpus" "${seeds[@]}" 2>"$work/log.txt"; then
    echo "fuzz_$n FAILED; see $work/log.txt"
    tail -n 40 "$work/log.txt"
    status=1
    failed=$((failed + 1))
  else
    passed=$((passed + 1))
    grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE)" "$work/log.txt" || true
  fi
done
echo "fuzz: $passed passed, $failed failed"
exit $status
