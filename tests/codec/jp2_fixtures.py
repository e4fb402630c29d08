#!/usr/bin/env python3
"""JP2 and JPX box files for the codec tests, built around code-streams made by
opj_compress, and a small box walker that is independent of the codec.

  jp2_fixtures.py make <recipe> <codestream> <out> [extra]
      Writes the file of one recipe (see RECIPES) around the code-stream;
      `extra` is a file some recipes embed (an ICC profile).
      JPX recipes (see JPX_RECIPES) take `extra` as a second code-stream or
      as a URL text, and may write further files beside <out>.
  jp2_fixtures.py walk <file>
      Prints one line per box, depth first: "<depth> <offset> <length> <type>"
      (length 0 for a box that runs to the end of the file; a box of length
      field 0 inside a box of known length ends with it, and that length is
      printed). Boxes whose type
      is known to hold sub-boxes are walked into, down to level 64; filler
      boxes (type 0) are stepped over unlisted.
"""
import struct
import sys

SUPER_BOXES = {b"jp2h", b"res ", b"jpch", b"jplh", b"asoc", b"uinf", b"cgrp", b"ftbl", b"comp", b"jclx", b"j2cx", b"grp "}

SIGNATURE = struct.pack(">I4sI", 12, b"jP  ", 0x0D0A870A)


def box(btype, payload=b"", xl=False, rubber=False):
    if rubber:
        return struct.pack(">I4s", 0, btype) + payload
    if xl:
        return struct.pack(">I4sQ", 1, btype, 16 + len(payload)) + payload
    return struct.pack(">I4s", 8 + len(payload), btype) + payload


def ftyp(brand, compat):
    return box(b"ftyp", brand + struct.pack(">I", 0) + b"".join(compat))


def siz_of(stream):
    """Height, width, components and the first component's depth byte."""
    assert stream[:4] == b"\xff\x4f\xff\x51", "not a code-stream"
    xsiz, ysiz, x0, y0 = struct.unpack(">IIII", stream[8:24])
    csiz = struct.unpack(">H", stream[40:42])[0]
    ssiz = stream[42]
    return ysiz - y0, xsiz - x0, csiz, ssiz


def ihdr(stream, bpc=None):
    h, w, nc, ssiz = siz_of(stream)
    return box(b"ihdr", struct.pack(">IIHBBBB", h, w, nc, ssiz if bpc is None else bpc, 7, 0, 0))


def colr_enum(cs):
    return box(b"colr", struct.pack(">BBBI", 1, 0, 0, cs))


def cdef(entries):
    return box(b"cdef", struct.pack(">H", len(entries)) + b"".join(struct.pack(">HHH", *e) for e in entries))


def jp2_file(stream, header_boxes, brand=b"jp2 ", compat=(b"jp2 ",), top=(), jp2c=None):
    jp2c = box(b"jp2c", stream) if jp2c is None else jp2c
    return SIGNATURE + ftyp(brand, compat) + box(b"jp2h", b"".join(header_boxes)) + b"".join(top) + jp2c


def jpx(stream, header_boxes, top=(), jp2c=None):
    return jp2_file(stream, header_boxes, b"jpx ", (b"jpx ", b"jp2 "), top, jp2c)


def resc_resd(btype, vn, vd, hn, hd, ve, he):
    return box(btype, struct.pack(">HHHHbb", vn, vd, hn, hd, ve, he))


