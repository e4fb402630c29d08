#!/usr/bin/env python3
"""Code-streams of many components in several tiles: what the per-tile state costs.

Usage: j2k-tile-state.py <imbrix-worker> [work folder [part or file name...]]
The parts are 1 to 6 (all by default); file names limit parts 1, 2, 5 and 6
to those files.

Every file is 16,384 components of 8 bits in tiles of 16 x 16 (one row of
tiles), one layer, LRCP, and one tile-part per tile whose packets are a
single byte each (empty): a legal stream of a few hundred KB.
  t16    0 levels, 16 tiles (312 KB)
  t64    0 levels, 64 tiles (1.1 MB)
  l32    32 levels, one tile (590 KB)
  l32x4  32 levels, four tiles (2.2 MB)
  coc    0 levels, one tile, a COC and a QCC for every component (393 KB)
  comps  the 4096 x 4096 image of 16,384 components, 5 levels (147 KB)
  t16l5  5 levels, 16 tiles (1.6 MB)
  l5     5 levels, one tile (147 KB)
  lay-lrcp, lay-rlcp, lay-rpcl
         5 levels, one tile, 100 layers in that order (9.9 MB)
  small  one component of 64 x 64 (part 7's measure of a job process)

Measures, on a Release build with "maxmemory" 256 MiB (not run by ctest):
  1. per file, a 200 x 200 PNG thumbnail (and "/info" of coc): status,
     seconds, peak resident memory above the idle worker, resident memory
     after the answer (what the cached reader keeps), and the refusal's text;
  2. three hard links of t16 and four of comps, a thumbnail each in turn,
     and four of coc, "/info" of each in turn: resident memory at the end;
  3. a transcode job of l32 (to PNG) sent "cancel", and another SIGTERM,
     3 s in: seconds until its last frame and until it exits, that frame;
  4. a thumbnail of comps, and one of t64, abandoned by its client after
     1 s: CPU seconds the worker spends in the two seconds after;
  5. opj_decompress and grk_decompress of each file (component 0 where the
     tool can be told so, else all): seconds and peak resident memory, 120 s
     at most;
  6. a transcode job of every band (TIFF, size 16, MULTISPECTRAL) of
     t16l5, l5 and comps (or the files named): seconds, peak resident memory
     and its last frame.
  7. refusals near the limit: a 256-pixel thumbnail of t64 (its strips end
     inside the row of 64 tiles, which it holds at once) at "maxmemory"
     256 MiB, its peak above the idle worker and its text; the job of part 6
     on t16l5 beside the peak of a job of a 64 x 64 file (what a job process
     holds without any decode).
"""

from bench_modules import load
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse

limits = load("server_limits", "server-limits.py")
Server = limits.Server
precincts = load("j2k_precincts", "j2k-precincts.py")
hostile = load("j2k_hostile", "j2k-hostile.py")

MAXMEMORY = 256 << 20
COMPONENTS = 16384


def segment(code, body):
    return struct.pack(">HH", code, len(body) + 2) + body


def many_component_tiles(tiles, levels, components=COMPONENTS, coc_qcc=False, layers=1, progression=0):
    """`tiles` tiles of 16 x 16 in a row, `components` components, `levels`
    levels, `layers` layers in the given progression order (0 LRCP, 1 RLCP,
    2 RPCL); each tile one tile-part of empty packets (one zero byte each).
    With `coc_qcc`, a COC and a QCC in the main header for every component."""
    width = 16 * tiles
    siz = struct.pack(">HIIIIIIIIH", 0, width, 16, 0, 0, 16, 16, 0, 0, components)
    siz += b"\x07\x01\x01" * components
    cod = struct.pack(">BBHBBBBBB", 0, progression, layers, 0, levels, 4, 4, 0, 1)
    qcd = bytes([0x40]) + bytes([8 << 3]) * (3 * levels + 1)
    header = b"\xff\x4f" + segment(0xff51, siz) + segment(0xff52, cod) + segment(0xff5c, qcd)
    if coc_qcc:
        wide = components > 256
        for c in range(components):
            index = struct.pack(">H", c) if wide else bytes([c])
            header += segment(0xff53, index + struct.pack(">BBBBBB", 0, levels, 4, 4, 0, 1))
            header += segment(0xff5d, index + bytes([0x40]) + bytes([8 << 3]) * (3 * levels + 1))
    body = bytes(layers * (levels + 1) * components)
    out = [header]
    for t in range(tiles):
        out.append(segment(0xff90, struct.pack(">HIBB", t, 12 + 2 + len(body), 0, 1)) + b"\xff\x93" + body)
    out.append(b"\xff\xd9")
    return b"".join(out)


