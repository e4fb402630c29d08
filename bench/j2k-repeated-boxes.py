#!/usr/bin/env python3
"""JPEG 2000 files that repeat one small box or marker segment many times, through the worker's server.

Usage: j2k-repeated-boxes.py <imbrix-worker> [work folder [kind...]]

Measures, on a Release build (not run by ctest), the "/info" time of a
256 x 256 grey JP2 that repeats one box n times, for n = 10^4, 10^5 and 10^6
(files of about 15 bytes a copy: 10^6 colour boxes make 15 MB), one request
at a time on a server of one thread. Each copy must cost the same however
many there are: the time per copy is printed next to the total, and it stays
flat from 10^4 to 10^6 copies. The worker's CPU seconds are printed too: on a
loaded machine they say more than the wall time. A request that takes longer
than the limit (120 s) is reported as such and the larger counts of that kind
are skipped.

Kinds: colr (colour boxes in the JP2 header), res (capture resolution boxes in
the JP2 header's resolution box), lbl, xml (top-level label and XML boxes),
asoc (one association of many XML boxes), com (COM segments in the main
header), poc (POC segments in the tile-part header; "/decode" of the whole
image, as "/info" reads no tile).
"""

import os
import struct
import sys
import tempfile
import time
import importlib.util
import urllib.error
import urllib.request


def _load(name, file):
    spec = importlib.util.spec_from_file_location(name, os.path.join(os.path.dirname(__file__), file))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


limits = _load("server_limits", "server-limits.py")
hostile = _load("j2k_hostile", "j2k-hostile.py")
Server, box = limits.Server, hostile.box

COUNTS = (10 ** 4, 10 ** 5, 10 ** 6)
LIMIT = 120.0


def segment(code, body):
    return struct.pack(">HH", code, len(body) + 2) + body


def codestream(folder):
    """The code-stream of the hostile bench's plain 256 x 256 grey JP2."""
    return next(payload for kind, payload in hostile.boxes(hostile.plain_jp2(folder)) if kind == b"jp2c")


def first_sot(stream):
    pos = 2
    while stream[pos:pos + 2] != b"\xff\x90":
        pos += 2 + struct.unpack(">H", stream[pos + 2:pos + 4])[0]
    return pos


def jp2(stream, header_extra=b"", main_extra=b"", tpart_extra=b"", after=b""):
    ihdr = box(b"ihdr", struct.pack(">IIHBBBB", 256, 256, 1, 7, 7, 0, 0))
    colr = box(b"colr", bytes([1, 0, 0]) + struct.pack(">I", 17))
    sot = first_sot(stream)
    psot = struct.unpack(">I", stream[sot + 6:sot + 10])[0] + len(tpart_extra)
    stream = (stream[:sot] + main_extra + stream[sot:sot + 6] + struct.pack(">I", psot) + stream[sot + 10:sot + 12] +
              tpart_extra + stream[sot + 12:])
    return (struct.pack(">I4sI", 12, b"jP  ", 0x0D0A870A) + box(b"ftyp", b"jp2 " + bytes(4) + b"jp2 ") +
            box(b"jp2h", ihdr + colr + header_extra) + box(b"jp2c", stream) + after)


def make(kind, n, stream):
    colr = box(b"colr", bytes([1, 0, 0]) + struct.pack(">I", 17))
    resc = box(b"resc", struct.pack(">HHHHbb", 1, 1, 1, 1, 0, 0))
    if kind == "colr":
        return jp2(stream, header_extra=colr * n)
    if kind == "res":
        return jp2(stream, header_extra=box(b"res ", resc * n))
    if kind == "lbl":
        return jp2(stream, after=box(b"lbl ", b"label") * n)
    if kind == "xml":
        return jp2(stream, after=box(b"xml ", b"<a/>") * n)
    if kind == "asoc":
        return jp2(stream, after=box(b"asoc", box(b"lbl ", b"x") + box(b"xml ", b"<a/>") * n))
    if kind == "com":
        return jp2(stream, main_extra=segment(0xFF64, b"\x00\x01comment") * n)
    if kind == "poc":
        return jp2(stream, tpart_extra=segment(0xFF5F, bytes([0, 0, 0, 1, 6, 1, 0])) * n)
    raise ValueError(kind)


def main():
    worker = sys.argv[1]
    folder = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp(prefix="nv_j2k_repeated.")
    kinds = sys.argv[3:] or ["colr", "res", "lbl", "xml", "asoc", "com", "poc"]
    os.makedirs(folder, exist_ok=True)
    stream = codestream(folder)
    print("/info of a JP2 repeating one box n times (1 thread, one request at a time)")
    for kind in kinds:
        server = Server(worker, '{"threads":1}')
        for n in COUNTS:
            path = os.path.join(folder, "%s-%d.jp2" % (kind, n))
            if not os.path.exists(path):
                with open(path, "wb") as f:
                    f.write(make(kind, n, stream))
            begin, cpu = time.perf_counter(), server.cpu_seconds()
            try:
                url = (server.url("decode", image=path, scene="0,0,256,256,1", outputformat="tiff") if kind == "poc"
                       else server.url("info", image=path))
                with urllib.request.urlopen(url, timeout=LIMIT) as r:
                    status = r.status
                    r.read()
            except urllib.error.HTTPError as e:
                status = e.code
            except OSError:
                print("   %-5s n=%-8d more than %.0f s" % (kind, n, LIMIT))
                break
            seconds, cpu = time.perf_counter() - begin, server.cpu_seconds() - cpu
            print("   %-5s n=%-8d %5.1f MB  status %d in %7.2f s (%6.2f us a copy), worker CPU %6.2f s (%5.2f us a copy)" %
                  (kind, n, os.path.getsize(path) / 1e6, status, seconds, seconds / n * 1e6, cpu, cpu / n * 1e6))
        try:
            server.quit()
        except Exception:
            server.proc.kill()


if __name__ == "__main__":
    main()
