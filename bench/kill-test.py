#!/usr/bin/env python3
"""Kills the real launcher and Updater.exe at random moments and checks what they leave.

Four kinds of round, each many times with a random delay:
  batch        the launcher killed (SIGKILL) while it downloads a changed build;
  collection   the launcher killed while it hashes the installation after the batch;
  swap         Updater.exe killed while it puts a new launcher build in place;
  delta        the launcher killed while it brings a large file (40 MiB, above the size that
               has a chunk map) up to date from its old version: the server publishes the new
               version's chunk map (made by tavrolune-publish) and answers its ranges, and the
               kill lands after a random number of ranges were answered.

After every kill:
  * every file of the build is either its old or its new content (never a mix, never a
    partial file under a listed name);
  * every line of checksums.dat names the digest of the file as it now is;
  * exactly one launcher can run: TavroluneLauncher.exe exists, is executable, and is the
    old or the new build;
  * every part the installation keeps in the cache holds the first bytes of the file whose
    digest its name gives, and no more.
Then the launcher is started again and must bring the installation to the new build, with
checksums.dat agreeing with the server's manifest.

The server is ours (Python's http.server on 127.0.0.1) and sends bodies at a capped rate,
so that a kill lands inside a transfer. Run from the repository: bench/kill-test.py
[--rounds N] [--bin build/bin] [--http2] [--cache-on DIR].

With --cache-on DIR (say /dev/shm), the user's cache, and with it the kept parts, lies on another
volume than the installation, so every finished part is copied in beside its target before it
takes its place; a kill during such a copy leaves a temporary file in the installation, which
the next start must remove. After every recovery no unfinished download may be left there.

With --http2, nginx stands in front of that server as a TLS and HTTP/2 reverse proxy (a
throw-away CA and certificate, given to the launcher through SSL_CERT_FILE), so the launcher
multiplexes: the next keys' bodies arrive together, ahead of their turn, into the parts kept in
the cache directory, and a kill finds several of them half-way. The builds then also hold 40
small files, every body is sent at a lower rate (the batch lasts a few seconds although its
bodies arrive together), and the kill follows the batch's progress instead of a clock: a
batch round is killed just after a random number of files have been put in place (or early,
before the first), a collection round just after the last.
"""

import argparse
import hashlib
import http.server
import json
import os
import random
import shutil
import signal
import socket
import socketserver
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import time

LAUNCHER = "TavroluneLauncher.exe"
UPDATER = "Updater.exe"


def md5(data):
    return hashlib.md5(data).hexdigest()


class Build:
    """The files of one published build: key ("./path") -> bytes."""

    def __init__(self, files):
        self.files = files

    def manifest(self):
        return {key: md5(data) for key, data in self.files.items()}


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # nginx opens a connection for each request it passes on, dozens at once over HTTP/2: a
    # backlog of 5 drops their SYNs, and a connection then waits seconds or never gets an answer.
    request_queue_size = 128

    def handle_error(self, request, client_address):
        # A killed launcher resets its connections, idle ones included: nothing to report.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


