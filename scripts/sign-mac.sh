#!/usr/bin/env bash
# Signs the macOS bundle with the hardened runtime, from the inside out: every framework
# and plug-in, the headless host, then the app itself (Apple advises against --deep).
#
#   scripts/sign-mac.sh Veralume.app [IDENTITY]
#
# IDENTITY "-" (the default) signs ad hoc: enough for the machine that built it and for CI.
# For other Macs, a "Developer ID Application: NAME (TEAMID)" identity from the keychain,
# then notarisation (docs/macos-release.md).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bundle="${1:?usage: $0 BUNDLE.app [IDENTITY]}"
identity="${2:--}"
[ -d "$bundle/Contents/MacOS" ] || { echo "$bundle is not an application bundle"; exit 1; }

if [ "$identity" = "-" ]; then
  entitlements="$here/packaging/macos/adhoc.entitlements"
  timestamp=(--timestamp=none)
else
  entitlements="$here/packaging/macos/Veralume.entitlements"
  timestamp=(--timestamp)  # notarisation wants a secure timestamp
fi
sign() { codesign --force --options runtime "${timestamp[@]}" --sign "$identity" "$@"; }

# Nested code first: loose libraries and plug-ins, then the frameworks.
while IFS= read -r -d '' file; do
  sign "$file"
done < <(find "$bundle/Contents" \( -name '*.dylib' -o -name '*.so' \) -type f -print0)
if [ -d "$bundle/Contents/Frameworks" ]; then
  while IFS= read -r -d '' framework; do
    sign "$framework"
  done < <(find "$bundle/Contents/Frameworks" -maxdepth 1 -name '*.framework' -print0)
fi
# The programs: the host beside the app, then the app (its main program and the bundle).
main="$(/usr/libexec/PlistBuddy -c 'Print :CFBundleExecutable' "$bundle/Contents/Info.plist")"
for program in "$bundle"/Contents/MacOS/*; do
  [ "$(basename "$program")" = "$main" ] && continue
  sign --entitlements "$entitlements" "$program"
done
sign --entitlements "$entitlements" "$bundle"

codesign --verify --strict --verbose=2 "$bundle"
echo "signed $bundle ($([ "$identity" = - ] && echo ad hoc || echo "$identity"))"
