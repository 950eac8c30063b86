#!/usr/bin/env bash
# Chunked updates of one large file against the whole-file download, through the update
# worker, from nginx over https with HTTP/2 on 127.0.0.1, on loopback and through
# bench/latency-proxy.py (PROXY_RTT_MS round trip, PROXY_MBIT Mbit/s). The old version (random
# data, BIG_MB MiB) is installed; the server publishes (with tavrolune-publish, maps included)
#   region:    one contiguous 10 MiB region changed
#   scattered: 1,000 scattered 4 KiB changes
#   shifted:   4 KiB inserted at offset 0 and 4 KiB removed in the middle
#   unrelated: a file of the same size with nothing in common
#   killed:    the scattered changes, the batch killed (SIGKILL) at half and run again (the sum)
# and, as the baseline, the region change into an installation without the old version (the
# whole file). For each: what nginx sent ($bytes_sent: headers and bodies, the map included),
# the worker's wall time, and whether the file came out right.
# Sizes: BIG_MB (1024), PROXY_RTT_MS (50), PROXY_MBIT (200); CASES picks the cases (default
# "whole region scattered shifted unrelated"), PATHS the ways ("loopback proxy").
#
# The case "lies" (CASES=lies bench/run-chunks.sh) is a server that lies about a 17.0 MB file
# (bench/lying-chunk-server.py, plain HTTP), each lie through a whole check of the worker
# (bench_downloads --check), signed (RELEASE_KEYS) and unsigned, with the installation and the
# cache on a 200 GiB tmpfs of their own (unshare), so the free space refuses no claimed size:
#   honest:  a changed 1 MiB region with its published map (the honest delta, for comparison);
#   repeat:  HEAD claims 8 times the file and the map repeats the player's own old chunks;
#   huge:    HEAD claims 98.3 GB and the map holds 3,000,000 chunks (108 MB);
#   swapped: the published map with two of the player's old chunks swapped.
# LIES picks among them (default all four).
# For each: the largest the kept part grew, the worker's peak RSS, the bytes the server sent
# (and their ratio to curl's download of the whole file from the same server), and what the
# file became (new, old or WRONG). OLD_BUILD_DIR names a second build (an older commit) run
# the same way in the same run, for its figures beside these.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
BIG_MB=${BIG_MB:-1024}
PROXY_RTT_MS=${PROXY_RTT_MS:-50}
PROXY_MBIT=${PROXY_MBIT:-200}
CASES=${CASES:-whole region scattered shifted unrelated}
PATHS=${PATHS:-loopback proxy}

cmake --build "$BUILD_DIR" --target bench_downloads tavrolune_publish >/dev/null
BENCH=$(realpath "$BUILD_DIR/bin/bench_downloads")
PUBLISH=$(realpath "$BUILD_DIR/bin/tavrolune-publish")

