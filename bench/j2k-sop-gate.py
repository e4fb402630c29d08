#!/usr/bin/env python3
"""The gate for damaged SOP streams: every writer, progression and division
into tile-parts, damaged every way, beside older builds.

Usage: j2k-sop-gate.py <imbrix-worker> <older imbrix-worker>... [work folder (absolute)] [match...]

A 256 x 256 RGB picture in tiles of 128 (four tiles, 4 resolutions, 3
layers at 40/20/1) is written by opj_compress -SOP -EPH and by grk_compress
-S -E in each progression (LRCP, RLCP, RPCL, PCRL, CPRL), in one tile-part
a tile or divided by resolution, layer or component, with and without a TLM
(opj_compress writes its own; grk_compress writes none, so one is put in
after the main header), with and without precincts of 32 (halved at each
lower resolution). Layouts a writer refuses, or whose stream
opj_decompress refuses, are left out and named.

Tile 1 (the damaged tile) is damaged one way at a time, in its tile-part 1
(0 where it has one): its first packet, as many first packets as tile-part
0 holds, its last one or two packets, its middle packet; every packet of
tile-part 0 (its SOT segment and header kept); the tile-part lost
whole, lost whole with the later ones renumbered (their count kept); every
count of tile-parts (TNsot) 0, intact and with the tile's last tile-part
lost whole; tile-part 0 without SOP segments, and every other packet of the
tile without one (both intact); the tile's count damaged to 2 (1 where it is 2); the
tile-part's packets without SOP segments, intact and losing its middle
packet; its first three packets without SOP segments (tile-part 1 of more
than four packets), intact and losing its second packet; its Psot 100 bytes too long or too short (half its length where that is less); 37 bytes of junk before
tile 2; its SOT marker damaged. Packets are cut out with their SOP segments,
the tile-part's length following; a TLM keeps the lengths it was written
with.

Every worker reads the whole picture of each stream. The figure is each
tile's mean squared error against what opj_decompress makes of the intact
stream. The first worker passes the gate where: an intact layout reads
exactly; the damaged tile's error is at most 1.1 times (+0.5) the least of
the older workers'; the other tiles read exactly; and a damaged stream
whose damaged tile does not read exactly is warned of in a line naming
tile 1, in its log.
Rows that miss are marked; the summary counts them by kind. A match
argument keeps only the rows whose name holds it.
"""

import os
import struct
import subprocess
import sys
import tempfile
import time

from bench_modules import load

loss = load("sop_loss", "j2k-sop-loss.py")
limits = load("server_limits", "server-limits.py")
Server, run = limits.Server, limits.run

SIDE, TILE, TILES = 256, 128, 4
DAMAGED = 1
PROGRESSIONS = ["LRCP", "RLCP", "RPCL", "PCRL", "CPRL"]
SPLITS = [None, "R", "L", "C"]


def with_tlm(s):
    """`s` with a TLM segment listing its tile-parts put before its first."""
    parts = loss.tile_parts(s)
    body = b"".join(struct.pack(">HI", isot, psot) for _, psot, isot in parts)
    seg = b"\xff\x55" + struct.pack(">H", 4 + len(body)) + b"\x00\x60" + body
    at = parts[0][0]
    return s[:at] + seg + s[at:]


def layouts():
    for tool in ("opj", "grk"):
        for prog in PROGRESSIONS:
            for split in SPLITS:
                for tlm in (False, True):
                    for prec in (False, True):
                        yield tool, prog, split, tlm, prec


def layout_name(tool, prog, split, tlm, prec):
    return "%s %s%s%s%s" % (tool, prog, " -TP " + split if split else "", " TLM" if tlm else "", " p32" if prec else "")