def make_handler(state):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def body_for(self):
            build = state["build"]
            if self.path == "/updates":
                return json.dumps(build.manifest()).encode()
            if self.path.startswith("/chunkmaps/"):
                return state["maps"].get(self.path[len("/chunkmaps/"):])
            if self.path.startswith("/build/"):
                from urllib.parse import unquote

                key = "./" + unquote(self.path[len("/build/"):])
                return build.files.get(key)
            return None

        def do_HEAD(self):
            body = self.body_for()
            if body is None:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()

        def do_GET(self):
            body = self.body_for()
            if body is None:
                self.send_error(404)
                return
            # Counted by the launcher's connection (nginx names it), not ours: a body the proxy
            # gave up when a launcher was killed may still be sending beside the next run's.
            client = self.headers.get("X-Client-Connection")
            inflight = state["inflight"]
            with state["lock"]:
                inflight[client] = inflight.get(client, 0) + 1
                state["most_inflight"] = max(state["most_inflight"], inflight[client])
            try:
                self.send_body(body)
            finally:
                with state["lock"]:
                    inflight[client] -= 1

        def send_body(self, body):
            # "bytes=A-" continues a kept part; "bytes=A-B" is one of a chunked file's ranges.
            start, end = 0, len(body)
            bounded = False
            rng = self.headers.get("Range")
            if rng and rng.startswith("bytes=") and "-" in rng:
                first, last = rng[6:].split("-", 1)
                try:
                    start = int(first)
                    if last:
                        end = min(int(last) + 1, len(body))
                        bounded = True
                except ValueError:
                    start, end = 0, len(body)
            if 0 < start < end or (bounded and start < end):
                self.send_response(206)
                self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end - 1, len(body)))
                if bounded:
                    with state["lock"]:
                        state["ranges"] += 1
            else:
                start, end, bounded = 0, len(body), False
                self.send_response(200)
            self.send_header("Content-Length", str(end - start))
            self.end_headers()
            rate = state["rate"]
            chunk = 64 * 1024
            try:
                for off in range(start, end, chunk):
                    self.wfile.write(body[off:min(off + chunk, end)])
                    # No pause after the last chunk: the body is out, and counts as such.
                    if self.path != "/updates" and rate and off + chunk < end:
                        time.sleep(chunk / rate)
                if bounded:
                    with state["lock"]:
                        state["ranges_done"] += 1
            except (BrokenPipeError, ConnectionResetError):
                pass

    return Handler


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_certificates(directory):
    """A throw-away CA and a certificate for 127.0.0.1 signed by it: (ca, cert, key) paths."""
    ca_key, ca = os.path.join(directory, "ca.key"), os.path.join(directory, "ca.pem")
    key, csr = os.path.join(directory, "server.key"), os.path.join(directory, "server.csr")
    cert, ext = os.path.join(directory, "server.pem"), os.path.join(directory, "ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    for command in (
            ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
             "-days", "1", "-subj", "/CN=Tavrolune kill-test CA"],
            ["req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
             "-subj", "/CN=127.0.0.1"],
            ["x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
             "-out", cert, "-days", "1", "-extfile", ext]):
        subprocess.run(["openssl"] + command, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    return ca, cert, key


NGINX_CONF = """daemon off;
master_process off;
worker_processes 1;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;

events {{
    worker_connections 1024;
}}

http {{
    log_format round '$connection $server_protocol $request_method $uri $status '
                     '$body_bytes_sent $request_time';
    access_log {prefix}/access.log round;
    client_body_temp_path {prefix}/client_body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;

    server {{
        listen 127.0.0.1:{port} ssl http2;
        ssl_certificate {cert};
        ssl_certificate_key {key};

        location / {{
            proxy_pass http://127.0.0.1:{upstream};
            proxy_http_version 1.1;
            proxy_set_header X-Client-Connection $connection;
            # Each byte goes on as it comes: the server's rate reaches the launcher unchanged,
            # and the Range header and the 206 answer pass through untouched.
            proxy_buffering off;
            proxy_request_buffering off;
        }}
    }}
}}
"""


class Proxy:
    """nginx on 127.0.0.1, TLS and HTTP/2 towards the launcher, HTTP/1.1 towards our server."""

    def __init__(self, directory, upstream):
        self.prefix = os.path.join(directory, "nginx")
        os.makedirs(self.prefix)
        self.ca, cert, key = make_certificates(self.prefix)
        self.proc = None
        for _ in range(5):  # the free port may be taken before nginx binds it
            self.port = free_port()
            conf = os.path.join(self.prefix, "nginx.conf")
            with open(conf, "w") as f:
                f.write(NGINX_CONF.format(prefix=self.prefix, port=self.port, cert=cert,
                                          key=key, upstream=upstream))
            self.proc = subprocess.Popen(
                ["nginx", "-p", self.prefix + "/", "-c", conf,
                 "-e", os.path.join(self.prefix, "error.log")],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            ready = False
            try:
                ready = self.wait_ready()
            finally:
                if not ready:
                    self.stop()
            if ready:
                return
        raise Failure("nginx did not start; see %s/error.log" % self.prefix)

    def wait_ready(self):
        """Whether nginx answers TLS on its port and offers HTTP/2 there."""
        context = ssl.create_default_context(cafile=self.ca)
        context.set_alpn_protocols(["h2", "http/1.1"])
        deadline = time.time() + 10
        while time.time() < deadline and self.proc.poll() is None:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=2) as raw:
                    with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
                        if tls.selected_alpn_protocol() != "h2":
                            raise Failure("nginx does not offer HTTP/2")
                        return True
            except (OSError, ssl.SSLError):
                time.sleep(0.1)
        return False

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def answered(self):
        """(requests nginx answered, those over HTTP/2, those answered 206)."""
        try:
            lines = [line.split() for line in
                     read(os.path.join(self.prefix, "access.log")).decode().splitlines()]
        except OSError:
            return 0, 0, 0
        return (len(lines), sum(1 for f in lines if f[1] == "HTTP/2.0"),
                sum(1 for f in lines if f[4] == "206"))


def launchers_running(install):
    exe = os.path.realpath(os.path.join(install, LAUNCHER))
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink("/proc/%s/exe" % entry) == exe:
                    pids.append(int(entry))
            except OSError:
                pass
    return pids


def kill_all_launchers(install):
    for _ in range(50):
        pids = launchers_running(install)
        if not pids:
            return
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.05)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def parse_checksums(path):
    entries = {}
    if not os.path.isfile(path):
        return entries
    for line in read(path).decode("latin-1").splitlines():
        if ": " in line:
            key, digest = line.rsplit(": ", 1)
            # The file keeps keys in the Windows form: ".\data\x.bin".
            entries[key.replace("\\", "/")] = digest.strip()
    return entries


