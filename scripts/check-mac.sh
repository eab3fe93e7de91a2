#!/usr/bin/env bash
# Type-checks the macOS layer with clang against our own minimal stand-ins for the Apple SDK
# (tests/mac_sdk_standins), at the deployment target the build sets. Nothing is compiled to
# code or linked: this catches misspelt calls, wrong argument types, Objective-C++ mistakes,
# calls newer than the deployment target and calls a current SDK has obsoleted, but not a
# difference between the stand-ins and the real SDK. Only a Mac proves the rest.
#
#   scripts/check-mac.sh [DEPLOYMENT_TARGET]   (default: the one in CMakeLists.txt)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cxx="${CLANGXX:-clang++}"
command -v "$cxx" >/dev/null || { echo "clang++ is not installed (scripts/deps.sh installs it)"; exit 1; }
target="${1:-$(sed -n 's/^set(VERALUME_MACOS_MIN \([0-9.]*\)).*/\1/p' "$here/CMakeLists.txt")}"
[ -n "$target" ] || { echo "no deployment target found"; exit 1; }
major="${target%%.*}"
minor="${target#*.}"
[ "$minor" = "$target" ] && minor=0
version=$((major * 10000 + minor * 100))

flags=(-std=c++20 -fsyntax-only -Wall -Wextra -Werror -Wno-unused-parameter -fblocks
       -DVERALUME_STANDIN_MACOS="$version" -I"$here/tests/mac_sdk_standins" -I"$here/src")
objc_flags=(-x objective-c++ -fobjc-arc -fobjc-runtime=macosx-"$target")

shopt -s nullglob
status=0
for src in "$here"/src/server/*/platform/mac/*.mm; do
  if "$cxx" "${flags[@]}" "${objc_flags[@]}" "$src"; then echo "checked ${src#$here/}"; else status=1; fi
done
for src in "$here"/src/server/*/platform/mac/*.cpp "$here"/src/app/platform/mac/*.cpp; do
  if "$cxx" "${flags[@]}" -x c++ "$src"; then echo "checked ${src#$here/}"; else status=1; fi
done

# The stand-ins must refuse what a current Xcode refuses, or the checks above prove nothing.
# (A folder: macOS's mktemp has no --suffix, and clang needs the .cpp ending.)
probe_dir="$(mktemp -d)"
trap 'rm -rf "$probe_dir"' EXIT
probe="$probe_dir/probe.cpp"
printf '#include <CoreGraphics/CoreGraphics.h>\nvoid probe() { (void)CGDisplayCreateImage(CGMainDisplayID()); }\n' >"$probe"
if "$cxx" "${flags[@]}" -x c++ "$probe" 2>/dev/null; then
  echo "the stand-ins accept an obsoleted call"
  status=1
fi
# No obsoleted call by name anywhere in the sources (the stand-ins cover only what we use).
if grep -rnE 'CGDisplayCreateImage|CGWindowListCreateImage|CGDisplayCreateImageForRect' \
     "$here"/src --include='*.cpp' --include='*.mm' --include='*.h'; then
  echo "an obsoleted macOS call is named above"
  status=1
fi
# The bundle claims the same oldest macOS as the build targets.
if ! grep -A1 '<key>LSMinimumSystemVersion</key>' "$here/packaging/macos/Info.plist.in" |
     grep -q '<string>${VERALUME_MACOS_MIN}</string>'; then
  echo "Info.plist.in: LSMinimumSystemVersion is not the deployment target"
  status=1
fi
exit $status
