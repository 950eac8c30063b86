#!/usr/bin/env python3
"""A published tree served over plain HTTP on 127.0.0.1, lying about one large file.

    lying-chunk-server.py ROOT KEY MODE OLD_MAP PORT_FILE

ROOT is the published tree (its `current`), KEY the file's path below build/ ("data/big.pak"),
OLD_MAP the published chunk map of the version the player holds. MODE is one of
  honest     everything as published;
  repeat     HEAD announces the length of the player's own old chunks repeated eight times,
             and the file's map is those chunks (the old file's length and more, free of
             network bytes, if the launcher believes it);
  huge       HEAD announces 3,000,000 chunks of the smallest size (98.3 GB) and the map holds
             that many chunks, none of them in the old file (a 108 MB map);
  swapped    HEAD is honest; the published map with two of its chunks that the old file also
             holds swapped, so every chunk verifies but the assembled file is wrong.
Every other request is answered from ROOT (ranges included). GET /__sent answers the bytes
sent so far (status lines, headers and bodies) and is not counted; the port is written to
PORT_FILE once the server listens.
"""

import hashlib
import http.server
import os
import struct
import sys
import threading

ROOT, KEY, MODE, OLD_MAP, PORT_FILE = sys.argv[1:6]
HEADER = 8 + 20 + 8 + 16 + 32 + 4
ENTRY = 36
MIN_CHUNK = 32 << 10

sent = 0
lock = threading.Lock()


def published_map(md5):
    with open(os.path.join(ROOT, "chunkmaps", md5), "rb") as f:
        return f.read()


def entries(data):
    count = struct.unpack_from("<I", data, HEADER - 4)[0]
    return [data[HEADER + i * ENTRY:HEADER + (i + 1) * ENTRY] for i in range(count)]


def build_map(params, size, md5, sha256, chunk_entries):
    body = b"TVLNMAP1" + params + struct.pack("<Q", size) + md5 + sha256
    body += struct.pack("<I", len(chunk_entries)) + b"".join(chunk_entries)
    return body + hashlib.sha256(body).digest()


def real_md5():
    with open(os.path.join(ROOT, "updates"), "rb") as f:
        for line in f.read().decode().splitlines():
            if '"./%s"' % KEY in line:
                return line.split('"')[3]
    raise SystemExit("no %s in the manifest" % KEY)


MD5 = real_md5()
REAL = published_map(MD5)
PARAMS = REAL[8:28]
SHA = REAL[HEADER - 36:HEADER - 4]
with open(OLD_MAP, "rb") as f:
    OLD = entries(f.read())
LIE_SIZE = None
LIE_MAP = REAL
if MODE == "repeat":
    # Every old chunk but the last (the only one that may be short), eight times, then the last.
    chunks = OLD[:-1] * 8 + OLD[-1:]
    LIE_SIZE = sum(struct.unpack_from("<I", e)[0] for e in chunks)
    LIE_MAP = build_map(PARAMS, LIE_SIZE, bytes.fromhex(MD5), SHA, chunks)
elif MODE == "huge":
    count = 3000000
    LIE_SIZE = count * MIN_CHUNK
    noise = os.urandom(32 * count)
    length = struct.pack("<I", MIN_CHUNK)
    chunks = [length + noise[i * 32:(i + 1) * 32] for i in range(count)]
    LIE_MAP = build_map(PARAMS, LIE_SIZE, bytes.fromhex(MD5), SHA, chunks)
    del chunks, noise
elif MODE == "swapped":
    new = entries(REAL)
    old = set(OLD)
    both = [i for i, e in enumerate(new) if e in old]
    i, j = both[0], both[len(both) // 2]
    # Same lengths keep every offset and the sum; pick two old chunks of equal length if any.
    by_length = {}
    for k in both:
        by_length.setdefault(new[k][:4], []).append(k)
    pair = next((v for v in by_length.values() if len(v) >= 2), None)
    if pair:
        i, j = pair[0], pair[-1]
    new[i], new[j] = new[j], new[i]
    LIE_MAP = build_map(PARAMS, struct.unpack_from("<Q", REAL, 28)[0], bytes.fromhex(MD5), SHA,
                        new)
elif MODE != "honest":
    raise SystemExit("unknown mode " + MODE)


class Counting:
    def __init__(self, raw):
        self.raw = raw

    def write(self, data):
        # In pieces, each counted once the socket took it: a client that hangs up part-way
        # is charged with what reached its kernel, as nginx's $bytes_sent would be.
        global sent
        view = memoryview(data)
        for at in range(0, len(view), 1 << 16):
            piece = view[at:at + (1 << 16)]
            self.raw.write(piece)
            with lock:
                sent += len(piece)
        return len(data)

    def __getattr__(self, name):
        return getattr(self.raw, name)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        self.wfile = Counting(self.wfile)

    def answer(self, status, body, length=None, extra=()):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.send_header("Accept-Ranges", "bytes")
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        path = self.path.split("?")[0].lstrip("/")
        if path == "__sent":
            body = str(sent).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.raw_write(body)
            return
        if path == "chunkmaps/" + MD5:
            return self.answer(200, LIE_MAP)
        file = os.path.realpath(os.path.join(ROOT, path))
        if not file.startswith(os.path.realpath(ROOT)) or not os.path.isfile(file):
            return self.answer(404, b"")
        size = os.path.getsize(file)
        rng = self.headers.get("Range")
        if rng and rng.startswith("bytes="):
            first, last = rng[6:].split("-")
            first = int(first)
            last = min(int(last) if last else size - 1, size - 1)
            if first >= size:
                return self.answer(416, b"", extra=[("Content-Range", "bytes */%d" % size)])
            with open(file, "rb") as f:
                f.seek(first)
                body = f.read(last - first + 1)
            return self.answer(206, body,
                               extra=[("Content-Range", "bytes %d-%d/%d" % (first, last, size))])
        if self.command == "HEAD" and path == "build/" + KEY and LIE_SIZE is not None:
            return self.answer(200, b"", length=LIE_SIZE)
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.send_header("Accept-Ranges", "bytes")
        self.end_headers()
        if self.command != "HEAD":
            with open(file, "rb") as f:
                while True:
                    block = f.read(1 << 20)
                    if not block:
                        break
                    self.wfile.write(block)

    def raw_write(self, data):
        self.wfile.raw.write(data)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
with open(PORT_FILE + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.replace(PORT_FILE + ".tmp", PORT_FILE)
server.serve_forever()
