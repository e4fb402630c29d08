#!/usr/bin/env python3
"""The cost of judging SOP numbering on many-tile grk_compress streams,
builds side by side.

Usage: j2k-sop-look.py <imbrix-worker> [more workers...] [work folder] [tiles... | scene | comments | memory | standard]

grk_compress -S writes an RGB picture in tiles of 32 (lossless, -u R: a
tile-part a resolution, each tile's later tile-parts numbered ahead) with
as many tiles as asked (1280, 5120 and 20480 by default: pictures of
1280 x 1024, 2560 x 2048 and 5120 x 4096; 3 resolutions: 61,440
tile-parts for the largest, nearly all in tile 0's run when every tile's
tile-part 0 comes first; grk_compress refuses more than 65,535). Each stream is served as
written, with every tile's tile-part 0 first (then every tile-part 1 and so
on: legal, and the layout whose look walked each tile's run again), and so
with no tile-part counts declared (TNsot 0). Each worker reads the whole
picture at half and at full size (the half reads all but each tile's
last tile-part); the figures are the seconds each read took
and its mean squared error against what opj_decompress makes of the stream
as written (0: exact). The workers take turns layout by layout; the load
average is printed beside each row. A look linear in the stream keeps the
seconds per tile flat as the tiles grow.

With "scene" after the tiles, each worker instead serves, at "maxmemory"
4 MiB (where the index of the stream's tile-parts does not fit), a scene
of 16, 64 and 256 tiles (128, 256 and 512 square at the picture's centre)
of each layout: the seconds each read took and the server's CPU seconds
for it.

With "memory", each worker instead reads the whole of one-tile streams
whose every packet is a tile-part of its own (opj_compress -SOP, 1024 x 768
RGB, precincts of 16 at every level, 6 or 12 layers: 73,728 or 147,456
packets and tile-parts, TNsot 0, the indices wrapping), intact and losing
one packet (the 1,000th: its tile-part keeps its SOT and SOD), and the
73,728 one padded after its last packet with 17 million empty SOP packets
(122 MB): each on a fresh server, the workers alternating, three rounds;
the figures are the peak resident memory above the idle worker and the
server's CPU seconds (the look and the judge walk every tile-part of the
tile's run, so what they make grows with the run).

With "standard", each worker instead reads whole pictures whose every
tile's run is judged, to show what the standard reading (tried first on
each run, packet by packet) costs: the 1,280-tile grk_compress -S stream
above (each tile's later tile-parts numbered ahead: intact, each run is
taken by its standard reading), the same with every tile's tile-part 1
losing its first packet (the standard reading meets the loss and the other
readings are scored and tried), and opj_compress -SOP's stream of the same
layout, intact (numbers at their places: nothing judged) and losing the
same packets. Each on a fresh server, the workers alternating, five rounds;
the figures are the server's CPU seconds and the peak resident memory above
the idle worker (MiB) of the one request.

With "comments", each worker instead reads a 256 x 256 scene at the centre
of a 1.09 GB stream of 102,400 tile-parts holding 1,500 COM segments each
(made once in the folder; delete it after), on a fresh server, three times.
"""

import os
import struct
import sys
import tempfile
import time

from bench_modules import load

sop_loss = load("sop_loss", "j2k-sop-loss.py")
limits = load("server_limits", "server-limits.py")
Server, run = limits.Server, limits.run

TILE = 32
# Tiles: the picture's size and its resolutions (grk_compress writes at
# most 65,535 tile-parts in all).
SIZES = {1280: (1280, 1024, 3), 5120: (2560, 2048, 3), 20480: (5120, 4096, 3)}


def without_counts(s):
    """Every SOT segment's TNsot set to 0 (the count not declared)."""
    out = bytearray(s)
    for at, psot, _ in sop_loss.tile_parts(s):
        out[at + 11] = 0
    return bytes(out)


def read_whole(server, image, width, height, scale, folder):
    """Seconds the whole picture at `scale` took, and its samples."""
    start = time.monotonic()
    tiff = sop_loss.served(server, image, "0,0,%d,%d,%g" % (width, height, scale))
    return time.monotonic() - start, sop_loss.raw_samples(tiff, folder)


def cpu_seconds(server):
    """The CPU seconds the server's process has used so far."""
    pid = server.proc.pid
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def grk_stream(folder, n):
    """The picture of n tiles written by grk_compress -S in tile-parts by resolution, made once: its path and
    bytes."""
    width, height, levels = SIZES[n]
    ppm = os.path.join(folder, "p%d.ppm" % n)
    j2k = os.path.join(folder, "grk%d.j2k" % n)
    if not os.path.exists(j2k):
        sop_loss.picture(ppm, width, height)
        run("grk_compress", "-i", ppm, "-o", j2k, "-S", "-t", "%d,%d" % (TILE, TILE), "-n", str(levels), "-u", "R")
    with open(j2k, "rb") as f:
        return j2k, f.read()


