#!/usr/bin/env python3
"""What readers of many-component files keep: the parameter objects of
tile-part headers, and reads refused for memory.

Usage: j2k-header-memory.py <imbrix-worker> [work folder]

Files (16,384 components of 8 bits in tiles of 16 x 16, one layer, LRCP,
empty packets; made in the work folder):
  tcoc16  16 tiles, 0 levels, a COC and a QCC for every component in every
          tile-part header (5.5 MB)
  tcod4   4 tiles, 0 levels, a COC and a QCC for every component in the main
          header and a COD in every tile-part header (442 KB)
  l32     one tile of 32 levels (590 KB), in copies one COM byte apart
  coc     one tile, 0 levels, a COC and a QCC for every component in the
          main header (393 KB), in copies one COM byte apart

Measures on a Release worker (4 threads), resident memory above the idle
worker after each answer (what the cached readers keep):
  1. three hard links of tcoc16 and of tcod4, a 200 x 200 thumbnail each in
     turn ("maxmemory" 256 MiB);
  2. 30 copies of l32, a thumbnail each (refused: the walk holds too many
     components) ("maxmemory" 256 MiB);
  3. 30 copies of coc, "/info" each (refused at open) ("maxmemory" 16 MiB);
  4. opj_decompress and grk_decompress of tcoc16, tcod4 and l32.
"""

from bench_modules import load
import os
import struct
import subprocess
import sys
import tempfile

tile_state = load("j2k_tile_state", "j2k-tile-state.py")
Server = tile_state.Server
segment = tile_state.segment

COMPONENTS = 16384


def stream(tiles, levels, coc_qcc="", tile_cod=False, comment=None):
    """`coc_qcc`: "" none, "main" in the main header, "tiles" in every
    tile-part header. `comment`: a COM segment of these bytes in the main
    header (copies that differ in it are different files to the cache)."""
    siz = struct.pack(">HIIIIIIIIH", 0, 16 * tiles, 16, 0, 0, 16, 16, 0, 0, COMPONENTS)
    siz += b"\x07\x01\x01" * COMPONENTS
    cod = segment(0xff52, struct.pack(">BBHBBBBBB", 0, 0, 1, 0, levels, 4, 4, 0, 1))
    qcd = bytes([0x40]) + bytes([8 << 3]) * (3 * levels + 1)
    header = b"\xff\x4f" + segment(0xff51, siz) + cod + segment(0xff5c, qcd)
    if comment is not None:
        header += segment(0xff64, b"\x00\x01" + comment)
    per_component = b"".join(
        segment(0xff53, struct.pack(">HBBBBBB", c, 0, levels, 4, 4, 0, 1))
        + segment(0xff5d, struct.pack(">H", c) + qcd) for c in range(COMPONENTS)) if coc_qcc else b""
    if coc_qcc == "main":
        header += per_component
    tile_header = (per_component if coc_qcc == "tiles" else b"") + (cod if tile_cod else b"")
    body = bytes((levels + 1) * COMPONENTS)
    out = [header]
    for t in range(tiles):
        psot = 12 + len(tile_header) + 2 + len(body)
        out.append(segment(0xff90, struct.pack(">HIBB", t, psot, 0, 1)) + tile_header + b"\xff\x93" + body)
    out.append(b"\xff\xd9")
    return b"".join(out)


def make(folder, name, data):
    path = os.path.join(folder, name + ".j2k")
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.write(data())
    return path


def links(folder, original, count):
    paths = []
    for n in range(count):
        link = "%s-link%d.j2k" % (original[:-4], n)
        if not os.path.exists(link):
            os.link(original, link)
        paths.append(link)
    return paths


def in_turn(worker, maxmemory, paths, endpoint, marks):
    """Asks each path in turn of one server; the statuses met and the
    resident memory above idle after the asks numbered in `marks`."""
    server = Server(worker, '{"threads":4, "maxmemory": %d}' % maxmemory)
    try:
        idle = server.rss_mib()
        statuses, kept = set(), []
        query = dict(size="200,200", outputformat="png") if endpoint == "decode" else {}
        for n, path in enumerate(paths, 1):
            status, _ = server.get(endpoint, image=path, **query)
            statuses.add(status)
            if n in marks:
                kept.append("%d: +%.0f" % (n, server.rss_mib() - idle))
        return sorted(statuses), ", ".join(kept), server.peak_mib() - idle
    finally:
        try:
            server.quit()
        except subprocess.TimeoutExpired:
            print("   (the worker had not quit 120 s after \"quit\": stopped)")
            server.proc.kill()
            server.proc.wait()


def main():
    worker = sys.argv[1]
    folder = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp(prefix="nv_j2k_header_memory.")
    os.makedirs(folder, exist_ok=True)
    print("load average at start: %.2f %.2f %.2f" % os.getloadavg())
    tcoc16 = make(folder, "tcoc16", lambda: stream(16, 0, "tiles"))
    tcod4 = make(folder, "tcod4", lambda: stream(4, 0, "main", tile_cod=True))
    l32 = [make(folder, "l32-%d" % n, lambda n=n: stream(1, 32, comment=bytes([n]))) for n in range(30)]
    coc = [make(folder, "coc-%d" % n, lambda n=n: stream(1, 0, "main", comment=bytes([n]))) for n in range(30)]
    print("1. three hard links, a thumbnail each in turn (maxmemory 256 MiB): MiB kept after each")
    for name, path in (("tcoc16", tcoc16), ("tcod4", tcod4)):
        statuses, kept, peak = in_turn(worker, 256 << 20, links(folder, path, 3), "decode", {1, 2, 3})
        print("   %-7s statuses %s, kept %s, peak +%.0f MiB" % (name, statuses, kept, peak))
    print("2. 30 copies of l32, a thumbnail each (maxmemory 256 MiB): MiB kept after n")
    statuses, kept, peak = in_turn(worker, 256 << 20, l32, "decode", {1, 10, 20, 30})
    print("   statuses %s, kept %s, peak +%.0f MiB" % (statuses, kept, peak))
    print("3. 30 copies of coc, /info each (maxmemory 16 MiB): MiB kept after n")
    statuses, kept, peak = in_turn(worker, 16 << 20, coc, "info", {1, 10, 20, 30})
    print("   statuses %s, kept %s, peak +%.0f MiB" % (statuses, kept, peak))
    print("4. peers on the same files (120 s at most)")
    tile_state.peer_rows(folder, [("tcoc16", tcoc16), ("tcod4", tcod4), ("l32", l32[0])], width=7)
    print("load average at end: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
