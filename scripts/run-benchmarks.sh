#!/usr/bin/env bash
# Builds and runs the benchmarks (not tests): figures on standard output. Generated data goes
# below $TMPDIR (default /tmp) and is deleted afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" --target benchmarks
"$BUILD_DIR"/bin/bench_checksums
"$BUILD_DIR"/bin/bench_getupdates
