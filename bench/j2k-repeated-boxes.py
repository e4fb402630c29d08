#!/usr/bin/env python3
"""JPEG 2000 files that repeat one small box or marker segment many times, through the worker's server.

Usage: j2k-repeated-boxes.py <imbrix-worker> [work folder [kind...]]

Measures, on a Release build (not run by ctest), one request at a time on a
server of one thread, a file of each kind that repeats one box or segment n
times and one that repeats it 8n times: "/info" of a 256 x 256 grey JP2, or
"/decode" of the whole image for the kinds that "/info" does not reach (the
tile-part headers and the tiles). Each copy must cost the same however many
there are, so the worker's CPU seconds for 8n copies are about 8 times those
for n (the "ratio" column); a walk whose cost grows with the count shows about
64. The ratio is of the worker's own CPU time, which a loaded machine changes
less than the wall time, and does not depend on what the walk itself counts.
A request that takes longer than the limit (120 s) is reported as such and
the larger counts of that kind are skipped.

Kinds: colr (colour boxes in the JP2 header), colr-layer (in a JPX layer's
colour group), res (capture resolution boxes in the header's resolution box),
lbl, xml, uuid (top-level label, XML and UUID boxes), asoc (one association of
many XML boxes), free (free boxes in the JP2 header), jp2c (code-stream boxes
of a JPX file), jpch (code-stream headers and their code-streams), jplh
(compositing layers and their code-streams), inst (instruction sets of a
composition), frag (a code-stream in one-byte fragments of a fragment table),
com (COM segments in the main header), com-tpart (COM segments in the
tile-part header), poc (POC segments in the tile-part header), tiles (a row of
8 x 8 tiles with TLM and PLT segments, by opj_compress).
"""

import os
import struct
import sys
import tempfile


from bench_modules import load as _load


limits = _load("server_limits", "server-limits.py")
hostile = _load("j2k_hostile", "j2k-hostile.py")
Server, box, segment, first_sot = limits.Server, hostile.box, hostile.segment, hostile.first_sot

# n for each kind; 8n is measured beside it. Kinds whose every copy holds a
# code-stream or a tile count fewer.
COUNTS = (12500, 125000)
FEW = {"jp2c": (500, 2000), "jpch": (500, 2000), "jplh": (500, 2000), "tiles": (250, 1000), "frag": (1000, 8000)}
DECODED = ("com-tpart", "poc", "tiles")
LIMIT = 120.0


def codestream(folder):
    """The code-stream of the hostile bench's plain 256 x 256 grey JP2."""
    return next(payload for kind, payload in hostile.boxes(hostile.plain_jp2(folder)) if kind == b"jp2c")


def jp2(stream, header_extra=b"", main_extra=b"", tpart_extra=b"", after=b""):
    ihdr = box(b"ihdr", struct.pack(">IIHBBBB", 256, 256, 1, 7, 7, 0, 0))
    colr = box(b"colr", bytes([1, 0, 0]) + struct.pack(">I", 17))
    stream = hostile.with_segments(stream, main_extra, tpart_extra)
    return (struct.pack(">I4sI", 12, b"jP  ", 0x0D0A870A) + box(b"ftyp", b"jp2 " + bytes(4) + b"jp2 ") +
            box(b"jp2h", ihdr + colr + header_extra) + box(b"jp2c", stream) + after)


def jpx(body):
    ihdr = box(b"ihdr", struct.pack(">IIHBBBB", 256, 256, 1, 7, 7, 0, 0))
    colr = box(b"colr", bytes([1, 0, 0]) + struct.pack(">I", 17))
    rreq = box(b"rreq", bytes([1, 0, 0]) + struct.pack(">HH", 0, 0))
    return (struct.pack(">I4sI", 12, b"jP  ", 0x0D0A870A) + box(b"ftyp", b"jpx " + bytes(4) + b"jp2 jpx ") + rreq +
            box(b"jp2h", ihdr + colr) + body)


def fragments(n, stream):
    """The code-stream, padded to n bytes at least by a comment, in a free box byte by byte with a gap after each,
    and a fragment table listing each byte as a fragment of its own."""
    sot = first_sot(stream)
    pad = max(n - len(stream), 0)
    stream = stream[:sot] + segment(0xFF64, b"\x00\x01" + b"x" * min(pad, 65000)) + stream[sot:]
    while len(stream) < n:
        sot = first_sot(stream)
        stream = stream[:sot] + segment(0xFF64, b"\x00\x01" + b"x" * 65000) + stream[sot:]
    head = jpx(b"")
    base = len(head) + 8 + 8 + 2 + 14 * len(stream) + 8
    flst = struct.pack(">H", len(stream) & 0xFFFF) if len(stream) < 65536 else None
    if flst is None:
        raise ValueError("too many fragments for one list")
    entries = b"".join(struct.pack(">IIIH", 0, base + 2 * i, 1, 0) for i in range(len(stream)))
    spread = bytes(b for c in stream for b in (c, 0))
    return head + box(b"ftbl", box(b"flst", flst + entries)) + box(b"free", spread)


def tiled(folder, n):
    path = os.path.join(folder, "tiles-%d.j2k" % n)
    if not os.path.exists(path):
        pgm = os.path.join(folder, "tiles-%d.pgm" % n)
        with open(pgm, "wb") as f:
            f.write(b"P5\n%d 8\n255\n" % (8 * n) + bytes((x * 7 + y) & 255 for y in range(8) for x in range(8 * n)))
        hostile.run("opj_compress", "-i", pgm, "-o", path, "-n", "1", "-t", "8,8", "-TLM", "-PLT")
        os.remove(pgm)
    with open(path, "rb") as f:
        return f.read()