def scenes(workers, tiles, folder):
    os.makedirs(folder, exist_ok=True)
    print("%-40s %s  %s" % ("scene at maxmemory 4 MiB", " ".join("%22s" % ("worker %d s / cpu" % (b + 1))
                                                                for b in range(len(workers))), "load"))
    for n in tiles:
        j2k, s = grk_stream(folder, n)
        width, height, _ = SIZES[n]
        by_index = sop_loss.order_by_index(s)
        for k, (label, stream) in enumerate([("as written", s), ("tile-part 0s first", by_index)]):
            path = os.path.join(folder, "grk%d-%d.j2k" % (n, k))
            if not os.path.exists(path):
                with open(path, "wb") as f:
                    f.write(stream)
            for side in (128, 256, 512):
                figures = []
                for w in workers:
                    server = Server(w, '{"threads":2, "maxmemory":%d}' % (4 << 20))
                    try:
                        before = cpu_seconds(server)
                        start = time.time()
                        sop_loss.served(server, path, "%d,%d,%d,%d,1" % ((width - side) // 2, (height - side) // 2, side, side))
                        figures.append("%10.2f / %9.2f" % (time.time() - start, cpu_seconds(server) - before))
                    finally:
                        server.quit()
                print("%-40s %s  %.1f" % ("%d tiles, %s, %d tiles" % (n, label, (side // TILE) ** 2),
                                          " ".join("%22s" % f for f in figures), os.getloadavg()[0]), flush=True)


def many_comments(folder, comments=1500, width=5120, height=4096, levels=5):
    """A stream of 102,400 tile-parts (20,480 tiles of 32, a tile-part a
    resolution, numbered ahead as grk_compress -u R numbers them), each
    holding `comments` COM segments in its header: about 1.09 GB. grk_compress
    writes a tile-part a tile (it refuses more than 65,535 tile-parts); each
    tile's packets are then split by resolution here."""
    path = os.path.join(folder, "com%d.j2k" % comments)
    if os.path.exists(path):
        return path, width, height
    ppm = os.path.join(folder, "p%dx%d.ppm" % (width, height))
    one = os.path.join(folder, "one%dx%d.j2k" % (width, height))
    if not os.path.exists(one):
        sop_loss.picture(ppm, width, height)
        run("grk_compress", "-i", ppm, "-o", one, "-S", "-t", "%d,%d" % (TILE, TILE), "-n", str(levels))
    with open(one, "rb") as f:
        s = f.read()
    parts = sop_loss.tile_parts(s)
    com = (b"\xff\x64\x00\x05\x00\x01x") * comments
    with open(path + ".part", "wb") as out:
        out.write(s[:parts[0][0]])
        for at, psot, isot in parts:
            sops = sop_loss.sop_segments(s, at, psot)
            per = len(sops) // levels
            bounds = sops + [at + psot]
            start = 0
            for k in range(levels):
                body = bytearray()
                for j in range(per):
                    packet = bytearray(s[bounds[k * per + j]:bounds[k * per + j + 1]])
                    packet[4:6] = struct.pack(">H", (start + j) & 0xFFFF)
                    body += packet
                start += (k + 2) * per
                length = 12 + len(com) + 2 + len(body)
                out.write(struct.pack(">HHHIBB", 0xFF90, 10, isot, length, k, levels) + com + b"\xff\x93" + body)
        out.write(b"\xff\xd9")
    os.rename(path + ".part", path)
    return path, width, height


def comment_scene(workers, folder, side=256):
    """A scene of `side` square at the centre of the many-comment stream,
    each worker on a fresh server: seconds and server CPU seconds."""
    path, width, height = many_comments(folder)
    print("%-40s %s  %s" % ("1,500 COM a tile-part, scene %d" % side,
                            " ".join("%22s" % ("worker %d s / cpu" % (b + 1)) for b in range(len(workers))), "load"))
    for turn in range(3):
        figures = [None] * len(workers)
        for j in range(len(workers)):
            b = (turn + j) % len(workers)
            server = Server(workers[b], '{"threads":2}')
            try:
                before = cpu_seconds(server)
                start = time.time()
                sop_loss.served(server, path, "%d,%d,%d,%d,1" % ((width - side) // 2, (height - side) // 2, side, side))
                figures[b] = "%10.2f / %9.2f" % (time.time() - start, cpu_seconds(server) - before)
            finally:
                server.quit()
        print("%-40s %s  %.1f" % ("read %d" % (turn + 1), " ".join("%22s" % f for f in figures), os.getloadavg()[0]),
              flush=True)


def split_packets(s, lose=None):
    """The one tile of `s` with each packet in a tile-part of its own
    (indices wrapping, TNsot 0); packet `lose` cut out, its tile-part kept."""
    p = s.index(b"\xff\x90")
    psot = struct.unpack(">I", s[p + 6:p + 10])[0]
    data = s[s.index(b"\xff\x93", p + 12):p + psot if psot else len(s) - 2]
    sops = sop_loss.sop_segments_in(data)
    bounds = sops + [len(data)]
    out = bytearray(s[:p])
    for k in range(len(sops)):
        body = b"" if k == lose else data[bounds[k]:bounds[k + 1]]
        out += struct.pack(">HHHIBB", 0xFF90, 10, 0, 14 + len(body), k & 255, 0) + b"\xff\x93" + body
    return bytes(out + b"\xff\xd9")


def padded(s, count=17000000):
    """`s` with `count` empty SOP packets after its last one, numbered on."""
    p = s.rindex(b"\xff\x90")
    psot = struct.unpack(">I", s[p + 6:p + 10])[0]
    first = s.count(b"\xff\x91\x00\x04")
    pad = bytearray(7 * count)
    for i in range(count):
        struct.pack_into(">IH", pad, 7 * i, 0xFF910004, (first + i) & 0xFFFF)
    head = bytearray(s[p:p + 12])
    head[6:10] = struct.pack(">I", psot + len(pad))
    return s[:p] + bytes(head) + s[p + 12:len(s) - 2] + pad + b"\xff\xd9"


def memory_streams(folder):
    """The memory part's streams, made once: (label, path)."""
    ppm = os.path.join(folder, "p1024.ppm")
    if not os.path.exists(ppm):
        sop_loss.picture(ppm, 1024, 768)
    made = []
    for layers, rates in ((6, "40,30,20,10,5,1"), (12, "60,50,40,30,25,20,15,10,7,5,3,1")):
        one = os.path.join(folder, "one%d.j2k" % layers)
        if not os.path.exists(one):
            run("opj_compress", "-i", ppm, "-o", one, "-SOP", "-c", ",".join(["[16,16]"] * 6), "-r", rates)
        with open(one, "rb") as f:
            s = f.read()
        n = s.count(b"\xff\x91\x00\x04")
        for label, lose in (("intact", None), ("one packet lost", 1000)):
            path = os.path.join(folder, "split%d-%s.j2k" % (n, "lost" if lose else "intact"))
            if not os.path.exists(path):
                with open(path, "wb") as f:
                    f.write(split_packets(s, lose))
            made.append(("%d tile-parts, %s" % (n, label), path))
        if layers == 6:
            path = os.path.join(folder, "split%d-padded.j2k" % n)
            if not os.path.exists(path):
                with open(os.path.join(folder, "split%d-lost.j2k" % n), "rb") as f:
                    lost = f.read()
                with open(path, "wb") as f:
                    f.write(padded(lost))
            made.append(("%d tile-parts, one lost, 17 M SOP packets after" % n, path))
    return made


def rotate(workers, streams, rounds, scene, figure):
    """Asks every worker for `scene` of each of `streams` (label, path), a fresh server a request, the order of the
    workers rotating by round; prints a line a stream and round: `figure(status, cpu s, peak MiB)` per worker, then
    the load."""
    for turn in range(rounds):
        for label, path in streams:
            figures = [None] * len(workers)
            for j in range(len(workers)):
                b = (turn + j) % len(workers)
                server = Server(workers[b], '{"threads":2}')
                try:
                    url = server.url("decode", image=path, scene=scene, outputformat="tiff")
                    status, _, cpu, peak = server.measure(url, 600)
                    figures[b] = figure(status, cpu, peak)
                finally:
                    server.quit()
            print("%-50s %s  %.1f" % (label, " ".join("%24s" % f for f in figures), os.getloadavg()[0]), flush=True)


def memory(workers, folder, rounds=3):
    streams = memory_streams(os.path.abspath(folder))
    print("%-50s %s  %s" % ("whole picture, fresh server", " ".join("%24s" % ("worker %d MiB / cpu s" % (b + 1))
                                                                    for b in range(len(workers))), "load"))
    rotate(workers, streams, rounds, "0,0,1024,768,1", lambda status, cpu, peak: "%4d %+9.0f / %6.2f" % (status, peak, cpu))


def first_packets_lost(s, index=1):
    """`s` with every tile's tile-part `index` losing its first packet (its
    SOP segment to the next one), Psot following."""
    out = bytearray(s[:sop_loss.tile_parts(s)[0][0]])
    for at, psot, _ in sop_loss.tile_parts(s):
        part = s[at:at + psot]
        if part[10] == index:
            sops = sop_loss.sop_segments(s, at, psot)
            if len(sops) > 1:
                cut = sops[1] - sops[0]
                a, b = sops[0] - at, sops[1] - at
                part = bytearray(part[:a] + part[b:])
                part[6:10] = struct.pack(">I", psot - cut)
                part = bytes(part)
        out += part
    return bytes(out + b"\xff\xd9")


def standard(workers, folder, rounds=5, n=1280):
    folder = os.path.abspath(folder)
    os.makedirs(folder, exist_ok=True)
    width, height, levels = SIZES[n]
    grk, s = grk_stream(folder, n)
    opj = os.path.join(folder, "opj%d.j2k" % n)
    if not os.path.exists(opj):
        run("opj_compress", "-i", os.path.join(folder, "p%d.ppm" % n), "-o", opj, "-SOP", "-t", "%d,%d" % (TILE, TILE),
            "-n", str(levels), "-TP", "R")
    with open(opj, "rb") as f:
        o = f.read()
    streams = [("grk -S -u R, intact", grk)]
    for label, base, name in (("grk -S -u R, tp 1 of every tile loses its first", s, "grk%d-lost.j2k" % n),
                              ("opj -SOP -TP R, tp 1 of every tile loses its first", o, "opj%d-lost.j2k" % n)):
        path = os.path.join(folder, name)
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(first_packets_lost(base))
        streams.append((label, path))
    streams.insert(2, ("opj -SOP -TP R, intact", opj))
    print("%-50s %s  %s" % ("%d tiles, whole picture, fresh server" % n,
                            " ".join("%24s" % ("worker %d cpu s / MiB" % (b + 1)) for b in range(len(workers))), "load"))
    rotate(workers, streams, rounds, "0,0,%d,%d,1" % (width, height),
           lambda status, cpu, peak: "%4d %6.3f / %+6.0f" % (status, cpu, peak))


def main():
    args = sys.argv[1:]
    workers = [a for a in args if os.path.isfile(a) and os.access(a, os.X_OK)]
    rest = [a for a in args if a not in workers]
    if not workers:
        sys.exit(__doc__)
    tiles = [int(a) for a in rest if a.isdigit() and int(a) in SIZES] or sorted(SIZES)
    rest = [a for a in rest if not (a.isdigit() and int(a) in SIZES)]
    folder = rest[0] if rest else tempfile.mkdtemp(prefix="sop-look-")
    os.makedirs(folder, exist_ok=True)
    if "memory" in rest:
        rest.remove("memory")
        return memory(workers, rest[0] if rest else tempfile.mkdtemp(prefix="sop-look-"))
    if "standard" in rest:
        rest.remove("standard")
        return standard(workers, rest[0] if rest else tempfile.mkdtemp(prefix="sop-look-"))
    if "comments" in rest:
        rest.remove("comments")
        return comment_scene(workers, rest[0] if rest else tempfile.mkdtemp(prefix="sop-look-"))
    if "scene" in rest:
        rest.remove("scene")
        return scenes(workers, tiles, rest[0] if rest else tempfile.mkdtemp(prefix="sop-look-"))
    servers = [Server(w, '{"threads":2}') for w in workers]
    turn = 0
    try:
        print("%-34s %6s %s  %s" % ("layout", "scale", " ".join("%20s" % ("worker %d s / mse" % (b + 1))
                                                             for b in range(len(workers))), "load"))
        for n in tiles:
            j2k, s = grk_stream(folder, n)
            width, height, _ = SIZES[n]
            by_index = sop_loss.order_by_index(s)
            layouts = [("as written", s), ("tile-part 0s first", by_index),
                       ("tile-part 0s first, TNsot 0", without_counts(by_index))]
            want = {}
            for scale in (0.5, 1.0):
                # What opj_decompress makes of the stream, at full size only
                # (the reduced reads are timed, not compared).
                if scale == 1.0:
                    sop_loss.WIDTH, sop_loss.HEIGHT = width, height
                    sop_loss._opj.pop(j2k, None)
                    want[scale] = sop_loss.opj_samples(j2k, -1, folder)
                for k, (label, stream) in enumerate(layouts):
                    path = os.path.join(folder, "grk%d-%d.j2k" % (n, k))
                    if not os.path.exists(path):
                        with open(path, "wb") as f:
                            f.write(stream)
                    figures = [None] * len(servers)
                    for j in range(len(servers)):
                        b = (turn + j) % len(servers)
                        seconds, got = read_whole(servers[b], path, width, height, scale, folder)
                        error = sop_loss.mse(got, want[scale]) if scale in want else float("nan")
                        figures[b] = "%9.2f / %8.2f" % (seconds, error)
                    turn += 1
                    print("%-34s %6g %s  %.1f" % ("%d tiles, %s" % (n, label), scale,
                                                  " ".join("%20s" % f for f in figures), os.getloadavg()[0]),
                          flush=True)
    finally:
        for server in servers:
            server.quit()


if __name__ == "__main__":
    main()
