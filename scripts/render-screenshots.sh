#!/usr/bin/env bash
# Redraws the pictures of the launcher's window shown in the README (docs/images) with
# tavrolune-render: offscreen, in a throw-away installation, no server contacted. Run it after
# changing the window and commit the PNG files it writes.
#
#   scripts/render-screenshots.sh             # docs/images, from the Linux build
#   scripts/render-screenshots.sh --windows   # docs/images/windows, the Windows build under
#                                             # Wine drawing through the system's own platform
#                                             # (run scripts/run-windows-tests.sh first)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = --windows ]; then
    build=${WINDOWS_BUILD_DIR:-build-windows}
    images=docs/images/windows
    mkdir -p "$images"
    export WINEPREFIX=${WINEPREFIX:-$(cd "$build" && pwd)/wineprefix} WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
    echo "==> Drawing the window's panels into $images under Wine"
    "$(command -v wine64 || echo /usr/lib/wine/wine64)" "$build/bin/tavrolune-render.exe" \
        "Z:$(cd "$images" && pwd)"
    exit 0
fi

echo "==> Building tavrolune-render"
scripts/build.sh tavrolune_render
images=docs/images
mkdir -p "$images"
echo "==> Drawing the window's panels into $images"
"${BUILD_DIR:-build}/bin/tavrolune-render" "$images"
