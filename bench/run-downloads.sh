#!/usr/bin/env bash
# Download benchmarks: the update worker against curl and md5sum, on one machine, from nginx
# on 127.0.0.1, over http and over https with a test CA.
#   1. one 1 GiB file: the worker vs `curl -o` vs `md5sum` of the same file (warm cache)
#   2. the same over https
#   3. 2,000 small files (about 67 MB) over https with HTTP/2: the worker vs one curl process
#      fetching the same list one after another (-K) and all together (--http2 --parallel)
#   4. the same through bench/latency-proxy.py: 50 ms round trip, 200 Mbit/s each way
#   5. resume: the 1 GiB batch killed (SIGKILL) at half, then run again; what the second run
#      had nginx send
#   6. window: peak memory while the bodies ahead arrive at full speed behind a slow current
#      key (WINDOW_FILES files of 1 MiB after an 8 MiB file sent at 2 MB/s), over HTTP/2; and
#      the same slow key followed by WINDOW_FILES keys whose HEAD announces 1000 bytes while
#      their GET sends 8 MiB more: peak memory and the most the kept parts held
#   7. cap (optional, not run by default): a whole check of the worker fetching a CAP_MB MiB
#      file (default 64) with MAX_DOWNLOAD_RATE=$CAP (default 4M), over https/HTTP2, against
#      `curl --limit-rate $CAP` of the same file in the same run: the throughput at the receiving
#      end over each 10 s window and over the whole download, as ratios to the cap
#      (bench/rate-windows.py)
# Sizes: BIG_MB (default 1024), SMALL_FILES (2000), PROXY_FILES (SMALL_FILES), PROXY_RTT_MS
# (50), PROXY_MBIT (200). PARTS picks the parts to run (default "big small proxy resume window").
# Everything lives in a temporary directory under /tmp, removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
BIG_MB=${BIG_MB:-1024}
SMALL_FILES=${SMALL_FILES:-2000}
PROXY_FILES=${PROXY_FILES:-$SMALL_FILES}
PROXY_RTT_MS=${PROXY_RTT_MS:-50}
PROXY_MBIT=${PROXY_MBIT:-200}
WINDOW_FILES=${WINDOW_FILES:-40}
CAP=${CAP:-4M}
CAP_MB=${CAP_MB:-64}

scripts/install-deps.sh
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" --target bench_downloads tavrolune_publish >/dev/null
BENCH=$(realpath "$BUILD_DIR/bin/bench_downloads")
PUBLISH=$(realpath "$BUILD_DIR/bin/tavrolune-publish")

