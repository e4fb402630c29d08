#!/usr/bin/env python3
"""Side-by-side timings of the worker and its peer tools; run it through
bench/compare, which installs the peers and builds the worker first.

Usage: compare.py <imbrix-worker> <corpus folder>
"""
import json
import os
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


def sh(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)


def exif_orientation_segment(orientation):
    """An APP1 segment whose EXIF block holds only the Orientation tag."""
    tiff = b"II*\x00" + struct.pack("<I", 8) + struct.pack("<H", 1)
    tiff += struct.pack("<HHIHH", 0x0112, 3, 1, orientation, 0) + struct.pack("<I", 0)
    payload = b"Exif\x00\x00" + tiff
    return b"\xff\xe1" + struct.pack(">H", len(payload) + 2) + payload


def make_corpus(folder):
    """The generated inputs: a 16384 x 16384 RGB JPEG, an 8000 x 6000 photo
    with and without EXIF orientation 6, and a 4096 x 4096 PNG, all tiled from
    a plasma texture (kept between runs)."""
    os.makedirs(folder, exist_ok=True)
    files = {
        "big": os.path.join(folder, "big-16384.jpg"),
        "photo": os.path.join(folder, "photo-8000x6000-orientation6.jpg"),
        "upright": os.path.join(folder, "photo-8000x6000.jpg"),
        "png": os.path.join(folder, "image-4096.png"),
    }
    if all(os.path.exists(f) for f in files.values()):
        return files
    print("generating the corpus in", folder, flush=True)
    tile = os.path.join(folder, "tile.ppm")
    sh("convert", "-seed", "7", "-size", "2048x2048", "plasma:fractal", "-blur", "0x1", "-depth", "8", tile)
    sh("vips", "replicate", tile, files["big"] + "[Q=90]", "8", "8")
    sh("vips", "replicate", tile, files["png"], "2", "2")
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


def run_process(argv, check_output=None):
    """Runs a command; returns (seconds, peak resident MiB). check_output is
    a function of the captured standard output that says whether it worked."""
    with tempfile.TemporaryFile() as out:
        start = time.perf_counter()
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(p.pid, 0)
        seconds = time.perf_counter() - start
        out.seek(0)
        text = out.read()
    code = os.waitstatus_to_exitcode(status)
    if code != 0 or (check_output and not check_output(text)):
        raise RuntimeError("failed (%d): %s\n%s" % (code, " ".join(argv), text[:500]))
    return seconds, usage.ru_maxrss / 1024.0


def frames(data):
    while len(data) >= 4:
        (n,) = struct.unpack("<I", data[:4])
        yield data[4:4 + n]
        data = data[4 + n:]


def transcode_ok(text):
    return any(b'"success"' in f for f in frames(text))


