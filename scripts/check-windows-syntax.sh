#!/usr/bin/env bash
# Checks with mingw-w64 that every source the Windows build of the server and the tray
# application compiles also compiles for Windows: the portable code, the Windows layers and
# the two programs, against the real headers of their dependencies. Debian has no Windows
# build of Qt, OpenSSL, Asio and the rest, but their headers are the same for every target
# (OpenSSL's configuration header aside, which only sizes types here), so a syntax-only pass
# through them with <windows.h> in scope finds what a Windows build would trip over: a macro
# of <windows.h> that shadows one of our names, a socket handle taken for an int, a POSIX-only
# call.
#   scripts/check-windows-syntax.sh GENERATED_DIR   (the build's generated/ folder)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
generated="${1:?usage: $0 GENERATED_DIR}"
cxx="${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}"
command -v "$cxx" >/dev/null || cxx=x86_64-w64-mingw32-g++
command -v "$cxx" >/dev/null || { echo "mingw-w64 is not installed (scripts/deps.sh installs it)"; exit 1; }

# Only the dependencies' own folders: the Linux system headers must stay out of sight.
inc="$(mktemp -d)"
trap 'rm -rf "$inc"' EXIT
mkdir -p "$inc/openssl"
for dep in asio asio.hpp nlohmann turbojpeg.h zlib.h zconf.h CLI qt6keychain wslay; do
  [ -e "/usr/include/$dep" ] || { echo "missing header /usr/include/$dep"; exit 1; }
  ln -s "/usr/include/$dep" "$inc/$dep"
done
ln -s /usr/include/openssl/* "$inc/openssl/"
for f in /usr/include/*-linux-gnu/openssl/*; do ln -sf "$f" "$inc/openssl/"; done
qt="$(ls -d /usr/include/*-linux-gnu/qt6 | head -n 1)"

# The sources the Windows build compiles: every capability folder's portable sources and its
# win/ layer, the server's top level, the protocol library, the application and its win/
# layer, and the two programs.
shopt -s nullglob
sources=("$here"/src/common/*.cpp "$here"/src/common/platform/win/*.cpp "$here"/src/server/*.cpp)
for part in "$here"/src/server/*/ "$here"/src/server/*/*/; do
  [ "$(basename "$part")" = platform ] && continue
  sources+=("$part"*.cpp "$part"platform/win/*.cpp)
done
sources+=("$here"/src/app/*.cpp "$here"/src/app/platform/win/*.cpp "$here"/src/server_cli.cpp "$here"/src/run_server_app.cpp)

flags=(-std=c++20 -fsyntax-only -Wall -Wno-unknown-pragmas -DWIN32_LEAN_AND_MEAN -DNOMINMAX -DUNICODE -D_UNICODE -D_WIN32_WINNT=0x0A00
       -DASIO_STANDALONE -DASIO_NO_DEPRECATED -DASIO_DISABLE_STD_ALIGNED_ALLOC
       -I"$here/src" -I"$generated" -isystem "$inc" -isystem "$qt")
for module in QtCore QtGui QtWidgets QtNetwork; do flags+=(-isystem "$qt/$module"); done

# Two at a time: each unit pulls in Asio or Qt.
failed=0
printf '%s\n' "${sources[@]}" | xargs -P "${VERALUME_JOBS:-2}" -I{} sh -c \
  'if out=$("$0" "$@" "{}" 2>&1); then echo "ok {}"; else echo "FAILED {}"; echo "$out" | grep -E "error" | head -n 5; exit 1; fi' \
  "$cxx" "${flags[@]}" || failed=1
echo "${#sources[@]} sources checked for Windows"
exit $failed