# Each recipe: (code-stream bytes, extra file bytes) -> file bytes.
RECIPES = {
    # RGB with a fourth component as opacity of every colour through opct,
    # in the first compositing layer's header (where a JPX reader looks).
    "opct-opacity": lambda s, x: jpx(s, [ihdr(s), colr_enum(16)], top=[box(b"jplh", box(b"opct", b"\x00"))]),
    # RGB with pre-multiplied opacity declared for the whole image.
    "cdef-premult": lambda s, x: jpx(s, [ihdr(s), colr_enum(16),
                                         cdef([(0, 0, 1), (1, 0, 2), (2, 0, 3), (3, 2, 0)])]),
    # RGB whose opacity channel serves only the first colour.
    "cdef-opacity-one": lambda s, x: jpx(s, [ihdr(s), colr_enum(16),
                                             cdef([(0, 0, 1), (1, 0, 2), (2, 0, 3), (3, 1, 1)])]),
    # An 8-bit RGB chroma key (10, 20, 30), in the first compositing layer's
    # header.
    "opct-chroma-key": lambda s, x: jpx(s, [ihdr(s), colr_enum(16)],
                                        top=[box(b"jplh", box(b"opct", bytes([2, 3, 10, 20, 30])))]),
    # Capture and display resolution (capture first).
    "res": lambda s, x: jp2_file(s, [ihdr(s), colr_enum(17),
                                     box(b"res ", resc_resd(b"resc", 3, 1, 6, 1, 0, 0) +
                                         resc_resd(b"resd", 7200, 254, 7200, 254, 2, 2))]),
    # An ICC profile with the restricted (2) and the any-ICC (3) method.
    "icc-restricted": lambda s, x: jp2_file(s, [ihdr(s), box(b"colr", bytes([2, 0, 0]) + x)]),
    "icc-any": lambda s, x: jpx(s, [ihdr(s), box(b"colr", bytes([3, 0, 0]) + x)]),
    # A data reference table, extended-length and filler boxes, and a
    # code-stream box whose length is left open.
    "dtbl-xl-rubber": lambda s, x: jpx(
        s, [ihdr(s), colr_enum(17)],
        top=[box(b"dtbl", struct.pack(">H", 2) + box(b"url ", b"\0\0\0\0file:///./part%201.j2c\0") +
                 box(b"url ", b"\0\0\0\0http://example.org/x.j2c\0")),
             box(b"\0\0\0\0", b"filler"), box(b"free", b"x" * 5, xl=True)],
        jp2c=box(b"jp2c", s, rubber=True)),
    # A composition of one layer: reader requirements, and a composition box
    # with options and an instruction set (offset, size, life and crop).
    "composition": lambda s, x: jpx(
        s, [ihdr(s), colr_enum(16)],
        top=[box(b"rreq", bytes([1, 0x80, 0x40]) + struct.pack(">HHBHB", 1, 5, 0x80, 12, 0x40) +
                 struct.pack(">H", 0)),
             box(b"comp", box(b"copt", struct.pack(">IIB", siz_of(s)[0], siz_of(s)[1], 0)) +
                 box(b"inst", struct.pack(">HHI", 0x27, 0, 1) +
                     struct.pack(">10I", 1, 2, siz_of(s)[1], siz_of(s)[0], 0x80000005, 0, 3, 4, 5, 6)))]),
    # A megabyte of nested association boxes (each an 8-byte header only, of
    # rubber length) inside one of declared length, before the code-stream.
    "deep-asoc": lambda s, x: jp2_file(
        s, [ihdr(s), colr_enum(17)],
        top=[box(b"asoc", b"".join(struct.pack(">I4s", 0, b"asoc") for _ in range(1 << 17)))]),
}


def rreq_simple():
    """Reader requirements of mask length 1: features 1 and 2 (both fully
    understood), no vendor features."""
    return box(b"rreq", bytes([1, 0x80, 0x80]) + struct.pack(">HHBHB", 2, 1, 0x80, 2, 0x40) + struct.pack(">H", 0))


def jpx_head(header_boxes, rreq=True):
    return (SIGNATURE + ftyp(b"jpx ", (b"jpx ", b"jp2 ")) + (rreq_simple() if rreq else b"") +
            box(b"jp2h", b"".join(header_boxes)))


def creg(xs, ys, entries):
    return box(b"creg", struct.pack(">HH", xs, ys) + b"".join(struct.pack(">HBBBB", *e) for e in entries))


def flst(fragments):
    return box(b"flst", struct.pack(">H", len(fragments)) +
               b"".join(struct.pack(">IIIH", off >> 32, off & 0xFFFFFFFF, length, url) for off, length, url in fragments))


def url_box(text):
    return box(b"url ", b"\0\0\0\0" + text + b"\0")


