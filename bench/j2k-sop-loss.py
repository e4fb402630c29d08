#!/usr/bin/env python3
"""Packets lost or moved in an -SOP JPEG 2000 stream, builds side by side.

Usage: j2k-sop-loss.py <imbrix-worker> <other imbrix-worker> [more workers...] [work folder] [part...]
The parts are "inside", "edges", "interleaved", "twice", "grk" and "look"
(the first two by default).

inside: opj_compress writes a 1024 x 768 RGB picture with SOP segments,
tiles of 256 and 3 layers (one tile-part a tile, 54 packets a tile). 25
damaged copies lose or move whole packets of one tile (their bytes cut out
or moved, the tile-part's length following).

edges: the same picture with 3 layers, the last lossless, split into
tile-parts (-TP L, R and C; LRCP and RPCL; with EPH; with PLT, whose
lengths are left as they were). One or two packets of tile 5 are cut out
at a tile-part's edge: the first or last packets of tile-part 1, the last
of tile-part 0, the first of tile-part 2.

interleaved: the edge layouts, and RPCL -TP R with precincts of 8 at the
two lowest resolutions (tile-part 1 holding 36 packets to tile-part 0's 9),
with the tiles' tile-parts not following one another: every tile's tile-part 0 first, then every tile's 1 and so on; or
tiles 5 and 6 alternating. Tile 5's tile-part 1 loses as many packets at
its start as tile-part 0 holds (its numbers then jump as a writer numbering
ahead would), or its first packet, or tile-part 0's last and its first.

twice: two losses in a row, in stream order and interleaved (every tile's
tile-part 0 first): tile-part 0's count at tile-part 1's start, and the
first packet of tile-part 2.

grk: grk_compress -S writes the picture in tile-parts (3 layers at 40/20/1,
tiles of 256) and numbers each tile's later tile-parts ahead of their
packets: -u R (LRCP; precincts of 64 too), RLCP -u R, -u L, RPCL -u R and
PCRL -u C with precincts of 64. Each is served intact, intact with every
tile's tile-part 0 first, and losing the first packet of tile 5's
tile-part 1 or 2, a packet inside tile-part 1, or the tile's last packet.
"big" is the picture as one tile with precincts of 16 at every level and 6
layers by tile-part (73,728 packets, jumps of up to 61,440 that wrap the
16-bit numbers), served whole.

chain: the grk layouts, and opj_compress -SOP RLCP -TP R and -TP L, each
with one fault between tile-parts, every packet intact: tile 2's
tile-part 1 (0 where it has one) with its Psot + 100, - 100 or 0, or its
SOT marker damaged, or 37 junk bytes before tile 3; and tile 5's last
tile-part without SOP segments (intact), or lost whole with every TNsot 0.
The figure is the whole picture's mean squared error.

look: the grk layouts with tile 5 stored in ways a look with fixed limits
misjudged, intact (5,000 COM segments in tile-part 1's header, tile-part
1's packets without SOP segments, its tile-parts stored last to first,
every tile's tile-part 0 first with no counts declared) and damaged
(tile-part 1 keeping its SOT and SOD but losing its packets, lost whole,
lost whole with the later ones renumbered, the last tile-part lost whole,
tile-part 1 losing as many packets at its start as tile-part 0 holds, or
twice as many).

Each build's worker serves the tile of each copy, and of the undamaged
stream; the figure is the tile's mean squared error against that build's
own undamaged tile, over the three bands (parts inside and edges), or
against what opj_decompress makes of the undamaged stream (the other parts:
the older builds misread undamaged grk_compress streams). The builds take turns case by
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


def picture(path, width=WIDTH, height=HEIGHT):
    rows = []
    for y in range(height):
        row = bytearray()
        for x in range(width):
            row += bytes(((x * 3 + y) & 255, ((x ^ y) * 5) & 255, (x * y // 97) & 255))
        rows.append(bytes(row))
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (width, height) + b"".join(rows))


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
    seen = [0]

    def edit(_, head, data):
        bounds = sop_segments_in(data) + [len(data)]
        kept = [data[bounds[i]:bounds[i + 1]] for i in range(len(bounds) - 1) if seen[0] + i not in lost]
        seen[0] += len(bounds) - 1
        return head, data[:bounds[0]] + b"".join(kept)

    return rewritten(s, tile, edit)


def sop_segments_in(data):
    """Where the SOP segments of a tile-part's data (from its SOD on) start."""
    sops, p = [], 2
    while True:
        p = data.find(b"\xff\x91\x00\x04", p)
        if p < 0:
            return sops
        sops.append(p)
        p += 6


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


