#!/usr/bin/env python3
"""Tiles that hold more tile-parts than they declare, through the worker's server.

Usage: j2k-tile-part-wrap.py <imbrix-worker> [<imbrix-worker before> [work folder [rounds]]]

Builds a 2048 x 2048 grey code-stream of 1,024 tiles (opj_compress, lossless,
64 x 64 tiles) and splits each tile's one tile-part into 256: its packets in
the first, 255 empty ones after it. Two twins: every tile declaring one
tile-part (TNsot 1: the other 255 are extra, and a reader judges at each
tile whether its indices wrap) and declaring none (TNsot 0: all are read).
Each round starts a fresh server per worker and file, asks one 256 x 256
"/decode" of the whole image and prints the worker's CPU seconds and the
wall time of the request, alternating the workers, with the load average.
"""

import os
import struct
import sys
import tempfile
import time

from bench_modules import load

limits = load("server_limits", "server-limits.py")
Server, run = limits.Server, limits.run

SIZE, TILE = 2048, 64
PARTS = 256


def source(folder):
    pgm = os.path.join(folder, "source.pgm")
    with open(pgm, "wb") as f:
        f.write(b"P5\n%d %d\n255\n" % (SIZE, SIZE))
        f.write(bytes(((x * 5 + y * 3 + (x ^ y)) & 255) for y in range(SIZE) for x in range(SIZE)))
    j2k = os.path.join(folder, "plain.j2k")
    run("opj_compress", "-i", pgm, "-o", j2k, "-t", "%d,%d" % (TILE, TILE), "-n", "3")
    with open(j2k, "rb") as f:
        return f.read()


def split(data, declared):
    """Each tile-part (one a tile) followed by 255 empty tile-parts of its
    tile; every SOT declaring `declared` tile-parts."""
    p = 2
    while data[p:p + 2] != b"\xff\x90":
        p += 2 + struct.unpack(">H", data[p + 2:p + 4])[0]
    out = bytearray(data[:p])
    while data[p:p + 2] == b"\xff\x90":
        tile, psot = struct.unpack(">HI", data[p + 4:p + 10])
        part = bytearray(data[p:p + psot])
        part[11] = declared
        out += part
        for k in range(1, PARTS):
            out += b"\xff\x90\x00\x0a" + struct.pack(">HIBB", tile, 14, k, declared) + b"\xff\x93"
        p += psot
    out += data[p:]
    return bytes(out)


def measure(worker, path):
    server = Server(worker, '{"threads":1}')
    try:
        cpu = server.cpu_seconds()
        begin = time.perf_counter()
        status, body = server.get("decode", image=path, size="256,256", outputformat="png")
        wall = time.perf_counter() - begin
        cpu = server.cpu_seconds() - cpu
        if status != 200:
            raise RuntimeError("%s: %d %s" % (path, status, body[:200]))
        return cpu, wall
    finally:
        server.quit()


def main():
    workers = sys.argv[1:3] if len(sys.argv) > 2 and os.path.isfile(sys.argv[2]) else sys.argv[1:2]
    rest = sys.argv[1 + len(workers):]
    folder = rest[0] if rest else tempfile.mkdtemp(prefix="nv_j2k_tpart_wrap.")
    rounds = int(rest[1]) if len(rest) > 1 else 5
    os.makedirs(folder, exist_ok=True)
    data = source(folder)
    files = {}
    for declared in (1, 0):
        files[declared] = os.path.join(folder, "declares%d.j2k" % declared)
        with open(files[declared], "wb") as f:
            f.write(split(data, declared))
    print("load average at start: %.2f %.2f %.2f" % os.getloadavg())
    names = ["after", "before"][:len(workers)]
    for r in range(rounds):
        order = list(zip(names, workers))
        if r % 2:
            order.reverse()
        for name, worker in order:
            figures = {d: measure(worker, files[d]) for d in (1, 0)}
            print("round %d %-6s declares 1: cpu %.3f s wall %.3f s | declares 0: cpu %.3f s wall %.3f s | "
                  "ratio cpu %.2f | load %.2f" % (r, name, figures[1][0], figures[1][1], figures[0][0], figures[0][1],
                                                  figures[1][0] / max(figures[0][0], 1e-3), os.getloadavg()[0]))
    print("load average at end: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