def write(folder, ppm, tool, prog, split, tlm, prec):
    """The intact stream of a layout (None: the writer refuses it)."""
    name = layout_name(tool, prog, split, tlm, prec).replace(" ", "_").replace("-", "") + ".j2k"
    path = os.path.join(folder, name)
    if os.path.exists(path):
        with open(path, "rb") as f:
            return path, f.read()
    base = ["-i", ppm, "-o", path, "-t", "%d,%d" % (TILE, TILE), "-n", "4", "-r", "40,20,1", "-p", prog]
    if prec:
        base += ["-c", "[32,32]"]
    if tool == "opj":
        args = ["opj_compress"] + base + ["-SOP", "-EPH"] + (["-TP", split] if split else []) + (["-TLM"] if tlm else [])
    else:
        args = ["grk_compress"] + base + ["-S", "-E"] + (["-u", split] if split else [])
    r = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if r.returncode != 0 or not os.path.exists(path) or os.path.getsize(path) == 0:
        if os.path.exists(path):
            os.remove(path)
        return None
    with open(path, "rb") as f:
        s = f.read()
    if tool == "grk" and tlm:
        s = with_tlm(s)
        with open(path, "wb") as f:
            f.write(s)
    return path, s


def tile_count(s, tile, value):
    return loss.rewritten(s, tile, lambda i, h, d: (h[:11] + bytes([value]) + h[12:], d))


def no_counts(s):
    out = bytearray(s)
    for at, _, _ in loss.tile_parts(s):
        out[at + 11] = 0
    return bytes(out)


def lose_part(s, tile, k, renumber):
    def edit(i, h, d):
        if i == k:
            return None
        if renumber and i > k:
            h = bytearray(h)
            h[10] -= 1
            h = bytes(h)
        return h, d
    return loss.rewritten(s, tile, edit)


def every_other_sop(data):
    """Packet data with the SOP segments of every other packet (the second,
    fourth...) taken out: the others keep theirs."""
    out, p, n = bytearray(), 0, 0
    while True:
        q = data.find(b"\xff\x91\x00\x04", p)
        if q < 0:
            return bytes(out + data[p:])
        out += data[p:q]
        if n % 2 == 1:
            p = q + 6
        else:
            out += data[q:q + 6]
            p = q + 6
        n += 1


def first_sops_dropped(data, count):
    """Packet data whose first `count` packets lose their SOP segments."""
    out, p = bytearray(), 0
    for _ in range(count):
        q = data.find(b"\xff\x91\x00\x04", p)
        if q < 0:
            break
        out += data[p:q]
        p = q + 6
    return bytes(out + data[p:])


