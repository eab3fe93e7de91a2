#!/usr/bin/env bash
# Compiles every Windows-only source (and the portable Windows logic) with mingw-w64,
# so that the Windows layer stays buildable from this machine.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cxx="${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}"
command -v "$cxx" >/dev/null || cxx=x86_64-w64-mingw32-g++
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
shopt -s nullglob
sources=("$here"/src/common/platform/win/*.cpp "$here"/src/server/*/platform/win/*.cpp "$here"/src/server/*/*_win.cpp "$here"/src/app/platform/win/*.cpp)
if [ ${#sources[@]} -eq 0 ]; then
  echo "no Windows sources"
  exit 0
fi
for src in "${sources[@]}"; do
  "$cxx" -std=c++20 -Wall -Werror -DWIN32_LEAN_AND_MEAN -DUNICODE -D_UNICODE -I"$here/src" \
    -c "$src" -o "$out/$(basename "$src").o"
  echo "compiled ${src#$here/}"
done
