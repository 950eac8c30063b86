#!/bin/sh
# The time (wall and CPU) tavrolune-publish takes for a build of one large file of random data (BIG_MB, default
# 1024), with chunk maps and without (--no-chunk-maps), each published RUNS times (default 3)
# into a fresh output directory, warm cache. Usage: bench/run-publish.sh [BIN_DIR]
set -eu
BIN=${1:-build/bin}
BIG_MB=${BIG_MB:-1024}
RUNS=${RUNS:-3}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/publish-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/build"
printf 'launcher' > "$WORK/build/TavroluneLauncher.exe"
head -c $((BIG_MB * 1048576)) /dev/urandom > "$WORK/build/big.pak"
cat "$WORK/build/big.pak" > /dev/null
for mode in --no-chunk-maps ""; do
    for run in $(seq "$RUNS"); do
        rm -rf "$WORK/out"
        # shellcheck disable=SC2086
        /usr/bin/time -f "%e %U %S" -o "$WORK/time" "$BIN/tavrolune-publish" $mode \
            "$WORK/build" "$WORK/out" > /dev/null
        read -r wall user sys < "$WORK/time"
        echo "${mode:-with maps}: run $run: ${wall} s wall, $(echo "$user + $sys" | bc) s CPU"
    done
done
