# Sourced by the build scripts: compile through ccache when it is installed, with paths taken
# relative to the checkout, so a second clone of the same sources (CI's) reuses the objects.
# The build carries debug information, whose compile directory ccache would otherwise hash:
# CCACHE_NOHASHDIR keeps the build directory out of the hash, or no clone ever hits another's.
# Sets COMPILER_CACHE to the CMake arguments that turn it on (empty without ccache).
COMPILER_CACHE=()
if command -v ccache >/dev/null 2>&1; then
    CCACHE_BASEDIR=$(pwd)
    CCACHE_NOHASHDIR=1
    export CCACHE_BASEDIR CCACHE_NOHASHDIR
    COMPILER_CACHE=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
