#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite.
#   scripts/test.sh              normal build (build/)
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build (build-asan/)
#   scripts/test.sh --tsan       ThreadSanitizer build of the concurrency tests (build-tsan/)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
"$here/scripts/deps.sh"

mode="${1:-normal}"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
if [ "$mode" = "--tsan" ]; then
  # The sessions and the controller are where threads meet: their tests run under TSan.
  cmake -S "$here" -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVERALUME_TSAN=ON \
    -DVERALUME_BENCH=OFF -DVERALUME_APP=OFF >/dev/null
  cmake --build build-tsan -j "${VERALUME_JOBS:-2}" --target test_session test_controller
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$here/tests/tsan.supp"
  status=0
  for t in build-tsan/tests/test_session build-tsan/tests/test_controller; do
    "$t" --gtest_brief=1 || status=1
  done
  exit $status
elif [ "$mode" = "--sanitize" ]; then
  dir=build-asan
  opts=(-DCMAKE_BUILD_TYPE=Debug -DVERALUME_SANITIZE=ON -DVERALUME_BENCH=OFF)
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
else
  dir=build
  opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
fi
"$here/scripts/build.sh" "$dir" "${opts[@]}"
cd "$dir"
ctest --output-on-failure -j "${VERALUME_TEST_JOBS:-2}" --timeout 600
