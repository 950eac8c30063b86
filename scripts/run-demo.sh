#!/usr/bin/env bash
# The launcher's whole job on one machine: installs what it needs, builds, publishes a demo
# build, starts the local services (web service, analytics collector, update server) and
# starts the launcher in a demo installation that holds only the launcher and the updater.
#
# Everything lives under build/demo (or $DEMO_DIR); the player's own settings are never
# touched (the launcher gets XDG_CONFIG_HOME and XDG_DATA_HOME inside the demo directory).
#
#   scripts/run-demo.sh             build, publish, serve, start the launcher
#   scripts/run-demo.sh --reset     start over: a fresh installation, signed out (keeps the secrets)
#   scripts/run-demo.sh --no-build  use the programs already built in $BUILD_DIR/bin
#
# Environment: BUILD_DIR (build), DEMO_DIR ($BUILD_DIR/demo), DEMO_WEB_PORT (8436),
# DEMO_UPDATE_PORT (8437), DEMO_UPDATE_SERVER=nginx|devserver (nginx when installed).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

reset=0
build=1
for arg in "$@"; do
    case "$arg" in
        --reset) reset=1 ;;
        --no-build) build=0 ;;
        -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
        *) echo "run-demo.sh: unknown argument $arg" >&2; exit 2 ;;
    esac
done
build_dir=${BUILD_DIR:-build}
case "$build_dir" in /*) ;; *) build_dir=$root/$build_dir ;; esac

# Each step says what it does before it starts: the first build takes minutes.
step() { printf '\n==> %s\n' "$*"; }

if [ "$build" = 1 ]; then
    step "Checking the Debian packages the demo needs (scripts/install-deps.sh)"
    scripts/install-deps.sh

    # Only what the demo runs: the tests and benchmarks are built by their own commands.
    step "Building the launcher, the updater, the demo game and the tools that serve them" \
        "(the first build takes a few minutes; later ones only rebuild what changed)"
    BUILD_DIR=$build_dir scripts/build.sh tavrolune_launcher tavrolune_updater tavrolune_tools
fi

bin=$build_dir/bin
for program in TavroluneLauncher.exe Updater.exe Tavrolune.exe tavrolune-publish tavrolune-devserver; do
    if [ ! -x "$bin/$program" ]; then
        echo "run-demo.sh: $bin/$program is missing; run without --no-build to build it." >&2
        exit 1
    fi
done
demo=${DEMO_DIR:-$build_dir/demo}
mkdir -p "$demo"
demo=$(cd "$demo" && pwd)
web_port=${DEMO_WEB_PORT:-8436}
update_port=${DEMO_UPDATE_PORT:-8437}
update_server=${DEMO_UPDATE_SERVER:-nginx}
if [ "$update_server" = nginx ] && ! command -v nginx >/dev/null && [ ! -x /usr/sbin/nginx ]; then
    update_server=devserver
fi

if [ "$reset" = 1 ]; then
    step "Starting over: removing the demo installation, its settings and the published build"
    rm -rf "$demo/install" "$demo/data" "$demo/published" "$demo/devserver.state"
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
step "Publishing the demo build from $demo/stage into $demo/published"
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
# The player's own values go along as DEMO_ORIG_<NAME> (absent when unset), so the browser the
# launcher opens gets them back (scripts/demo-browser.sh) and runs as the player's browser.
export DEMO_ORIG_VARS="XDG_CONFIG_HOME XDG_DATA_HOME BROWSER PATH"
for name in $DEMO_ORIG_VARS; do
    if [ -n "${!name+set}" ]; then export "DEMO_ORIG_$name=${!name}"; else unset "DEMO_ORIG_$name"; fi
done
export XDG_CONFIG_HOME=$demo/config
export XDG_DATA_HOME=$demo/data
mkdir -p "$XDG_CONFIG_HOME/Tavrolune" "$XDG_DATA_HOME/applications"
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
# The launcher opens pages with xdg-open (through Qt), which asks the desktop's URL handler in
# these directories first and reads BROWSER after: both name the demo's browser wrapper, by a
# name on PATH (xdg-open cannot run a handler whose path holds a blank).
mkdir -p "$demo/bin"
ln -sfn "$root/scripts/demo-browser.sh" "$demo/bin/tavrolune-demo-browser"
export PATH=$demo/bin:$PATH
export BROWSER=tavrolune-demo-browser
export DEMO_BROWSER_LOG=$demo/browser.log
cat >"$XDG_DATA_HOME/applications/tavrolune-demo-browser.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Tavrolune demo browser
NoDisplay=true
Exec=tavrolune-demo-browser %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
DESKTOP
cat >"$XDG_CONFIG_HOME/mimeapps.list" <<MIME
[Default Applications]
x-scheme-handler/http=tavrolune-demo-browser.desktop
x-scheme-handler/https=tavrolune-demo-browser.desktop
MIME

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
step "Starting the local services on 127.0.0.1"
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
step "Starting the launcher in $demo/install; the demo ends when the launcher and the game have ended"
# The launcher hands over to Updater.exe (a new launcher build), which starts the new build,
# or to the game; the browser it opened may stay open. So the demo follows the programs by
# their executables: it lasts while any process runs a program from the installation, and
# ends once none has for a few seconds in a row (the hand-overs never leave a gap that long).
settle=${DEMO_SETTLE_SECONDS:-3}
# "PID PROGRAM" for every process running a program from the installation.
installation_processes() {
    local exe path
    for exe in /proc/[0-9]*/exe; do
        path=$(readlink "$exe" 2>/dev/null) || continue
        case "$path" in
        "$demo/install/"*)
            path=${path#"$demo/install/"}
            exe=${exe#/proc/}
            echo "${exe%/exe} ${path% (deleted)}"
            ;;
        esac
    done
}
# Interrupted, the demo takes its programs down with its services.
trap 'installation_processes | while read -r pid _; do kill "$pid" 2>/dev/null; done; exit 130' INT TERM

# In the background so that an interruption reaches the handler above at once.
(cd "$demo/install" && exec ./TavroluneLauncher.exe) &
wait $! || true
seen=TavroluneLauncher.exe
quiet=0
while [ "$quiet" -lt "$settle" ]; do
    running=$(installation_processes | cut -d' ' -f2- | sort -u | paste -sd ' ' -)
    if [ -z "$running" ]; then
        quiet=$((quiet + 1))
    else
        quiet=0
        [ "$running" = "$seen" ] || echo "running in the installation: $running"
        seen=$running
    fi
    sleep 1
done
echo "The launcher and the game have ended; stopping the local services."

echo "Analytics hits recorded in this run:"
python=/usr/bin/python3 # the system's own, which install-deps.sh installs
[ -x "$python" ] || python=python3
curl -s "http://127.0.0.1:$web_port/_dev/hits" | "$python" scripts/demo-hits.py || true
