#!/usr/bin/env bash
# Builds the launcher's Windows dependencies from Debian's own source packages with mingw-w64
# (-posix): nghttp2, OpenSSL, libcurl (OpenSSL + nghttp2, for HTTP/2 and the same certificate
# checks as on Linux) and a trimmed qtbase (Core, Gui, Widgets, Concurrent, Network, Test and
# the windows, offscreen and minimal platform plugins).
#
# Each one is installed into a cache directory outside the checkout, named after its source
# version and the flags it was built with, and reused while it is complete: a build counts as
# complete only once its stamp is written, after the install, so an interrupted build is
# started again from scratch. Prints the prefix to use (CMAKE_PREFIX_PATH) as its last line.
#
#   scripts/build-windows-deps.sh            # everything, reusing what is complete
#   scripts/build-windows-deps.sh qtbase     # one part only (headers, nghttp2, openssl, curl,
#                                            # qtbase)
#
# TAVROLUNE_WINDOWS_DEPS chooses the cache (default /var/cache/tavrolune-windows-deps);
# JOBS the parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
here=$(pwd)

CACHE=${TAVROLUNE_WINDOWS_DEPS:-/var/cache/tavrolune-windows-deps}
JOBS=${JOBS:-$(nproc)}
TRIPLE=x86_64-w64-mingw32

log() { echo "build-windows-deps: $*" >&2; }
phase_started=$SECONDS
phase() {
    log "$1 took $((SECONDS - phase_started)) s"
    phase_started=$SECONDS
}

scripts/install-deps.sh --windows >&2

# The plain tool names (x86_64-w64-mingw32-g++, ...) point at the -posix compilers, whose
# libstdc++ carries std::thread: Qt, curl and the launcher then share one C++ runtime.
TOOLBIN="$CACHE/toolbin"
mkdir -p "$TOOLBIN"
for tool in gcc g++ c++ cpp; do
    ln -sfn "/usr/bin/$TRIPLE-$tool-posix" "$TOOLBIN/$TRIPLE-$tool"
done
[ -e "/usr/bin/$TRIPLE-c++-posix" ] || ln -sfn "/usr/bin/$TRIPLE-g++-posix" "$TOOLBIN/$TRIPLE-c++"
export PATH="$TOOLBIN:$PATH"

# Debian's source packages need a deb-src line; add one beside the machine's deb lines.
ensure_deb_src() {
    if ! grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
        local SUDO=""
        [ "$(id -u)" -eq 0 ] || SUDO="sudo"
        if [ -f /etc/apt/sources.list.d/debian.sources ]; then
            sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
                $SUDO tee /etc/apt/sources.list.d/tavrolune-deb-src.sources >/dev/null
        else
            grep -hE '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
                $SUDO tee /etc/apt/sources.list.d/tavrolune-deb-src.list >/dev/null
        fi
        $SUDO apt-get update >&2
    elif [ -z "$(apt-cache showsrc nghttp2 2>/dev/null | head -1)" ]; then
        apt-get update >&2 || sudo apt-get update >&2
    fi
}