tmp=$(mktemp -d /tmp/tavrolune-dlbench.XXXXXX)
chmod 755 "$tmp" # nginx's workers read from here
cleanup() {
    [ -f "$tmp/nginx.pid" ] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null || true
    [ -n "${proxy_pid:-}" ] && kill "$proxy_pid" 2>/dev/null || true
    sleep 0.2
    rm -rf "$tmp"
}
trap cleanup EXIT

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
rate() { awk -v bytes="$1" -v s="$2" 'BEGIN { printf "%.1f", bytes / 1048576 / s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

echo "== preparing in $tmp"
mkdir -p "$tmp/www/build" "$tmp/install" "$tmp/config/Tavrolune"
head -c "$((BIG_MB * 1048576))" /dev/urandom >"$tmp/www/build/big.bin"
python3 - "$tmp/www/build" "$SMALL_FILES" <<'EOF'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
random.seed(7)
for i in range(count):
    d = os.path.join(root, "small", "d%02d" % (i % 20), "e%d" % (i // 20 % 10))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.bin" % i), "wb") as f:
        f.write(os.urandom(random.randint(1024, 65536)))
EOF
mkdir -p "$tmp/www/build/window"
head -c $((8 * 1048576)) /dev/urandom >"$tmp/www/build/window/slow.bin"
for i in $(seq -w 1 "$WINDOW_FILES"); do
    head -c 1048576 /dev/urandom >"$tmp/www/build/window/f$i.bin"
done
(cd "$tmp/www/build" && md5sum window/slow.bin window/f*.bin >"$tmp/window.md5")
mkdir -p "$tmp/www/build/liars" "$tmp/www/head/liars"
head -c 1000 /dev/urandom >"$tmp/announced"
for i in $(seq -w 1 "$WINDOW_FILES"); do
    cp "$tmp/announced" "$tmp/www/head/liars/l$i.bin"
    cat "$tmp/announced" >"$tmp/www/build/liars/l$i.bin"
    head -c $((8 * 1048576)) /dev/zero >>"$tmp/www/build/liars/l$i.bin"
done
(cd "$tmp/www/build" && md5sum window/slow.bin >"$tmp/liars.md5" &&
    cd "$tmp/www/head" && md5sum liars/l*.bin >>"$tmp/liars.md5")
(cd "$tmp/www/build" && md5sum big.bin >"$tmp/big.md5" &&
    find small -type f | sort | xargs md5sum >"$tmp/small.md5")
small_bytes=$(find "$tmp/www/build/small" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
big_bytes=$(stat -c %s "$tmp/www/build/big.bin")

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/ca.key" -out "$tmp/ca.pem" -days 1 \
    -subj "/CN=Tavrolune bench CA" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$tmp/server.key" -out "$tmp/server.csr" \
    -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >"$tmp/ext.cnf"
openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" \
    -CAcreateserial -out "$tmp/server.pem" -days 1 -extfile "$tmp/ext.cnf" 2>/dev/null

http_port=$(free_port)
https_port=$(free_port)
cat >"$tmp/nginx.conf" <<EOF
worker_processes 1;
pid $tmp/nginx.pid;
error_log $tmp/error.log;
events {}
http {
    log_format sent '\$body_bytes_sent';
    access_log $tmp/access.log sent;
    sendfile on;
    keepalive_requests 100000;
    default_type application/octet-stream;
    server { listen 127.0.0.1:$http_port; root $tmp/www; }
    server {
        listen 127.0.0.1:$https_port ssl http2;
        ssl_certificate $tmp/server.pem;
        ssl_certificate_key $tmp/server.key;
        root $tmp/www;
        location = /build/window/slow.bin { limit_rate 2m; }
        location /build/liars/ {
            if (\$request_method = HEAD) { rewrite ^/build/(.*)\$ /head/\$1 break; }
        }
    }
}
EOF
nginx -p "$tmp/" -c "$tmp/nginx.conf"
sleep 0.3

export SSL_CERT_FILE="$tmp/ca.pem" XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache"
export QT_QPA_PLATFORM=offscreen
sent_bytes() { awk '{ s += $1 } END { print s + 0 }' "$tmp/access.log"; }

worker() { # scheme port list
    rm -rf "$tmp/install" "$tmp/cache" && mkdir -p "$tmp/install"
    printf '[General]\nSERVER_ENDPOINT=%s://127.0.0.1:%s\n' "$1" "$2" \
        >"$tmp/config/Tavrolune/TavroluneLauncher.ini"
    ${BENCH_WRAPPER:-} "$BENCH" "$tmp/install" "$3" | tail -n 1 # the last line is the summary
}

timed() { # output-file command...: wall, user+sys seconds into the file
    local out=$1
    shift
    /usr/bin/time -f "%e %U %S" -o "$out" "$@"
}
field() { echo "$1" | awk -v k="$2" '{ for (i = 1; i < NF; i++) if ($i == k) print $(i + 1) }'; }

big() { # scheme port
    local scheme=$1 port=$2 url="$1://127.0.0.1:$2/build/big.bin"
    echo "== one ${BIG_MB} MiB file over $scheme"
    cat "$tmp/www/build/big.bin" >/dev/null # warm cache
    timed "$tmp/t.md5" md5sum "$tmp/www/build/big.bin" >/dev/null
    timed "$tmp/t.curl" curl -s --cacert "$tmp/ca.pem" -o "$tmp/curl.bin" "$url"
    rm -f "$tmp/curl.bin"
    local out md5s md5cpu curls curlcpu ws wcpu ocpu
    out=$(worker "$scheme" "$port" "$tmp/big.md5")
    read -r md5s u s <"$tmp/t.md5"; md5cpu=$(awk -v u="$u" -v s="$s" 'BEGIN { print u + s }')
    read -r curls u s <"$tmp/t.curl"; curlcpu=$(awk -v u="$u" -v s="$s" 'BEGIN { print u + s }')
    ws=$(field "$out" seconds)
    wcpu=$(field "$out" cpu_worker_s)
    ocpu=$(field "$out" cpu_other_threads_s)
    echo "md5sum:  ${md5s} s  $(rate "$big_bytes" "$md5s") MB/s   (cpu ${md5cpu} s)"
    echo "curl -o: ${curls} s  $(rate "$big_bytes" "$curls") MB/s   (cpu ${curlcpu} s)"
    echo "worker:  ${ws} s  $(rate "$big_bytes" "$ws") MB/s   [$out]"
    echo "worker throughput / md5sum: $(ratio "$md5s" "$ws")   / curl: $(ratio "$curls" "$ws")"
    # On a loaded machine wall times say little; the busiest thread's CPU time bounds what
    # two free cores would do (worker: receive and write; the other threads: mostly MD5).
    local busiest
    busiest=$(awk -v a="$wcpu" -v b="$ocpu" 'BEGIN { print (a > b ? a : b) }')
    echo "cpu-bound: md5sum $(rate "$big_bytes" "$md5cpu") MB/s, worker's busiest thread" \
        "$(rate "$big_bytes" "$busiest") MB/s: ratio $(ratio "$md5cpu" "$busiest")"
    rm -rf "$tmp/install"
}

PARTS=${PARTS:-big small proxy resume window}
part() { [[ " $PARTS " == *" $1 "* ]]; }

if part big; then
    big http "$http_port"
    big https "$https_port"
fi

small() { # label port
    local label=$1 port=$2 base="https://127.0.0.1:$2/build/" list="$tmp/small.md5"
    [ "$1" = "loopback" ] || { head -n "$PROXY_FILES" "$tmp/small.md5" >"$tmp/proxy.md5"; list="$tmp/proxy.md5"; }
    local count bytes
    count=$(wc -l <"$list")
    bytes=$(awk -v root="$tmp/www/build/" '{ print root $2 }' "$list" | xargs stat -c %s | awk '{ s += $1 } END { print s }')
    echo "== $count small files ($((bytes / 1048576)) MiB) over https/HTTP2, $label"
    awk -v base="$base" -v out="$tmp/curlsmall/" \
        '{ printf "url = \"%s%s\"\noutput = \"%s%s\"\n", base, $2, out, $2 }' \
        "$list" >"$tmp/curl.cfg"
    timed "$tmp/t.curl" curl -s --create-dirs --cacert "$tmp/ca.pem" -K "$tmp/curl.cfg"
    rm -rf "$tmp/curlsmall"
    timed "$tmp/t.par" curl -s --no-progress-meter --http2 --parallel --parallel-max 100 --create-dirs \
        --cacert "$tmp/ca.pem" -K "$tmp/curl.cfg"
    rm -rf "$tmp/curlsmall"
    local out ws curls pars
    out=$(worker https "$port" "$list")
    ws=$(field "$out" seconds)
    read -r curls _ _ <"$tmp/t.curl"
    read -r pars _ _ <"$tmp/t.par"
    echo "curl -K (one after another):       ${curls} s"
    echo "curl --http2 --parallel:           ${pars} s"
    echo "worker:                            ${ws} s   [$out]"
    echo "worker / curl -K: $(ratio "$ws" "$curls")   worker / curl --parallel: $(ratio "$ws" "$pars")"
}

if part small; then
    small loopback "$https_port"
fi

if part proxy; then
    proxy_port=$(free_port)
    python3 bench/latency-proxy.py "$proxy_port" "$https_port" "$((PROXY_RTT_MS / 2))" \
        "$PROXY_MBIT" &
    proxy_pid=$!
    for _ in $(seq 100); do # a loaded machine may take a while to start python
        (exec 3<>"/dev/tcp/127.0.0.1/$proxy_port") 2>/dev/null && break
        sleep 0.1
    done
    small "through the proxy (${PROXY_RTT_MS} ms round trip, ${PROXY_MBIT} Mbit/s)" "$proxy_port"
    kill "$proxy_pid"
    wait "$proxy_pid" 2>/dev/null || true # ended by our signal: its status says only that
    proxy_pid=
fi

if part resume; then
    echo "== resume: ${BIG_MB} MiB killed at half, then run again"
    rm -rf "$tmp/install" "$tmp/cache" && mkdir -p "$tmp/install"
    printf '[General]\nSERVER_ENDPOINT=https://127.0.0.1:%s\n' "$https_port" \
        >"$tmp/config/Tavrolune/TavroluneLauncher.ini"
    "$BENCH" "$tmp/install" "$tmp/big.md5" >/dev/null 2>&1 &
    pid=$!
    while :; do
        part=$(find "$tmp/cache" -name '*.part' -printf '%s\n' 2>/dev/null | head -n 1 || true)
        [ -n "$part" ] && [ "$part" -ge $((big_bytes / 2)) ] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.02
    done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    kept=$(find "$tmp/cache" -name '*.part' -printf '%s\n' 2>/dev/null | head -n 1 || true)
    : >"$tmp/access.log"
    kill -USR1 "$(cat "$tmp/nginx.pid")" # reopen the log
    sleep 0.2
    out=$("$BENCH" "$tmp/install" "$tmp/big.md5" | tail -n 1)
    sleep 0.2
    second=$(sent_bytes)
    ok=$(cd "$tmp/install" && md5sum -c --quiet "$tmp/big.md5" >/dev/null 2>&1 && echo verified || echo WRONG)
    echo "kept after the kill: ${kept:-0} bytes of $big_bytes"
    echo "second run: nginx sent $second bytes ($(awk -v a="$second" -v b="$big_bytes" 'BEGIN { printf "%.1f", 100 * a / b }') % of the file), file $ok   [$out]"
fi

if part cap; then
    cap_bytes=$(awk -v c="$CAP" 'BEGIN { n = c + 0; u = substr(c, length(c));
        print (u == "M" ? n * 1048576 : u == "K" ? n * 1024 : n) }')
    echo "== cap: one ${CAP_MB} MiB file, MAX_DOWNLOAD_RATE=$CAP ($cap_bytes bytes/s), https/HTTP2"
    mkdir -p "$tmp/capstage/data"
    printf 'launcher' >"$tmp/capstage/TavroluneLauncher.exe"
    head -c $((CAP_MB * 1048576)) /dev/urandom >"$tmp/capstage/data/capped.bin"
    "$PUBLISH" "$tmp/capstage" "$tmp/www/cap" >/dev/null
    rm -rf "$tmp/curlcap" && mkdir -p "$tmp/curlcap"
    python3 bench/rate-windows.py "curl --limit-rate $CAP" "$cap_bytes" "$tmp/curlcap" -- \
        curl -s --http2 --cacert "$tmp/ca.pem" --limit-rate "$CAP" -o "$tmp/curlcap/capped.bin" \
        "https://127.0.0.1:$https_port/cap/current/build/data/capped.bin"
    rm -rf "$tmp/install" "$tmp/cache" "$tmp/curlcap" && mkdir -p "$tmp/install"
    printf 'launcher' >"$tmp/install/TavroluneLauncher.exe"
    printf '[General]\nSERVER_ENDPOINT=https://127.0.0.1:%s/cap/current\nMAX_DOWNLOAD_RATE=%s\n' \
        "$https_port" "$CAP" >"$tmp/config/Tavrolune/TavroluneLauncher.ini"
    python3 bench/rate-windows.py "worker, MAX_DOWNLOAD_RATE=$CAP" "$cap_bytes" \
        "$tmp/install" "$tmp/cache" -- "$BENCH" "$tmp/install" --check
    ok=$(cmp -s "$tmp/capstage/data/capped.bin" "$tmp/install/data/capped.bin" && echo verified || echo WRONG)
    echo "worker's file: $ok"
    rm -rf "$tmp/install" "$tmp/cache"
fi

if part window; then
    echo "== window: $WINDOW_FILES files of 1 MiB at full speed behind an 8 MiB file at 2 MB/s, https/HTTP2"
    out=$(worker https "$https_port" "$tmp/window.md5")
    echo "peak memory: $(($(field "$out" peak_rss_kb) / 1024)) MiB   [$out]"
    echo "== window: $WINDOW_FILES keys announcing 1000 bytes and sending 8 MiB more, behind the same slow key"
    # The watcher samples the cache until the worker is done. The worker removes the cache
    # when it ends, so a sample may find nothing: that is the end of its subject, not an error
    # (hence no -e here). It stops by itself once told, and is waited for, never killed.
    rm -f "$tmp/worker-done" "$tmp/peak-kept"
    (
        set +e
        peak=0
        while [ ! -e "$tmp/worker-done" ]; do
            kept=$(du -sb "$tmp/cache" 2>/dev/null | cut -f1)
            [ "${kept:-0}" -gt "$peak" ] && peak=$kept && echo "$peak" >"$tmp/peak-kept"
            sleep 0.05
        done
    ) &
    watcher=$!
    out=$(worker https "$https_port" "$tmp/liars.md5" 2>/dev/null)
    touch "$tmp/worker-done"
    wait "$watcher"
    echo "peak memory: $(($(field "$out" peak_rss_kb) / 1024)) MiB, kept parts at most $(($(cat "$tmp/peak-kept" 2>/dev/null || echo 0) / 1024)) KiB   [$out]"
fi
echo "== done"