run_lies() {
    local t builds b mode k keys server_pid port sent before whole out state oldmap newmd5 oldmd5
    t=$(mktemp -d /tmp/tavrolune-lies.XXXXXX)
    builds="$BUILD_DIR"
    [ -n "${OLD_BUILD_DIR:-}" ] && builds="$OLD_BUILD_DIR $BUILD_DIR"
    echo "== lies about a 17.0 MB file (in $t)"
    head -c 17000000 /dev/urandom >"$t/old.pak"
    cp "$t/old.pak" "$t/new.pak"
    head -c 1048576 /dev/urandom | dd of="$t/new.pak" bs=1M seek=8 conv=notrunc status=none
    for v in old new; do
        mkdir -p "$t/stage-$v/data"
        printf 'launcher' >"$t/stage-$v/TavroluneLauncher.exe"
        cp "$t/$v.pak" "$t/stage-$v/data/big.pak"
    done
    keys=$("$PUBLISH" keygen "$t/signing.key" | tail -n 1)
    "$PUBLISH" "$t/stage-old" "$t/pub-old" >/dev/null
    "$PUBLISH" --sign "$t/signing.key" "$t/stage-new" "$t/pub-signed" >/dev/null
    "$PUBLISH" "$t/stage-new" "$t/pub-unsigned" >/dev/null
    oldmap=$(find "$t/pub-old/current/chunkmaps" -type f | head -n 1)
    newmd5=$(md5sum <"$t/new.pak" | cut -c1-32)
    oldmd5=$(md5sum <"$t/old.pak" | cut -c1-32)
    cat >"$t/one-check.sh" <<'SH'
# In a mount namespace of its own: the installation and the cache on a 200 GiB tmpfs.
set -u
bench=$1 t=$2 port=$3 keys=$4
mount -t tmpfs -o size=200g tmpfs "$t/fs"
mkdir -p "$t/fs/install/data" "$t/fs/config/Tavrolune" "$t/fs/cache"
printf 'launcher' >"$t/fs/install/TavroluneLauncher.exe"
cp "$t/old.pak" "$t/fs/install/data/big.pak"
{ printf '[General]\nSERVER_ENDPOINT=http://127.0.0.1:%s\n' "$port"
  [ -n "$keys" ] && printf 'RELEASE_KEYS=%s\n' "$keys"; } >"$t/fs/config/Tavrolune/TavroluneLauncher.ini"
export XDG_CONFIG_HOME="$t/fs/config" XDG_CACHE_HOME="$t/fs/cache" QT_QPA_PLATFORM=offscreen
"$bench" "$t/fs/install" --check >"$t/out" 2>"$t/err" &
pid=$!
largest=0
while kill -0 "$pid" 2>/dev/null; do
    s=$(find "$t/fs/cache" "$t/fs/install" -type f -name '*part*' -printf '%s\n' 2>/dev/null | sort -n | tail -n 1)
    [ -n "$s" ] && [ "$s" -gt "$largest" ] && largest=$s
    sleep 0.01
done
wait "$pid"
echo "$largest" >"$t/largest"
md5sum <"$t/fs/install/data/big.pak" | cut -c1-32 >"$t/result"
SH
    mkdir -p "$t/fs"
    for mode in ${LIES:-honest repeat huge swapped}; do
        for signing in signed unsigned; do
            [ "$mode" = repeat ] && [ "$signing" = unsigned ] && continue
            [ "$signing" = signed ] && k=$keys || k=
            rm -f "$t/port"
            python3 bench/lying-chunk-server.py "$t/pub-$signing/current" data/big.pak "$mode" \
                "$oldmap" "$t/port" &
            server_pid=$!
            while [ ! -s "$t/port" ]; do sleep 0.1; done
            port=$(cat "$t/port")
            whole=$(curl -s -o /dev/null -w '%{size_download} %{size_header}' \
                "http://127.0.0.1:$port/build/data/big.pak" | awk '{ print $1 + $2 }')
            for b in $builds; do
                before=$(curl -s "http://127.0.0.1:$port/__sent")
                unshare -rm bash "$t/one-check.sh" "$(realpath "$b/bin/bench_downloads")" "$t" \
                    "$port" "$k"
                sent=$(( $(curl -s "http://127.0.0.1:$port/__sent") - before ))
                out=$(tail -n 1 "$t/out")
                case $(cat "$t/result") in
                "$newmd5") state=new ;; "$oldmd5") state=old ;; *) state=WRONG ;;
                esac
                printf '%-8s %-8s %-22s part grew to %10d bytes, peak RSS %7.1f MB, sent %10d bytes (%5.3f x curl of the whole file, %d), file %s%s\n' \
                    "$mode" "$signing" "$(basename "$(dirname "$(realpath "$b")")")" \
                    "$(cat "$t/largest")" "$(awk -v k="$(field "$out" peak_rss_kb)" 'BEGIN { print k / 1024 }')" \
                    "$sent" "$(awk -v s="$sent" -v w="$whole" 'BEGIN { print s / w }')" "$whole" "$state" \
                    "$(grep -m1 -o 'failed: .*\|notice: .*' "$t/err" | sed 's/^/; /' | cut -c1-150)"
            done
            kill "$server_pid"
            wait "$server_pid" 2>/dev/null || true
        done
    done
    rm -rf "$t"
}

tmp=$(mktemp -d /tmp/tavrolune-chunkbench.XXXXXX)
chmod 755 "$tmp"
cleanup() {
    [ -f "$tmp/nginx.pid" ] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null || true
    [ -n "${proxy_pid:-}" ] && kill "$proxy_pid" 2>/dev/null || true
    sleep 0.2
    rm -rf "$tmp"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
field() { echo "$1" | awk -v k="$2" '{ for (i = 1; i < NF; i++) if ($i == k) print $(i + 1) }'; }
if [[ " $CASES " == *" lies "* ]]; then
    run_lies
    CASES=$(echo " $CASES " | sed 's/ lies / /')
    [ -z "${CASES// /}" ] && exit 0
fi

echo "== preparing ${BIG_MB} MiB in $tmp"
big=$((BIG_MB * 1048576))
head -c "$big" /dev/urandom >"$tmp/old.pak"
make_new() { # case -> $tmp/new.pak
    case $1 in
    whole | region)
        cp "$tmp/old.pak" "$tmp/new.pak"
        head -c $((10 * 1048576)) /dev/urandom |
            dd of="$tmp/new.pak" bs=1M seek=$((BIG_MB / 3)) conv=notrunc status=none ;;
    scattered | killed)
        cp "$tmp/old.pak" "$tmp/new.pak"
        python3 - "$tmp/new.pak" "$big" <<'PY'
import os, random, sys
random.seed(4)
with open(sys.argv[1], "r+b") as f:
    for _ in range(1000):
        f.seek(random.randrange(0, int(sys.argv[2]) - 4096))
        f.write(os.urandom(4096))
