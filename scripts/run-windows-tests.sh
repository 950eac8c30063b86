#!/usr/bin/env bash
# The whole launcher for Windows: builds its dependencies from Debian's sources (once; they are
# cached, see scripts/build-windows-deps.sh), cross-builds the project with mingw-w64 into
# ./build-windows (or $WINDOWS_BUILD_DIR), lays the DLLs beside the programs, runs the tests
# under Wine, headless, builds the installer (build-windows/TavroluneSetup.exe) and tests it.
# Extra arguments go to ctest (e.g. -R platform_updater).
set -euo pipefail
cd "$(dirname "$0")/.."
source=$(pwd)
# Each phase's wall time, for keeping an eye on what this adds to CI.
phase() {
    echo "run-windows-tests: $1 took $((SECONDS - started)) s"
    started=$SECONDS
}
started=$SECONDS

scripts/install-deps.sh --windows
phase "installing packages"

deps=$(scripts/build-windows-deps.sh | tail -1)
phase "the Windows dependencies"

# The Windows journey publishes with the Linux tavrolune-publish (the Linux build's, which
# CI has made just before; otherwise only that tool is built).
scripts/install-deps.sh >/dev/null
BUILD_DIR=${BUILD_DIR_LINUX:-build} scripts/build.sh tavrolune_publish >/dev/null
publish=$(cd "${BUILD_DIR_LINUX:-build}/bin" && pwd)/tavrolune-publish
phase "the Linux tavrolune-publish"

BUILD_DIR=${WINDOWS_BUILD_DIR:-build-windows}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_PREFIX_PATH="$deps" \
    -DTAVROLUNE_PLATFORM_ONLY=OFF -DTAVROLUNE_LINUX_PUBLISH="$publish" >/dev/null
cmake --build "$BUILD_DIR" --parallel "$(nproc)"
IFS=';' read -r -a prefixes <<<"$deps"
# The tests run the programs where they were built: the DLLs go there too, with the offscreen
# platform for the headless runs.
DEPLOY_PLUGINS="platforms/qwindows platforms/qoffscreen styles/qwindowsvistastyle" \
    scripts/deploy-windows.sh "$BUILD_DIR/bin" "${prefixes[@]}"
phase "the cross-build"

# What a player gets: the programs and their DLLs, and the installer made of them.
stage="$BUILD_DIR/stage"
rm -rf "$stage"
cmake --install "$BUILD_DIR" --prefix "$stage" >/dev/null
version=$(sed -n 's/^project(TavroluneLauncher VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
makensis -V2 -DSTAGE="$(cd "$stage" && pwd)" -DVERSION="$version" \
    -DOUTFILE="$(cd "$BUILD_DIR" && pwd)/TavroluneSetup.exe" installer/TavroluneSetup.nsi
echo "run-windows-tests: TavroluneSetup.exe is $(stat -c %s "$BUILD_DIR/TavroluneSetup.exe") bytes"
phase "the installer"

# A prefix of our own, made once per build directory; no display is needed.
export WINEPREFIX=${WINEPREFIX:-$(cd "$BUILD_DIR" && pwd)/wineprefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export DISPLAY=
WINE=$(command -v wine64 || echo /usr/lib/wine/wine64)
export TAVROLUNE_WINE=$WINE
mkdir -p "$WINEPREFIX"
# A persistent server for the whole run: otherwise every program waits seconds for the server
# that holds its output pipe to go away. One left running in this prefix (an earlier run cut
# short, a run by hand) is stopped first, since a second one refuses to start.
wineserver -k 2>/dev/null || true
wineserver -p
"$WINE" wineboot --init
phase "the Wine prefix"
trap 'wineserver -k || true' EXIT
cd "$BUILD_DIR"
status=0
ctest --output-on-failure --timeout 600 "$@" || status=$?
phase "the tests under Wine"
exit $status
