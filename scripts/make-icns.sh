#!/usr/bin/env bash
# Makes the macOS application icon (.icns) from the icon the app draws itself: the build's
# icon tool renders each size, then iconutil (macOS) or png2icns (Debian's icnsutils) packs
# them.
#
#   scripts/make-icns.sh MAKE_ICON_TOOL OUTPUT.icns
#
# MAKE_ICON_TOOL is the build's veralume_make_icon (build/packaging/veralume_make_icon).
set -euo pipefail
tool="${1:?usage: $0 MAKE_ICON_TOOL OUTPUT.icns}"
out="${2:?usage: $0 MAKE_ICON_TOOL OUTPUT.icns}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen

draw() { "$tool" "$2" "$1" && [ -s "$2" ] || { echo "the icon tool did not draw $1 px"; exit 1; }; }

if command -v iconutil >/dev/null; then
  # The iconset names iconutil expects: each point size at 1x and 2x.
  set_dir="$work/veralume.iconset"
  mkdir "$set_dir"
  for points in 16 32 128 256 512; do
    draw "$points" "$set_dir/icon_${points}x${points}.png"
    draw $((points * 2)) "$set_dir/icon_${points}x${points}@2x.png"
  done
  iconutil -c icns -o "$out" "$set_dir"
elif command -v png2icns >/dev/null; then
  # The sizes png2icns packs (it picks each image's type by its size).
  files=()
  for px in 16 32 128 256 512 1024; do
    draw "$px" "$work/icon_$px.png"
    files+=("$work/icon_$px.png")
  done
  png2icns "$out" "${files[@]}" >/dev/null
else
  echo "neither iconutil (macOS) nor png2icns (apt install icnsutils) is installed"
  exit 1
fi
# An icon file starts with "icns" and its own length.
[ "$(head -c 4 "$out")" = icns ] || { echo "$out is not an icon file"; exit 1; }
echo "made $out"
