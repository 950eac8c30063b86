#!/usr/bin/env bash
# A player's journey on Windows, under Wine, with the real programs:
#
#  1. TavroluneSetup.exe /S installs the launcher for this user (%LOCALAPPDATA%\Tavrolune, a
#     Start-menu shortcut, the uninstaller) with no administrator;
#  2. nginx on Linux serves a newer published build over https (its CA is given to the launcher
#     by SSL_CERT_FILE, the launcher's own CA setting; the settings are in Wine's registry);
#  3. the installed launcher checks, downloads its new build, verifies it, hands over to
#     Updater.exe and comes back as the new build, which fetches the game's files and writes
#     checksums.dat with CR LF line ends and backslashes;
#  4. signed releases (RELEASE_KEYS) in the installer's default folder, which is where the
#     launcher's state would be if it were kept under %LOCALAPPDATA%\Tavrolune: an older release
#     is refused, a rotation is remembered, and a hand-over that Updater.exe could not carry out
#     is not repeated at the next start while the game's files are updated all the same;
#  5. the uninstaller (/S) removes the installation, the shortcut and its registry entry and
#     leaves the settings; with /REMOVESETTINGS the settings go too.
#
#   tests/windows/journey.sh BUILD_DIR TAVROLUNE_PUBLISH
#
# BUILD_DIR is the Windows build (its TavroluneSetup.exe and stage/); TAVROLUNE_PUBLISH the
# Linux tavrolune-publish. WINEPREFIX (with a running wineserver) and TAVROLUNE_WINE come from
# scripts/run-windows-tests.sh. Every wait is bounded.
set -euo pipefail
build=$(cd "$1" && pwd)
publish=$2
WINE=${TAVROLUNE_WINE:-wine}
export WINEDEBUG=-all DISPLAY= QT_QPA_PLATFORM=offscreen

work=$(mktemp -d /tmp/tavrolune-journey.XXXXXX)
nginx_pid=""
cleanup() {
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null
    "$WINE" taskkill /F /IM TavroluneLauncher.exe >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "journey: FAIL: $*" >&2
    exit 1
}
step() { echo "journey: $*"; }
# Waits up to $1 seconds for the command after it to succeed.
within() {
    local limit=$1
    shift
    local end=$((SECONDS + limit))
    until "$@"; do
        ((SECONDS < end)) || return 1
        sleep 0.5
    done
}
unixPath() { "$WINE" winepath -u "$1" 2>/dev/null | tr -d '\r'; }
winVar() { "$WINE" cmd /c echo "%$1%" 2>/dev/null | tr -d '\r'; }
regHas() { "$WINE" reg query "$1" >/dev/null 2>&1; }

# The test CA and the server's certificate for 127.0.0.1.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Tavrolune journey CA" \
    -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$work/server.key" \
    -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$work/san.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -CAcreateserial -days 2 -extfile "$work/san.ext" -out "$work/server.pem" 2>/dev/null

# 1. The silent installation.
step "installing silently"
"$WINE" "$build/TavroluneSetup.exe" /S
local_app=$(winVar LOCALAPPDATA)
install_dir=$(unixPath "$local_app\\Tavrolune")
[ -f "$install_dir/TavroluneLauncher.exe" ] || fail "no launcher in $install_dir"
[ -f "$install_dir/platforms/qwindows.dll" ] || fail "no platform plugin installed"
[ -f "$(unixPath "$local_app\\Tavrolune Setup\\Uninstall.exe")" ] || fail "no uninstaller"
start_menu=$(unixPath "$(winVar APPDATA)\\Microsoft\\Windows\\Start Menu\\Programs\\Tavrolune")
[ -f "$start_menu/Tavrolune Launcher.lnk" ] || fail "no Start-menu shortcut in $start_menu"
regHas 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tavrolune' ||
    fail "no uninstall entry"

# 2. The newer build: the launcher changed (bytes after its image, which Windows ignores), the
# game and its data added; everything else as installed.
step "publishing a newer build"
mkdir -p "$work/release"
cp -r "$build/stage/." "$work/release/"
printf 'a newer build' >>"$work/release/TavroluneLauncher.exe"
new_launcher=$(md5sum <"$work/release/TavroluneLauncher.exe" | cut -d' ' -f1)
mkdir -p "$work/release/bin/win" "$work/release/data/maps"
printf 'MZ the game' >"$work/release/bin/win/Tavrolune.exe"
head -c 300000 /dev/urandom >"$work/release/data/maps/first map.pak"
"$publish" "$work/release" "$work/published" >/dev/null
mkdir -p "$work/nginx"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
sed -e "s|@PREFIX@|$work/nginx|" -e "s|@LISTEN@|127.0.0.1:$port ssl http2|" \
    -e "s|@TLS@|ssl_certificate $work/server.pem; ssl_certificate_key $work/server.key;|" \
    -e "s|@ROOT@|$work/published/current|" \
    -e "s|access_log off;|access_log $work/nginx/access.log;|" \
    "$(dirname "$0")/../../tools/nginx/update-server.conf.in" >"$work/nginx/nginx.conf"
