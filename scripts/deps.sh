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
  tigervnc-tools novnc websockify chromium firefox-esr webkit2gtk-driver iproute2
  gnome-keyring dbus-x11 libsecret-tools
  g++-mingw-w64-x86-64-posix googletest wine wine64
  clang libwslay-dev icnsutils
  avahi-daemon avahi-utils libavahi-client-dev dbus
)
if [ "${VERALUME_DEPS_EXTRA:-}" = "fuzz" ]; then
  packages+=(libclang-rt-14-dev)
fi

# npm comes with Node.js where that is installed from elsewhere; otherwise Debian's.
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if [ ${#missing[@]} -ne 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The current noVNC release for the viewer tests (Debian ships an older one), from npm into a
# cache outside the source tree; tests/viewers looks for it in the same place.
novnc_version=1.7.0
novnc_dir="${VERALUME_NOVNC_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/veralume/novnc-$novnc_version}"
if [ ! -f "$novnc_dir/node_modules/@novnc/novnc/core/rfb.js" ]; then
  echo "Installing noVNC $novnc_version into $novnc_dir"
  mkdir -p "$novnc_dir"
  npm install --prefix "$novnc_dir" --no-audit --no-fund --no-save --silent "@novnc/novnc@$novnc_version" ||
    echo "noVNC $novnc_version could not be installed; its viewer tests will be skipped" >&2
fi
