#!/usr/bin/env bash
# Installs what building, testing and the demo need on Debian 12. Safe to run again.
# With arguments, installs those packages instead; --windows installs what the Windows build,
# its tests under Wine and its installer need (scripts/run-windows-tests.sh).
set -euo pipefail
packages=("$@")
if [ "${1:-}" = --windows ]; then
    packages=(
        g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
        mingw-w64-tools wine wine64 nsis
        dpkg-dev cmake ninja-build perl python3 pkg-config xz-utils
        nginx-light openssl
    )
fi
((${#packages[@]})) || packages=(
    build-essential cmake ninja-build pkg-config
    qtbase5-dev qtbase5-dev-tools
    libcurl4-openssl-dev libssl-dev openssl nlohmann-json3-dev libcpp-httplib-dev
    nginx-light chromium xvfb xdotool xauth libxcb1-dev curl time
    fonts-dejavu-core ca-certificates python3 xdg-utils clang-format ccache
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    $SUDO apt-get update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