FILES = {
    "t16": lambda: many_component_tiles(16, 0),
    "t64": lambda: many_component_tiles(64, 0),
    "l32": lambda: many_component_tiles(1, 32),
    "l32x4": lambda: many_component_tiles(4, 32),
    "coc": lambda: many_component_tiles(1, 0, coc_qcc=True),
    # The last round's file: 4096 x 4096, 5 levels, 64 x 64 blocks, one tile.
    "comps": lambda: precincts.one_byte_packets(4096, 4096, 6, components=COMPONENTS),
    "t16l5": lambda: many_component_tiles(16, 5),
    "l5": lambda: many_component_tiles(1, 5),
    "lay-lrcp": lambda: many_component_tiles(1, 5, layers=100, progression=0),
    "lay-rlcp": lambda: many_component_tiles(1, 5, layers=100, progression=1),
    "lay-rpcl": lambda: many_component_tiles(1, 5, layers=100, progression=2),
    # One component of 64 x 64: what a job process holds beside a decode.
    "small": lambda: precincts.one_byte_packets(64, 64, 6),
}


def make(folder, name):
    path = os.path.join(folder, name + ".j2k")
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.write(FILES[name]())
    return path


def timed(server, endpoint, **query):
    begin = time.perf_counter()
    status, body = server.get(endpoint, **query)
    return status, time.perf_counter() - begin, body


def text_of(status, body):
    return "" if status == 200 else " " + body.decode("utf-8", "replace").strip()[:220]


def part1(worker, folder, names):
    print("1. a 200 x 200 PNG thumbnail per file (maxmemory 256 MiB, 4 threads)")
    for name in names:
        path = make(folder, name)
        asks = [("thumbnail", "decode", dict(size="200,200", outputformat="png"))]
        if name == "coc":
            asks.insert(0, ("/info", "info", {}))
        for what, endpoint, query in asks:
            server = Server(worker, '{"threads":4, "maxmemory": %d}' % MAXMEMORY)
            try:
                idle = server.rss_mib()
                server.reset_peak()
                status, seconds, body = timed(server, endpoint, image=path, **query)
                print("   %-5s %-9s %d %7.2f s  peak +%7.1f MiB  kept +%7.1f MiB%s" %
                      (name, what, status, seconds, server.peak_mib() - idle, server.rss_mib() - idle,
                       text_of(status, body)))
            finally:
                server.quit()


def part2(worker, folder, names):
    print("2. hard links of one file, a thumbnail (or \"/info\") each in turn")
    for name, count, endpoint in (("t16", 3, "decode"), ("comps", 4, "decode"), ("coc", 4, "info")):
        if name not in names:
            continue
        original = make(folder, name)
        links = []
        for n in range(count):
            link = os.path.join(folder, "%s-link%d.j2k" % (name, n))
            if not os.path.exists(link):
                os.link(original, link)
            links.append(link)
        server = Server(worker, '{"threads":4, "maxmemory": %d}' % MAXMEMORY)
        try:
            idle = server.rss_mib()
            begin = time.perf_counter()
            query = dict(size="200,200", outputformat="png") if endpoint == "decode" else {}
            statuses = [timed(server, endpoint, image=l, **query)[0] for l in links]
            print("   %d x %-5s %-9s statuses %s in %.1f s, resident at the end +%.1f MiB, peak +%.1f MiB" %
                  (count, name, "thumbnail" if endpoint == "decode" else "/info", statuses,
                   time.perf_counter() - begin, server.rss_mib() - idle, server.peak_mib() - idle))
        finally:
            server.quit()


def stop_job(worker, folder, image, how, after=3.0):
    proc, job_folder, frames, reader = hostile.start_job(worker, folder, image, "out.png")
    time.sleep(after)
    peak_at_stop = status_kib(proc.pid, "VmHWM") / 1024.0
    said, exited, last, _ = hostile.end_job(proc, job_folder, frames, reader, how, 300)
    return said, exited, last, peak_at_stop


def status_kib(pid, key):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def part3(worker, folder):
    print("3. a transcode job of l32 stopped 3 s in")
    path = make(folder, "l32")
    for how in ("cancel", signal.SIGTERM):
        said, exited, last, peak = stop_job(worker, folder, path, how)
        name = how if isinstance(how, str) else signal.Signals(how).name
        print("   %-7s last frame after %.2f s, exit after %.2f s (peak %.0f MiB at the stop): %s" %
              (name, said, exited, peak, last[:160]))


def part4(worker, folder):
    print("4. a thumbnail abandoned by its client after 1 s")
    for name in ("comps", "t64"):
        path = make(folder, name)
        server = Server(worker, '{"threads":2, "maxmemory": %d}' % MAXMEMORY)
        try:
            client = socket.create_connection(("127.0.0.1", server.port))
            client.sendall(("GET /decode?image=%s&size=200,200&outputformat=png HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" %
                            urllib.parse.quote(path)).encode())
            time.sleep(1.0)
            client.close()
            before = server.cpu_seconds()
            time.sleep(2.0)
            print("   %-5s CPU seconds in the 2 s after the client left: %.2f" % (name, server.cpu_seconds() - before))
        finally:
            print("   %-5s quit then took %.2f s" % (name, server.quit()))


