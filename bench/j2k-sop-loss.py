#!/usr/bin/env python3
"""Packets lost or moved in an -SOP JPEG 2000 stream, builds side by side.

Usage: j2k-sop-loss.py <imbrix-worker> <other imbrix-worker> [more workers...] [work folder] [part...]
The parts are "inside" and "edges" (both by default).

inside: opj_compress writes a 1024 x 768 RGB picture with SOP segments,
tiles of 256 and 3 layers (one tile-part a tile, 54 packets a tile). 25
damaged copies lose or move whole packets of one tile (their bytes cut out
or moved, the tile-part's length following).

edges: the same picture with 3 layers, the last lossless, split into
tile-parts (-TP L, R and C; LRCP and RPCL; with EPH; with PLT, whose
lengths are left as they were). One or two packets of tile 5 are cut out
at a tile-part's edge: the first or last packets of tile-part 1, the last
of tile-part 0, the first of tile-part 2.

Each build's worker serves the tile of each copy, and of the undamaged
stream; the figure is the tile's mean squared error against that build's
own undamaged tile, over the three bands. The builds take turns case by
case, the first to be asked going round; the load average is printed
beside each. The first worker is counted worse than another where its
figure passes 1.1 times the other's.
"""

import os
import struct
import subprocess
import sys
import tempfile
import urllib.parse
import urllib.request

from bench_modules import load

limits = load("server_limits", "server-limits.py")
Server, run = limits.Server, limits.run

WIDTH, HEIGHT, TILE = 1024, 768, 256
ACROSS = WIDTH // TILE


