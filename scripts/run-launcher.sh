#!/usr/bin/env bash
# Installs what the launcher needs, builds it, lays out an installation under
# ./build/demo-install and starts the launcher there.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
install_dir=${INSTALL_DIR:-build/demo-install}
mkdir -p "$install_dir"
cp build/bin/TavroluneLauncher.exe build/bin/Updater.exe "$install_dir/"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display found. Run it under a virtual one, for example:"
    echo "  xvfb-run -a scripts/run-launcher.sh"
    exit 1
fi
cd "$install_dir"
exec ./TavroluneLauncher.exe "$@"
