#!/usr/bin/env bash
# Download benchmarks: the update worker against curl and md5sum, on one machine, from nginx
# on 127.0.0.1, over http and over https with a test CA.
#   1. one 1 GiB file: the worker vs `curl -o` vs `md5sum` of the same file (warm cache)
#   2. the same over https
#   3. 2,000 small files (about 67 MB) over https: the worker vs one curl process fetching
#      the same list
# Everything lives in a temporary directory under /tmp, removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
BIG_MB=${BIG_MB:-1024}
SMALL_FILES=${SMALL_FILES:-2000}

scripts/install-deps.sh
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" --target bench_downloads >/dev/null
BENCH=$(realpath "$BUILD_DIR/bin/bench_downloads")

tmp=$(mktemp -d /tmp/tavrolune-dlbench.XXXXXX)
chmod 755 "$tmp" # nginx's workers read from here
cleanup() {
    [ -f "$tmp/nginx.pid" ] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null || true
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
    access_log off;
    sendfile on;
    keepalive_requests 100000;
    default_type application/octet-stream;
    server { listen 127.0.0.1:$http_port; root $tmp/www; }
    server {
        listen 127.0.0.1:$https_port ssl;
        ssl_certificate $tmp/server.pem;
        ssl_certificate_key $tmp/server.key;
        root $tmp/www;
    }
}
EOF
nginx -p "$tmp/" -c "$tmp/nginx.conf"
sleep 0.3

export SSL_CERT_FILE="$tmp/ca.pem" XDG_CONFIG_HOME="$tmp/config" QT_QPA_PLATFORM=offscreen

worker() { # scheme port list
    rm -rf "$tmp/install" && mkdir -p "$tmp/install"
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

big http "$http_port"
big https "$https_port"

echo "== $SMALL_FILES small files ($((small_bytes / 1048576)) MiB) over https"
awk -v base="https://127.0.0.1:$https_port/build/" -v out="$tmp/curlsmall/" \
    '{ printf "url = \"%s%s\"\noutput = \"%s%s\"\n", base, $2, out, $2 }' \
    "$tmp/small.md5" >"$tmp/curl.cfg"
timed "$tmp/t.curl" curl -s --create-dirs --cacert "$tmp/ca.pem" -K "$tmp/curl.cfg"
read -r curls u s <"$tmp/t.curl"; curlcpu=$(awk -v u="$u" -v s="$s" 'BEGIN { print u + s }')
rm -rf "$tmp/curlsmall"
out=$(worker https "$https_port" "$tmp/small.md5")
ws=$(field "$out" seconds)
echo "curl (one process): ${curls} s   (cpu ${curlcpu} s)"
echo "worker:             ${ws} s   [$out]"
echo "worker time / curl time: $(ratio "$ws" "$curls")"
