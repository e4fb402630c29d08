#!/usr/bin/env python3
"""Packets lost or moved in an -SOP JPEG 2000 stream, two builds side by side.

Usage: j2k-sop-loss.py <imbrix-worker> <other imbrix-worker> [work folder]

opj_compress writes a 1024 x 768 RGB picture with SOP segments, tiles of 256
and 3 layers (one tile-part a tile, 54 packets a tile). 25 damaged copies
lose or move whole packets of one tile (their bytes cut out or moved, the
tile-part's length following). Each build's worker serves the tile of each
copy, and of the undamaged stream; the figure is the tile's mean squared
error against that build's own undamaged tile, over the three bands.
The builds alternate case by case; the load average is printed beside each.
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


def packets(s, tile):
    """(SOT position, Psot, positions of the tile's SOP segments, its end)."""
    at, psot, _ = [t for t in tile_parts(s) if t[2] == tile][0]
    sod = s.index(b"\xff\x93", at + 12)
    sops, p = [], sod + 2
    while True:
        p = s.find(b"\xff\x91\x00\x04", p, at + psot)
        if p < 0:
            break
        sops.append(p)
        p += 6
    return at, psot, sops, at + psot


def rebuilt(s, tile, order):
    """Tile `tile`'s packets in the order `order` gives (those left out are lost)."""
    at, psot, sops, end = packets(s, tile)
    bounds = sops + [end]
    body = b"".join(s[bounds[k]:bounds[k + 1]] for k in order)
    head = bytearray(s[at:sops[0]])
    head[6:10] = struct.pack(">I", len(head) + len(body))
    return s[:at] + bytes(head) + body + s[end:]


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


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    workers = sys.argv[1:3]
    folder = sys.argv[3] if len(sys.argv) > 3 else tempfile.mkdtemp(prefix="sop-loss-")
    os.makedirs(folder, exist_ok=True)
    ppm, j2k = os.path.join(folder, "rgb.ppm"), os.path.join(folder, "sop.j2k")
    if not os.path.exists(j2k):
        picture(ppm)
        run("opj_compress", "-i", ppm, "-o", j2k, "-SOP", "-t", "256,256", "-r", "40,20,10")
    with open(j2k, "rb") as f:
        s = f.read()
    files = []
    for i, (name, tile, order) in enumerate(cases(s)):
        path = os.path.join(folder, "case%02d.j2k" % i)
        with open(path, "wb") as f:
            f.write(rebuilt(s, tile, order))
        files.append((name, tile, path))
    servers = [Server(w, '{"threads":2}') for w in workers]
    try:
        clean = {}
        print("%-36s %12s %12s  %s" % ("case (tile mse)", "first", "second", "load"))
        worse = 0
        for i, (name, tile, path) in enumerate(files):
            figures = [None, None]
            order = (0, 1) if i % 2 == 0 else (1, 0)
            for b in order:
                if (b, tile) not in clean:
                    clean[(b, tile)] = tile_samples(servers[b], j2k, tile, folder)
                figures[b] = mse(tile_samples(servers[b], path, tile, folder), clean[(b, tile)])
            worse += figures[0] > figures[1] * 1.1 + 0.01
            print("%-36s %12.2f %12.2f  %.1f" % (name, figures[0], figures[1], os.getloadavg()[0]))
        print("first worse than second in %d of %d cases" % (worse, len(files)))
    finally:
        for server in servers:
            server.quit()


if __name__ == "__main__":
    main()
