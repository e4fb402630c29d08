#!/usr/bin/env python3
"""A tile-index mosaic of many entries that all name the same 64 x 64 GeoTIFF
at one place, read whole at magnification 1 (the mosaic's thumbnail) by a
transcode job of each worker given, against gdalbuildvrt + gdal_translate over
the same entries. The table shows wall time, peak resident memory and the
checksums of the first three bands, which must agree with GDAL's.

Usage: mosaic-index.py <corpus folder> <imbrix-index> <imbrix-worker> [<imbrix-worker> ...]
   NV_BENCH_ENTRIES=1000,10000,100000 (default) entry counts;
   NV_BENCH_TIMEOUT=300 (default) seconds before a run is stopped;
   NV_BENCH_RUNS=3 (default) rounds.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import frames, load  # noqa: E402

RUNS = int(os.environ.get("NV_BENCH_RUNS", "3"))
ENTRIES = [int(n) for n in os.environ.get("NV_BENCH_ENTRIES", "1000,10000,100000").split(",")]
TIMEOUT = float(os.environ.get("NV_BENCH_TIMEOUT", "300"))


def timed(argv, ok=None):
    """(seconds, peak MiB) of the command, or (None, peak) when it ran past
    the timeout or failed."""
    with tempfile.TemporaryFile() as out, tempfile.NamedTemporaryFile("r") as peak:
        start = time.perf_counter()
        p = subprocess.Popen(["/usr/bin/time", "-q", "-f", "%M", "-o", peak.name] + list(argv),
                             stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL)
        try:
            p.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            # GNU time's child is the command; stopping time stops it too.
            for child in subprocess.run(["pgrep", "-P", str(p.pid)], capture_output=True,
                                        text=True).stdout.split():
                os.kill(int(child), 9)
            p.wait()
        seconds = time.perf_counter() - start
        out.seek(0)
        text = out.read()
        lines = peak.read().strip().splitlines()
    mib = int(lines[-1]) / 1024.0 if lines and lines[-1].isdigit() else float("nan")
    if p.returncode != 0 or (ok and not ok(text)):
        return None, mib
    return seconds, mib


def checksums(path):
    info = json.loads(subprocess.run(["gdalinfo", "-json", "-checksum", path], capture_output=True,
                                     check=True, text=True).stdout)
    return tuple(band["checksum"] for band in info["bands"][:3])


def make_tile(folder):
    tile = os.path.join(folder, "tile.tif")
    if not os.path.exists(tile):
        png = os.path.join(folder, "tile.png")
        subprocess.run(["convert", "-size", "64x64", "gradient:red-blue", png], check=True)
        subprocess.run(["gdal_translate", "-q", "-of", "GTiff", "-a_srs", "EPSG:32631", "-a_ullr", "500000",
                        "4000064", "500064", "4000000", png, tile], check=True)
    return tile


def main():
    corpus, indexer, workers = sys.argv[1], sys.argv[2], sys.argv[3:]
    folder = os.path.join(corpus, "mosaic-index")
    os.makedirs(folder, exist_ok=True)
    make_tile(folder)
    rows = []
    for n in ENTRIES:
        index = os.path.join(folder, "pile-%d.index" % n)
        vrt = os.path.join(folder, "pile-%d.vrt" % n)
        if not os.path.exists(index):
            subprocess.run([indexer, index] + ["tile.tif"] * n, cwd=folder, check=True)
        if not os.path.exists(vrt):
            listing = os.path.join(folder, "pile-%d.txt" % n)
            with open(listing, "w") as f:
                f.write("tile.tif\n" * n)
            subprocess.run(["gdalbuildvrt", "-q", "-input_file_list", listing, vrt], cwd=folder, check=True)
        tools = [("gdal_translate", None)] + [(w, w) for w in workers]
        for name, worker in tools:
            times, peaks, sums = [], [], set()
            for _ in range(RUNS):
                output = os.path.join(folder, "out.tif")
                if os.path.exists(output):
                    os.remove(output)
                before = load()
                if worker is None:
                    seconds, peak = timed(["gdal_translate", "-q", vrt, output])
                else:
                    job = os.path.join(folder, "job.json")
                    with open(job, "w") as f:
                        json.dump(dict(image=index, outputfile=output, mag=1, outputformat="tiff",
                                       tiffcompression="raw"), f)
                    seconds, peak = timed([worker, "transcoder", job],
                                          lambda text: any(b'"success"' in f for f in frames(text)))
                times.append(seconds)
                peaks.append(peak)
                sums.add(checksums(output) if seconds is not None else "none")
                print("%d entries, %s: %s s, peak %.0f MiB, load %.1f" %
                      (n, name, "%.2f" % seconds if seconds is not None else "> %.0f" % TIMEOUT, peak, before),
                      flush=True)
                if seconds is None:
                    break
            done = [t for t in times if t is not None]
            rows.append((n, name, statistics.median(done) if len(done) == len(times) else None, max(peaks),
                         ",".join(str(s) for s in sorted(sums, key=str))))
    print()
    print("%8s %-40s %10s %10s  %s" % ("entries", "tool", "median s", "peak MiB", "checksums (bands 1-3)"))
    for n, name, seconds, peak, sums in rows:
        shown = "%.2f" % seconds if seconds is not None else "> %.0f" % TIMEOUT
        print("%8d %-40s %10s %10.0f  %s" % (n, name[-40:], shown, peak, sums))


if __name__ == "__main__":
    main()
