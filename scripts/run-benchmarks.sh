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
# The network: downloads from nginx against curl and md5sum, the latency proxy, a resume.
# Sizes through BIG_MB, SMALL_FILES, PROXY_FILES, PROXY_RTT_MS, PROXY_MBIT (see the script);
# DOWNLOADS=0 leaves them out.
if [ "${DOWNLOADS:-1}" != 0 ]; then
    BUILD_DIR="$BUILD_DIR" bench/run-downloads.sh
fi
