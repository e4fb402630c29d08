#!/usr/bin/env python3
"""Side-by-side timings of the worker and its peer tools; run it through
bench/compare, which installs the peers and builds the worker first.

Usage: compare.py <imbrix-worker> <corpus folder>
"""
import json
import os
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

RUNS = int(os.environ.get("NV_BENCH_RUNS", "5"))
# Which sections run: "tools" (the transcode jobs beside their peers),
# "scaling" (the whole Pyrion decode on 1 to 8 processors), "server".
PARTS = os.environ.get("NV_BENCH_PARTS", "tools,scaling,server").split(",")


def sh(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)


def exif_orientation_segment(orientation):
    """An APP1 segment whose EXIF block holds only the Orientation tag."""
    tiff = b"II*\x00" + struct.pack("<I", 8) + struct.pack("<H", 1)
    tiff += struct.pack("<HHIHH", 0x0112, 3, 1, orientation, 0) + struct.pack("<I", 0)
    payload = b"Exif\x00\x00" + tiff
    return b"\xff\xe1" + struct.pack(">H", len(payload) + 2) + payload


def make_corpus(folder):
    """The generated inputs, all tiled from plasma textures (kept between
    runs): a 16384 x 16384 RGB JPEG; the same as a GeoTIFF in 256 x 256 JPEG
    tiles; an 8000 x 6000 photo with and without EXIF orientation 6; a 4096 x
    4096 PNG; an 8192 x 8192 RGB image as a lossy (20:1) Pyrion file written
    by the worker and as a JPEG 2000 code-stream of the same ratio written by
    opj_compress; the tiled GeoTIFF's pixels as a lossy JPEG 2000 code-stream
    in 1024 x 1024 tiles (GDAL); the 16384 x 16384 JPEG's pixels as a lossy
    (20:1) Pyrion file."""
    os.makedirs(folder, exist_ok=True)
    files = {
        "big": os.path.join(folder, "big-16384.jpg"),
        "tiled": os.path.join(folder, "tiled-16384-jpeg256.tif"),
        "photo": os.path.join(folder, "photo-8000x6000-orientation6.jpg"),
        "upright": os.path.join(folder, "photo-8000x6000.jpg"),
        "png": os.path.join(folder, "image-4096.png"),
        "raster": os.path.join(folder, "rgb-8192.tif"),
        "pyrion": os.path.join(folder, "rgb-8192-20to1.qv4"),
        "pyrion16": os.path.join(folder, "rgb-16384-20to1.qv4"),
        "j2k": os.path.join(folder, "rgb-8192-20to1.j2k"),
        "j2k16": os.path.join(folder, "rgb-16384-tiles1024.j2k"),
        "jp2": os.path.join(folder, "rgb-16384-tiles1024.jp2"),
    }
    if all(os.path.exists(f) for k, f in files.items() if k not in ("pyrion", "pyrion16", "j2k", "j2k16", "jp2")):
        return files
    print("generating the corpus in", folder, flush=True)
    tile = os.path.join(folder, "tile.ppm")
    sh("convert", "-seed", "7", "-size", "2048x2048", "plasma:fractal", "-blur", "0x1", "-depth", "8", tile)
    sh("vips", "replicate", tile, files["big"] + "[Q=90]", "8", "8")
    sh("vips", "replicate", tile, files["png"], "2", "2")
    sh("vips", "replicate", tile, files["raster"], "4", "4")
    sh("gdal_translate", "-q", "-co", "TILED=YES", "-co", "BLOCKXSIZE=256", "-co", "BLOCKYSIZE=256",
       "-co", "COMPRESS=JPEG", "-co", "JPEG_QUALITY=90", "-a_srs", "EPSG:32633",
       "-a_ullr", "500000", "4200000", "532768", "4167232", files["big"], files["tiled"])
    photo_tile = os.path.join(folder, "photo-tile.ppm")
    sh("convert", "-seed", "11", "-size", "2000x1500", "plasma:fractal", "-blur", "0x0.7", "-depth", "8", photo_tile)
    sh("vips", "replicate", photo_tile, files["upright"] + "[Q=92]", "4", "4")
    with open(files["upright"], "rb") as f:
        data = f.read()
    with open(files["photo"], "wb") as f:
        f.write(data[:2] + exif_orientation_segment(6) + data[2:])
    os.remove(tile)
    os.remove(photo_tile)
    return files


