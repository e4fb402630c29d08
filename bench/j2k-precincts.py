#!/usr/bin/env python3
"""Code-streams whose precincts declare far more code-blocks than their packets include.

Usage: j2k-precincts.py <imbrix-worker> [work folder [part...]]
The parts are 1 to 4 (1 to 3 by default).

Every file is one tile of one layer whose packets are a single byte each
(empty), a legal stream of any size:
  big    16384 x 16384, 5 levels, 4 x 4 code-blocks, no precinct partition (102 bytes);
  prec   4096 x 4096, 4 x 4 code-blocks, 1 x 1 and 2 x 2 precincts (5.6 million packets);
  huge   2^30 x 2^30, 64 x 64 code-blocks, the packets after the first six
         missing (102 bytes);
  comps  16,384 components of 4096 x 4096, 64 x 64 code-blocks (147 KB);
  bigtop "big" whose top-resolution packet is not empty (first byte 0x80)
         but includes nothing: its precinct's tag trees are parsed.

Measures, on a Release build with "maxmemory" 256 MiB (not run by ctest):
  1. per file, a 256 x 256 scene at magnification 1 in the middle and a
     256 x 256 thumbnail: status, seconds, peak resident memory above the
     idle worker, resident memory after the answer (what the cached reader
     keeps), and the refusal's text when there is one;
  2. four hard links of "big", one scene each in turn: resident memory at
     the end;
  3. a mag-1 scene of "prec" abandoned by its client after 0.3 s: CPU
     seconds the worker spends in the two seconds after; then "quit": how
     long it takes;
  4. part 1 and part 2 for "bigtop" alone.
"""

from bench_modules import load
import os
import socket
import struct
import sys
import tempfile
import time

limits = load("server_limits", "server-limits.py")
Server = limits.Server

MAXMEMORY = 256 << 20


def segment(code, body):
    return struct.pack(">HH", code, len(body) + 2) + body


def one_byte_packets(width, height, block_exp, precincts=None, components=1, levels=5, top=0, max_packets=None):
    """One tile, one layer, LRCP; every packet the single byte 0 (`top` for
    those of the highest resolution; those past `max_packets` missing, which
    reads as empty)."""
    siz = struct.pack(">HIIIIIIIIH", 0, width, height, 0, 0, width, height, 0, 0, components)
    siz += b"\x07\x01\x01" * components
    cod = struct.pack(">BBHBBBBBB", 1 if precincts else 0, 0, 1, 0, levels, block_exp - 2, block_exp - 2, 0, 1)
    if precincts:
        cod += bytes(p | (p << 4) for p in precincts)
    qcd = bytes([0x40]) + bytes([8 << 3]) * (3 * levels + 1)
    body = b""
    for r in range(levels + 1):
        w = -(-width // (1 << (levels - r)))
        h = -(-height // (1 << (levels - r)))
        p = precincts[r] if precincts else 15
        packets = (-(-w // (1 << p))) * (-(-h // (1 << p))) * components
        if max_packets is not None:
            packets = min(packets, max_packets - len(body))
        body += bytes([top if r == levels else 0]) * packets
    sot = struct.pack(">HIBB", 0, 12 + 2 + len(body), 0, 1)
    return (b"\xff\x4f" + segment(0xff51, siz) + segment(0xff52, cod) + segment(0xff5c, qcd) +
            segment(0xff90, sot) + b"\xff\x93" + body + b"\xff\xd9")


FILES = {
    "big": (16384, lambda: one_byte_packets(16384, 16384, 2)),
    "prec": (4096, lambda: one_byte_packets(4096, 4096, 2, precincts=[0, 1, 1, 1, 1, 1])),
    "huge": (1 << 30, lambda: one_byte_packets(1 << 30, 1 << 30, 6, max_packets=6)),
    "comps": (4096, lambda: one_byte_packets(4096, 4096, 6, components=16384)),
    "bigtop": (16384, lambda: one_byte_packets(16384, 16384, 2, top=0x80)),
}
# Parts 1 and 2 cover the empty-packet files; part 4 the one non-empty top packet.
EMPTY_PACKET_FILES = ("big", "prec", "huge", "comps")


def make(folder, name):
    path = os.path.join(folder, name + ".j2k")
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.write(FILES[name][1]())
    return path


def timed(server, endpoint, **query):
    begin = time.perf_counter()
    status, body = server.get(endpoint, **query)
    return status, time.perf_counter() - begin, body


def scene_query(name):
    side = FILES[name][0]
    mid = max(side // 2 - 128, 0)
    return "%d,%d,256,256,1" % (mid, mid)


def part1(worker, folder, names=EMPTY_PACKET_FILES):
    print("1. one scene and one thumbnail per file (maxmemory 256 MiB)")
    for name in names:
        path = make(folder, name)
        for what, query in (("mag-1 scene", dict(scene=scene_query(name))), ("thumbnail", dict(size="256,256"))):
            server = Server(worker, '{"threads":4, "maxmemory": %d}' % MAXMEMORY)
            try:
                idle = server.rss_mib()
                server.reset_peak()
                status, seconds, body = timed(server, "decode", image=path, outputformat="tiff", **query)
                peak = server.peak_mib() - idle
                kept = server.rss_mib() - idle
                text = "" if status == 200 else " " + body.decode("utf-8", "replace").strip()[:200]
                print("   %-5s %-11s %d %6.2f s  peak +%7.1f MiB  kept +%7.1f MiB%s" %
                      (name, what, status, seconds, peak, kept, text))
            finally:
                server.quit()


def part2(worker, folder, name="big"):
    print("2. four hard links of %s, one mag-1 scene each in turn" % name)
    big = make(folder, name)
    links = []
    for n in range(4):
        link = os.path.join(folder, "%s-link%d.j2k" % (name, n))
        if not os.path.exists(link):
            os.link(big, link)
        links.append(link)
    server = Server(worker, '{"threads":4, "maxmemory": %d}' % MAXMEMORY)
    try:
        idle = server.rss_mib()
        statuses = [timed(server, "decode", image=l, scene=scene_query(name), outputformat="tiff")[0] for l in links]
        print("   statuses %s, resident at the end +%.1f MiB, peak +%.1f MiB" %
              (statuses, server.rss_mib() - idle, server.peak_mib() - idle))
    finally:
        server.quit()


def part3(worker, folder):
    print("3. a mag-1 scene of prec abandoned by its client after 0.3 s")
    path = make(folder, "prec")
    server = Server(worker, '{"threads":2, "maxmemory": %d}' % MAXMEMORY)
    client = socket.create_connection(("127.0.0.1", server.port))
    client.sendall(("GET /decode?image=%s&scene=%s&outputformat=tiff HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" %
                    (path, scene_query("prec"))).encode())
    time.sleep(0.3)
    client.close()
    before = server.cpu_seconds()
    time.sleep(2)
    print("   CPU seconds in the 2 s after the client left: %.2f" % (server.cpu_seconds() - before))
    print("   quit then took %.2f s" % server.quit())


def part4(worker, folder):
    part1(worker, folder, ("bigtop",))
    part2(worker, folder, "bigtop")


def main():
    worker = sys.argv[1]
    folder = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp(prefix="nv_j2k_precincts.")
    os.makedirs(folder, exist_ok=True)
    parts = set(sys.argv[3:]) or {"1", "2", "3"}
    print("load average at start: %.2f %.2f %.2f" % os.getloadavg())
    for key, part in (("1", part1), ("2", part2), ("3", part3), ("4", part4)):
        if key in parts:
            part(worker, folder)
    print("load average at end: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
