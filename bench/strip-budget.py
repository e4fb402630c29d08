#!/usr/bin/env python3
"""Peak memory of a transcode job whose strips fill the write loop's strip
budget: a 4096 x 4096 image of five 32-bit floating-point bands magnified 4
times into a 16384 x 16384 scene (5 GiB, so an eighth of it is more than the
512 MiB budget) written whole to an uncompressed BigTIFF. Each worker given runs the same job in turn (runs
alternate, reversed on odd rounds); the table shows its wall time, peak
resident memory and the output's digest, which must be the same for all.

Usage: strip-budget.py <corpus folder> <imbrix-worker> [<imbrix-worker> ...]
   NV_BENCH_RUNS=3 (default) rounds.
"""
import hashlib
import json
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import RUNS, load, run_process, transcode_ok  # noqa: E402


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            block = f.read(1 << 24)
            if not block:
                return h.hexdigest()[:16]
            h.update(block)


def main():
    corpus, workers = sys.argv[1], sys.argv[2:]
    os.makedirs(corpus, exist_ok=True)
    image = os.path.join(corpus, "float32x5-4096.tif")
    if not os.path.exists(image):
        # A constant in every band, deflated: a small file.
        subprocess.run(["gdal_create", "-q", "-of", "GTiff", "-outsize", "4096", "4096", "-bands", "5",
                        "-ot", "Float32", "-burn", "1", "-burn", "2", "-burn", "3", "-burn", "4", "-burn", "5",
                        "-co", "TILED=YES", "-co", "COMPRESS=DEFLATE", image], check=True)
    out = tempfile.mkdtemp(prefix="nv_strip_budget.", dir=corpus)
    results = {w: ([], [], set()) for w in workers}
    for i in range(RUNS):
        for w in (workers if i % 2 == 0 else list(reversed(workers))):
            output = os.path.join(out, "out.tif")
            if os.path.exists(output):
                os.remove(output)
            spec = dict(image=image, outputfile=output, mag=4, outputformat="tiff", tiffcompression="raw",
                        bigtiff=True)
            job = os.path.join(out, "job.json")
            with open(job, "w") as f:
                json.dump(spec, f)
            before = load()
            seconds, peak = run_process([w, "transcoder", job], transcode_ok)
            times, peaks, digests = results[w]
            times.append(seconds)
            peaks.append(peak)
            digests.add(digest(output))
            print("run %d %s: %.2f s, peak %.0f MiB, load %.1f" % (i, w, seconds, peak, before), flush=True)
            os.remove(output)
    print()
    print("%-50s %8s %8s %10s %10s  %s" % ("worker", "median s", "min s", "peak MiB", "min peak", "output"))
    for w in workers:
        times, peaks, digests = results[w]
        print("%-50s %8.2f %8.2f %10.0f %10.0f  %s" % (w[-50:], statistics.median(times), min(times), max(peaks),
                                                      min(peaks), ",".join(sorted(digests))))


if __name__ == "__main__":
    main()
