#!/usr/bin/env python3
"""Whether a JPEG thumbnail job's time depends on the process environment:
the 256-pixel thumbnail of an 8192 x 8192 RGB JPEG, run with 0 to 7 extra
environment variables (each moves the main thread's stack by a few bytes).
Every worker given runs every padding in each round, in an order that
alternates, so that a drift of the machine's load spreads over all of them.
Per worker and padding: the median and least wall time and user CPU time;
then the slowest padding's least time over the fastest's, which stays near
1.00 when the environment does not matter.

Usage: jpeg-environment.py <corpus folder> <imbrix-worker> [<imbrix-worker> ...]
   NV_BENCH_RUNS=8 (default here) rounds.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import load, transcode_ok  # noqa: E402

RUNS = int(os.environ.get("NV_BENCH_RUNS", "8"))
PADDINGS = range(8)


def run(worker, job, padding):
    env = dict(os.environ)
    for k in range(padding):
        env["NV_BENCH_PAD%d" % k] = "x" * (k + 1)
    start = time.perf_counter()
    before = os.times()
    p = subprocess.run([worker, "transcoder", job], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, env=env)
    after = os.times()
    seconds = time.perf_counter() - start
    if p.returncode != 0 or not transcode_ok(p.stdout):
        raise RuntimeError("failed: %s %s" % (worker, job))
    return seconds, after.children_user - before.children_user


def main():
    corpus, workers = sys.argv[1], sys.argv[2:]
    os.makedirs(corpus, exist_ok=True)
    image = os.path.join(corpus, "rgb-8192.jpg")
    if not os.path.exists(image):
        tile = os.path.join(corpus, "tile.ppm")
        subprocess.run(["convert", "-seed", "7", "-size", "2048x2048", "plasma:fractal", "-blur", "0x1", "-depth",
                        "8", tile], check=True)
        subprocess.run(["vips", "replicate", tile, image + "[Q=90]", "4", "4"], check=True)
        os.remove(tile)
    out = tempfile.mkdtemp(prefix="nv_jpeg_env.")
    job = os.path.join(out, "job.json")
    with open(job, "w") as f:
        json.dump(dict(image=image, outputfile=os.path.join(out, "thumb.jpg"), size=256), f)
    cases = [(w, p) for w in workers for p in PADDINGS]
    wall = {c: [] for c in cases}
    user = {c: [] for c in cases}
    loads = []
    for c in cases:
        run(c[0], job, c[1])  # warm-up: the file in the page cache
    for i in range(RUNS):
        loads.append(load())
        order = cases if i % 2 == 0 else list(reversed(cases))
        for c in order:
            seconds, cpu = run(c[0], job, c[1])
            wall[c].append(seconds)
            user[c].append(cpu)
    print("%d rounds, load average %.1f to %.1f" % (RUNS, min(loads), max(loads)))
    print("%-40s %7s %9s %9s %9s %9s" % ("worker", "padding", "median s", "min s", "user med", "user min"))
    for w in workers:
        for p in PADDINGS:
            c = (w, p)
            print("%-40s %7d %9.3f %9.3f %9.3f %9.3f" % (w[-40:], p, statistics.median(wall[c]), min(wall[c]),
                                                        statistics.median(user[c]), min(user[c])))
        mins = [min(wall[(w, p)]) for p in PADDINGS]
        umins = [min(user[(w, p)]) for p in PADDINGS]
        print("%-40s slowest/fastest least wall time %.3f, least user time %.3f" % (
            w[-40:], max(mins) / min(mins), max(umins) / min(umins)))


if __name__ == "__main__":
    main()
