#!/usr/bin/env python3
"""Thumbnails of JPEG 2000 code-streams without wavelet levels (one
resolution): "/decode?size=256" of each worker given, beside
opj_decompress -threads 1 decoding the whole image.

Usage: j2k-flat-thumbnail.py <corpus folder> <imbrix-worker> [<imbrix-worker> ...]
   NV_BENCH_RUNS=3 (default) runs of each tool, the workers alternating;
   NV_BENCH_TIMEOUT=120 (default) seconds a worker request may take: a
   worker past it is stopped, and not asked again for that file;
   NV_BENCH_ONLY="empty-11585" runs only the files whose names hold one of
   the words given.

Files (made once in the corpus folder):
  plasma-N-b4   a grey 4096 x 4096 plasma and its upper left 1448 x 1448
                (an eighth of the area) by opj_compress -n 1 -b 4,4
                (lossless, 0 levels, 4 x 4 code-blocks, one precinct);
  empty-N-Lk    N x N, 0 levels, 16 x 16 precincts, k layers (LRCP), every
                packet the empty byte 0: N = 4096 (65,536 precincts) with
                1, 2, 4, 8 and 31 layers; N = 1448 (8,281 precincts) and
                N = 11585 (524,176 precincts) with 2.
Every worker row is one request to a server started afresh for it (one
request thread, default "maxmemory"), after a warm-up thumbnail of a small
file: wall seconds, the server's CPU seconds (user and system) for the
request, and its peak resident memory above the idle worker. A "scene" row
is the middle 256 x 256 at magnification 1. opj_decompress rows: wall and
CPU seconds and the peak of its whole process. The load average (1 minute)
before each row stands beside it.
"""
import os
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_modules import load as load_module  # noqa: E402
from compare import load, run_process, sh  # noqa: E402

Server = load_module("server_limits", "server-limits.py").Server
segment = load_module("j2k_precincts", "j2k-precincts.py").segment

RUNS = int(os.environ.get("NV_BENCH_RUNS", "3"))
TIMEOUT = float(os.environ.get("NV_BENCH_TIMEOUT", "120"))


def empty_layers(side, layers, precinct_exp=4):
    """One tile, 0 levels, 64 x 64 code-blocks inside 2^e x 2^e precincts,
    `layers` layers of empty packets."""
    siz = struct.pack(">HIIIIIIIIH", 0, side, side, 0, 0, side, side, 0, 0, 1) + b"\x07\x01\x01"
    cod = struct.pack(">BBHBBBBBB", 1, 0, layers, 0, 0, 4, 4, 0, 1) + bytes([precinct_exp | (precinct_exp << 4)])
    qcd = bytes([0x40, 8 << 3])
    precincts = (-(-side // (1 << precinct_exp))) ** 2
    body = b"\x00" * (precincts * layers)
    sot = struct.pack(">HIBB", 0, 12 + 2 + len(body), 0, 1)
    return (b"\xff\x4f" + segment(0xff51, siz) + segment(0xff52, cod) + segment(0xff5c, qcd) +
            segment(0xff90, sot) + b"\xff\x93" + body + b"\xff\xd9")


def plasma(folder, side):
    path = os.path.join(folder, "plasma-%d-b4.j2k" % side)
    if not os.path.exists(path):
        whole = os.path.join(folder, "plasma-4096.pgm")
        if not os.path.exists(whole):
            sh("convert", "-seed", "7", "-size", "4096x4096", "plasma:fractal", "-blur", "0x1", "-colorspace",
               "gray", "-depth", "8", whole)
        pgm = whole
        if side != 4096:
            pgm = os.path.join(folder, "plasma-%d.pgm" % side)
            with open(whole, "rb") as f:
                samples = f.read().split(b"\n", 3)[3]
            with open(pgm, "wb") as f:
                f.write(b"P5\n%d %d\n255\n" % (side, side))
                for y in range(side):
                    f.write(samples[y * 4096:y * 4096 + side])
        sh("opj_compress", "-i", pgm, "-o", path + ".j2k", "-n", "1", "-b", "4,4")
        os.rename(path + ".j2k", path)
        if pgm != whole:
            os.remove(pgm)
    return path


def warm(folder):
    """A small stream without levels whose thumbnail warms a fresh server up (made once)."""
    path = os.path.join(folder, "warm.j2k")
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.write(empty_layers(64, 1))
    return path


def make_corpus(folder):
    os.makedirs(folder, exist_ok=True)
    files = [plasma(folder, 1448), plasma(folder, 4096)]
    for side, layers in ((1448, 2), (4096, 1), (4096, 2), (4096, 4), (4096, 8), (4096, 31), (11585, 2)):
        path = os.path.join(folder, "empty-%d-L%d.j2k" % (side, layers))
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(empty_layers(side, layers))
        files.append(path)
    return files, warm(folder)


def worker_request(worker, warm, query):
    """(status, wall s, CPU s, peak MiB above idle), or None past the timeout."""
    server = Server(worker, '{"threads":1}')
    try:
        server.get("decode", image=warm, size="64", outputformat="tiff")
        time.sleep(0.2)
        return server.measure(server.url("decode", **query), TIMEOUT)
    finally:
        server.proc.kill()
        server.proc.wait()


def opj(path, out):
    cpu = []
    seconds, peak = run_process(["opj_decompress", "-threads", "1", "-quiet", "-i", path, "-o", out], cpu=cpu)
    return 0, seconds, cpu[0], peak


def main():
    corpus, workers = sys.argv[1], sys.argv[2:]
    files, warm = make_corpus(corpus)
    only = os.environ.get("NV_BENCH_ONLY", "").split()
    if only:
        files = [f for f in files if any(word in os.path.basename(f) for word in only)]
    out = os.path.join(corpus, "opj-out.pgm")
    print("%-20s %-9s %-28s %8s %8s %9s %6s" % ("file", "request", "tool", "wall s", "CPU s", "peak MiB", "load"))
    for path in files:
        name = os.path.basename(path)[:-4]
        side = int(name.split("-")[1])
        requests = [("size=256", dict(size="256"))]
        if name.startswith("empty-") and side >= 4096:
            mid = side // 2 - 128
            requests.append(("scene", dict(scene="%d,%d,256,256,1" % (mid, mid))))
        for label, query in requests:
            query = dict(query, image=os.path.abspath(path), outputformat="tiff")
            stopped = set()
            tools = [(w, w.split("/build/")[0][-14:] + "/" + os.path.basename(w)) for w in workers]
            if label == "size=256":
                tools.append((None, "opj_decompress -threads 1"))
            for _ in range(RUNS):
                for tool, shown in tools:
                    if tool in stopped:
                        continue
                    before = load()
                    result = opj(path, out) if tool is None else worker_request(tool, warm, query)
                    if result is None:
                        stopped.add(tool)
                        print("%-20s %-9s %-28s %8s %8s %9s %6.1f" % (name, label, shown, "> %d" % TIMEOUT, "-", "-",
                                                                      before), flush=True)
                        continue
                    status, wall, cpu, peak = result
                    print("%-20s %-9s %-28s %8.2f %8.2f %9.1f %6.1f%s" % (name, label, shown, wall, cpu, peak, before,
                                                                           "" if status in (0, 200) else
                                                                           "  status %d" % status), flush=True)
    if os.path.exists(out):
        os.remove(out)


if __name__ == "__main__":
    main()