class Failure(Exception):
    pass


def kept_parts(install, cache):
    """The installation's parts of interrupted downloads: path -> the digest in its name."""
    store = os.path.join(cache, "Tavrolune", "downloads",
                         md5(os.path.realpath(install).encode()))
    names = os.listdir(store) if os.path.isdir(store) else []
    return {os.path.join(store, n): n[:-len(".part")].rsplit("-", 1)[-1]
            for n in names if n.endswith(".part")}


def describe(install, cache, old, new):
    """The installation's files (old, new or neither) and the parts kept in the cache."""
    lines = ["installation %s:" % install]
    for base, _, names in sorted(os.walk(install)):
        for name in sorted(names):
            path = os.path.join(base, name)
            key = "./" + os.path.relpath(path, install)
            data = read(path)
            which = [w for w, b in (("old", old), ("new", new)) if b.files.get(key) == data]
            lines.append("  %s %d bytes %s" % (key, len(data), "/".join(which) or "-"))
    lines.append("parts in %s:" % cache)
    for base, _, names in sorted(os.walk(cache)):
        for name in sorted(names):
            path = os.path.join(base, name)
            lines.append("  %s %d bytes" % (os.path.relpath(path, cache), os.path.getsize(path)))
    return "\n".join(lines)


def check_invariants(install, cache, old, new, what):
    problems = []
    bodies = {md5(data): data for b in (old, new) for data in b.files.values()}
    for path, digest in kept_parts(install, cache).items():
        data, body = read(path), bodies.get(digest, b"")
        if not body.startswith(data):
            problems.append("the part %s (%d bytes) is not the start of the file with digest %s"
                            % (os.path.basename(path), len(data), digest))
    for key in set(old.files) | set(new.files):
        path = os.path.join(install, key[2:])
        if not os.path.lexists(path):
            # Only the prune removes a file, and only one the new build no longer lists; a
            # file the new build adds may simply not have arrived yet.
            if key in old.files and key in new.files:
                problems.append("%s is missing" % key)
            continue
        data = read(path)
        if data not in (old.files.get(key), new.files.get(key)):
            problems.append("%s is neither old nor new (%d bytes)" % (key, len(data)))
    for key, digest in parse_checksums(os.path.join(install, "checksums.dat")).items():
        if key == "./checksums.dat":
            continue  # hashed before it was rewritten: it names its predecessor
        path = os.path.join(install, key[2:])
        if key == "./" + LAUNCHER:
            # While a new build waits as TavroluneLauncher.bak, it stands as the launcher.
            bak = os.path.join(install, "TavroluneLauncher.bak")
            candidates = [p for p in (path, bak) if os.path.isfile(p)]
            if not any(md5(read(p)) == digest for p in candidates):
                problems.append("checksums.dat: %s digest matches neither file" % key)
            continue
        if os.path.isfile(path) and md5(read(path)) != digest:
            problems.append("checksums.dat lists %s with a digest the file does not have" % key)
    exe = os.path.join(install, LAUNCHER)
    if not os.path.isfile(exe) or not os.access(exe, os.X_OK):
        problems.append("no runnable launcher")
    elif read(exe) not in (old.files["./" + LAUNCHER], new.files["./" + LAUNCHER]):
        problems.append("the launcher is neither the old nor the new build")
    if problems:
        raise Failure("%s: %s" % (what, "; ".join(problems)))


