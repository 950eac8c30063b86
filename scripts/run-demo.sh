#!/usr/bin/env bash
# The launcher's whole job on one machine: installs what it needs, builds, publishes a demo
# build, starts the local services (web service, analytics collector, update server) and
# starts the launcher in a demo installation that holds only the launcher and the updater.
#
# Everything lives under build/demo (or $DEMO_DIR); the player's own settings are never
# touched (the launcher gets XDG_CONFIG_HOME and XDG_DATA_HOME inside the demo directory).
#
#   scripts/run-demo.sh            build, publish, serve, start the launcher
#   scripts/run-demo.sh --reset    start over with a fresh installation (keeps the secrets)
#
# Environment: DEMO_DIR, DEMO_WEB_PORT (8436), DEMO_UPDATE_PORT (8437),
# DEMO_UPDATE_SERVER=nginx|devserver (nginx when installed).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

reset=0
for arg in "$@"; do
    case "$arg" in
        --reset) reset=1 ;;
        -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
        *) echo "run-demo.sh: unknown argument $arg" >&2; exit 2 ;;
    esac
done

scripts/install-deps.sh
scripts/build.sh

bin=$root/${BUILD_DIR:-build}/bin
demo=${DEMO_DIR:-$root/${BUILD_DIR:-build}/demo}
mkdir -p "$demo"
demo=$(cd "$demo" && pwd)
web_port=${DEMO_WEB_PORT:-8436}
update_port=${DEMO_UPDATE_PORT:-8437}
update_server=${DEMO_UPDATE_SERVER:-nginx}
if [ "$update_server" = nginx ] && ! command -v nginx >/dev/null && [ ! -x /usr/sbin/nginx ]; then
    update_server=devserver
fi

if [ "$reset" = 1 ]; then
    rm -rf "$demo/install" "$demo/data" "$demo/published"
fi

# --- The development server's own settings, with demo secrets made once --------------------
if [ ! -f "$demo/devserver.ini" ]; then
    gen() { LC_ALL=C tr -dc 'A-Za-z0-9' </dev/urandom | head -c "$1" || true; }
    (
        umask 077
        cat >"$demo/devserver.ini" <<INI
[devserver]
client_id=$(gen 40)
client_secret=$(gen 128)
redirect_uri=http://localhost:1436/callback

[accounts]
demo=demo
INI
    )
fi
setting() { sed -n "s/^$1=//p" "$demo/devserver.ini" | head -n 1; }
client_id=$(setting client_id)
client_secret=$(setting client_secret)

# --- The demo build: the launcher, the updater, the demo game and some data -----------------
stage=$demo/stage
mkdir -p "$stage/data/levels" "$stage/data/textures"
for program in TavroluneLauncher.exe Updater.exe Tavrolune.exe; do
    cmp -s "$bin/$program" "$stage/$program" || cp "$bin/$program" "$stage/$program"
done
[ -f "$stage/data/readme.txt" ] ||
    printf 'Tavrolune demo build.\nEdit any file here and run scripts/run-demo.sh again.\n' >"$stage/data/readme.txt"
[ -f "$stage/data/levels/harbour.pak" ] || head -c 12582912 < <(yes "Tavrolune harbour level data") >"$stage/data/levels/harbour.pak"
[ -f "$stage/data/textures/sky.pak" ] || head -c 4194304 < <(yes "Tavrolune sky texture data") >"$stage/data/textures/sky.pak"

"$bin/tavrolune-publish" "$stage" "$demo/published"

# --- The demo installation: only the launcher and the updater at first ----------------------
if [ ! -d "$demo/install" ]; then
    mkdir -p "$demo/install"
    cp "$bin/TavroluneLauncher.exe" "$bin/Updater.exe" "$demo/install/"
    echo "demo installation laid out in $demo/install (launcher and updater only)"
fi

# --- The launcher's settings, in the demo's own config directory ----------------------------
export XDG_CONFIG_HOME=$demo/config
export XDG_DATA_HOME=$demo/data
mkdir -p "$XDG_CONFIG_HOME/Tavrolune" "$XDG_DATA_HOME"
(
    umask 077
    cat >"$XDG_CONFIG_HOME/Tavrolune/TavroluneLauncher.ini" <<INI
[General]
SERVER_ENDPOINT=http://127.0.0.1:$update_port
SITE_ENDPOINT=http://127.0.0.1:$web_port
ANALYTICS_ENDPOINT=http://127.0.0.1:$web_port
client_id=$client_id
client_secret=$client_secret
tracking_id=UA-123456789-1
INI
)

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    cat <<TEXT
The demo build is published in $demo/published, but no display was found to show the
launcher on. On a desktop, run scripts/run-demo.sh again there. Without one, run it inside
a virtual display (the browser opens there too, so sign-in cannot be watched):

    xvfb-run -a -s "-screen 0 1280x800x24" scripts/run-demo.sh
TEXT
    exit 1
fi

# --- The local services ---------------------------------------------------------------------
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

devserver_args=(--config "$demo/devserver.ini" --port "$web_port")
if [ "$update_server" = devserver ]; then
    devserver_args+=(--publish-dir "$demo/published" --update-port "$update_port")
fi
"$bin/tavrolune-devserver" "${devserver_args[@]}" &
pids+=($!)

if [ "$update_server" = nginx ]; then
    mkdir -p "$demo/nginx"
    sed -e "s|@PREFIX@|$demo/nginx|g" -e "s|@LISTEN@|127.0.0.1:$update_port|g" -e "s|@TLS@||g" \
        -e "s|@ROOT@|$demo/published/current|g" tools/nginx/update-server.conf.in >"$demo/nginx/nginx.conf"
    nginx -p "$demo/nginx" -e stderr -c "$demo/nginx/nginx.conf" &
    pids+=($!)
fi

for port in "$web_port" "$update_port"; do
    up=0
    for _ in $(seq 100); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then up=1; break; fi
        sleep 0.1
    done
    if [ "$up" = 0 ]; then
        echo "run-demo.sh: nothing answers on 127.0.0.1:$port; is the port taken? Choose" \
            "others with DEMO_WEB_PORT and DEMO_UPDATE_PORT." >&2
        exit 1
    fi
done
for pid in "${pids[@]}"; do
    if ! kill -0 "$pid" 2>/dev/null; then
        echo "run-demo.sh: a local service did not start (see its message above)." >&2
        exit 1
    fi
done
echo "web service and analytics collector: http://127.0.0.1:$web_port"
echo "update server ($update_server): http://127.0.0.1:$update_port"
echo "demo account: user name demo, password demo"

# --- The launcher -----------------------------------------------------------------------------
# The launcher may hand over to Updater.exe (a new launcher build) or to the game, so the demo
# lasts as long as any program runs in the installation.
(cd "$demo/install" && ./TavroluneLauncher.exe) || true
running_in_install() {
    local d
    for d in /proc/[0-9]*; do
        [ "$(readlink "$d/cwd" 2>/dev/null)" = "$demo/install" ] && return 0
    done
    return 1
}
while running_in_install; do sleep 1; done

echo "analytics hits recorded in this run:"
command -v curl >/dev/null && curl -s "http://127.0.0.1:$web_port/_dev/hits" || true
echo