# The layouts of the interleaved and twice parts: the edge layouts, and one
# whose tile-part 1 holds more packets than tile-part 0 (precincts of 8 at
# the two lowest resolutions: 9 packets in tile-part 0, 36 in tile-part 1),
# so that losing tile-part 0's count leaves tile-part 1 packets after the
# jump.
ARRANGED_LAYOUTS = EDGE_LAYOUTS + [
    ("RPCL -TP R, precincts 8 low", ["-p", "RPCL", "-TP", "R", "-c", "[64,64],[64,64],[64,64],[32,32],[8,8],[8,8]"]),
]


def order_by_index(s):
    """Every tile's tile-part 0 first, then every tile's 1 and so on (the
    tiles' tile-parts as written, one after another)."""
    parts = tile_parts(s)
    index, seen = [], {}
    for at, psot, isot in parts:
        index.append((seen.get(isot, 0), isot, at, psot))
        seen[isot] = seen.get(isot, 0) + 1
    start = parts[0][0]
    end = parts[-1][0] + parts[-1][1]
    return s[:start] + b"".join(s[at:at + psot] for _, _, at, psot in sorted(index)) + s[end:]


def order_alternating(s, a=5, b=6):
    """Tiles a and b's tile-parts alternating: a's 0, b's 0, a's 1..."""
    parts = tile_parts(s)
    ours = [t for t in parts if t[2] in (a, b)]
    start, end = ours[0][0], ours[-1][0] + ours[-1][1]
    first = [t for t in ours if t[2] == a]
    second = [t for t in ours if t[2] == b]
    mixed = [t for pair in zip(first, second) for t in pair]
    return s[:start] + b"".join(s[at:at + psot] for at, psot, _ in mixed) + s[end:]


def counts(s, tile=5):
    """The packets of each of the tile's tile-parts, in stream order."""
    return [len(packets(s, tile, i)[2]) for i in range(len([t for t in tile_parts(s) if t[2] == tile]))]


def interleaved_cases(s):
    """(name, arranged stream, packets lost) of tile 5 (counted over its
    tile-parts in index order, as cut_at_edges counts them)."""
    n = counts(s)
    first1 = n[0]
    losses = [("tp 1 loses tp 0's count", set(range(first1, first1 + min(first1, n[1])))),
              ("tp 1, first packet", {first1}),
              ("tp 0 last and tp 1 first", {first1 - 1, first1})]
    out = []
    for label, arranged in (("by index", order_by_index(s)), ("5 and 6 alternating", order_alternating(s))):
        for name, lost in losses:
            out.append(("%s, %s" % (label, name), arranged, lost))
    return out


def twice_cases(s):
    n = counts(s)
    if len(n) < 3:
        return []
    first1, first2 = n[0], n[0] + n[1]
    lost = set(range(first1, first1 + min(first1, n[1]))) | {first2}
    return [("in order, tp 1 loses tp 0's count, tp 2 its first", s, lost),
            ("by index, tp 1 loses tp 0's count, tp 2 its first", order_by_index(s), lost)]


GRK_LAYOUTS = [
    ("-u R", ["-u", "R"]),
    ("-u R, precincts 64", ["-u", "R", "-c", "[64,64]"]),
    ("RLCP -u R", ["-p", "RLCP", "-u", "R"]),
    ("-u L", ["-u", "L"]),
    ("RPCL -u R, precincts 64", ["-p", "RPCL", "-u", "R", "-c", "[64,64]"]),
    ("PCRL -u C, precincts 64", ["-p", "PCRL", "-u", "C", "-c", "[64,64]"]),
]