def write_pyrion_and_j2k(worker, files, out):
    """The lossy Pyrion file (the worker's encoder) and the JPEG 2000
    code-stream (OpenJPEG) of the same source and ratio."""
    if not os.path.exists(files["pyrion"]):
        spec = dict(image=files["raster"], outputfile=files["pyrion"], outputformat="pyrion", mag=1, cr="20")
        path = os.path.join(out, "pyrion-job.json")
        with open(path, "w") as f:
            json.dump(spec, f)
        run_process([worker, "transcoder", path], transcode_ok)
    if not os.path.exists(files["pyrion16"]):
        spec = dict(image=files["big"], outputfile=files["pyrion16"], outputformat="pyrion", mag=1, cr="20")
        path = os.path.join(out, "pyrion-job.json")
        with open(path, "w") as f:
            json.dump(spec, f)
        run_process([worker, "transcoder", path], transcode_ok)
    if not os.path.exists(files["j2k"]):
        sh("opj_compress", "-i", files["raster"], "-o", files["j2k"], "-r", "20", "-b", "64,64")
    if not os.path.exists(files["j2k16"]):
        # The tiled GeoTIFF's pixels as a lossy code-stream in 1024 x 1024
        # tiles and 6 resolutions, for regions read at any level.
        sh("gdal_translate", "-q", "-of", "JP2OpenJPEG", "-co", "CODEC=J2K", "-co", "QUALITY=10",
           "-co", "BLOCKXSIZE=1024", "-co", "BLOCKYSIZE=1024", "-co", "RESOLUTIONS=6", files["tiled"],
           files["j2k16"])
    if not os.path.exists(files["jp2"]):
        # The same code-stream in a JP2 file, for the server's tiles.
        sh("gdal_translate", "-q", "-of", "JP2OpenJPEG", "-co", "CODEC=JP2", "-co", "QUALITY=10",
           "-co", "BLOCKXSIZE=1024", "-co", "BLOCKYSIZE=1024", "-co", "RESOLUTIONS=6", files["tiled"],
           files["jp2"])


def load():
    """The one-minute load average: printed beside the figures it blurs."""
    return os.getloadavg()[0]


def run_process(argv, check_output=None, cpu=None):
    """Runs a command; returns (seconds, peak resident MiB of that command
    alone). GNU time starts it: a child forked from this driver would carry
    the driver's pages into its peak. check_output is a function of the
    captured standard output that says whether it worked; a list given as
    cpu receives the command's user and system CPU seconds."""
    with tempfile.TemporaryFile() as out, tempfile.NamedTemporaryFile("r") as peak:
        start = time.perf_counter()
        p = subprocess.run(["/usr/bin/time", "-q", "-f", "%M %U %S", "-o", peak.name] + list(argv),
                           stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL)
        seconds = time.perf_counter() - start
        out.seek(0)
        text = out.read()
        kib = peak.read().strip().splitlines()
    if p.returncode != 0 or (check_output and not check_output(text)):
        raise RuntimeError("failed (%d): %s\n%s" % (p.returncode, " ".join(argv), text[:500]))
    kib, user, system = kib[-1].split()
    if cpu is not None:
        cpu.append(float(user) + float(system))
    return seconds, int(kib) / 1024.0


def frames(data):
    while len(data) >= 4:
        (n,) = struct.unpack("<I", data[:4])
        yield data[4:4 + n]
        data = data[4 + n:]


def transcode_ok(text):
    return any(b'"success"' in f for f in frames(text))