class Server:
    """The worker in server mode on a free loopback port."""

    def __init__(self, worker):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        self.port = s.getsockname()[1]
        s.close()
        self.proc = subprocess.Popen([worker, "server", str(self.port), "nope", '{"threads":4}'],
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                urllib.request.urlopen("http://127.0.0.1:%d/stats" % self.port, timeout=1).read()
                return
            except urllib.error.HTTPError:
                return  # it answers
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("the worker's server did not start")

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

    def get(self, query):
        start = time.perf_counter()
        with urllib.request.urlopen("http://127.0.0.1:%d/decode?%s" % (self.port, query), timeout=600) as r:
            body = r.read()
            if r.status != 200 or not body:
                raise RuntimeError("/decode failed: %s" % query)
        return time.perf_counter() - start, self.peak_mib()

    def stop(self):
        quit_frame = b"quit"
        self.proc.stdin.write(struct.pack("<I", len(quit_frame)) + quit_frame)
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def main():
    worker, corpus = sys.argv[1], sys.argv[2]
    files = make_corpus(corpus)
    out = tempfile.mkdtemp(prefix="nv_compare.")
    server = Server(worker)

    def job(image, **params):
        spec = dict(image=os.path.abspath(image), outputfile=os.path.join(out, "worker.jpg"), **params)
        path = os.path.join(out, "job.json")

        def run():
            with open(path, "w") as f:
                json.dump(spec, f)
            return run_process([worker, "transcoder", path], transcode_ok)
        return run

    def decode(image, scene):
        query = urllib.parse.urlencode({"image": os.path.abspath(image), "scene": scene})

        def run():
            server.reset_peak()
            return server.get(query)
        return run

    def tool(*argv):
        return lambda: run_process(list(argv))

    o = lambda name: os.path.join(out, name)
    big, photo, upright, png = files["big"], files["photo"], files["upright"], files["png"]
    cases = [
        ("16384^2 JPEG, 256 px thumbnail", [
            ("worker transcode", job(big, size=256)),
            ("vipsthumbnail", tool("vipsthumbnail", big, "-s", "256", "-o", o("vips.jpg"))),
            ("gdal_translate", tool("gdal_translate", "-q", "-outsize", "256", "0", big, o("gdal.jpg")))]),
        ("16384^2 JPEG, 512^2 region at (8000, 8000)", [
            ("worker /decode", decode(big, "8000,8000,512,512,1")),
            ("vips crop", tool("vips", "crop", big, o("vips.jpg"), "8000", "8000", "512", "512")),
            ("gdal_translate", tool("gdal_translate", "-q", "-srcwin", "8000", "8000", "512", "512", big,
                                    o("gdal.jpg")))]),
        ("16384^2 JPEG, whole image re-encoded", [
            ("worker transcode", job(big, mag=1)),
            ("vips copy", tool("vips", "copy", big, o("vips.jpg") + "[Q=75]")),
            ("gdal_translate", tool("gdal_translate", "-q", "-co", "QUALITY=75", big, o("gdal.jpg")))]),
        ("8000x6000 photo, orientation 6, 256 px thumbnail", [
            ("worker transcode", job(photo, size=256)),
            ("vipsthumbnail", tool("vipsthumbnail", photo, "-s", "256", "-o", o("vips.jpg"))),
            ("gdal_translate", tool("gdal_translate", "-q", "-outsize", "256", "0", photo, o("gdal.jpg")))]),
        ("8000x6000 photo, no orientation, 256 px thumbnail", [
            ("worker transcode", job(upright, size=256)),
            ("vipsthumbnail", tool("vipsthumbnail", upright, "-s", "256", "-o", o("vips.jpg"))),
            ("gdal_translate", tool("gdal_translate", "-q", "-outsize", "256", "0", upright, o("gdal.jpg")))]),
        ("8000x6000 photo, orientation 6, 512^2 tile", [
            ("worker /decode", decode(photo, "2500,4000,512,512,1")),
            ("vips crop", tool("vips", "crop", photo, o("vips.jpg"), "4000", "2988", "512", "512")),
            ("gdal_translate", tool("gdal_translate", "-q", "-srcwin", "4000", "2988", "512", "512", photo,
                                    o("gdal.jpg")))]),
        ("4096^2 PNG, 256 px thumbnail", [
            ("worker transcode", job(png, size=256)),
            ("vipsthumbnail", tool("vipsthumbnail", png, "-s", "256", "-o", o("vips.jpg"))),
            ("gdal_translate", tool("gdal_translate", "-q", "-of", "JPEG", "-outsize", "256", "0", png,
                                    o("gdal.jpg")))]),
    ]

    print("%d runs per tool, alternating; times in seconds, peak resident memory in MiB" % RUNS)
    print("(the worker's /decode rows time one request to a running server; its memory is the server's peak)")
    header = "%-48s %-18s %8s %8s %8s %9s %8s" % ("case", "tool", "median", "min", "max", "peak MiB", "worker/")
    print(header)
    print("-" * len(header))
    try:
        for name, tools in cases:
            results = {t: [] for t, _ in tools}
            peaks = {t: 0.0 for t, _ in tools}
            for t, run in tools:  # one warm-up run each, not counted
                run()
            for _ in range(RUNS):
                for t, run in tools:
                    seconds, peak = run()
                    results[t].append(seconds)
                    peaks[t] = max(peaks[t], peak)
            worker_median = statistics.median(results[tools[0][0]])
            for i, (t, _) in enumerate(tools):
                r = results[t]
                ratio = "" if i == 0 else "%.2fx" % (worker_median / statistics.median(r))
                print("%-48s %-18s %8.3f %8.3f %8.3f %9.0f %8s" % (name if i == 0 else "", t, statistics.median(r),
                                                                   min(r), max(r), peaks[t], ratio), flush=True)
    finally:
        server.stop()
        subprocess.run(["rm", "-rf", out])


if __name__ == "__main__":
    main()