def grk_cases(s):
    n = counts(s)
    first1, first2 = n[0], n[0] + n[1]
    out = [("intact", s, set()), ("intact, by index", order_by_index(s), set()),
           ("tp 1, first packet", s, {first1}),
           ("tp 1, packet inside", s, {first1 + n[1] // 2})]
    if len(n) > 2:
        out.append(("tp 2, first packet", s, {first2}))
        out.append(("by index, tp 2, first packet", order_by_index(s), {first2}))
    out.append(("the tile's last packet", s, {sum(n) - 1}))
    return out


def rewritten(s, tile, edit):
    """Each of the tile's tile-parts (its position among them, its header
    segments' bytes, its packet data) rewritten by `edit`, which returns
    them (None: the tile-part left out), its length following."""
    out, done, k = bytearray(), 0, 0
    for at, psot, isot in tile_parts(s):
        out += s[done:at]
        done = at + psot
        if isot != tile:
            out += s[at:at + psot]
            continue
        sod = at + 12
        while s[sod:sod + 2] != b"\xff\x93":
            sod += 2 + struct.unpack(">H", s[sod + 2:sod + 4])[0]
        got = edit(k, bytes(s[at:sod]), bytes(s[sod:at + psot]))
        k += 1
        if got is None:
            continue
        head, data = got
        head = bytearray(head)
        head[6:10] = struct.pack(">I", len(head) + len(data))
        out += head + data
    out += s[done:]
    return bytes(out)


def look_cases(s, tile=5):
    """(name, stream, packets lost) of the look's kinds; packets lost are
    given by the stream's own cut (none for cut_at_edges to make)."""
    n = counts(s)
    sod = b"\xff\x93"
    com = b"".join(b"\xff\x64\x00\x05\x00\x01x" for _ in range(5000))

    def only(index, change):
        return lambda k, head, data: change(head, data) if k == index else (head, data)

    def renumber(k, head, data):
        if k == 1:
            return None
        head = bytearray(head)
        if k > 1:
            head[10] -= 1
        return bytes(head), data

    parts = [t for t in tile_parts(s) if t[2] == tile]
    reversed_parts = s[:parts[0][0]] + b"".join(s[at:at + psot] for at, psot, _ in reversed(parts)) + \
        s[parts[-1][0] + parts[-1][1]:]
    no_counts = bytearray(order_by_index(s))
    for at, psot, _ in tile_parts(bytes(no_counts)):
        no_counts[at + 11] = 0
    out = [("intact, 5,000 COM in tp 1", rewritten(s, tile, only(1, lambda h, d: (h + com, d))), set()),
           ("intact, tp 1 without SOP", rewritten(s, tile, only(1, lambda h, d: (h, d[:2] + strip_sops(d[2:])))), set()),
           ("intact, tile-parts last to first", reversed_parts, set()),
           ("intact, tp 0s first, no counts", bytes(no_counts), set()),
           ("tp 1 keeps SOT and SOD, loses its packets", rewritten(s, tile, only(1, lambda h, d: (h, sod))), set()),
           ("tp 1 lost whole", rewritten(s, tile, lambda k, h, d: None if k == 1 else (h, d)), set()),
           ("tp 1 lost whole, the rest renumbered", rewritten(s, tile, renumber), set()),
           ("last tp lost whole", rewritten(s, tile, lambda k, h, d: None if k == len(n) - 1 else (h, d)), set()),
           ("tp 1 loses tp 0's count", s, set(range(n[0], n[0] + min(n[0], n[1]))))]
    if n[1] > 2 * n[0]:
        out.append(("tp 1 loses twice tp 0's count", s, set(range(n[0], n[0] + 2 * n[0]))))
    return out


def chain_cases(s):
    """(name, stream) of one length, marker or junk gone wrong between
    tile-parts, every packet intact, and of tile 5's last tile-part without
    SOP segments or lost whole where no tile-part declares a count."""
    parts = tile_parts(s)

    def part_of(tile, index):
        return [t for t in parts if t[2] == tile][index]

    def psot(tile, index, by):
        at, length, _ = part_of(tile, index)
        out = bytearray(s)
        out[at + 6:at + 10] = struct.pack(">I", 0 if by == 0 else length + by)
        return bytes(out)

    two = min(1, len([t for t in parts if t[2] == 2]) - 1)
    at3 = part_of(3, 0)[0]
    marker = bytearray(s)
    marker[part_of(2, two)[0] + 1] = 0
    no_counts = bytearray(s)
    for at, _, _ in parts:
        no_counts[at + 11] = 0
    last = len([t for t in parts if t[2] == 5]) - 1
    return [("tile 2 tp %d Psot + 100" % two, psot(2, two, 100)),
            ("tile 2 tp %d Psot - 100" % two, psot(2, two, -100)),
            ("tile 2 tp %d Psot 0" % two, psot(2, two, 0)),
            ("37 junk bytes before tile 3", s[:at3] + bytes(range(33, 70)) + s[at3:]),
            ("tile 2 tp %d SOT marker damaged" % two, bytes(marker)),
            ("intact, tile 5's last tp without SOP",
             rewritten(s, 5, lambda k, h, d: (h, d[:2] + strip_sops(d[2:])) if k == last else (h, d))),
            ("TNsot 0, tile 5's last tp lost whole",
             rewritten(bytes(no_counts), 5, lambda k, h, d: None if k == last else (h, d)))]


WRITER_LAYOUTS = [
    ("grk RLCP -u R", "grk2.j2k", "grk_compress", ["-p", "RLCP", "-u", "R"]),
    ("grk -u R", "grk0.j2k", "grk_compress", ["-u", "R"]),
    ("grk -u L", "grk3.j2k", "grk_compress", ["-u", "L"]),
    ("opj RPCL -TP R, precincts 8 low", "edges7.j2k", "opj_compress", ARRANGED_LAYOUTS[7][1]),
    ("grk RLCP -u R, precincts 8 low", "writer1.j2k", "grk_compress",
     ["-p", "RLCP", "-u", "R", "-c", "[64,64],[64,64],[64,64],[32,32],[8,8],[8,8]"]),
    ("grk RPCL -u R, precincts 8 low", "writer2.j2k", "grk_compress",
     ["-p", "RPCL", "-u", "R", "-c", "[64,64],[64,64],[64,64],[32,32],[8,8],[8,8]"]),
]


def writer_cases(s, tile=5):
    """(name, stream) of the writer's jump read against a loss, and of
    losses the look read worse than the older builds: a later tile-part
    losing whole multiples of tile-part 0's count (S) at its start; a
    tile-part without SOP segments losing a packet; the tile's TNsot
    damaged to 2; every TNsot 0 with the last tile-part lost whole; the
    stream cut inside the last tile's last tile-part."""
    parts = [t for t in tile_parts(s) if t[2] == tile]
    n = [len(sop_segments(s, at, psot)) for at, psot, _ in parts]
    out = []
    for k in range(1, len(n)):
        for m in (1, 2, 3, 4, 8):
            if m * n[0] <= n[k] and (m in (2, 4) or k == len(n) - 1):
                out.append(("tp %d loses its first %d (%dS)" % (k, m * n[0], m),
                            cut_at_edges(s, tile, set(range(sum(n[:k]), sum(n[:k]) + m * n[0])))))
    k = 1
    for which in (0, n[k] // 2, n[k] - 1):
        out.append(("tp %d without SOP loses packet %d of it" % (k, which),
                    rewritten(s, tile, lambda i, h, d: (h, d[:2] + strip_sops(lose(d, which)[2:]))
                              if i == k else (h, d))))
    out.append(("tile %d's TNsot damaged to 2" % tile,
                 rewritten(s, tile, lambda i, h, d: (h[:11] + b"\x02" + h[12:], d))))
    no_counts = bytearray(s)
    for at, _, _ in tile_parts(s):
        no_counts[at + 11] = 0
    out.append(("TNsot 0, tile %d's last tp lost whole" % tile,
                rewritten(bytes(no_counts), tile, lambda i, h, d: None if i == len(n) - 1 else (h, d))))
    at, psot, _ = tile_parts(s)[-1]
    for frac in (0.25, 0.75):
        out.append(("cut at %d%% of the last tile-part" % (frac * 100), s[:at + int(psot * frac)]))
    return out


def lose(data, which):
    """Packet data with its packet `which` (by SOP segment) cut out."""
    bounds = sop_segments_in(data) + [len(data)]
    return data[:bounds[which]] + data[bounds[which + 1]:]


def strip_sops(data):
    out, p = bytearray(), 0
    while True:
        q = data.find(b"\xff\x91\x00\x04", p)
        if q < 0:
            return bytes(out + data[p:])
        out += data[p:q]
        p = q + 6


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


def region_of(tile):
    """The tile's place (x, y, width, height); -1: the whole picture."""
    if tile < 0:
        return 0, 0, WIDTH, HEIGHT
    return tile % ACROSS * TILE, tile // ACROSS * TILE, TILE, TILE


def tile_samples(server, image, tile, folder):
    return raw_samples(served(server, image, "%d,%d,%d,%d,1" % region_of(tile)), folder)


def served(server, image, scene):
    """The TIFF the worker serves for `scene` ("x,y,w,h,scale")."""
    url = server.url("decode", image=image, scene=scene, outputformat="tiff")
    with urllib.request.urlopen(url, timeout=1800) as r:
        return r.read()


def raw_samples(tiff, folder):
    """A served TIFF's samples, band interleaved."""
    tif, raw = os.path.join(folder, "tile.tif"), os.path.join(folder, "tile.raw")
    with open(tif, "wb") as f:
        f.write(tiff)
    run("gdal_translate", "-q", "-of", "ENVI", "-co", "INTERLEAVE=BIP", tif, raw)
    with open(raw, "rb") as f:
        return f.read()


_opj = {}


def opj_samples(j2k, tile, folder):
    """The tile of what opj_decompress makes of `j2k`, as tile_samples gives it."""
    if j2k not in _opj:
        ppm = os.path.join(folder, "opj.ppm")
        run("opj_decompress", "-i", j2k, "-o", ppm)
        with open(ppm, "rb") as f:
            data = f.read()
        # P6, width, height, maxval (comments between), then the samples
        # after one white space.
        fields, p = [], 2
        while len(fields) < 3:
            while data[p:p + 1].isspace():
                p += 1
            if data[p:p + 1] == b"#":
                p = data.index(b"\n", p)
                continue
            q = p
            while not data[q:q + 1].isspace():
                q += 1
            fields.append(int(data[p:q]))
            p = q
        _opj[j2k] = (fields[0], data[p + 1:])
    width, samples = _opj[j2k]
    x, y, w, h = region_of(tile)
    return b"".join(samples[((y + r) * width + x) * 3:((y + r) * width + x + w) * 3] for r in range(h))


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
            if isinstance(clean_of[path], tuple):
                key = clean_of[path] + (tile,)
                if key not in clean:
                    clean[key] = opj_samples(clean_of[path][1], tile, folder)
            else:
                key = (b, clean_of[path], tile)
                if key not in clean:
                    clean[key] = tile_samples(servers[b], clean_of[path], tile, folder)
            figures[b] = mse(tile_samples(servers[b], path, tile, folder), clean[key])
        for b in range(1, n):
            worse[b] += figures[0] > figures[b] * 1.1 + 0.01
        print("%-64s %s  %.1f" % (name, " ".join("%12.2f" % f for f in figures), os.getloadavg()[0]), flush=True)
    for b in range(1, n):
        print("first worse than worker %d in %d of %d cases" % (b + 1, worse[b], len(files)))


def written(folder, name, tool, ppm, options):
    """`ppm` written by `tool` (opj_compress or grk_compress) with SOP
    segments, tiles of 256 and 3 layers at 40/20/1 into `name` once: its path
    and bytes."""
    j2k = os.path.join(folder, name)
    if not os.path.exists(j2k):
        sop = "-SOP" if tool == "opj_compress" else "-S"
        run(tool, "-i", ppm, "-o", j2k, sop, "-t", "256,256", "-r", "40,20,1", *options)
    with open(j2k, "rb") as f:
        return j2k, f.read()


def main():
    args = sys.argv[1:]
    workers = [a for a in args if os.path.isfile(a) and os.access(a, os.X_OK)]
    rest = [a for a in args if a not in workers]
    if len(workers) < 2:
        sys.exit(__doc__)
    parts = [a for a in rest if a in ("inside", "edges", "interleaved", "twice", "grk", "look", "chain", "writer")] or ["inside", "edges"]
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
            j2k, s = written(folder, "edges%d.j2k" % k, "opj_compress", ppm, options)
            for i, (name, lost) in enumerate(edge_cases(s)):
                path = os.path.join(folder, "edges%d-%d.j2k" % (k, i))
                with open(path, "wb") as f:
                    f.write(cut_at_edges(s, 5, lost))
                files.append(("%s, %s" % (label, name), 5, path))
                clean_of[path] = j2k
    arranged = [("interleaved", "edges", "opj_compress", ARRANGED_LAYOUTS, interleaved_cases),
                ("twice", "edges", "opj_compress", ARRANGED_LAYOUTS, twice_cases),
                ("grk", "grk", "grk_compress", GRK_LAYOUTS, grk_cases),
                ("look", "grk", "grk_compress", GRK_LAYOUTS, look_cases)]
    for part, stem, tool, layouts, make in arranged:
        if part not in parts:
            continue
        for k, (label, options) in enumerate(layouts):
            j2k, s = written(folder, "%s%d.j2k" % (stem, k), tool, ppm, options)
            for i, (name, stream, lost) in enumerate(make(s)):
                path = os.path.join(folder, "%s%d-%d.j2k" % (part, k, i))
                with open(path, "wb") as f:
                    f.write(cut_at_edges(stream, 5, lost))
                files.append(("%s, %s" % (label, name), 5, path))
                clean_of[path] = ("opj", j2k)
    # Parts judged over the whole picture: each layout's damaged streams.
    chain_layouts = [("grk " + label, "grk%d.j2k" % k, "grk_compress", options)
                     for k, (label, options) in enumerate(GRK_LAYOUTS)]
    chain_layouts += [("opj RLCP -TP R", "chainopj0.j2k", "opj_compress", ["-p", "RLCP", "-TP", "R"]),
                      ("opj -TP L", "chainopj1.j2k", "opj_compress", ["-TP", "L"])]
    for part, layouts, make in (("chain", chain_layouts, chain_cases), ("writer", WRITER_LAYOUTS, writer_cases)):
        if part not in parts:
            continue
        for k, (label, name, tool, options) in enumerate(layouts):
            j2k, s = written(folder, name, tool, ppm, options)
            for i, (case, stream) in enumerate(make(s)):
                path = os.path.join(folder, "%s%d-%d.j2k" % (part, k, i))
                with open(path, "wb") as f:
                    f.write(stream)
                files.append(("%s, %s (whole)" % (label, case), -1, path))
                clean_of[path] = ("opj", j2k)
    if "grk" in parts:
        big = os.path.join(folder, "grkbig.j2k")
        if not os.path.exists(big):
            run("grk_compress", "-i", ppm, "-o", big, "-S", "-u", "L", "-c", ",".join(["[16,16]"] * 6),
                "-r", "40,30,20,10,5,1")
        files.append(("big: one tile, precincts 16, -u L, intact", -1, big))
        clean_of[big] = ("opj", big)
    servers = [Server(w, '{"threads":2}') for w in workers]
    try:
        print("%-64s %s  %s" % ("case (tile mse)", " ".join("%12s" % ("worker %d" % (b + 1)) for b in range(len(workers))),
                                "load"))
        serve(servers, files, folder, clean_of)
    finally:
        for server in servers:
            server.quit()


if __name__ == "__main__":
    main()