def milliseconds(text):
    """A wrk latency ("812.00us", "4.51ms", "1.20s", "2.00m") in ms."""
    for unit, scale in (("us", 0.001), ("ms", 1.0), ("s", 1000.0), ("m", 60000.0)):
        if text.endswith(unit):
            return float(text[:-len(unit)]) * scale
    return float(text)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Served:
    """A server process on a loopback port, measured through wrk."""

    def wait_until_up(self, path):
        for _ in range(200):
            try:
                urllib.request.urlopen("http://127.0.0.1:%d%s" % (self.port, path), timeout=1).read()
                return
            except urllib.error.HTTPError:
                return  # it answers
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("%s did not start" % type(self).__name__)

    def reset_peak(self):
        # Writing 5 resets the peak resident size the kernel reports.
        with open("/proc/%d/clear_refs" % self.proc.pid, "w") as f:
            f.write("5")

    def peak_mib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024.0
        return 0.0

    def cpu_seconds(self):
        # User and system time of the server so far (fields 14 and 15).
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def rate(self, paths, seconds=5, connections=8):
        """Requests per second and the 99th percentile latency in ms that wrk
        gets on 8 connections from 4 threads, cycling through the paths, the
        server's peak memory, and its CPU time (user and system) per request
        in ms, which a busy machine blurs less than the rate; every answer
        must be a success."""
        with tempfile.NamedTemporaryFile("w", suffix=".lua") as script:
            script.write("paths = {%s}\ni = 0\n" % ",".join('"%s"' % p for p in paths))
            script.write("request = function()\n  i = i % #paths + 1\n"
                         "  return wrk.format(nil, paths[i])\nend\n")
            script.flush()
            self.reset_peak()
            cpu_before = self.cpu_seconds()
            text = subprocess.run(["wrk", "-t", "4", "-c", str(connections), "-d", "%ds" % seconds, "--timeout",
                                   "60s", "--latency", "-s", script.name, "http://127.0.0.1:%d" % self.port],
                                  check=True, capture_output=True, text=True).stdout
            cpu = self.cpu_seconds() - cpu_before
        if "Non-2xx" in text:
            raise RuntimeError("wrk saw failed requests:\n" + text)
        rate = p99 = None
        requests = 0
        for line in text.splitlines():
            words = line.split()
            if " requests in " in line:
                requests = int(words[0])
            elif line.startswith("Requests/sec:"):
                rate = float(words[1])
            elif len(words) == 2 and words[0] == "99%":
                p99 = milliseconds(words[1])
        if rate is None or p99 is None or requests == 0:
            raise RuntimeError("no rate or latency from wrk:\n" + text)
        return rate, p99, self.peak_mib(), 1000.0 * cpu / requests


