#!/usr/bin/env python3
"""Time and peak memory of a 256 x 256 thumbnail (a transcode job at
magnification 256 / N) of N x N TIFF files of a few bytes, each of one strip
spanning the image: the strip absent (122 bytes), the same as BigTIFF (212
bytes), a 16-bit palette image whose strip is absent, and one deflate strip
whose data ends after a few rows (libtiff's reason ends the job). Each worker
given runs every file in turn, within an address-space limit so that a worker
whose memory grows with N is stopped rather than the machine; gdal_translate
-outsize 256 256 runs beside them. A second table sends SIGTERM to the
largest absent-strip job NV_BENCH_STOP_AFTER (1.0) seconds after its start and shows how long the worker
takes to end and what it answers.

Usage: multires-thumbnail.py <corpus folder> <imbrix-worker> [<imbrix-worker> ...]
   NV_BENCH_SIZES="17 18 19 20" (default) powers of two for N,
   NV_BENCH_LIMIT_GB=4 (default) address-space limit of each run.
"""
import json
import os
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import frames, load  # noqa: E402

SIZES = [int(s) for s in os.environ.get("NV_BENCH_SIZES", "17 18 19 20").split()]
STOP_AFTER = float(os.environ.get("NV_BENCH_STOP_AFTER", "1.0"))
LIMIT = int(float(os.environ.get("NV_BENCH_LIMIT_GB", "4")) * (1 << 30))


def one_strip_tiff(path, n, big=False, bits=8, palette=False, compression=1, data=b""):
    entries = [(256, 4, 1, n), (257, 4, 1, n), (258, 3, 1, bits), (259, 3, 1, compression),
               (262, 3, 1, 3 if palette else 1), (273, 16 if big else 4, 1, "offset"), (277, 3, 1, 1),
               (278, 4, 1, n), (279, 16 if big else 4, 1, len(data))]
    table = b""
    if palette:
        table = b"".join(struct.pack("<H", (i * 13 * 257) & 0xFFFF) for i in range(1 << bits)) * 3
        entries.append((320, 3, 3 << bits, "table"))
    word = "<Q" if big else "<I"
    header = 16 if big else 8
    ifd = (8 if big else 2) + len(entries) * (20 if big else 12) + (8 if big else 4)
    table_at = header + ifd
    data_at = table_at + len(table)
    out = b"II" + (struct.pack("<HHHQQ", 43, 8, 0, 16, len(entries)) if big else
                   struct.pack("<HIH", 42, 8, len(entries)))
    for tag, kind, count, value in entries:
        if value == "offset":
            value = data_at if data else 0
        elif value == "table":
            value = table_at
        out += struct.pack("<HH", tag, kind) + struct.pack(word, count) + struct.pack(word, value)
    out += struct.pack(word, 0) + table + data
    with open(path, "wb") as f:
        f.write(out)


def make_files(corpus, e):
    n = 1 << e
    files = []
    for name, kwargs in (("absent", {}), ("bigtiff", {"big": True}), ("palette16", {"bits": 16, "palette": True}),
                         ("deflate", {"compression": 8,
                                      "data": zlib.compress(bytes(range(256)) * 4096, 9)})):
        path = os.path.join(corpus, "%s-2^%d.tif" % (name, e))
        if not os.path.exists(path):
            one_strip_tiff(path, n, **kwargs)
        files.append(path)
    return files


def limited():
    import resource
    resource.setrlimit(resource.RLIMIT_AS, (LIMIT, LIMIT))


def run(argv, stop_after=None):
    """(seconds, peak MiB, answer, seconds from SIGTERM to the end)."""
    with tempfile.NamedTemporaryFile("r") as peak, tempfile.TemporaryFile() as out:
        start = time.perf_counter()
        p = subprocess.Popen(["/usr/bin/time", "-q", "-f", "%M", "-o", peak.name] + argv, stdin=subprocess.DEVNULL,
                             stdout=out, stderr=subprocess.DEVNULL, preexec_fn=limited)
        stopped = None
        if stop_after is not None:
            time.sleep(stop_after)
            if p.poll() is None:
                # The worker, not GNU time, which would end without its figure.
                with open("/proc/%d/task/%d/children" % (p.pid, p.pid)) as f:
                    children = [int(c) for c in f.read().split()]
                for child in children:
                    os.kill(child, signal.SIGTERM)
                stopped = time.perf_counter()
        try:
            p.wait(timeout=120)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        end = time.perf_counter()
        out.seek(0)
        text = out.read()
        lines = peak.read().strip().splitlines()
    kib = int(lines[-1]) if lines and lines[-1].isdigit() else 0
    answer = "rc %d" % p.returncode
    for f in frames(text):
        try:
            m = json.loads(f)
        except ValueError:
            continue
        kind = m.get("type") or next(iter(m), "")
        if kind in ("success", "error", "canceled") or any(k in m for k in ("success", "error", "canceled")):
            answer = json.dumps(m)[:110]
    return end - start, kib / 1024.0, answer, (end - stopped) if stopped else None


def job(worker, image, out, mag):
    spec = dict(image=image, outputfile=os.path.join(out, "thumb.png"), mag=mag, outputformat="png")
    path = os.path.join(out, "job.json")
    with open(path, "w") as f:
        json.dump(spec, f)
    return [worker, "transcoder", path]


def main():
    corpus, workers = sys.argv[1], sys.argv[2:]
    os.makedirs(corpus, exist_ok=True)
    out = tempfile.mkdtemp(prefix="nv_multires_thumb.", dir=corpus)
    print("%-20s %-24s %8s %9s %6s  %s" % ("file", "worker", "s", "peak MiB", "load", "answer"))
    for e in SIZES:
        for image in make_files(corpus, e):
            name = os.path.basename(image)
            for w in workers:
                before = load()
                seconds, peak, answer, _ = run(job(w, image, out, 256.0 / (1 << e)))
                print("%-20s %-24s %8.2f %9.0f %6.1f  %s" % (name, w[-24:], seconds, peak, before, answer),
                      flush=True)
            before = load()
            seconds, peak, answer, _ = run(["gdal_translate", "-q", "-outsize", "256", "256", image,
                                            os.path.join(out, "gdal.tif")])
            print("%-20s %-24s %8.2f %9.0f %6.1f  %s" % (name, "gdal_translate", seconds, peak, before, answer),
                  flush=True)
    print()
    e = SIZES[-1]
    image = make_files(corpus, e)[0]
    print("SIGTERM %.1f s into the thumbnail of %s" % (STOP_AFTER, os.path.basename(image)))
    for w in workers:
        before = load()
        seconds, peak, answer, after = run(job(w, image, out, 256.0 / (1 << e)), stop_after=STOP_AFTER)
        print("%-24s total %6.2f s, ended %s s after the signal, peak %.0f MiB, load %.1f: %s" %
              (w[-24:], seconds, "%.2f" % after if after is not None else "-", peak, before, answer), flush=True)


if __name__ == "__main__":
    main()