def ftbl_file(s, pieces, url=None, outdir=None):
    """The code-stream in fragments. `pieces` lists (start, end, where) ranges of
    the code-stream; where "local" keeps the bytes in a free box of the file
    (each piece its own box), "remote" writes them to part-b.j2c beside the
    file and reaches them through data reference 1 (`url`)."""
    head = jpx_head([ihdr(s), colr_enum(17)])
    if url is not None:
        head += box(b"dtbl", struct.pack(">H", 1) + url_box(url))
    frags = []
    body = b""
    remote = b""
    for start, end, where in pieces:
        piece = s[start:end]
        if where == "local":
            offset = len(head) + len(body) + 8
            body += box(b"free", piece)
            frags.append((offset, len(piece), 0))
        else:
            frags.append((len(remote), len(piece), 1))
            remote += piece
    if remote:
        with open(outdir + "/part-b.j2c", "wb") as f:
            f.write(remote)
    return head + body + box(b"ftbl", flst(frags))


def ftbl_contiguous(s):
    head = jpx_head([ihdr(s), colr_enum(17)])
    start = len(head) + 8
    return head + box(b"free", s) + box(b"ftbl", flst([(start, half(s), 0), (start + half(s), len(s) - half(s), 0)]))


def half(s):
    return len(s) // 2


# Each JPX recipe: (code-stream bytes, extra bytes, folder of the output) ->
# file bytes.
JPX_RECIPES = {
    # Three contiguous code-stream boxes (the first code-stream, the second,
    # the first again), described by the JP2 header alone.
    "jpx-three-jp2c": lambda s, x, d: jpx_head([ihdr(s), colr_enum(17)]) + box(b"jp2c", s) + box(b"jp2c", x) +
    box(b"jp2c", s),
    # Two code-streams with their own headers and two layers: layer 0 on a
    # grid of density 2 with two colour descriptions, layer 1 registering both
    # code-streams (the first at twice the sampling, the second at four times,
    # offset by one).
    "jpx-creg": lambda s, x, d: jpx_head([ihdr(s), colr_enum(17)], rreq=False) +
    box(b"jpch", ihdr(s)) + box(b"jpch", ihdr(x)) +
    box(b"jplh", box(b"cgrp", colr_enum(17) + box(b"colr", struct.pack(">BBBI", 1, 1, 0, 17))) +
                 creg(2, 2, [(0, 1, 1, 0, 0)])) +
    box(b"jplh", creg(2, 2, [(0, 2, 2, 0, 0), (1, 4, 4, 1, 1)]) +
                 box(b"cgrp", box(b"colr", struct.pack(">BBBI", 1, 2, 0, 17)))) +
    box(b"jp2c", s) + box(b"jp2c", x),
    # The code-stream as two fragments of the file that follow each other
    # (one box holds both), and as two fragments with a box header between.
    "ftbl-contiguous": lambda s, x, d: ftbl_contiguous(s),
    "ftbl-gap": lambda s, x, d: ftbl_file(s, [(0, half(s), "local"), (half(s), len(s), "local")]),
    # The first half in the file, the second in part-b.j2c, referred to by the
    # URL given as `extra`.
    "ftbl-url": lambda s, x, d: ftbl_file(s, [(0, half(s), "local"), (half(s), len(s), "remote")], url=x, outdir=d),
    # One top-level code-stream (s), then Multiple Codestream boxes: of open
    # count holding x, s, x; of open count with a nested box of given count
    # (x, then s and x nested, then s); in groups of two (x, s | x, s); in
    # groups of one (s, s, s).
    "j2cx-plain": lambda s, x, d: jpx_head([ihdr(s), colr_enum(17)]) + box(b"jp2c", s) +
    box(b"j2cx", j2ci(0) + box(b"jp2c", x) + box(b"jp2c", s) + box(b"jp2c", x)),
    "j2cx-nested": lambda s, x, d: jpx_head([ihdr(s), colr_enum(17)]) + box(b"jp2c", s) +
    box(b"j2cx", j2ci(0) + box(b"jp2c", x) + box(b"j2cx", j2ci(2) + box(b"jp2c", s) + box(b"jp2c", x)) +
        box(b"jp2c", s)),
    "j2cx-groups": lambda s, x, d: jpx_head([ihdr(s), colr_enum(17)]) + box(b"jp2c", s) +
    grouped_j2cx([x, s, x, s], 2),
    "j2cx-groups-of-one": lambda s, x, d: jpx_head([ihdr(s), colr_enum(17)]) + box(b"jp2c", s) +
    grouped_j2cx([s, s, s], 1),
    "jclx-track": lambda s, x, d: container_file(s, x),
}


