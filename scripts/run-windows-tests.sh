#!/usr/bin/env bash
# Cross-builds the platform library, Updater.exe and their tests for Windows with mingw-w64
# (into ./build-windows, or $WINDOWS_BUILD_DIR) and runs the tests under Wine, headless.
# Extra arguments go to ctest (e.g. -R platform_updater).
set -euo pipefail
cd "$(dirname "$0")/.."
# Each phase's wall time, for keeping an eye on what this adds to CI.
phase() {
    echo "run-windows-tests: $1 took $((SECONDS - started)) s"
    started=$SECONDS
}
started=$SECONDS

scripts/install-deps.sh g++-mingw-w64-x86-64-posix wine64 wine

phase "installing packages"

BUILD_DIR=${WINDOWS_BUILD_DIR:-build-windows}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DTAVROLUNE_PLATFORM_ONLY=ON >/dev/null
cmake --build "$BUILD_DIR" --parallel "$(nproc)"
phase "the cross-build"

# A prefix of our own, made once per build directory; no display is needed.
export WINEPREFIX=${WINEPREFIX:-$(cd "$BUILD_DIR" && pwd)/wineprefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export DISPLAY=
WINE=$(command -v wine64 || echo /usr/lib/wine/wine64)
mkdir -p "$WINEPREFIX"
# A persistent server for the whole run: otherwise every program waits seconds for the server
# that holds its output pipe to go away.
wineserver -p
"$WINE" wineboot --init
phase "the Wine prefix"
trap 'wineserver -k || true' EXIT
cd "$BUILD_DIR"
status=0
ctest --output-on-failure --timeout 600 "$@" || status=$?
phase "the tests under Wine"
exit $status