timeout 600 nginx -p "$work/nginx" -e stderr -c "$work/nginx/nginx.conf" &
nginx_pid=$!
within 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null || fail "nginx did not start"

# The settings, where the launcher reads them on Windows: the user's registry.
key='HKCU\Software\Tavrolune\TavroluneLauncher'
setting() { "$WINE" reg add "$key" /v "$1" /t REG_SZ /d "$2" /f >/dev/null; }
setting SERVER_ENDPOINT "https://127.0.0.1:$port"
setting SITE_ENDPOINT "https://127.0.0.1:$port"
setting ANALYTICS_ENDPOINT ""
setting tracking_id ""
setting client_id "$(printf 'a%.0s' {1..40})"
setting client_secret "$(printf 'b%.0s' {1..128})"

# 3. The launcher from its installation, as the shortcut starts it. Its CA through its own
# setting, in the form Windows programs take paths.
step "running the installed launcher"
export SSL_CERT_FILE="Z:${work//\//\\}\\ca.pem"
(cd "$install_dir" && "$WINE" TavroluneLauncher.exe >"$work/launcher.log" 2>&1 &)
checksums="$install_dir/checksums.dat"
game_listed() { [ -f "$checksums" ] && grep -aq 'first map.pak' "$checksums"; }
within 240 game_listed || {
    cat "$work/launcher.log" "$work/nginx/access.log" >&2 || true
    fail "the new build never fetched the game's files"
}
[ "$(md5sum <"$install_dir/TavroluneLauncher.exe" | cut -d' ' -f1)" = "$new_launcher" ] ||
    fail "the launcher in place is not the new build"
[ ! -e "$install_dir/TavroluneLauncher.bak" ] || fail "the .bak was left behind"
cmp -s "$install_dir/data/maps/first map.pak" "$work/release/data/maps/first map.pak" ||
    fail "the map arrived damaged"
# Every line ends in CR LF, keys with backslashes.
grep -aq $'^\\.\\\\data\\\\maps\\\\first map\\.pak: [0-9a-f]\\{32\\}\r$' "$checksums" ||
    fail "checksums.dat lacks the map's line with backslashes and CR LF"
[ "$(grep -ac $'\r$' "$checksums")" = "$(wc -l <"$checksums")" ] ||
    fail "checksums.dat has a line without CR LF"
# The old build asked once for the launcher, the new one checked again and fetched the rest.
[ "$(grep -c 'GET /updates' "$work/nginx/access.log")" -ge 2 ] ||
    fail "the new build never checked for updates"
grep -q 'GET /build/TavroluneLauncher.exe' "$work/nginx/access.log" ||
    fail "the launcher's new build was never fetched"
"$WINE" taskkill /F /IM TavroluneLauncher.exe >/dev/null 2>&1 || true
within 20 bash -c "! \"$WINE\" tasklist 2>/dev/null | grep -qi TavroluneLauncher" ||
    fail "the launcher did not end"

