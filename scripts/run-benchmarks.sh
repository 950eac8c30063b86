#!/usr/bin/env bash
# Builds and runs the benchmarks (not tests): figures on standard output, each contender against
# the standard tool in the same run. Generated data goes below $TMPDIR (default /tmp) and is
# deleted afterwards. Sizes can be made smaller for a short run, for example:
#   BENCH_FILES=2000 BENCH_BIG_MIB=128 BENCH_GIB=0.2,1 BENCH_RUNS=1 BENCH_MANIFESTS=10000 \
#       scripts/run-benchmarks.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" --target benchmarks
# First collection of 20,000 files of 1-64 KiB and of one large file, against md5sum; one
# changed file in 1, 5 and 20 GiB installations, with and without the digest cache.
"$BUILD_DIR"/bin/bench_checksums --files "${BENCH_FILES:-20000}" --big-mib "${BENCH_BIG_MIB:-1024}" \
    --runs "${BENCH_RUNS:-3}" --gib "${BENCH_GIB:-1,5,20}" --file-kib "${BENCH_FILE_KIB:-1024}"
# An update check with nothing to do; the remote manifest's parse + compare against python.
# shellcheck disable=SC2086
"$BUILD_DIR"/bin/bench_getupdates ${BENCH_MANIFESTS:-10000 100000}
# Signed releases: verifying a statement, SHA-256 beside MD5 over 1 GiB, a check with keys.
"$BUILD_DIR"/bin/bench_release --files "${BENCH_SIGNED_FILES:-10000}" --mib "${BENCH_BIG_MIB:-1024}"
# Content-defined chunks: the cut's speed and the bytes each kind of change would move.
"$BUILD_DIR"/bin/bench_chunks --mib "${BENCH_BIG_MIB:-1024}"
# The network: downloads from nginx against curl and md5sum, the latency proxy, a resume.
# Sizes through BIG_MB, SMALL_FILES, PROXY_FILES, PROXY_RTT_MS, PROXY_MBIT, the parts through
# PARTS (see the script); DOWNLOADS=0 leaves them out.
if [ "${DOWNLOADS:-1}" != 0 ]; then
    BUILD_DIR="$BUILD_DIR" bench/run-downloads.sh
fi
# A server lying about a chunked file (its size, its map): the bytes kept, the peak memory and
# the whole-file fallback's bytes against curl. CHUNK_LIES=0 leaves it out.
if [ "${CHUNK_LIES:-1}" != 0 ]; then
    BUILD_DIR="$BUILD_DIR" CASES=lies bench/run-chunks.sh
fi