def j2ci(ncs, ltbl=0):
    return box(b"j2ci", struct.pack(">II", ncs, ltbl))


def jlxi(m, c, l, t=0, f=0, start=None):
    return box(b"jlxi", struct.pack(">IIIII", m, c, l, t, f) + (b"" if start is None else struct.pack(">I", start)))


def copt(h, w, loop):
    return box(b"copt", struct.pack(">IIB", h, w, loop))


def inst_life(rept, tick, lives):
    """An instruction set of LIFE and NEXT fields only: `lives` lists (LIFE,
    NEXT) pairs."""
    return box(b"inst", struct.pack(">HHI", 4, rept, tick) + b"".join(struct.pack(">II", l, n) for l, n in lives))


def grouped_j2cx(streams, per_group):
    """A Multiple Codestream box of fixed-size groups: `per_group` code-streams
    per group (a power of two), each group a nested box of equal length, so
    that a reader can seek straight to the group of any code-stream."""
    shift = per_group.bit_length() - 1
    if per_group == 1:
        subs = [box(b"jp2c", c) for c in streams]
    else:
        subs = [box(b"j2cx", j2ci(len(streams[i:i + per_group])) + b"".join(box(b"jp2c", c) for c in
                                                                           streams[i:i + per_group]))
                for i in range(0, len(streams), per_group)]
    assert len(set(len(b) for b in subs)) == 1, "groups must be of equal length"
    return box(b"j2cx", j2ci(len(streams), (shift << 26) | len(subs[0])) + b"".join(subs))


def container_file(s, x):
    """One top-level code-stream (s) with its layer and a composition, then a
    container repeated three times with one code-stream header (x) and one
    layer header per repetition and one presentation track (three frames of
    1000 ticks, one layer each), and the three repetitions' code-streams in a
    Multiple Codestream box of open count."""
    head = jpx_head([ihdr(s), colr_enum(17)])
    top = box(b"jpch", ihdr(s)) + box(b"jplh", colr_enum(17)) + box(b"jp2c", s)
    comp = box(b"comp", copt(64, 48, 255) + inst_life(0, 10, [(5, 0)]))
    jclx = box(b"jclx", jlxi(3, 1, 1, 1, 3, 50) + box(b"jpch", ihdr(x)) + box(b"jplh", colr_enum(17)) +
               inst_life(2, 100, [(10, 0)]))
    return head + top + comp + jclx + box(b"j2cx", j2ci(0) + box(b"jp2c", x) * 3)


def walk(data, start, end, depth, out, to_end_of_file=True):
    pos = start
    while pos + 8 <= end:
        lbox, btype = struct.unpack(">I4s", data[pos:pos + 8])
        header = 8
        if lbox == 1:
            if pos + 16 > end:
                return
            lbox = struct.unpack(">Q", data[pos + 8:pos + 16])[0]
            header = 16
        length = lbox if lbox else end - pos
        if length < header or pos + length > end:
            return
        if btype == b"\0\0\0\0":
            pass  # fillers are not listed
        else:
            shown = lbox if lbox or to_end_of_file else length
            out.append("%d %d %d %s" % (depth, pos, shown, btype.decode("latin-1")))
        if btype in SUPER_BOXES and depth < 64:
            walk(data, pos + header, pos + length, depth + 1, out, to_end_of_file and lbox == 0)
        if lbox == 0:
            return
        pos += length


def main(argv):
    if len(argv) >= 4 and argv[1] == "make":
        stream = open(argv[3], "rb").read()
        extra = open(argv[5], "rb").read() if len(argv) > 5 else b""
        if argv[2] in JPX_RECIPES:
            import os
            data = JPX_RECIPES[argv[2]](stream, extra, os.path.dirname(os.path.abspath(argv[4])))
        else:
            data = RECIPES[argv[2]](stream, extra)
        with open(argv[4], "wb") as f:
            f.write(data)
        return 0
    if len(argv) == 3 and argv[1] == "walk":
        data = open(argv[2], "rb").read()
        out = []
        walk(data, 0, len(data), 1, out)
        print("\n".join(out))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