def wait_for_files(install, files, count, timeout=60):
    """Waits until `count` of `files` (key -> content) are in place with their content."""
    deadline = time.time() + timeout
    pending = dict(files)
    while len(files) - len(pending) < count and time.time() < deadline:
        for key, data in list(pending.items()):
            path = os.path.join(install, key[2:])
            try:
                if os.path.getsize(path) == len(data) and read(path) == data:
                    del pending[key]
            except OSError:
                pass
        time.sleep(0.01)
    if len(files) - len(pending) < count:
        raise Failure("the batch put %d files in place, not %d; missing: %s"
                      % (len(files) - len(pending), count, ", ".join(sorted(pending))))


def run_launcher(bindir, install, env, log):
    return subprocess.Popen([os.path.join(install, LAUNCHER)], cwd=install, env=env,
                            stdout=log, stderr=subprocess.STDOUT)


def wait_until_current(install, new, env, bindir, log, timeout=120):
    """Starts the launcher until the installation is the new build; kills it after.

    The collection after a batch finds the previous checksums.dat and lists it; the next check
    prunes it (the build does not list it), and when that check fetches nothing the record
    stays absent until a later check builds it again. So while every file is current but no
    record has appeared for a few seconds, the idle launcher is ended and another started."""
    deadline = time.time() + timeout
    proc = None
    unrecorded_since = None
    checksums = os.path.join(install, "checksums.dat")
    while time.time() < deadline:
        if not launchers_running(install):
            proc = run_launcher(bindir, install, env, log)
        time.sleep(0.3)
        sums = parse_checksums(checksums)
        files_ok = all(os.path.isfile(os.path.join(install, k[2:])) and
                       read(os.path.join(install, k[2:])) == v for k, v in new.files.items())
        if files_ok and all(sums.get(k) == v for k, v in new.manifest().items()):
            kill_all_launchers(install)
            if proc:
                proc.wait()
            return
        if files_ok and not os.path.lexists(checksums):
            unrecorded_since = unrecorded_since or time.time()
            if time.time() - unrecorded_since > 3:
                kill_all_launchers(install)
                if proc:
                    proc.wait()
                unrecorded_since = None
        else:
            unrecorded_since = None
    kill_all_launchers(install)
    raise Failure("the launcher did not bring the installation to the new build")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=10, help="rounds of each kind")
    ap.add_argument("--bin", default="build/bin")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--kinds", default="batch,collection,swap,delta",
                    help="comma-separated round kinds")
    ap.add_argument("--cache-on", default=None, metavar="DIR",
                    help="keep the user's cache below DIR, for instance /dev/shm: on another "
                         "volume than the installation, finished parts are copied in")
    ap.add_argument("--http2", action="store_true",
                    help="serve through nginx over TLS and HTTP/2 (needs nginx and openssl)")
    args = ap.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rnd = random.Random(seed)
    bindir = os.path.abspath(args.bin)
    launcher_old = read(os.path.join(bindir, LAUNCHER))
    launcher_new = launcher_old + b"\n#a newer build\n"
    updater = read(os.path.join(bindir, UPDATER))

    # Over HTTP/2 the bodies of a batch arrive together, each at the capped rate: at 512 KiB/s
    # the batch lasts a few seconds.
    rate = 512 * 1024 if args.http2 else 8 * 1024 * 1024
    small_files = 40 if args.http2 else 0

    def data_files(version):
        files = {}
        for i in range(12):
            size = rnd.randrange(64 * 1024, 3 * 1024 * 1024)
            files["./data/part%02d.bin" % i] = (b"%d:%d:" % (version, i)) * (size // 8)
            # The small files come between the big ones in the list: their bodies arrive whole
            # while a big one before them is still on its way, and then wait for their turn.
            for j in range(i * small_files // 12, (i + 1) * small_files // 12):
                size = rnd.randrange(1024, 64 * 1024)
                files["./data/small/s%02d.bin" % j] = (b"%d:s%d:" % (version, j)) * (size // 8)
        return files

    def big_file(version, old=None):
        """The delta rounds' large file: random bytes, or `old` with 24 scattered 64 KiB
        regions written over (a few MiB of ranges in all)."""
        if old is None:
            return rnd.randbytes(40 * 1024 * 1024)
        data = bytearray(old)
        for i in range(24):
            at = rnd.randrange(0, len(data) - 65536)
            data[at:at + 65536] = rnd.randbytes(65536)
        return bytes(data)

    def chunk_map(data, directory):
        """The chunk map tavrolune-publish writes for `data`: (its name, its bytes)."""
        stage, out = os.path.join(directory, "stage"), os.path.join(directory, "published")
        os.makedirs(os.path.join(stage, "data"))
        with open(os.path.join(stage, LAUNCHER), "wb") as f:
            f.write(launcher_old)
        with open(os.path.join(stage, "data", "big.pak"), "wb") as f:
            f.write(data)
        subprocess.run([os.path.join(bindir, "tavrolune-publish"), stage, out], check=True,
                       stdout=subprocess.DEVNULL)
        name = md5(data)
        result = read(os.path.join(out, "current", "chunkmaps", name))
        shutil.rmtree(stage)
        shutil.rmtree(out)
        return name, result

    state = {"build": None, "rate": rate, "lock": threading.Lock(), "inflight": {},
             "most_inflight": 0, "maps": {}, "ranges": 0, "ranges_done": 0}
    server = Server(("127.0.0.1", 0), make_handler(state))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]

    root = tempfile.mkdtemp(prefix="tavrolune-kill-")
    counts = {"batch": 0, "collection": 0, "swap": 0, "delta": 0}
    missed = 0  # swap rounds whose Updater.exe ended before it was seen
    proxy = None
    install = None
    try:
        env = dict(os.environ)
        cache = (tempfile.mkdtemp(prefix="tavrolune-kill-cache-", dir=args.cache_on)
                 if args.cache_on else os.path.join(root, "cache"))
        env.update({"XDG_CONFIG_HOME": os.path.join(root, "config"),
                    "XDG_DATA_HOME": os.path.join(root, "data"),
                    "XDG_CACHE_HOME": cache,
                    "QT_QPA_PLATFORM": "offscreen"})
        endpoint = "http://127.0.0.1:%d" % port
        if args.http2:
            proxy = Proxy(root, port)
            env["SSL_CERT_FILE"] = proxy.ca
            endpoint = "https://127.0.0.1:%d" % proxy.port
        os.makedirs(os.path.join(root, "config", "Tavrolune"))
        with open(os.path.join(root, "config", "Tavrolune", "TavroluneLauncher.ini"), "w") as f:
            f.write("[General]\nSERVER_ENDPOINT=%s\n" % endpoint)
        log = open(os.path.join(root, "launcher.log"), "wb")

        for kind in args.kinds.split(","):
            for r in range(args.rounds):
                install = os.path.join(root, "%s-%d" % (kind, r))
                os.makedirs(install)
                old_files = data_files(1)
                if kind == "delta":
                    old_files["./data/big.pak"] = big_file(1)
                old_files["./" + LAUNCHER] = launcher_old
                old_files["./" + UPDATER] = updater
                for key, data in old_files.items():
                    path = os.path.join(install, key[2:])
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    with open(path, "wb") as f:
                        f.write(data)
                    os.chmod(path, 0o755)
                old = Build(old_files)
                new_files = dict(old_files)
                if kind == "swap":
                    new_files["./" + LAUNCHER] = launcher_new
                elif kind == "delta":
                    new_files["./data/big.pak"] = big_file(2, old_files["./data/big.pak"])
                    name, data = chunk_map(new_files["./data/big.pak"], root)
                    state["maps"] = {name: data}
                else:
                    new_files.update(data_files(2))
                    new_files["./data/added.bin"] = b"added" * 100000
                    del new_files["./data/part11.bin"]
                new = Build(new_files)

                # The installation starts current with the old build.
                state["build"] = old
                wait_until_current(install, old, env, bindir, log)
                state["build"] = new
                # A swap round's one body is the launcher (~15 MB): the kill is Updater.exe's.
                # A delta round's ranges go at 1 MiB/s each, so that they last a few seconds.
                state["rate"] = {"swap": 8 * 1024 * 1024, "delta": 1024 * 1024}.get(kind, rate)
                ranges_at_start = state["ranges"]
                done_at_start = state["ranges_done"]

                if kind == "swap":
                    proc = run_launcher(bindir, install, env, log)
                    deadline = time.time() + 60
                    victim = None
                    updater_exe = os.path.realpath(os.path.join(install, UPDATER))
                    exe = os.path.join(install, LAUNCHER)
                    swapped = False
                    while time.time() < deadline and victim is None:
                        # Updater.exe can wait, swap and leave between two looks at /proc
                        # (a loaded machine makes a look slow): that round kills nothing.
                        if (os.path.getsize(exe) == len(launcher_new)
                                and read(exe) == launcher_new):
                            swapped = True
                            break
                        for entry in os.listdir("/proc"):
                            try:
                                if entry.isdigit() and os.readlink("/proc/%s/exe" % entry) == updater_exe:
                                    victim = int(entry)
                                    break
                            except OSError:
                                pass
                    if victim is None and not swapped:
                        raise Failure("swap: Updater.exe never started")
                    if victim is not None:
                        time.sleep(rnd.uniform(0, 0.3))
                        try:
                            os.kill(victim, signal.SIGKILL)
                        except ProcessLookupError:
                            pass
                    else:
                        missed += 1
                    kill_all_launchers(install)
                    proc.wait()
                elif kind == "delta":
                    proc = run_launcher(bindir, install, env, log)
                    deadline = time.time() + 60
                    while state["ranges"] == ranges_at_start and time.time() < deadline:
                        time.sleep(0.005)
                    if state["ranges"] == ranges_at_start:
                        raise Failure("delta round %d: the launcher asked for no range" % r)
                    # About 20 ranges: the kill follows a random number of them answered (over
                    # HTTP/2 they arrive together, over HTTP/1.1 one after another).
                    target = rnd.randrange(0, 16)
                    while (state["ranges_done"] - done_at_start < target and proc.poll() is None
                           and time.time() < deadline):
                        time.sleep(0.002)
                    time.sleep(rnd.uniform(0, 0.05 if args.http2 else 0.3))
                    proc.send_signal(signal.SIGKILL)
                    proc.wait()
                    kill_all_launchers(install)
                    big = os.path.join(install, "data", "big.pak")
                    delta_note = ", %d of %d ranges answered, the file %s" % (
                        state["ranges_done"] - done_at_start, state["ranges"] - ranges_at_start,
                        "new" if read(big) == new.files["./data/big.pak"] else
                        "old" if read(big) == old.files["./data/big.pak"] else "NEITHER")
                else:
                    proc = run_launcher(bindir, install, env, log)
                    if args.http2:
                        # How long a batch of bodies arriving together lasts depends on how they
                        # interleave: the kill follows the files it has put in place.
                        changed = {key: data for key, data in new.files.items()
                                   if old.files.get(key) != data}
                        done = len(changed) if kind == "collection" else rnd.randrange(len(changed))
                        if done:
                            wait_for_files(install, changed, done)
                            # The files after a big one follow it in a burst of a few ms.
                            delay = rnd.uniform(0, 0.15 if kind == "collection" else 0.02)
                        else:
                            delay = rnd.uniform(0.2, 2.0)
                    else:
                        # A batch of ~20 MB at 8 MB/s lasts ~3 s; the collection comes after it.
                        delay = rnd.uniform(0.2, 3.0) if kind == "batch" else rnd.uniform(3.0, 4.5)
                    time.sleep(delay)
                    proc.send_signal(signal.SIGKILL)
                    proc.wait()
                    kill_all_launchers(install)
                check_invariants(install, cache, old, new, "%s round %d" % (kind, r))
                # What the kill interrupted: the files already new, the parts kept and how many of
                # those hold their whole body.
                landed = sum(1 for key, data in new.files.items() if old.files.get(key) != data
                             and os.path.isfile(os.path.join(install, key[2:]))
                             and read(os.path.join(install, key[2:])) == data)
                bodies = {md5(data): len(data) for data in new.files.values()}
                parts = kept_parts(install, cache)
                whole = sum(1 for path, digest in parts.items()
                            if os.path.getsize(path) == bodies.get(digest))
                state["rate"] = 0  # the recovery run goes at full speed
                ranges_before_recovery = state["ranges"]
                wait_until_current(install, new, env, bindir, log)
                if kind == "delta":
                    delta_note += "; the recovery asked for %d ranges" % (
                        state["ranges"] - ranges_before_recovery)
                check_invariants(install, cache, old, new, "%s round %d after recovery" % (kind, r))
                unfinished = [os.path.join(base, n) for base, _, names in os.walk(install)
                              for n in names if n.startswith(".download-")]
                if unfinished:
                    raise Failure("%s round %d: unfinished downloads left in the installation "
                                  "after recovery: %s" % (kind, r, ", ".join(unfinished)))
                counts[kind] += 1
                shutil.rmtree(install, ignore_errors=True)
                print("%-10s round %2d: ok (after the kill: %d files new, %d parts kept, %d whole%s)"
                      % (kind, r, landed, len(parts), whole,
                         delta_note if kind == "delta" else ""), flush=True)
    except Failure as e:
        print("FAILED (seed %d): %s" % (seed, e))
        if install and os.path.isdir(install):
            print(describe(install, cache, old, new))
        print("left for inspection:", root)
        return 1
    finally:
        if proxy:
            proxy.stop()
        server.shutdown()
    print("seed %d; rounds survived: %s; swap rounds that killed nothing: %d"
          % (seed, ", ".join("%s %d" % kv for kv in counts.items()), missed))
    if proxy:
        print("nginx answered %d requests, %d over HTTP/2, %d with 206 (a kept part continued); "
              "most bodies in flight together: %d" % (proxy.answered() + (state["most_inflight"],)))
    shutil.rmtree(root, ignore_errors=True)
    if args.cache_on:
        shutil.rmtree(cache, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