PY
        ;;
    shifted)
        half=$((big / 2))
        { head -c 4096 /dev/urandom; head -c "$half" "$tmp/old.pak"
          tail -c +$((half + 4096 + 1)) "$tmp/old.pak"; } >"$tmp/new.pak" ;;
    unrelated)
        head -c "$big" /dev/urandom >"$tmp/new.pak" ;;
    esac
}

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/ca.key" -out "$tmp/ca.pem" -days 1 \
    -subj "/CN=Tavrolune bench CA" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$tmp/server.key" -out "$tmp/server.csr" \
    -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >"$tmp/ext.cnf"
openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" \
    -CAcreateserial -out "$tmp/server.pem" -days 1 -extfile "$tmp/ext.cnf" 2>/dev/null
port=$(free_port)
cat >"$tmp/nginx.conf" <<EOF
worker_processes 1;
pid $tmp/nginx.pid;
error_log $tmp/error.log;
events {}
http {
    log_format sent '\$bytes_sent \$status "\$http_range" \$uri';
    access_log $tmp/access.log sent;
    sendfile on;
    keepalive_requests 100000;
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:$port ssl http2;
        ssl_certificate $tmp/server.pem;
        ssl_certificate_key $tmp/server.key;
        root $tmp/pub/current;
    }
}
EOF
nginx -p "$tmp/" -c "$tmp/nginx.conf"
sleep 0.3
proxy_port=$(free_port)
python3 bench/latency-proxy.py "$proxy_port" "$port" "$((PROXY_RTT_MS / 2))" "$PROXY_MBIT" &
proxy_pid=$!
for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$proxy_port") 2>/dev/null && break
    sleep 0.1
done

export SSL_CERT_FILE="$tmp/ca.pem" XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache"
export QT_QPA_PLATFORM=offscreen
mkdir -p "$tmp/config/Tavrolune"

for c in $CASES; do
    make_new "$c"
    rm -rf "$tmp/stage" "$tmp/pub"
    mkdir -p "$tmp/stage/data"
    printf 'launcher' >"$tmp/stage/TavroluneLauncher.exe"
    mv "$tmp/new.pak" "$tmp/stage/data/big.pak"
    "$PUBLISH" "$tmp/stage" "$tmp/pub" >/dev/null
    (cd "$tmp/stage" && md5sum data/big.pak >"$tmp/list.md5")
    map=$(find "$tmp/pub/current/chunkmaps" -type f -printf '%s\n' 2>/dev/null | head -n 1)
    for p in $PATHS; do
        [ "$p" = proxy ] && use=$proxy_port || use=$port
        rm -rf "$tmp/install" "$tmp/cache"
        mkdir -p "$tmp/install/data"
        [ "$c" = whole ] || cp "$tmp/old.pak" "$tmp/install/data/big.pak"
        printf '[General]\nSERVER_ENDPOINT=https://127.0.0.1:%s\n' "$use" \
            >"$tmp/config/Tavrolune/TavroluneLauncher.ini"
        : >"$tmp/access.log"
        kill -USR1 "$(cat "$tmp/nginx.pid")"
        sleep 0.3
        if [ "$c" = killed ]; then
            # Killed (SIGKILL) once the part holds half the file, then run again.
            "$BENCH" "$tmp/install" "$tmp/list.md5" >/dev/null 2>&1 &
            pid=$!
            while :; do
                kept=$(find "$tmp/cache" -name '*.part' -printf '%s\n' 2>/dev/null | head -n 1 || true)
                [ -n "$kept" ] && [ "$kept" -ge $((big / 2)) ] && break
                kill -0 "$pid" 2>/dev/null || break
                sleep 0.02
            done
            kill -9 "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
            echo "killed with ${kept:-0} bytes in the part, after nginx sent $(awk '{ s += $1 } END { print s + 0 }' "$tmp/access.log") bytes"
        fi
        out=$("$BENCH" "$tmp/install" "$tmp/list.md5" 2>/dev/null | tail -n 1)
        sleep 0.3
        sent=$(awk '{ s += $1 } END { print s + 0 }' "$tmp/access.log")
        requests=$(grep -c ' 206 ' "$tmp/access.log" || true)
        ok=$(cd "$tmp/install" && md5sum -c --quiet "$tmp/list.md5" >/dev/null 2>&1 && echo right || echo WRONG)
        printf '%-10s %-8s sent %10d bytes = %8.2f MiB (%6.2f %% of the file; map %s bytes, %s range answers), %8s s, file %s\n' \
            "$c" "$p" "$sent" "$(awk -v s="$sent" 'BEGIN { print s / 1048576 }')" \
            "$(awk -v s="$sent" -v b="$big" 'BEGIN { print 100 * s / b }')" "${map:-no}" \
            "$requests" "$(field "$out" seconds)" "$ok"
    done
done