# 4. Signed releases. Each is published once and kept as a snapshot; nginx serves the one
# `current` points at.
step "signed releases in the installer's folder"
pub1=$("$publish" keygen "$work/k1.pem")
"$publish" keygen "$work/k2.pem" >/dev/null
signed_release() { # NAME CONTENT OF data/signed.txt, then tavrolune-publish's options
    local name=$1 content=$2
    shift 2
    printf '%s' "$content" >"$work/release/data/signed.txt"
    "$publish" "$@" "$work/release" "$work/signed" >/dev/null
    cp -R "$(readlink -f "$work/signed/current")" "$work/snap-$name"
}
signed_release v1 "first" --sign "$work/k1.pem"
signed_release v2 "second" --sign "$work/k1.pem"
signed_release v3 "rotated" --sign "$work/k2.pem" --rotate-from "$work/k1.pem"
signed_release v4 "new key alone" --sign "$work/k2.pem"
cp "$work/release/TavroluneLauncher.exe" "$work/release-launcher.exe"
printf 'a build that cannot be put in place' >>"$work/release/TavroluneLauncher.exe"
signed_release v5 "beside a launcher held back" --sign "$work/k2.pem"
serve() { ln -sfn "$work/snap-$1" "$work/published/current"; }
setting RELEASE_KEYS "$pub1"
signed_file="$install_dir/data/signed.txt"
run=0
# One start of the installed launcher, until the command after it succeeds; the launcher's
# output goes to $work/run-N.log.
start_until() {
    run=$((run + 1))
    log="$work/run-$run.log"
    (cd "$install_dir" && "$WINE" TavroluneLauncher.exe >"$log" 2>&1 &)
    within 120 "$@" || {
        cat "$log" >&2 || true
        "$WINE" taskkill /F /IM TavroluneLauncher.exe >/dev/null 2>&1 || true
        return 1
    }
    "$WINE" taskkill /F /IM TavroluneLauncher.exe >/dev/null 2>&1 || true
    within 20 bash -c "! \"$WINE\" tasklist 2>/dev/null | grep -qi TavroluneLauncher" ||
        fail "the launcher did not end"
}
holds() { [ "$(cat "$signed_file" 2>/dev/null)" = "$1" ] && grep -aq 'signed.txt' "$checksums"; }
said() { grep -aq "$1" "$log"; }
serve v2
start_until holds "second" || fail "the signed release was not installed"
serve v3
start_until holds "rotated" || fail "the rotation was not accepted"
serve v1
start_until said "release refused" || fail "an older signed release was not refused"
holds "rotated" || fail "an older signed release changed the installation"
serve v4
start_until holds "new key alone" || fail "after the rotation the new key alone was refused"

# A hand-over that fails: the new build waits as TavroluneLauncher.bak, and Updater.exe reports
# that it could not put it in place.
serve v5
cp "$work/release/TavroluneLauncher.exe" "$install_dir/TavroluneLauncher.bak"
export TAVROLUNE_HANDOVER_FAILED="TavroluneLauncher.exe could not be replaced: held"
start_until holds "beside a launcher held back" ||
    fail "the game's files were not updated while the hand-over failed"
unset TAVROLUNE_HANDOVER_FAILED
said "could not be put in place" || fail "the player was not told of the failed hand-over"
start_until said "could not be put in place" || fail "the failure was forgotten at the next start"
cmp -s "$install_dir/TavroluneLauncher.exe" "$work/release-launcher.exe" ||
    fail "the failed hand-over was tried again at the next start"
[ -f "$install_dir/TavroluneLauncher.bak" ] || fail "the waiting build was lost"
state_dir=$(unixPath "$local_app\\Tavrolune State")
ls "$state_dir"/releases/*.trust "$state_dir"/handover/*.handover >/dev/null ||
    fail "the launcher's state is not in $state_dir"
[ ! -e "$install_dir/releases" ] && [ ! -e "$install_dir/handover" ] ||
    fail "the launcher's state is inside the installation"

# 5. The silent uninstall: the uninstaller runs from a copy of itself, so its end shows as
# the installation's going.
step "uninstalling silently"
"$WINE" "$(unixPath "$local_app\\Tavrolune Setup\\Uninstall.exe")" /S
gone() { [ ! -e "$install_dir" ] && [ ! -e "$start_menu/Tavrolune Launcher.lnk" ] &&
    [ ! -e "$(unixPath "$local_app\\Tavrolune Setup")" ]; }
within 60 gone || fail "the uninstaller left $(ls -d "$install_dir" "$start_menu"/* 2>/dev/null)"
within 10 bash -c "! \"$WINE\" reg query 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tavrolune' >/dev/null 2>&1" ||
    fail "the uninstall entry stayed"
regHas "$key" || fail "the uninstaller removed the settings unasked"
[ -d "$state_dir" ] || fail "the uninstaller removed the releases accepted unasked"

# Once more, asking for the settings to go.
step "installing and uninstalling with /REMOVESETTINGS"
"$WINE" "$build/TavroluneSetup.exe" /S
"$WINE" "$(unixPath "$local_app\\Tavrolune Setup\\Uninstall.exe")" /S /REMOVESETTINGS
within 60 gone || fail "the second uninstall left files"
within 10 bash -c "! \"$WINE\" reg query '$key' >/dev/null 2>&1" ||
    fail "/REMOVESETTINGS kept the settings"
[ ! -e "$state_dir" ] || fail "/REMOVESETTINGS kept the releases accepted"
step "passed"