# The version the machine's Debian offers for a source package, newest first; the first one
# whose files the mirror serves is used (a security update's files can lag its index).
SOURCES="$CACHE/sources"
fetch_source() {
    local package=$1 version
    mkdir -p "$SOURCES"
    for version in $(apt-cache showsrc "$package" | sed -n 's/^Version: //p' | sort -rV | uniq); do
        local upstream=${version#*:}
        upstream=${upstream%-*}
        if ls "$SOURCES/$package"_"$upstream"*.dsc >/dev/null 2>&1 ||
            (cd "$SOURCES" && apt-get source --download-only "$package=$version" >&2 2>/dev/null); then
            echo "$version"
            return 0
        fi
        log "$package $version could not be fetched; trying an older version"
    done
    log "no source of $package could be fetched"
    return 1
}

# A fresh, patched tree of a source package in $WORK/<package>.
unpack_source() {
    local package=$1 version=$2
    local dsc
    dsc=$(ls "$SOURCES/${package}_${version#*:}.dsc")
    rm -rf "${WORK:?}/$package"
    dpkg-source --no-check -x "$dsc" "$WORK/$package" >&2
}

# The cache directory of one part: its package version and the flags it is built with.
part_dir() {
    local name=$1 version=$2 flags=$3
    echo "$CACHE/$name-$version-$(echo "$flags" | sha256sum | cut -c1-12)"
}

WORK=$(mktemp -d /var/tmp/tavrolune-windows-deps.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

ensure_deb_src
phase "preparing"

CMAKE_CROSS=(-G Ninja -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64
    -DCMAKE_C_COMPILER=$TRIPLE-gcc -DCMAKE_CXX_COMPILER=$TRIPLE-g++
    -DCMAKE_RC_COMPILER=$TRIPLE-windres -DCMAKE_FIND_ROOT_PATH=/usr/$TRIPLE
    -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER -DCMAKE_BUILD_TYPE=Release)

build_nghttp2() {
    local version flags
    version=$(fetch_source nghttp2)
    # mingw-w64 has both clock_gettime and GetTickCount64, and this nghttp2 then calls a
    # function it never defines; the Windows clock is the one to use.
    flags="lib-only shared no-clock_gettime ${CMAKE_CROSS[*]}"
    NGHTTP2=$(part_dir nghttp2 "$version" "$flags")
    [ -f "$NGHTTP2/.complete" ] && return 0
    rm -rf "$NGHTTP2"
    unpack_source nghttp2 "$version"
    cmake -S "$WORK/nghttp2" -B "$WORK/nghttp2-build" "${CMAKE_CROSS[@]}" \
        -DCMAKE_INSTALL_PREFIX="$NGHTTP2" -DENABLE_LIB_ONLY=ON -DENABLE_SHARED_LIB=ON \
        -DENABLE_STATIC_LIB=OFF -DENABLE_DOC=OFF -DHAVE_CLOCK_GETTIME=0 >&2
    cmake --build "$WORK/nghttp2-build" --parallel "$JOBS" >&2
    cmake --install "$WORK/nghttp2-build" >&2
    touch "$NGHTTP2/.complete"
    phase "nghttp2 $version"
}

build_openssl() {
    local version flags
    version=$(fetch_source openssl)
    flags="mingw64 shared no-tests no-legacy no-engine"
    OPENSSL=$(part_dir openssl "$version" "$flags")
    [ -f "$OPENSSL/.complete" ] && return 0
    rm -rf "$OPENSSL"
    unpack_source openssl "$version"
    (
        cd "$WORK/openssl"
        # shellcheck disable=SC2086
        ./Configure $flags --cross-compile-prefix=$TRIPLE- --prefix="$OPENSSL" --libdir=lib >&2
        make -j"$JOBS" build_libs >&2
        make install_dev >&2
    )
    touch "$OPENSSL/.complete"
    phase "OpenSSL $version"
}

# Only HTTP and HTTPS: every other protocol is left out of the library.
CURL_FLAGS=(-DBUILD_SHARED_LIBS=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF
    -DCURL_USE_OPENSSL=ON -DUSE_NGHTTP2=ON -DCURL_USE_LIBSSH2=OFF -DCURL_ZLIB=OFF
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_LIBIDN2=OFF -DENABLE_UNIX_SOCKETS=OFF
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON
    -DCURL_DISABLE_FTP=ON -DCURL_DISABLE_FILE=ON -DCURL_DISABLE_DICT=ON -DCURL_DISABLE_GOPHER=ON
    -DCURL_DISABLE_IMAP=ON -DCURL_DISABLE_POP3=ON -DCURL_DISABLE_SMTP=ON -DCURL_DISABLE_RTSP=ON
    -DCURL_DISABLE_TELNET=ON -DCURL_DISABLE_TFTP=ON -DCURL_DISABLE_MQTT=ON -DCURL_DISABLE_SMB=ON)

build_curl() {
    local version flags
    version=$(fetch_source curl)
    flags="${CURL_FLAGS[*]} ${CMAKE_CROSS[*]} $OPENSSL $NGHTTP2"
    CURL=$(part_dir curl "$version" "$flags")
    [ -f "$CURL/.complete" ] && return 0
    rm -rf "$CURL"
    unpack_source curl "$version"
    cmake -S "$WORK/curl" -B "$WORK/curl-build" "${CMAKE_CROSS[@]}" "${CURL_FLAGS[@]}" \
        -DCMAKE_INSTALL_PREFIX="$CURL" -DOPENSSL_ROOT_DIR="$OPENSSL" \
        -DNGHTTP2_INCLUDE_DIR="$NGHTTP2/include" \
        -DNGHTTP2_LIBRARY="$NGHTTP2/lib/libnghttp2.dll.a" >&2
    cmake --build "$WORK/curl-build" --parallel "$JOBS" >&2
    cmake --install "$WORK/curl-build" >&2
    touch "$CURL/.complete"
    phase "curl $version"
}

# Two header-only libraries from their Debian sources: nlohmann/json (the launcher and the
# publishing tool) and cpp-httplib, whole (Debian's package splits it into a header and a
# Linux library), for the tests' local servers.
build_headers() {
    local json httplib
    json=$(fetch_source nlohmann-json3)
    httplib=$(fetch_source cpp-httplib)
    HEADERS=$(part_dir headers "$json-$httplib" "single_include httplib.h")
    [ -f "$HEADERS/.complete" ] && return 0
    rm -rf "$HEADERS"
    unpack_source nlohmann-json3 "$json"
    unpack_source cpp-httplib "$httplib"
    mkdir -p "$HEADERS/include"
    cp -r "$WORK/nlohmann-json3/single_include/nlohmann" "$HEADERS/include/"
    cp "$WORK/cpp-httplib/httplib.h" "$WORK/cpp-httplib/LICENSE" "$HEADERS/include/"
    touch "$HEADERS/.complete"
    phase "headers: nlohmann-json3 $json, cpp-httplib $httplib"
}

# What the launcher, its tools and tests use of Qt, and nothing else: no OpenGL, D-Bus, ICU,
# SQL, XML, printing, tablets, Vulkan or bearer plugins; the third-party libraries it does
# need are Qt's bundled copies, built for Windows with it.
QT_FLAGS=(-opensource -confirm-license -release -shared -strip -nomake examples -nomake tests
    -no-opengl -no-dbus -no-icu -no-openssl -no-vulkan -no-direct2d -no-feature-sql
    -no-feature-xml -no-feature-printer -no-feature-bearermanagement -no-feature-tabletevent
    -no-feature-sessionmanager -no-libjpeg -no-gif -qt-zlib -qt-pcre -qt-libpng -qt-freetype
    -qt-harfbuzz -no-fontconfig)

build_qtbase() {
    local version flags
    version=$(fetch_source qtbase-opensource-src)
    flags="${QT_FLAGS[*]} win32-g++ $TRIPLE-"
    QTBASE=$(part_dir qtbase "$version" "$flags")
    [ -f "$QTBASE/.complete" ] && return 0
    rm -rf "$QTBASE"
    unpack_source qtbase-opensource-src "$version"
    mkdir -p "$WORK/qtbase-build"
    (
        cd "$WORK/qtbase-build"
        "$WORK/qtbase-opensource-src/configure" -prefix "$QTBASE" -xplatform win32-g++ \
            -device-option CROSS_COMPILE=$TRIPLE- "${QT_FLAGS[@]}" >&2
        phase "qtbase configure"
        make -j"$JOBS" >&2
        phase "qtbase compile"
        make install >&2
    )
    touch "$QTBASE/.complete"
    phase "qtbase $version"
}

parts=("$@")
((${#parts[@]})) || parts=(headers nghttp2 openssl curl qtbase)
for part in "${parts[@]}"; do
    case $part in
    nghttp2) build_nghttp2 ;;
    openssl) build_openssl ;;
    curl)
        build_nghttp2
        build_openssl
        build_curl
        ;;
    qtbase) build_qtbase ;;
    headers) build_headers ;;
    *)
        log "unknown part $part"
        exit 2
        ;;
    esac
done
cd "$here"
# The prefixes, separated by semicolons, for CMAKE_PREFIX_PATH.
echo "${QTBASE:-};${CURL:-};${OPENSSL:-};${NGHTTP2:-};${HEADERS:-}"
