#!/usr/bin/env python3
"""Runs a download command and measures, at the receiving end, how fast its file grew.

    rate-windows.py LABEL CAP_BYTES_PER_SECOND PATH... -- COMMAND...

Every 20 ms it notes the size of the largest file under the PATHs (files or folders: a
download's part file and where it is put in the end). From the first byte to the moment the
largest size was first seen it reports the throughput over each 10 s window (one after the
other, from the first byte), the lowest and highest over any 10 s window (starting every
0.5 s), and the whole download's average, each as a ratio to the cap; then the last line
the command printed.
"""
import os
import subprocess
import sys
import tempfile
import time

WINDOW = 10.0
STEP = 0.5


def largest(paths):
    best = 0
    for path in paths:
        if os.path.isfile(path):
            best = max(best, os.path.getsize(path))
            continue
        for root, _, files in os.walk(path):
            for name in files:
                try:
                    best = max(best, os.path.getsize(os.path.join(root, name)))
                except OSError:
                    pass  # renamed or removed between the listing and the look
    return best


def size_at(samples, t):
    """The size at time t, linear between the samples around it."""
    for (t0, s0), (t1, s1) in zip(samples, samples[1:]):
        if t0 <= t <= t1:
            return s0 if t1 == t0 else s0 + (s1 - s0) * (t - t0) / (t1 - t0)
    return samples[-1][1] if t > samples[-1][0] else samples[0][1]


def main():
    split = sys.argv.index("--")
    label, cap, paths = sys.argv[1], float(sys.argv[2]), sys.argv[3:split]
    command = sys.argv[split + 1:]
    out = tempfile.TemporaryFile()
    process = subprocess.Popen(command, stdout=out, stderr=subprocess.DEVNULL)
    samples = []
    while True:
        done = process.poll() is not None
        samples.append((time.monotonic(), largest(paths)))
        if done:
            break
        time.sleep(0.02)
    total = max(s for _, s in samples)
    moving = [(t, s) for t, s in samples if s > 0]
    if not moving or process.returncode != 0:
        print(f"{label}: no download (exit {process.returncode})")
        return 1
    start = moving[0][0]
    end = next(t for t, s in moving if s == total)
    # The first sample with bytes saw them arrive since the one before: start there.
    before = [t for t, s in samples if s == 0]
    if before:
        start = before[-1]
    curve = [(start, 0)] + [(t, s) for t, s in moving if t <= end]
    elapsed = end - start
    windows = []
    t = start
    while t + WINDOW <= end:
        windows.append((size_at(curve, t + WINDOW) - size_at(curve, t)) / WINDOW / cap)
        t += WINDOW
    last = t
    tail = end - last
    sliding = []
    t = start
    while t + WINDOW <= end:
        sliding.append((size_at(curve, t + WINDOW) - size_at(curve, t)) / WINDOW / cap)
        t += STEP
    text = " ".join(f"{r:.3f}" for r in windows)
    print(f"{label}: {total} bytes in {elapsed:.2f} s, {total / elapsed / 1048576:.2f} MiB/s, "
          f"{total / elapsed / cap:.3f} x the cap")
    rest = ""
    if tail > 0.5:
        rest = f" (then {tail:.1f} s: {(total - size_at(curve, last)) / tail / cap:.3f})"
    print(f"{label}:   10 s windows one after another: {text or '(shorter than 10 s)'}{rest}")
    if sliding:
        print(f"{label}:   any 10 s window: lowest {min(sliding):.3f}, highest {max(sliding):.3f}"
              f" x the cap ({len(sliding)} windows)")
    out.seek(0)
    lines = out.read().decode(errors="replace").splitlines()
    if lines:
        print(f"{label}:   [{lines[-1]}]")  # a summary line, where the command prints one
    return 0


if __name__ == "__main__":
    sys.exit(main())
