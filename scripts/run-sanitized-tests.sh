#!/usr/bin/env bash
# Builds everything with the address and undefined-behaviour sanitizers into ./build-asan (or
# $ASAN_BUILD_DIR) and runs the whole suite there; then, with the thread sanitizer, builds the
# tests of the hashing pool and of the HTTP client's transfers into ./build-tsan and runs them.
# A report fails its test.
#
# The download tests stay out of the thread-sanitizer run: Qt 5 is not built with it and its
# QMutex waits on futexes, so the order that a finished QThread or a queued signal gives is
# invisible to it, and it reports those hand-overs between our threads as races.
# Extra arguments go to ctest for the address-sanitizer run (e.g. -R test_downloads).
set -euo pipefail
cd "$(dirname "$0")/.."
phase() {
    echo "run-sanitized-tests: $1 took $((SECONDS - started)) s"
    started=$SECONDS
}
started=$SECONDS
scripts/install-deps.sh

source scripts/compiler-cache.sh
status=0
ASAN_DIR=${ASAN_BUILD_DIR:-build-asan}
cmake -S . -B "$ASAN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAVROLUNE_SANITIZE=address,undefined "${COMPILER_CACHE[@]}" >/dev/null
cmake --build "$ASAN_DIR" --parallel "$(nproc)"
phase "the address-sanitizer build"
# Leaks are left to the leak checker of a debugging session: Qt's and fontconfig's caches that
# live until exit would bury a real report. Memory errors and undefined behaviour abort.
# disable_coredump=0: the sanitizer would otherwise lower the core-dump limit itself, and the
# tests that check what a child inherits would see its limit instead of the one they gave.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1:detect_stack_use_after_return=1:disable_coredump=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd "$ASAN_DIR" && ctest -j2 --output-on-failure --timeout 900 "$@") || status=1
phase "the tests under the address sanitizer"
unset ASAN_OPTIONS UBSAN_OPTIONS

if [ $# -eq 0 ]; then
    TSAN_DIR=${TSAN_BUILD_DIR:-build-tsan}
    tsan_tests=(test_checksums test_httpclient)
    cmake -S . -B "$TSAN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DTAVROLUNE_SANITIZE=thread "${COMPILER_CACHE[@]}" >/dev/null
    cmake --build "$TSAN_DIR" --parallel "$(nproc)" $(printf -- '--target %s ' "${tsan_tests[@]}")
    phase "the thread-sanitizer build"
    export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(pwd)/tests/tsan.supp"
    (cd "$TSAN_DIR" && ctest -j2 --output-on-failure --timeout 900 \
        -R "^($(IFS='|'; echo "${tsan_tests[*]}"))\$") || status=1
    phase "the tests under the thread sanitizer"
fi
exit $status