def make(kind, n, stream, folder):
    colr = box(b"colr", bytes([1, 0, 0]) + struct.pack(">I", 17))
    resc = box(b"resc", struct.pack(">HHHHbb", 1, 1, 1, 1, 0, 0))
    ihdr = box(b"ihdr", struct.pack(">IIHBBBB", 256, 256, 1, 7, 7, 0, 0))
    if kind == "colr":
        return jp2(stream, header_extra=colr * n)
    if kind == "colr-layer":
        return jpx(box(b"jplh", box(b"cgrp", colr * n)) + box(b"jp2c", stream))
    if kind == "res":
        return jp2(stream, header_extra=box(b"res ", resc * n))
    if kind == "lbl":
        return jp2(stream, after=box(b"lbl ", b"label") * n)
    if kind == "xml":
        return jp2(stream, after=box(b"xml ", b"<a/>") * n)
    if kind == "uuid":
        return jp2(stream, after=box(b"uuid", bytes([7]) * 20) * n)
    if kind == "asoc":
        return jp2(stream, after=box(b"asoc", box(b"lbl ", b"x") + box(b"xml ", b"<a/>") * n))
    if kind == "free":
        return jp2(stream, header_extra=box(b"free", b"") * n)
    if kind == "jp2c":
        return jpx(box(b"jp2c", stream) * n)
    if kind == "jpch":
        return jpx(box(b"jpch", ihdr) * n + box(b"jp2c", stream) * n)
    if kind == "jplh":
        return jpx(box(b"jplh", b"") * n + box(b"jp2c", stream) * n)
    if kind == "inst":
        inst = box(b"inst", struct.pack(">HHIIIII", 5, 0, 1, 0, 0, 1, 0))
        copt = box(b"copt", struct.pack(">IIB", 256, 256, 0))
        return jpx(box(b"comp", copt + inst * n) + box(b"jp2c", stream))
    if kind == "frag":
        return fragments(n, stream)
    if kind == "com":
        return jp2(stream, main_extra=segment(0xFF64, b"\x00\x01comment") * n)
    if kind == "com-tpart":
        return jp2(stream, tpart_extra=segment(0xFF64, b"\x00\x01comment") * n)
    if kind == "poc":
        return jp2(stream, tpart_extra=segment(0xFF5F, bytes([0, 0, 0, 1, 6, 1, 0])) * n)
    if kind == "tiles":
        return tiled(folder, n)
    raise ValueError(kind)


def measure(server, kind, path):
    """Status, wall seconds, worker CPU seconds and peak MiB above the worker's resident memory before it, of one
    request for `path`; None past the limit."""
    if kind in DECODED:
        size = 8 * int(os.path.basename(path).split("-")[-1].split(".")[0]) if kind == "tiles" else 256
        height = 8 if kind == "tiles" else 256
        url = server.url("decode", image=path, scene="0,0,%d,%d,1" % (min(size, 4096), height),
                         outputformat="tiff")
    else:
        url = server.url("info", image=path)
    return server.measure(url, LIMIT)


def main():
    worker = sys.argv[1]
    folder = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp(prefix="nv_j2k_repeated.")
    kinds = sys.argv[3:] or ["colr", "colr-layer", "res", "lbl", "xml", "uuid", "asoc", "free", "jp2c", "jpch",
                             "jplh", "inst", "frag", "com", "com-tpart", "poc", "tiles"]
    os.makedirs(folder, exist_ok=True)
    stream = codestream(folder)
    print("A JP2 repeating one box n and 8n times (1 thread, one request at a time); load average at start %s" %
          " ".join("%.2f" % v for v in os.getloadavg()))
    print("   %-10s %7s %7s %6s  %-34s %-34s %6s" % ("kind", "n", "8n", "MB 8n", "n: status, s (CPU s) +MiB",
                                                    "8n: status, s (CPU s) +MiB", "ratio"))
    for kind in kinds:
        server = Server(worker, '{"threads":1}')
        for n in FEW.get(kind, COUNTS):
            results = []
            for count in (n, 8 * n):
                path = os.path.join(folder, "%s-%d.%s" % (kind, count, "j2k" if kind == "tiles" else "jp2"))
                if not os.path.exists(path):
                    data = make(kind, count, stream, folder)
                    if kind != "tiles":
                        with open(path, "wb") as f:
                            f.write(data)
                results.append((path, measure(server, kind, path)))
            (small_path, small), (large_path, large) = results
            cells = []
            for r in (small, large):
                cells.append("more than %.0f s" % LIMIT if r is None else "%d, %7.3f (%7.3f) %6.1f" % r)
            ratio = "" if small is None or large is None else "%6.1f" % (large[2] / max(small[2], 0.01))
            print("   %-10s %7d %7d %6.1f  %-34s %-34s %6s" % (kind, n, 8 * n, os.path.getsize(large_path) / 1e6,
                                                           cells[0], cells[1], ratio))
            if large is None:
                break
        try:
            server.quit()
        except Exception:
            server.proc.kill()
    print("load average at end %s" % " ".join("%.2f" % v for v in os.getloadavg()))


if __name__ == "__main__":
    main()