def damages(s):
    """(kind, name, stream) of the damaged tile's damages."""
    parts = [t for t in loss.tile_parts(s) if t[2] == DAMAGED]
    n = loss.counts(s, DAMAGED)
    k = 1 if len(n) > 1 else 0
    before = sum(n[:k])
    out = []

    def cut(kind, name, lost):
        out.append((kind, "tp %d %s" % (k, name), loss.cut_at_edges(s, DAMAGED, lost)))

    cut("packets", "first packet", {before})
    if k > 0 and n[0] < n[k]:
        cut("packets", "first %d (tp 0's count)" % n[0], set(range(before, before + n[0])))
    cut("packets", "last packet", {before + n[k] - 1})
    if n[k] > 2:
        cut("packets", "last two packets", {before + n[k] - 2, before + n[k] - 1})
        cut("packets", "middle packet", {before + n[k] // 2})
    if len(n) > 1:
        out.append(("packets", "tp 0 loses every packet (its header kept)",
                    loss.rewritten(s, DAMAGED, lambda i, h, d: (h, d[:2]) if i == 0 else (h, d))))
        out.append(("lost", "tp %d lost whole" % k, lose_part(s, DAMAGED, k, False)))
        out.append(("lost", "tp %d lost whole, the rest renumbered" % k, lose_part(s, DAMAGED, k, True)))
    out.append(("intact", "TNsot 0", no_counts(s)))
    if len(n) > 1:
        out.append(("lost", "TNsot 0, the last tp lost whole", lose_part(no_counts(s), DAMAGED, len(n) - 1, False)))
    out.append(("count", "TNsot damaged to %d" % (1 if len(n) == 2 else 2), tile_count(s, DAMAGED, 1 if len(n) == 2 else 2)))
    out.append(("intact", "tp %d without SOP" % k,
                loss.rewritten(s, DAMAGED, lambda i, h, d: (h, d[:2] + loss.strip_sops(d[2:])) if i == k else (h, d))))
    if len(n) > 1:
        out.append(("intact", "tp 0 without SOP",
                    loss.rewritten(s, DAMAGED, lambda i, h, d: (h, d[:2] + loss.strip_sops(d[2:])) if i == 0 else (h, d))))
    out.append(("intact", "every other packet without SOP",
                loss.rewritten(s, DAMAGED, lambda i, h, d: (h, d[:2] + every_other_sop(d[2:])))))
    if n[k] > 2:
        out.append(("nosop", "tp %d without SOP loses its middle packet" % k,
                    loss.rewritten(s, DAMAGED, lambda i, h, d: (h, d[:2] + loss.strip_sops(loss.lose(d, n[k] // 2)[2:]))
                                   if i == k else (h, d))))
    if k > 0 and n[k] > 4:
        out.append(("intact", "tp %d: its first 3 packets without SOP" % k,
                    loss.rewritten(s, DAMAGED, lambda i, h, d: (h, d[:2] + first_sops_dropped(d[2:], 3))
                                   if i == k else (h, d))))
        out.append(("nosop", "tp %d loses packet 1, the first 3 left without SOP" % k,
                    loss.rewritten(s, DAMAGED, lambda i, h, d: (h, d[:2] + first_sops_dropped(loss.lose(d, 1)[2:], 3))
                                   if i == k else (h, d))))
    at, psot, _ = parts[k]
    for by in (100, -min(100, psot // 2)):
        b = bytearray(s)
        b[at + 6:at + 10] = struct.pack(">I", psot + by)
        out.append(("chain", "tp %d Psot %+d" % (k, by), bytes(b)))
    at2 = [t for t in loss.tile_parts(s) if t[2] == DAMAGED + 1][0][0]
    out.append(("chain", "37 junk bytes before tile %d" % (DAMAGED + 1), s[:at2] + bytes(range(33, 70)) + s[at2:]))
    b = bytearray(s)
    b[at + 1] = 0
    out.append(("chain", "tp %d SOT marker damaged" % k, bytes(b)))
    return out


def tiff_samples(tiff):
    """Band-interleaved 8-bit samples of an uncompressed strip TIFF (None:
    not one)."""
    order = "<" if tiff[:2] == b"II" else ">"
    ifd = struct.unpack(order + "I", tiff[4:8])[0]
    count = struct.unpack(order + "H", tiff[ifd:ifd + 2])[0]
    tags = {}
    for i in range(count):
        e = ifd + 2 + 12 * i
        tag, typ, n = struct.unpack(order + "HHI", tiff[e:e + 8])
        size = {3: 2, 4: 4}.get(typ)
        if size is None:
            continue
        fmt = order + ("H" if typ == 3 else "I")
        if n * size <= 4:
            vals = [struct.unpack(fmt, tiff[e + 8 + j * size:e + 8 + (j + 1) * size])[0] for j in range(n)]
        else:
            p = struct.unpack(order + "I", tiff[e + 8:e + 12])[0]
            vals = [struct.unpack(fmt, tiff[p + j * size:p + (j + 1) * size])[0] for j in range(n)]
        tags[tag] = vals
    if tags.get(259, [1])[0] != 1 or tags.get(284, [1])[0] != 1 or 273 not in tags:
        return None
    return b"".join(tiff[o:o + c] for o, c in zip(tags[273], tags[279]))


def samples(server, path, folder):
    tiff = loss.served(server, path, "0,0,%d,%d,1" % (SIDE, SIDE))
    got = tiff_samples(tiff)
    return got if got is not None else loss.raw_samples(tiff, folder)


def tile_errors(a, b):
    err = [0.0] * TILES
    across = SIDE // TILE
    for y in range(SIDE):
        row = y * SIDE * 3
        t0 = y // TILE * across
        for tx in range(across):
            lo, hi = row + tx * TILE * 3, row + (tx + 1) * TILE * 3
            pa, pb = a[lo:hi], b[lo:hi]
            if pa != pb:
                err[t0 + tx] += sum((p - q) * (p - q) for p, q in zip(pa, pb))
    return [e / (TILE * TILE * 3) for e in err]


def reference(path, folder):
    """What opj_decompress makes of the intact stream (None: it refuses it)."""
    ppm = os.path.join(folder, "ref.ppm")
    if subprocess.run(["opj_decompress", "-i", path, "-o", ppm], stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode != 0:
        return None
    with open(ppm, "rb") as f:
        data = f.read()
    return data[len(data) - SIDE * SIDE * 3:]


def new_log_lines(path, seen):
    try:
        with open(path, "r", errors="replace") as f:
            lines = f.read().splitlines()
    except OSError:
        return [], seen
    return [l for l in lines[seen:] if "[warni]" in l], len(lines)


def main():
    args = sys.argv[1:]
    workers = [a for a in args if os.path.isfile(a) and os.access(a, os.X_OK)]
    rest = [a for a in args if a not in workers]
    if len(workers) < 2:
        sys.exit(__doc__)
    if rest and (rest[0].startswith("/") or os.path.isdir(rest[0])):
        folder, matches = rest[0], rest[1:]
    else:
        folder, matches = tempfile.mkdtemp(prefix="sop-gate-"), rest
    os.makedirs(folder, exist_ok=True)
    ppm = os.path.join(folder, "rgb.ppm")
    if not os.path.exists(ppm):
        loss.picture(ppm, SIDE, SIDE)
    log = os.path.join(folder, "worker.log")
    if os.path.exists(log):
        os.remove(log)
    servers = [Server(workers[0], '{"threads":2,"logfile":"%s","loglevel":"warning"}' % log)]
    servers += [Server(w, '{"threads":2}') for w in workers[1:]]
    seen = 0
    fails = {}
    rows = 0
    refused = []
    print("%-72s %10s %s  %s" % ("case (tile %d mse)" % DAMAGED, "this", " ".join("%10s" % ("older %d" % b) for b in range(1, len(workers))), "gate"))
    try:
        for lay in layouts():
            label = layout_name(*lay)
            # A match naming a layout ("opj RLCP -TP R, ...") spares making the others.
            if matches and all(", " in m and m.split(", ")[0] not in label for m in matches):
                continue
            made = write(folder, ppm, *lay)
            ref = reference(made[0], folder) if made is not None else None
            if ref is None:
                refused.append(label)
                continue
            path, s = made
            cases = [("intact", "intact", s)] + damages(s)
            for kind, name, stream in cases:
                row = "%s, %s" % (label, name)
                if matches and not any(m in row for m in matches):
                    continue
                case = os.path.join(folder, "case.j2k")
                with open(case, "wb") as f:
                    f.write(stream)
                # A fresh name each time: a reader kept by the cache is not
                # asked again.
                named = os.path.join(folder, "case%d.j2k" % rows)
                os.replace(case, named)
                errs = [tile_errors(samples(sv, named, folder), ref) for sv in servers]
                time.sleep(0.05)
                lines, seen = new_log_lines(log, seen)
                os.remove(named)
                rows += 1
                this = errs[0][DAMAGED]
                best = min(e[DAMAGED] for e in errs[1:])
                miss = []
                if kind == "intact":
                    if any(e != 0 for e in errs[0]):
                        miss.append("inexact")
                else:
                    if this > best * 1.1 + 0.5:
                        miss.append("worse")
                    if any(errs[0][t] != 0 for t in range(TILES) if t != DAMAGED):
                        miss.append("other tiles")
                    # A damaged stream read exactly (a TLM giving the lengths a
                    # damaged Psot lost) changes nothing to say.
                    if this != 0 and not any(("tile %d" % DAMAGED) in l.lower() for l in lines):
                        miss.append("unsaid")
                for m in miss:
                    fails.setdefault(m, []).append(row)
                print("%-72s %10.2f %s  %s  %.1f" % (row, this, " ".join("%10.2f" % e[DAMAGED] for e in errs[1:]),
                                                    ",".join(miss) or "ok", os.getloadavg()[0]), flush=True)
                if miss and lines:
                    print("    said: %s" % lines[-1].split("showing what it holds: ")[-1][:200], flush=True)
    finally:
        for sv in servers:
            sv.quit()
    print("\n%d rows; layouts a writer refused: %s" % (rows, ", ".join(refused) or "none"))
    for m in ("inexact", "worse", "other tiles", "unsaid"):
        print("%s: %d" % (m, len(fails.get(m, []))))


if __name__ == "__main__":
    main()