def peer(argv, timeout=120):
    """Seconds and peak resident MiB of a command, or None past the timeout."""
    begin = time.perf_counter()
    # Its own process group, so that the tool under /usr/bin/time is stopped
    # with it at the timeout.
    proc = subprocess.Popen(["/usr/bin/time", "-f", "%M"] + argv, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, start_new_session=True)
    try:
        _, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        return None
    seconds = time.perf_counter() - begin
    lines = err.decode(errors="replace").strip().splitlines()
    try:
        kib = int(lines[-1])
    except (ValueError, IndexError):
        kib = 0
    return proc.returncode, seconds, kib / 1024.0


def peer_rows(folder, named_paths, width=5):
    """opj_decompress and grk_decompress of each (name, path): a row each."""
    out = os.path.join(folder, "peer-out.raw")
    for name, path in named_paths:
        for tool, argv in (("opj_decompress", ["opj_decompress", "-i", path, "-o", out, "-quiet"]),
                           ("grk_decompress", ["grk_decompress", "-i", path, "-o", out, "-H", "1"])):
            result = peer(argv)
            if result is None:
                print("   %-*s %-14s no answer in 120 s" % (width, name, tool))
            else:
                rc, seconds, mib = result
                print("   %-*s %-14s rc %d %7.2f s  peak %7.1f MiB" % (width, name, tool, rc, seconds, mib))
            if os.path.exists(out):
                os.remove(out)


def part5(folder, names):
    print("5. peers on the same files (120 s at most)")
    peer_rows(folder, [(name, make(folder, name)) for name in names])


def part6(worker, folder, names):
    print("6. a transcode job of every band: TIFF, size 16, MULTISPECTRAL")
    for name in names:
        path = make(folder, name)
        job = os.path.join(folder, "every-band-%s.json" % name)
        output = os.path.join(folder, "every-band-%s.tif" % name)
        with open(job, "w") as f:
            f.write('{"image": "%s", "outputfile": "%s", "outputformat": "tiff", "size": 16, '
                    '"colorspace": "MULTISPECTRAL"}' % (path, output))
        begin = time.perf_counter()
        proc = subprocess.run(["/usr/bin/time", "-f", "%M", worker, "transcoder", job], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=600)
        seconds = time.perf_counter() - begin
        frames, pos = [], 0
        while pos + 4 <= len(proc.stdout):
            length = struct.unpack("<I", proc.stdout[pos:pos + 4])[0]
            frames.append(proc.stdout[pos + 4:pos + 4 + length].decode(errors="replace"))
            pos += 4 + length
        try:
            kib = int(proc.stderr.decode(errors="replace").strip().splitlines()[-1])
        except (ValueError, IndexError):
            kib = 0
        print("   %-8s %7.2f s  peak %7.1f MiB  %s" % (name, seconds, kib / 1024.0, frames[-1][:260] if frames else ""))
        if os.path.exists(output):
            os.remove(output)


def part7(worker, folder):
    print("7. refusals near the limit")
    path = make(folder, "t64")
    server = Server(worker, '{"threads":4, "maxmemory": %d}' % MAXMEMORY)
    try:
        idle = server.rss_mib()
        server.reset_peak()
        status, seconds, body = timed(server, "decode", image=path, size="256", outputformat="png")
        print("   t64 thumbnail 256 %d %7.2f s  peak +%7.1f MiB  kept +%7.1f MiB%s" %
              (status, seconds, server.peak_mib() - idle, server.rss_mib() - idle, text_of(status, body)[:400]))
    finally:
        server.quit()
    part6(worker, folder, ["t16l5", "small"])


def main():
    worker = sys.argv[1]
    folder = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp(prefix="nv_j2k_tile_state.")
    os.makedirs(folder, exist_ok=True)
    names = [a for a in sys.argv[3:] if a in FILES] or list(FILES)
    parts = set(a for a in sys.argv[3:] if a not in FILES) or {"1", "2", "3", "4", "5", "6", "7"}
    print("load average at start: %.2f %.2f %.2f" % os.getloadavg())
    if "1" in parts:
        part1(worker, folder, names)
    if "2" in parts:
        part2(worker, folder, names)
    for key, part in (("3", part3), ("4", part4)):
        if key in parts:
            part(worker, folder)
    if "5" in parts:
        part5(folder, names)
    if "6" in parts:
        part6(worker, folder, [a for a in sys.argv[3:] if a in FILES] or ["t16l5", "l5", "comps"])
    if "7" in parts:
        part7(worker, folder)
    print("load average at end: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
