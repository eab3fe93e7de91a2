#!/usr/bin/env bash
# Installs what building, running and testing Veralume needs on Debian 12.
# Quick when everything is already there: apt-get runs only for missing packages.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  libasio-dev libssl-dev openssl libturbojpeg0-dev zlib1g-dev nlohmann-json3-dev libcli11-dev
  qt6-base-dev qtkeychain-qt6-dev libpixman-1-dev
  libxcb1-dev libxcb-shm0-dev libxcb-randr0-dev libxcb-xtest0-dev libxcb-keysyms1-dev libxcb-xfixes0-dev libxcb-damage0-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb x11-apps x11-utils x11-xserver-utils xdotool xclip x11-xkb-utils libvncserver-dev tigervnc-viewer tigervnc-scraping-server x11vnc
  tigervnc-tools novnc websockify chromium iproute2
  gnome-keyring dbus-x11 libsecret-tools
  g++-mingw-w64-x86-64-posix googletest wine wine64
  clang
)
if [ "${VERALUME_DEPS_EXTRA:-}" = "fuzz" ]; then
  packages+=(libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
