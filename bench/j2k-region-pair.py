#!/usr/bin/env python3
"""A 512 x 512 region at magnification 1 of an 8192 x 8192 RGB RPCL JP2 with PLT (opj_compress, 20:1, 6
resolutions), through the worker's server beside opj_decompress -d of the same region, for this worker and
the earlier builds named by NV_BENCH_BEFORE and NV_BENCH_BEFORE2, paired.

Usage: j2k-region-pair.py <imbrix-worker> <corpus folder>

Two layouts: 1024 x 1024 tiles (j2k-server.py's corpus file) and one tile. A worker row is one request to a
server started afresh (one request thread) after one request of a small other JP2, so the file is opened by
the measured request as opj_decompress opens it; opj_decompress runs on one thread. A run times every build
and opj_decompress once each, in an order reversed every other run; NV_BENCH_RUNS (7) runs. Given: each
build's median time, its median ratio to opj_decompress's time in the same run, and this build's median
paired ratio to each earlier build. Release build; not run by ctest.
"""
import os
import statistics
import sys
import tempfile
import subprocess

from compare import run_process, sh

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
server = __import__("j2k-server")
cache_memory = __import__("j2k-cache-memory")

RUNS = int(os.environ.get("NV_BENCH_RUNS", "7"))


def one_tile_file(folder):
    path = os.path.join(folder, "rgb-8192-RPCL-PLT-one-tile.jp2")
    if not os.path.exists(path):
        print("making", os.path.basename(path), flush=True)
        sh("opj_compress", "-threads", "4", "-i", server.plasma_ppm(folder, 8192), "-o", path + ".jp2",
           "-n", "6", "-I", "-r", "20", "-p", "RPCL", "-PLT")
        os.rename(path + ".jp2", path)
    return path


def main():
    worker, corpus = sys.argv[1], sys.argv[2]
    os.makedirs(corpus, exist_ok=True)
    files = {"1024^2 tiles": server.opj_file(corpus, 8192, "RPCL", True), "one tile": one_tile_file(corpus)}
    files = {k: v for k, v in files.items() if k in os.environ.get("NV_BENCH_LAYOUTS", ",".join(files)).split(",")}
    warm = server.warm_file(corpus)
    workers = cache_memory.named_workers(worker)
    out = tempfile.mkdtemp(prefix="nv_region_pair.")
    region = (4096, 4096, 4608, 4608)
    load = os.getloadavg()
    print("512 x 512 region at (4096, 4096), mag 1, %d runs; load at start %.2f %.2f %.2f"
          % (RUNS, load[0], load[1], load[2]), flush=True)
    try:
        for name, image in files.items():
            tools = [(build, server.worker_request(path, {"image": image, "scene": "4096,4096,512,512,1"}, warm))
                     for build, path in workers.items()]
            tools.append(("opj_decompress", lambda image=image: run_process(
                ["opj_decompress", "-quiet", "-threads", "1", "-i", image, "-d", ",".join(map(str, region)),
                 "-o", os.path.join(out, "opj.tif")])))
            times = {t: [] for t, _ in tools}
            for t, run in tools:  # warm-up, not counted
                run()
            for i in range(RUNS):
                for t, run in (tools if i % 2 == 0 else list(reversed(tools))):
                    times[t].append(run()[0])
            opj = times["opj_decompress"]
            for t, _ in tools:
                line = "%-12s %-16s median %.3f s" % (name, t, statistics.median(times[t]))
                if t != "opj_decompress":
                    line += "  of opj_decompress %.2f" % statistics.median(
                        [a / b for a, b in zip(times[t], opj)])
                if t != "this" and t in workers:
                    line += "  this / %s %.2f" % (t, statistics.median(
                        [a / b for a, b in zip(times["this"], times[t])]))
                print(line, flush=True)
    finally:
        subprocess.run(["rm", "-rf", out])
    load = os.getloadavg()
    print("load at end %.2f %.2f %.2f" % load)


if __name__ == "__main__":
    main()
