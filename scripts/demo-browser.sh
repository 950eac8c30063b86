#!/usr/bin/env bash
# The demo's browser: scripts/run-demo.sh makes this the browser the launcher opens (through
# BROWSER and a URL handler in the demo's own settings directories). It is part of the demo
# only and never shipped with the launcher.
#
#   demo-browser.sh URL
#
# The launcher runs with the demo's XDG_CONFIG_HOME and XDG_DATA_HOME, and a browser started
# from it would inherit them: a second browser without the player's profile. So the player's
# own values (saved by run-demo.sh as DEMO_ORIG_<NAME>, absent when the variable was unset)
# come back first, and the player's default browser opens the page. Run as root, Chromium
# refuses to start without --no-sandbox; it gets the flag then, and only then.
set -uo pipefail

url=${1:?usage: demo-browser.sh URL}

for name in ${DEMO_ORIG_VARS:-}; do
    saved=DEMO_ORIG_$name
    if [ -n "${!saved+set}" ]; then
        export "$name=${!saved}"
    else
        unset "$name"
    fi
    unset "$saved"
done
log=${DEMO_BROWSER_LOG:-/dev/null}
unset DEMO_ORIG_VARS DEMO_BROWSER_LOG
# Started some other way, BROWSER may still name this script: never call ourselves again.
case "${BROWSER:-}" in *demo-browser*) unset BROWSER ;; esac

# Not in the installation: the launcher's working directory is no place for a browser that
# may outlive it.
cd "${HOME:-/}" 2>/dev/null || cd /

is_chromium() {
    case "$1" in
    *chromium* | *chrome*) return 0 ;;
    *) return 1 ;;
    esac
}

# Its output goes to the demo's log, not to the demo's terminal (nor into a pipe someone
# reads to its end), and it runs in a session of its own: it may stay open after the demo.
start() {
    if [ "$(id -u)" = 0 ] && is_chromium "$1"; then
        set -- "$1" --no-sandbox "${@:2}"
    fi
    exec setsid "$@" </dev/null >>"$log" 2>&1
}

# The player's own choice first: $BROWSER, read as xdg-open reads it (entries separated by
# ":", "%s" standing for the address, else the address last; the first that exists wins).
if [ -n "${BROWSER:-}" ]; then
    IFS=: read -ra entries <<<"$BROWSER"
    for entry in "${entries[@]}"; do
        read -ra words <<<"$entry"
        [ "${#words[@]}" -gt 0 ] && command -v "${words[0]}" >/dev/null || continue
        if [[ $entry == *%s* ]]; then
            words=("${words[@]//%s/"$url"}") # quoted: a "&" in the address stays itself
        else
            words+=("$url")
        fi
        start "${words[@]}"
    done
fi

# Then the desktop's handler for web pages, through xdg-open; as root that cannot be a
# Chromium without the flag, so a Chromium default (or none at all) is started here.
if [ "$(id -u)" = 0 ]; then
    handler=$(xdg-mime query default x-scheme-handler/https 2>/dev/null || true)
    [ -n "$handler" ] || handler=$(readlink -f "$(command -v x-www-browser 2>/dev/null)" 2>/dev/null)
    if [ -z "$handler" ] || is_chromium "$handler"; then
        for program in chromium chromium-browser google-chrome; do
            command -v "$program" >/dev/null && start "$program" "$url"
        done
    fi
fi
start xdg-open "$url"