class Server(Served):
    """The worker in server mode on a free loopback port."""

    def __init__(self, worker, threads=4):
        self.port = free_port()
        self.proc = subprocess.Popen([worker, "server", str(self.port), "nope", '{"threads":%d}' % threads],
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wait_until_up("/stats")

    def stop(self):
        quit_frame = b"quit"
        self.proc.stdin.write(struct.pack("<I", len(quit_frame)) + quit_frame)
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


class StaticServer(Served):
    """lighttpd (one process, its default) serving one file of the given
    bytes from a folder of its own, as "/info.json"."""

    def __init__(self, body):
        self.folder = tempfile.mkdtemp(prefix="nv_static.")
        with open(os.path.join(self.folder, "info.json"), "wb") as f:
            f.write(body)
        self.port = free_port()
        config = os.path.join(self.folder, "lighttpd.conf")
        with open(config, "w") as f:
            f.write('server.document-root = "%s"\nserver.bind = "127.0.0.1"\nserver.port = %d\n'
                    'server.errorlog = "%s"\nmimetype.assign = (".json" => "application/json")\n'
                    % (self.folder, self.port, os.path.join(self.folder, "error.log")))
        lighttpd = shutil.which("lighttpd") or "/usr/sbin/lighttpd"
        self.proc = subprocess.Popen([lighttpd, "-D", "-f", config], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wait_until_up("/info.json")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=60)
        shutil.rmtree(self.folder, ignore_errors=True)


def main():
    worker, corpus = sys.argv[1], sys.argv[2]
    files = make_corpus(corpus)
    out = tempfile.mkdtemp(prefix="nv_compare.")
    write_pyrion_and_j2k(worker, files, out)

    def job(image, output="worker.jpg", **params):
        spec = dict(image=os.path.abspath(image), outputfile=os.path.join(out, output), **params)
        path = os.path.join(out, "job.json")

        def run():
            with open(path, "w") as f:
                json.dump(spec, f)
            return run_process([worker, "transcoder", path], transcode_ok)
        return run

    def tool(*argv):
        return lambda: run_process(list(argv))

    o = lambda name: os.path.join(out, name)
    big, photo, upright, png = files["big"], files["photo"], files["upright"], files["png"]
    tiled, pyrion, j2k, j2k16 = files["tiled"], files["pyrion"], files["j2k"], files["j2k16"]
    tif_out = dict(output="worker.tif", outputformat="tiff", tiffcompression="raw")

    def thumbnail(name, image, *gdal_options):
        return (name, [
            ("worker transcode", job(image, size=256)),
            ("vipsthumbnail", tool("vipsthumbnail", image, "-s", "256", "-o", o("vips.jpg"))),
            ("gdal_translate", tool("gdal_translate", "-q", *gdal_options, "-outsize", "256", "0", image,
                                    o("gdal.jpg")))])

    # Every row times whole processes, the worker's transcode jobs included,
    # so that no side is a warm server against the other's process start.
    cases = [
        thumbnail("16384^2 JPEG, 256 px thumbnail", big),
        ("16384^2 JPEG, 512^2 region at (8000, 8000)", [
            ("worker transcode", job(big, scene="8000,8000,512,512,1")),
            ("vips crop", tool("vips", "crop", big, o("vips.jpg"), "8000", "8000", "512", "512")),
            ("gdal_translate", tool("gdal_translate", "-q", "-srcwin", "8000", "8000", "512", "512", big,
                                    o("gdal.jpg")))]),
        ("16384^2 JPEG, whole image re-encoded", [
            ("worker transcode", job(big, mag=1)),
            ("vips copy", tool("vips", "copy", big, o("vips.jpg") + "[Q=75]")),
            ("gdal_translate", tool("gdal_translate", "-q", "-co", "QUALITY=75", big, o("gdal.jpg")))]),
        thumbnail("16384^2 tiled GeoTIFF, 256 px thumbnail", tiled, "-of", "JPEG"),
        ("16384^2 tiled GeoTIFF, 256^2 tile at 1", [
            ("worker transcode", job(tiled, scene="8192,8192,256,256,1")),
            ("gdal_translate", tool("gdal_translate", "-q", "-of", "JPEG", "-srcwin", "8192", "8192", "256", "256",
                                    tiled, o("gdal.jpg")))]),
        ("16384^2 tiled GeoTIFF, 256^2 tile at 1/8", [
            ("worker transcode", job(tiled, scene="1024,1024,256,256,0.125")),
            ("gdal_translate", tool("gdal_translate", "-q", "-of", "JPEG", "-r", "average", "-srcwin", "8192",
                                    "8192", "2048", "2048", "-outsize", "256", "256", tiled, o("gdal.jpg")))]),
        thumbnail("8000x6000 photo, orientation 6, 256 px thumbnail", photo),
        thumbnail("8000x6000 photo, no orientation, 256 px thumbnail", upright),
        ("8000x6000 photo, orientation 6, 512^2 tile", [
            ("worker transcode", job(photo, scene="2500,4000,512,512,1")),
            ("vips crop", tool("vips", "crop", photo, o("vips.jpg"), "4000", "2988", "512", "512")),
            ("gdal_translate", tool("gdal_translate", "-q", "-srcwin", "4000", "2988", "512", "512", photo,
                                    o("gdal.jpg")))]),
        thumbnail("4096^2 PNG, 256 px thumbnail", png, "-of", "JPEG"),
        ("16384^2 JPEG 2000, 512^2 region at (8000, 8000)", [
            ("worker transcode", job(j2k16, scene="8000,8000,512,512,1", **tif_out)),
            ("opj_decompress", tool("opj_decompress", "-quiet", "-threads", "1", "-i", j2k16, "-d",
                                    "8000,8000,8512,8512", "-o", o("opj.tif"))),
            ("gdal_translate", tool("gdal_translate", "-q", "--config", "GDAL_NUM_THREADS", "1", "-srcwin", "8000",
                                    "8000", "512", "512", j2k16, o("gdal.tif")))]),
        ("16384^2 JPEG 2000, 512^2 region at 1/8", [
            ("worker transcode", job(j2k16, scene="1000,1000,512,512,0.125", **tif_out)),
            ("opj_decompress", tool("opj_decompress", "-quiet", "-threads", "1", "-i", j2k16, "-r", "3", "-d",
                                    "8000,8000,12096,12096", "-o", o("opj.tif"))),
            ("gdal_translate", tool("gdal_translate", "-q", "--config", "GDAL_NUM_THREADS", "1", "-srcwin", "8000",
                                    "8000", "4096", "4096", "-outsize", "512", "512", j2k16, o("gdal.tif")))]),
        ("8192^2 lossy Pyrion / JPEG 2000, whole decode", [
            ("worker transcode", job(pyrion, mag=1, **tif_out)),
            ("opj_decompress 8t", tool("opj_decompress", "-quiet", "-threads", "8", "-i", j2k, "-o",
                                       o("opj.tif"))),
            ("grk_decompress 8t", tool("grk_decompress", "-H", "8", "-i", j2k, "-o", o("grk.tif")))]),
        ("8192^2 lossy Pyrion / JPEG 2000, 512^2 region", [
            ("worker transcode", job(pyrion, scene="4096,4096,512,512,1", **tif_out)),
            ("opj_decompress", tool("opj_decompress", "-quiet", "-i", j2k, "-d", "4096,4096,4608,4608", "-o",
                                    o("opj.tif"))),
            ("grk_decompress", tool("grk_decompress", "-i", j2k, "-d", "4096,4096,4608,4608", "-o",
                                    o("grk.tif")))]),
    ]

    true_seconds, true_peak = run_process(["true"])
    print("%d runs per tool, alternating (reversed on odd runs); times in seconds, peak resident memory of the"
          " measured process alone in MiB (GNU time; `true` shows %.1f MiB)" % (RUNS, true_peak))
    header = "%-48s %-18s %8s %8s %8s %9s %8s %6s" % ("case", "tool", "median", "min", "max", "peak MiB", "worker/",
                                                       "load")
    try:
        if "tools" in PARTS:
            print(header)
            print("-" * len(header))
        for name, tools in (cases if "tools" in PARTS else []):
            results = {t: [] for t, _ in tools}
            peaks = {t: 0.0 for t, _ in tools}
            loads = []
            for t, run in tools:  # one warm-up run each, not counted
                run()
            for i in range(RUNS):
                for t, run in (tools if i % 2 == 0 else list(reversed(tools))):
                    loads.append(load())
                    seconds, peak = run()
                    results[t].append(seconds)
                    peaks[t] = max(peaks[t], peak)
            worker_median = statistics.median(results[tools[0][0]])
            for i, (t, _) in enumerate(tools):
                r = results[t]
                ratio = "" if i == 0 else "%.2fx" % (worker_median / statistics.median(r))
                print("%-48s %-18s %8.3f %8.3f %8.3f %9.0f %8s %6.1f" % (
                    name if i == 0 else "", t, statistics.median(r), min(r), max(r), peaks[t], ratio,
                    statistics.median(loads)), flush=True)
        if "scaling" in PARTS:
            pyrion_scaling(worker, files, out)
    finally:
        subprocess.run(["rm", "-rf", out])

    if "server" in PARTS:
        server_rates(worker, files)


def pyrion_scaling(worker, files, out):
    """The whole 16384^2 lossy Pyrion file decoded by transcode jobs into an
    uncompressed TIFF on the first 1, 2, 4 and 8 processors (taskset: the
    job takes one decoding thread per processor it may use), the counts
    alternating run by run; cores used is the job's CPU time over its wall
    time, the speed-up the 1-processor median over this one."""
    counts = [n for n in (1, 2, 4, 8) if n <= (os.cpu_count() or 1)]
    spec = dict(image=files["pyrion16"], outputfile=os.path.join(out, "scaling.tif"), mag=1,
                outputformat="tiff", tiffcompression="raw")
    path = os.path.join(out, "scaling-job.json")
    with open(path, "w") as f:
        json.dump(spec, f)

    def run(n, cpu):
        # Every run writes a new file, as a first run would: replacing the
        # last run's 768 MB file makes ext4 write the new one out at the
        # rename (0.6 s here), a cost of the file system, not of decoding.
        if os.path.exists(spec["outputfile"]):
            os.remove(spec["outputfile"])
        return run_process(["taskset", "-c", "0-%d" % (n - 1), worker, "transcoder", path], transcode_ok, cpu)

    times = {n: [] for n in counts}
    cpus = {n: [] for n in counts}
    loads = {n: [] for n in counts}
    peaks = {n: 0.0 for n in counts}
    run(counts[-1], [])  # warm-up: the file in the page cache
    for i in range(RUNS):
        for n in (counts if i % 2 == 0 else list(reversed(counts))):
            loads[n].append(load())
            seconds, peak = run(n, cpus[n])
            times[n].append(seconds)
            peaks[n] = max(peaks[n], peak)
    print()
    header = "%-48s %7s %8s %8s %8s %9s %6s %8s %6s" % ("16384^2 lossy Pyrion, whole decode to TIFF", "threads",
                                                       "median", "min", "max", "peak MiB", "cores", "speed-up", "load")
    print(header)
    print("-" * len(header))
    one = statistics.median(times[counts[0]])
    for n in counts:
        t = times[n]
        cores = statistics.median(c / s for c, s in zip(cpus[n], t))
        print("%-48s %7d %8.3f %8.3f %8.3f %9.0f %6.2f %7.2fx %6.1f" % (
            "worker transcode", n, statistics.median(t), min(t), max(t), peaks[n], cores,
            one / statistics.median(t), statistics.median(loads[n])), flush=True)


def server_rates(worker, files):
    """Rates of the warm server, 8 connections: no tile server is installed
    as a peer, so these rows stand alone (the peak is the server's). The
    JPEG 2000 rows read the lossy JP2 of the corpus, each request decoding on
    its own request thread."""
    tiled, jp2 = files["tiled"], files["jp2"]
    server = Server(worker)
    try:
        def tiles(image, mag, count):
            paths = []
            for k in range(count):
                x, y = 256 * (k % 8), 256 * (k // 8 % 8)
                scene = "%d,%d,256,256,%g" % (x + (0 if mag < 1 else 4096), y + (0 if mag < 1 else 4096), mag)
                paths.append("/decode?" + urllib.parse.urlencode({"image": image, "scene": scene}))
            return paths
        info = ["/info?" + urllib.parse.urlencode({"image": tiled})]
        print()
        header = "%-48s %12s %9s %9s %12s %6s" % ("warm worker server, 8 connections", "requests/s", "p99 ms",
                                                  "peak MiB", "CPU ms/req", "load")
        print(header)
        print("-" * len(header))
        for name, paths in [("256^2 tiles at 1 of the tiled GeoTIFF", tiles(tiled, 1, 64)),
                            ("256^2 tiles at 1/8 of the tiled GeoTIFF", tiles(tiled, 0.125, 64)),
                            ("256^2 tiles at 1 of the lossy JP2", tiles(jp2, 1, 64)),
                            ("256^2 tiles at 1/8 of the lossy JP2", tiles(jp2, 0.125, 64))]:
            server.rate(paths, seconds=2)  # warm-up
            before = load()
            rate, p99, peak, cpu = server.rate(paths)
            print("%-48s %12.0f %9.1f %9.0f %12.2f %6.1f" % (name, rate, p99, peak, cpu, before), flush=True)
        info_beside_static(server, info[0])
    finally:
        server.stop()


def info_beside_static(server, info):
    """ "/info" against lighttpd serving a file of the same bytes, the two
    alternating run by run (3 s each); medians of the runs."""
    body = urllib.request.urlopen("http://127.0.0.1:%d%s" % (server.port, info), timeout=10).read()
    static = StaticServer(body)
    try:
        rows = [("/info of the tiled GeoTIFF", server, info),
                ("lighttpd, static file of the same %d bytes" % len(body), static, "/info.json")]
        figures = {name: [] for name, _, _ in rows}
        for name, served, path in rows:
            served.rate([path], seconds=2)  # warm-up
        for i in range(RUNS):
            for name, served, path in (rows if i % 2 == 0 else list(reversed(rows))):
                before = load()
                figures[name].append(served.rate([path], seconds=3) + (before,))
        worker_rate = statistics.median(f[0] for f in figures[rows[0][0]])
        for name, _, _ in rows:
            f = figures[name]
            rate = statistics.median(x[0] for x in f)
            print("%-48s %12.0f %9.1f %9.0f %12.3f %6.1f %s" % (
                name, rate, statistics.median(x[1] for x in f), max(x[2] for x in f),
                statistics.median(x[3] for x in f), statistics.median(x[4] for x in f),
                "" if name == rows[0][0] else "worker at %.2f of its rate" % (worker_rate / rate)), flush=True)
    finally:
        static.stop()


if __name__ == "__main__":
    main()
