#!/usr/bin/env python3
"""Kills the real launcher and Updater.exe at random moments and checks what they leave.

Three kinds of round, each many times with a random delay:
  batch        the launcher killed (SIGKILL) while it downloads a changed build;
  collection   the launcher killed while it hashes the installation after the batch;
  swap         Updater.exe killed while it puts a new launcher build in place.

After every kill:
  * every file of the build is either its old or its new content (never a mix, never a
    partial file under a listed name);
  * every line of checksums.dat names the digest of the file as it now is;
  * exactly one launcher can run: TavroluneLauncher.exe exists, is executable, and is the
    old or the new build.
Then the launcher is started again and must bring the installation to the new build, with
checksums.dat agreeing with the server's manifest.

The server is ours (Python's http.server on 127.0.0.1) and sends bodies at a capped rate,
so that a kill lands inside a transfer. Run from the repository: bench/kill-test.py
[--rounds N] [--bin build/bin].
"""

import argparse
import hashlib
import http.server
import json
import os
import random
import shutil
import signal
import socketserver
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


def make_handler(state):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def body_for(self):
            build = state["build"]
            if self.path == "/updates":
                return json.dumps(build.manifest()).encode()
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
            start = 0
            rng = self.headers.get("Range")
            if rng and rng.startswith("bytes=") and rng.endswith("-"):
                try:
                    start = int(rng[6:-1])
                except ValueError:
                    start = 0
            if 0 < start < len(body):
                self.send_response(206)
                self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(body) - 1, len(body)))
            else:
                start = 0
                self.send_response(200)
            self.send_header("Content-Length", str(len(body) - start))
            self.end_headers()
            rate = state["rate"]
            chunk = 64 * 1024
            try:
                for off in range(start, len(body), chunk):
                    self.wfile.write(body[off:off + chunk])
                    if self.path != "/updates" and rate:
                        time.sleep(chunk / rate)
            except (BrokenPipeError, ConnectionResetError):
                pass

    return Handler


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


def check_invariants(install, old, new, what):
    problems = []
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


def run_launcher(bindir, install, env, log):
    return subprocess.Popen([os.path.join(install, LAUNCHER)], cwd=install, env=env,
                            stdout=log, stderr=subprocess.STDOUT)


def wait_until_current(install, new, env, bindir, log, timeout=120):
    """Starts the launcher until the installation is the new build; kills it after."""
    deadline = time.time() + timeout
    proc = None
    while time.time() < deadline:
        if not launchers_running(install):
            proc = run_launcher(bindir, install, env, log)
        time.sleep(0.3)
        sums = parse_checksums(os.path.join(install, "checksums.dat"))
        files_ok = all(os.path.isfile(os.path.join(install, k[2:])) and
                       read(os.path.join(install, k[2:])) == v for k, v in new.files.items())
        if files_ok and all(sums.get(k) == v for k, v in new.manifest().items()):
            kill_all_launchers(install)
            if proc:
                proc.wait()
            return
    kill_all_launchers(install)
    raise Failure("the launcher did not bring the installation to the new build")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=10, help="rounds of each kind")
    ap.add_argument("--bin", default="build/bin")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--kinds", default="batch,collection,swap", help="comma-separated round kinds")
    args = ap.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rnd = random.Random(seed)
    bindir = os.path.abspath(args.bin)
    launcher_old = read(os.path.join(bindir, LAUNCHER))
    launcher_new = launcher_old + b"\n#a newer build\n"
    updater = read(os.path.join(bindir, UPDATER))

    def data_files(version):
        files = {}
        for i in range(12):
            size = rnd.randrange(64 * 1024, 3 * 1024 * 1024)
            files["./data/part%02d.bin" % i] = (b"%d:%d:" % (version, i)) * (size // 8)
        return files

    state = {"build": None, "rate": 8 * 1024 * 1024}
    server = Server(("127.0.0.1", 0), make_handler(state))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]

    root = tempfile.mkdtemp(prefix="tavrolune-kill-")
    counts = {"batch": 0, "collection": 0, "swap": 0}
    missed = 0  # swap rounds whose Updater.exe ended before it was seen
    try:
        env = dict(os.environ)
        env.update({"XDG_CONFIG_HOME": os.path.join(root, "config"),
                    "XDG_DATA_HOME": os.path.join(root, "data"),
                    "XDG_CACHE_HOME": os.path.join(root, "cache"),
                    "QT_QPA_PLATFORM": "offscreen"})
        os.makedirs(os.path.join(root, "config", "Tavrolune"))
        with open(os.path.join(root, "config", "Tavrolune", "TavroluneLauncher.ini"), "w") as f:
            f.write("[General]\nSERVER_ENDPOINT=http://127.0.0.1:%d\n" % port)
        log = open(os.path.join(root, "launcher.log"), "wb")

        for kind in args.kinds.split(","):
            for r in range(args.rounds):
                install = os.path.join(root, "%s-%d" % (kind, r))
                os.makedirs(install)
                old_files = data_files(1)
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
                else:
                    new_files.update(data_files(2))
                    new_files["./data/added.bin"] = b"added" * 100000
                    del new_files["./data/part11.bin"]
                new = Build(new_files)

                # The installation starts current with the old build.
                state["build"] = old
                wait_until_current(install, old, env, bindir, log)
                state["build"] = new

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
                else:
                    proc = run_launcher(bindir, install, env, log)
                    # A batch of ~20 MB at 8 MB/s lasts ~3 s; the collection comes after it.
                    delay = rnd.uniform(0.2, 3.0) if kind == "batch" else rnd.uniform(3.0, 4.5)
                    time.sleep(delay)
                    proc.send_signal(signal.SIGKILL)
                    proc.wait()
                    kill_all_launchers(install)
                check_invariants(install, old, new, "%s round %d" % (kind, r))
                state["rate"] = 0  # the recovery run goes at full speed
                wait_until_current(install, new, env, bindir, log)
                check_invariants(install, old, new, "%s round %d after recovery" % (kind, r))
                state["rate"] = 8 * 1024 * 1024
                counts[kind] += 1
                shutil.rmtree(install, ignore_errors=True)
                print("%-10s round %2d: ok" % (kind, r), flush=True)
    except Failure as e:
        print("FAILED (seed %d): %s" % (seed, e))
        print("left for inspection:", root)
        return 1
    finally:
        server.shutdown()
    shutil.rmtree(root, ignore_errors=True)
    print("seed %d; rounds survived: %s; swap rounds that killed nothing: %d"
          % (seed, ", ".join("%s %d" % kv for kv in counts.items()), missed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
