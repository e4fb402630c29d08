#!/usr/bin/env python3
"""Thumbnails and tiles of big tiled JPEG 2000 files over the worker's HTTP
server beside opj_decompress (and MapServer when installed); run it through
bench/j2k-server, which builds the worker first.

Usage: j2k-server.py <imbrix-worker> <corpus folder> [report file]

Every worker row is one request to a server started afresh for it, after one
request of a small other JP2 (so that first-use costs of the libraries are
not counted): the file is opened by the measured request, as opj_decompress
opens it, so no side is warm against the other; the operating system's page
cache is warm for both. A row gives the median, minimum and maximum wall time
of the request (or of the peer's whole process), and the memory it took: for
the worker the peak resident size during the request minus the idle worker's
resident size just before it, for a peer its whole process's peak (GNU
time). The tools run one after the other, alternately, on one thread each.
"""
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

import compare
from compare import run_process, sh

RUNS = int(os.environ.get("NV_BENCH_RUNS", "3"))
ORDERS = ("LRCP", "RLCP", "RPCL", "PCRL", "CPRL")


def plasma_ppm(folder, side):
    """A side x side RGB plasma image: a 4096 plasma tiled, every other copy
    mirrored (ImageMagick's default policy refuses bigger plasma images)."""
    ppm = os.path.join(folder, "rgb-%d.ppm" % side)
    small = os.path.join(folder, "rgb-4096.ppm")
    if not os.path.exists(ppm):
        if not os.path.exists(small):
            sh("convert", "-seed", "7", "-size", "4096x4096", "plasma:fractal", "-blur", "0x1", "-depth", "8", small)
        data = open(small, "rb").read().split(b"\n", 3)
        w, h = map(int, data[1].split())
        rows = [data[3][i * w * 3:(i + 1) * w * 3] for i in range(h)]
        with open(ppm + ".part", "wb") as out:
            out.write(b"P6\n%d %d\n255\n" % (side, side))
            for y in range(side):
                row = rows[(y % h) if (y // h) % 2 == 0 else h - 1 - (y % h)]
                out.write((row * (side // w + 1))[:side * 3])
        os.rename(ppm + ".part", ppm)
    return ppm


def opj_file(folder, side, order, plt):
    """The plasma image as a lossy (20:1) JP2 by opj_compress in 1024 x 1024
    tiles with 6 resolutions, one quality layer."""
    path = os.path.join(folder, "rgb-%d-%s%s.jp2" % (side, order, "-PLT" if plt else ""))
    if not os.path.exists(path):
        print("making", os.path.basename(path), flush=True)
        sh("opj_compress", "-threads", "4", "-i", plasma_ppm(folder, side), "-o", path + ".jp2", "-t", "1024,1024",
           "-n", "6", "-I", "-r", "20", "-p", order, *(["-PLT"] if plt else []))
        os.rename(path + ".jp2", path)
    return path


def make_corpus(folder):
    """The 16384 x 16384 plasma JP2 by opj_compress (LRCP without PLT, RPCL
    with PLT) and by gdal_translate (OpenJPEG driver: LRCP, no PLT); the 8192
    x 8192 one in every progression order with and without PLT; a 31 KB
    code-stream of 13,799 tiles (203 x 2,097,304 in 203 x 152 tiles, only the
    first ten present)."""
    os.makedirs(folder, exist_ok=True)
    big = {"opj LRCP": opj_file(folder, 16384, "LRCP", False),
           "opj RPCL PLT": opj_file(folder, 16384, "RPCL", True)}
    gdal = os.path.join(folder, "rgb-16384-gdal.jp2")
    if not os.path.exists(gdal):
        print("making", os.path.basename(gdal), flush=True)
        sh("gdal_translate", "-q", "-of", "JP2OpenJPEG", "-co", "QUALITY=5", "-co", "BLOCKXSIZE=1024", "-co",
           "BLOCKYSIZE=1024", "-co", "RESOLUTIONS=6", "--config", "GDAL_NUM_THREADS", "4",
           plasma_ppm(folder, 16384), gdal + ".jp2")
        os.rename(gdal + ".jp2", gdal)
    big["gdal LRCP"] = gdal
    orders = {"%s%s" % (order, " PLT" if plt else ""): opj_file(folder, 8192, order, plt)
              for order in ORDERS for plt in (False, True)}
    strip = os.path.join(folder, "tiles-13799.j2k")
    if not os.path.exists(strip):
        pgm = os.path.join(folder, "strip.pgm")
        sh("convert", "-seed", "3", "-size", "203x1520", "plasma:fractal", "-colorspace", "gray", "-depth", "8", pgm)
        sh("opj_compress", "-i", pgm, "-o", strip + ".j2k", "-t", "203,152", "-r", "10")
        data = bytearray(open(strip + ".j2k", "rb").read())
        data[12:16] = struct.pack(">I", 2097304)  # the image height in SIZ
        open(strip, "wb").write(data)
        os.remove(strip + ".j2k")
        os.remove(pgm)
    return big, orders, strip, warm_file(folder)


def warm_file(folder):
    """A small other JP2, asked first of a fresh server so that first-use costs of the libraries are not
    counted in the measured request."""
    warm = os.path.join(folder, "warm-256.jp2")
    if not os.path.exists(warm):
        ppm = os.path.join(folder, "warm.ppm")
        sh("convert", "-seed", "5", "-size", "256x256", "plasma:fractal", "-depth", "8", ppm)
        sh("opj_compress", "-i", ppm, "-o", warm)
        os.remove(ppm)
    return warm


class Server(compare.Server):
    """The worker in server mode, one request thread."""

    def __init__(self, worker):
        super().__init__(worker, threads=1)

    def resident_mib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
        return 0.0

    def request(self, query):
        """(seconds, MiB above the idle worker) of one /decode."""
        time.sleep(0.2)
        idle = self.resident_mib()
        self.reset_peak()
        url = "http://127.0.0.1:%d/decode?%s" % (self.port, urllib.parse.urlencode(query))
        start = time.perf_counter()
        with urllib.request.urlopen(url, timeout=600) as reply:
            body = reply.read()
        seconds = time.perf_counter() - start
        if not body:
            raise RuntimeError("empty reply: " + url)
        return seconds, self.peak_mib() - idle


def worker_request(worker, query, warm):
    def run():
        server = Server(worker)
        try:
            server.request({"image": warm, "size": "64"})
            return server.request(query)
        finally:
            server.stop()
    return run


def mapserver_available():
    return os.path.exists("/usr/lib/cgi-bin/mapserv")


def mapserver(image, out, box, size, side=16384):
    """MapServer's CGI program run as a web server runs it, one process per
    request: a map of one raster layer (GDAL's JPEG 2000 driver, OpenJPEG)
    drawn at `size` over `box` (x0, y0, x1, y1 in pixels of the side x side
    image; MapServer puts an image without georeferencing with its rows
    upwards from 0 at the bottom)."""
    config = os.path.join(out, "mapserver.conf")
    with open(config, "w") as f:
        f.write('CONFIG\n ENV\n  MS_MAP_PATTERN "."\n END\nEND\n')
    mapfile = os.path.join(out, "j2k.map")
    with open(mapfile, "w") as f:
        f.write('MAP\n EXTENT 0 0 %d %d\n SIZE 256 256\n IMAGETYPE png\n CONFIG "GDAL_NUM_THREADS" "1"\n'
                ' LAYER\n  NAME "img"\n  TYPE RASTER\n  STATUS ON\n  DATA "%s"\n END\nEND\n' % (side, side, image))
    query = "map=%s&mode=map&layers=img&mapsize=%d+%d&mapext=%d+%d+%d+%d" % (
        mapfile, size, size, box[0], side - box[3], box[2], side - box[1])
    return lambda: run_process(["env", "MAPSERVER_CONFIG_FILE=" + config, "REQUEST_METHOD=GET",
                                "QUERY_STRING=" + query, "/usr/lib/cgi-bin/mapserv"])


def main():
    worker, corpus = sys.argv[1], sys.argv[2]
    report = sys.argv[3] if len(sys.argv) > 3 else None
    big, orders, strip, warm = make_corpus(corpus)
    out = tempfile.mkdtemp(prefix="nv_j2k_server.")
    lines = []

    def say(text=""):
        print(text, flush=True)
        lines.append(text)

    def opj(image, level, region=None):
        argv = ["opj_decompress", "-quiet", "-threads", "1", "-i", image, "-r", str(level),
                "-o", os.path.join(out, "opj.tif")]
        if region:
            argv += ["-d", ",".join(map(str, region))]
        return lambda: run_process(argv)

    cases = []
    for name, image in big.items():
        peers_64 = [("opj_decompress -r 5", opj(image, 5))]
        peers_8 = [("opj_decompress -r 3", opj(image, 3, (8192, 8192, 10240, 10240)))]
        peers_1 = [("opj_decompress -r 0", opj(image, 0, (8192, 8192, 8448, 8448)))]
        if mapserver_available():
            peers_64.append(("mapserv", mapserver(image, out, (0, 0, 16384, 16384), 256)))
            peers_8.append(("mapserv", mapserver(image, out, (8192, 8192, 10240, 10240), 256)))
            peers_1.append(("mapserv", mapserver(image, out, (8192, 8192, 8448, 8448), 256)))
        def ours(**query):
            return [("worker", worker_request(worker, dict(image=image, **query), warm))]
        cases += [
            ("16384^2 %s: size=256" % name, ours(size="256") + peers_64[:1]),
            ("16384^2 %s: 256^2 at 1/64" % name, ours(scene="0,0,256,256,0.015625") + peers_64),
            ("16384^2 %s: 256^2 at 1/8" % name, ours(scene="1024,1024,256,256,0.125") + peers_8),
            ("16384^2 %s: 256^2 at 1" % name, ours(scene="8192,8192,256,256,1") + peers_1)]
    for name, image in orders.items():
        cases.append(("8192^2 opj %s: size=256" % name, [
            ("worker", worker_request(worker, {"image": image, "size": "256"}, warm)),
            ("opj_decompress -r 5", opj(image, 5))]))
    cases.append(("13,799 tiles: size=256", [
        ("worker", worker_request(worker, {"image": strip, "size": "256"}, warm)),
        ("opj_decompress -r 5", opj(strip, 5))]))

    load = os.getloadavg()
    say("JPEG 2000 over HTTP, %d runs per tool, alternating; load average at start %.2f %.2f %.2f on %d cores"
        % (RUNS, load[0], load[1], load[2], os.cpu_count()))
    say("worker: one request to a fresh server (1 thread), MiB above the idle worker; peers: whole process, peak"
        " MiB of the process (GNU time)")
    if not mapserver_available():
        say("MapServer not installed (apt-get install cgi-mapserver): no mapserv rows. IIPImage is not a peer:"
            " Debian's iipimage-server reads JPEG 2000 only through a codec it is not built with.")
    header = "%-44s %-20s %8s %8s %8s %9s %8s" % ("case", "tool", "median", "min", "max", "MiB", "worker/")
    say(header)
    say("-" * len(header))
    try:
        for name, tools in cases:
            results = {t: [] for t, _ in tools}
            mib = {t: 0.0 for t, _ in tools}
            for i in range(RUNS):
                for t, run in (tools if i % 2 == 0 else list(reversed(tools))):
                    seconds, m = run()
                    results[t].append(seconds)
                    mib[t] = max(mib[t], m)
            worker_median = statistics.median(results[tools[0][0]])
            for i, (t, _) in enumerate(tools):
                r = results[t]
                ratio = "" if i == 0 else "%.2fx" % (worker_median / statistics.median(r))
                say("%-44s %-20s %8.3f %8.3f %8.3f %9.1f %8s" % (name if i == 0 else "", t, statistics.median(r),
                                                                 min(r), max(r), mib[t], ratio))
    finally:
        subprocess.run(["rm", "-rf", out])
    load = os.getloadavg()
    say("load average at end %.2f %.2f %.2f" % load)
    if report:
        with open(report, "w") as f:
            f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
