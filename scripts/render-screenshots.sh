#!/usr/bin/env bash
# Redraws the pictures of the launcher's window shown in the README (docs/images) with
# tavrolune-render: offscreen, in a throw-away installation, no server contacted. Run it after
# changing the window and commit the PNG files it writes.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "==> Building tavrolune-render"
scripts/build.sh tavrolune_render
images=docs/images
mkdir -p "$images"
echo "==> Drawing the window's panels into $images"
"${BUILD_DIR:-build}/bin/tavrolune-render" "$images"