def picture(path):
    rows = []
    for y in range(HEIGHT):
        row = bytearray()
        for x in range(WIDTH):
            row += bytes(((x * 3 + y) & 255, ((x ^ y) * 5) & 255, (x * y // 97) & 255))
        rows.append(bytes(row))
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (WIDTH, HEIGHT) + b"".join(rows))


def tile_parts(s):
    p = 2
    while struct.unpack(">H", s[p:p + 2])[0] != 0xFF90:
        p += 2 + struct.unpack(">H", s[p + 2:p + 4])[0]
    parts = []
    while p + 12 <= len(s) and s[p:p + 2] == b"\xff\x90":
        isot, psot = struct.unpack(">HI", s[p + 4:p + 10])
        parts.append((p, psot, isot))
        p += psot
    return parts


def sop_segments(s, at, psot):
    """Where the SOP segments of the tile-part at `at` start."""
    sops, p = [], s.index(b"\xff\x93", at + 12) + 2
    while True:
        p = s.find(b"\xff\x91\x00\x04", p, at + psot)
        if p < 0:
            return sops
        sops.append(p)
        p += 6


def packets(s, tile, index=0):
    """(SOT position, Psot, positions of the SOP segments of the tile's
    tile-part `index` (in stream order), its end)."""
    at, psot, _ = [t for t in tile_parts(s) if t[2] == tile][index]
    return at, psot, sop_segments(s, at, psot), at + psot


def rebuilt(s, tile, order):
    """Tile `tile`'s packets in the order `order` gives (those left out are lost)."""
    at, psot, sops, end = packets(s, tile)
    bounds = sops + [end]
    body = b"".join(s[bounds[k]:bounds[k + 1]] for k in order)
    head = bytearray(s[at:sops[0]])
    head[6:10] = struct.pack(">I", len(head) + len(body))
    return s[:at] + bytes(head) + body + s[end:]


def cut_at_edges(s, tile, lost):
    """The packets `lost` (counted over the tile's tile-parts in stream
    order) cut out of tile `tile`, each tile-part's length following."""
    out, done, k = bytearray(), 0, 0
    for at, psot, isot in tile_parts(s):
        out += s[done:at]
        done = at + psot
        if isot != tile:
            out += s[at:at + psot]
            continue
        bounds = sop_segments(s, at, psot) + [at + psot]
        kept = [s[bounds[i]:bounds[i + 1]] for i in range(len(bounds) - 1) if k + i not in lost]
        k += len(bounds) - 1
        head = bytearray(s[at:bounds[0]])
        body = b"".join(kept)
        head[6:10] = struct.pack(">I", len(head) + len(body))
        out += head + body
    out += s[done:]
    return bytes(out)


def edge_cases(s, tile=5):
    """(name, packets lost) at the tile-part edges of tile `tile`."""
    counts = [len(packets(s, tile, i)[2]) for i in range(len([t for t in tile_parts(s) if t[2] == tile]))]
    first1 = counts[0]
    end1 = first1 + counts[1]
    out = [("tp 1, first packet", {first1}),
           ("tp 1, last packet", {end1 - 1}),
           ("tp 1, first two packets", {first1, first1 + 1}),
           ("tp 1, last two packets", {end1 - 2, end1 - 1}),
           ("tp 0, last packet", {first1 - 1}),
           ("tp 0 last and tp 1 first", {first1 - 1, first1})]
    if len(counts) > 2:
        out.append(("tp 2, first packet", {end1}))
    # Tile-parts of one packet make some of these the same loss.
    seen, unique = set(), []
    for name, lost in out:
        if frozenset(lost) not in seen:
            seen.add(frozenset(lost))
            unique.append((name, lost))
    return unique


EDGE_LAYOUTS = [
    ("-TP L", ["-TP", "L"]),
    ("-TP R", ["-TP", "R"]),
    ("-TP C", ["-TP", "C"]),
    ("RPCL -TP R", ["-p", "RPCL", "-TP", "R"]),
    ("RPCL -TP L", ["-p", "RPCL", "-TP", "L"]),
    ("-EPH -TP R", ["-EPH", "-TP", "R"]),
    ("-EPH -PLT -TP R", ["-EPH", "-PLT", "-TP", "R"]),
]


def cases(s):
    n = len(packets(s, 5)[2])
    every = list(range(n))

    def cut(*ks, tile=5):
        return [k for k in range(len(packets(s, tile)[2])) if k not in ks]

    def moved(k, to):
        o = [i for i in every if i != k]
        o.insert(to, k)
        return o

    out = []
    for k in (0, 1, 2, 3, 5, 9, 17, 18, 26, 35, 44, 47, n - 1):
        out.append(("tile 5, packet %d cut out" % k, 5, cut(k)))
    for k in (0, 10, 30):
        out.append(("tile 5, packets %d-%d cut out" % (k, k + 1), 5, cut(k, k + 1)))
    for k in (0, 7, 20, 40):
        out.append(("tile 5, packets %d and %d swapped" % (k, k + 1), 5, moved(k, k + 1)))
    for k in (0, 15, 30):
        out.append(("tile 5, packet %d moved to the end" % k, 5, moved(k, n - 1)))
    out.append(("tile 0, packet 0 cut out", 0, cut(0, tile=0)))
    out.append(("tile 11, packet 20 cut out", 11, cut(20, tile=11)))
    return out


def tile_samples(server, image, tile, folder):
    x, y = tile % ACROSS * TILE, tile // ACROSS * TILE
    url = server.url("decode", image=image, scene="%d,%d,%d,%d,1" % (x, y, TILE, TILE), outputformat="tiff")
    with urllib.request.urlopen(url, timeout=600) as r:
        body = r.read()
    tif, raw = os.path.join(folder, "tile.tif"), os.path.join(folder, "tile.raw")
    with open(tif, "wb") as f:
        f.write(body)
    run("gdal_translate", "-q", "-of", "ENVI", "-co", "INTERLEAVE=BIP", tif, raw)
    with open(raw, "rb") as f:
        return f.read()


def mse(a, b):
    return sum((p - q) * (p - q) for p, q in zip(a, b)) / max(1, len(a))


def serve(servers, files, folder, clean_of):
    """Asks every worker for each file's tile; prints a row each."""
    n = len(servers)
    clean = {}
    worse = [0] * n
    for i, (name, tile, path) in enumerate(files):
        figures = [None] * n
        for j in range(n):
            b = (i + j) % n
            key = (b, clean_of[path], tile)
            if key not in clean:
                clean[key] = tile_samples(servers[b], clean_of[path], tile, folder)
            figures[b] = mse(tile_samples(servers[b], path, tile, folder), clean[key])
        for b in range(1, n):
            worse[b] += figures[0] > figures[b] * 1.1 + 0.01
        print("%-44s %s  %.1f" % (name, " ".join("%12.2f" % f for f in figures), os.getloadavg()[0]), flush=True)
    for b in range(1, n):
        print("first worse than worker %d in %d of %d cases" % (b + 1, worse[b], len(files)))


def main():
    args = sys.argv[1:]
    workers = [a for a in args if os.path.isfile(a) and os.access(a, os.X_OK)]
    rest = [a for a in args if a not in workers]
    if len(workers) < 2:
        sys.exit(__doc__)
    parts = [a for a in rest if a in ("inside", "edges")] or ["inside", "edges"]
    rest = [a for a in rest if a not in parts]
    folder = rest[0] if rest else tempfile.mkdtemp(prefix="sop-loss-")
    os.makedirs(folder, exist_ok=True)
    ppm = os.path.join(folder, "rgb.ppm")
    if not os.path.exists(ppm):
        picture(ppm)
    files, clean_of = [], {}
    if "inside" in parts:
        j2k = os.path.join(folder, "sop.j2k")
        if not os.path.exists(j2k):
            run("opj_compress", "-i", ppm, "-o", j2k, "-SOP", "-t", "256,256", "-r", "40,20,10")
        with open(j2k, "rb") as f:
            s = f.read()
        for i, (name, tile, order) in enumerate(cases(s)):
            path = os.path.join(folder, "case%02d.j2k" % i)
            with open(path, "wb") as f:
                f.write(rebuilt(s, tile, order))
            files.append((name, tile, path))
            clean_of[path] = j2k
    if "edges" in parts:
        for k, (label, options) in enumerate(EDGE_LAYOUTS):
            j2k = os.path.join(folder, "edges%d.j2k" % k)
            if not os.path.exists(j2k):
                run("opj_compress", "-i", ppm, "-o", j2k, "-SOP", "-t", "256,256", "-r", "40,20,1", *options)
            with open(j2k, "rb") as f:
                s = f.read()
            for i, (name, lost) in enumerate(edge_cases(s)):
                path = os.path.join(folder, "edges%d-%d.j2k" % (k, i))
                with open(path, "wb") as f:
                    f.write(cut_at_edges(s, 5, lost))
                files.append(("%s, %s" % (label, name), 5, path))
                clean_of[path] = j2k
    servers = [Server(w, '{"threads":2}') for w in workers]
    try:
        print("%-44s %s  %s" % ("case (tile mse)", " ".join("%12s" % ("worker %d" % (b + 1)) for b in range(len(workers))),
                                "load"))
        serve(servers, files, folder, clean_of)
    finally:
        for server in servers:
            server.quit()


if __name__ == "__main__":
    main()
