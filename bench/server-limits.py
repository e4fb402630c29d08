#!/usr/bin/env python3
"""Memory and stopping of the worker's server under hostile-but-legal inputs.

Usage: server-limits.py <imbrix-worker> <imbrix-index> [work folder [part...]]
The parts are strip, side, stats and lines (all by default).

Measures, on a Release build (not run by ctest; it takes a few minutes):
  1. peak resident memory of 8 parallel requests (tiles at 1 and 1/8, a
     thumbnail, "/stats", "/info") on a TIFF whose single deflate strip
     inflates to 1 GiB, with the default "maxmemory" and with 64 MiB; every
     reply must be 200 with GDAL's pixels;
  2. peak resident memory of 8 parallel "/info" of an image with a 200 MB
     ".aux.xml" side file;
  3. how long an abandoned "/stats" of a 10,000-tile index keeps a core
     busy, and how long "quit" takes while a "/stats" is under way;
  4. resident memory of a server ("maxmemory" 256 MiB) while 2,000
     connections each hold a 60 KB request line without ending their head,
     and after they have closed; what a request sent meanwhile gets.
"""

import concurrent.futures
import os
import resource
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request


def run(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_for_port(port, what):
    """Returns once a connection to the loopback port is taken; 20 s at most."""
    for _ in range(400):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(what + " did not start")


class Server:
    def __init__(self, worker, options):
        self.port = free_port()
        self.proc = subprocess.Popen([worker, "server", str(self.port), "nope", options], stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(self.port, "the worker's server")

    def url(self, endpoint, **query):
        return "http://127.0.0.1:%d/%s?%s" % (self.port, endpoint, urllib.parse.urlencode(query))

    def get(self, endpoint, **query):
        try:
            with urllib.request.urlopen(self.url(endpoint, **query), timeout=600) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def reset_peak(self):
        with open("/proc/%d/clear_refs" % self.proc.pid, "w") as f:
            f.write("5")

    def status_mib(self, key):
        """A memory line of the worker's /proc status ("VmHWM", "VmRSS") in MiB."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) / 1024.0
        return 0.0

    def peak_mib(self):
        return self.status_mib("VmHWM")

    def rss_mib(self):
        return self.status_mib("VmRSS")

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def measure(self, url, timeout):
        """Status, wall seconds, the worker's CPU seconds and its peak MiB above
        its resident memory before it, of one request; None past the timeout."""
        self.reset_peak()
        idle = self.rss_mib()
        begin, cpu = time.perf_counter(), self.cpu_seconds()
        try:
            with urllib.request.urlopen(url, timeout=timeout) as r:
                status = r.status
                r.read()
        except urllib.error.HTTPError as e:
            status = e.code
        except OSError:
            return None
        return status, time.perf_counter() - begin, self.cpu_seconds() - cpu, self.peak_mib() - idle

    def quit(self):
        frame = b"quit"
        begin = time.perf_counter()
        self.proc.stdin.write(struct.pack("<I", len(frame)) + frame)
        self.proc.stdin.flush()
        self.proc.wait(timeout=120)
        return time.perf_counter() - begin


def big_strip_tiff(folder):
    """A 32768 x 32768 grey TIFF in one deflate strip (1 GiB inflated, 1 MB stored)."""
    path = os.path.join(folder, "one-strip.tif")
    if not os.path.exists(path):
        run("gdal_create", "-q", "-of", "GTiff", "-outsize", "32768", "32768", "-bands", "1", "-ot", "Byte",
            "-burn", "77", "-co", "COMPRESS=DEFLATE", "-co", "BLOCKYSIZE=32768", path)
    return path


def big_side_file(folder):
    """A small TIFF whose GDAL side file is 200 MB of metadata."""
    path = os.path.join(folder, "side.tif")
    if not os.path.exists(path + ".aux.xml"):
        run("gdal_create", "-q", "-of", "GTiff", "-outsize", "256", "256", "-bands", "3", "-ot", "Byte", path)
        with open(path + ".aux.xml", "w") as f:
            f.write('<PAMDataset>\n  <Metadata>\n')
            item = '    <MDI key="K%d">' + "x" * 1000 + "</MDI>\n"
            for i in range(200 * 1000):
                f.write(item % i)
            f.write("  </Metadata>\n</PAMDataset>\n")
    return path


def tile_index(folder, index_tool, count=10000):
    """An index of count 64x64 TIFF tiles placed by world files, 100 across."""
    path = os.path.join(folder, "grid.index")
    if os.path.exists(path):
        return path
    tiles = os.path.join(folder, "tiles")
    os.makedirs(tiles, exist_ok=True)
    first = os.path.join(tiles, "t0.tif")
    run("gdal_create", "-q", "-of", "GTiff", "-outsize", "64", "64", "-bands", "1", "-ot", "Byte", "-burn", "50",
        first)
    names = []
    for i in range(count):
        name = os.path.join(tiles, "t%d.tif" % i)
        if i:
            shutil.copyfile(first, name)
        with open(name[:-3] + "tfw", "w") as f:
            f.write("1\n0\n0\n-1\n%f\n%f\n" % (64 * (i % 100) + 0.5, -64 * (i // 100) - 0.5))
        names.append(name)
    run(index_tool, path, *names)
    return path


def parallel_peak(server, requests):
    server.reset_peak()
    with concurrent.futures.ThreadPoolExecutor(len(requests)) as pool:
        results = list(pool.map(lambda r: server.get(r[0], **r[1]), requests))
    return results, server.peak_mib()


def check_pixels(folder, image, body, x, y, size):
    """The reply (a TIFF) against gdal_translate's crop, pixel for pixel."""
    ours = os.path.join(folder, "ours.tif")
    theirs = os.path.join(folder, "theirs.tif")
    with open(ours, "wb") as f:
        f.write(body)
    run("gdal_translate", "-q", "-srcwin", str(x), str(y), str(size), str(size), image, theirs)
    # The reply carries GeoTIFF tags ImageMagick warns about: quiet.
    result = subprocess.run(["compare", "-quiet", "-metric", "AE", ours, theirs, "null:"], capture_output=True,
                            text=True)
    return result.stderr.split()[:1] == ["0"]


def main():
    worker, index_tool = sys.argv[1], sys.argv[2]
    folder = sys.argv[3] if len(sys.argv) > 3 else tempfile.mkdtemp(prefix="nv_limits.")
    parts = sys.argv[4:] or ["strip", "side", "stats", "lines"]
    os.makedirs(folder, exist_ok=True)
    if "strip" in parts:
        measure_strip(worker, folder)
    if "side" in parts:
        measure_side_file(worker, folder)
    if "stats" in parts:
        measure_stats(worker, index_tool, folder)
    if "lines" in parts:
        measure_long_lines(worker, folder)


def measure_strip(worker, folder):
    strip = big_strip_tiff(folder)
    for maxmemory in (None, 64 << 20):
        options = '{"threads":8%s}' % ("" if maxmemory is None else ', "maxmemory":%d' % maxmemory)
        server = Server(worker, options)
        tiles = [(256 * (i * 13 % 128), 256 * (i * 29 % 128)) for i in range(4)]
        requests = [("decode", dict(image=strip, scene="%d,%d,256,256,1" % t, outputformat="tiff")) for t in tiles]
        requests += [("decode", dict(image=strip, scene="512,512,256,256,0.125", outputformat="tiff")),
                     ("decode", dict(image=strip, size="256,256", outputformat="tiff")),
                     ("stats", dict(image=strip)), ("info", dict(image=strip))]
        results, peak = parallel_peak(server, requests)
        statuses = [status for status, _ in results]
        same = all(check_pixels(folder, strip, results[i][1], t[0], t[1], 256) for i, t in enumerate(tiles)
                   if results[i][0] == 200)
        print("1 GiB strip, maxmemory %s: statuses %s, full-resolution tiles as GDAL: %s, peak RSS %.0f MiB" %
              ("default" if maxmemory is None else maxmemory, statuses, same, peak))
        server.quit()


def measure_side_file(worker, folder):
    side = big_side_file(folder)
    server = Server(worker, '{"threads":8}')
    results, peak = parallel_peak(server, [("info", dict(image=side))] * 8)
    print("200 MB side file: statuses %s, peak RSS %.0f MiB" % ([s for s, _ in results], peak))
    server.quit()


def measure_stats(worker, index_tool, folder):
    index = tile_index(folder, index_tool)
    probe = os.path.join(folder, "probe.tif")
    if not os.path.exists(probe):
        run("gdal_create", "-q", "-of", "GTiff", "-outsize", "16", "16", "-bands", "1", "-ot", "Byte", probe)
    # A histogram side file left by an earlier run would answer at once.
    histogram = os.path.splitext(index)[0] + ".histogram"
    target = "/stats?" + urllib.parse.urlencode(dict(image=index))
    request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % target).encode()

    # An abandoned "/stats" on a server of one request thread: the request
    # behind it is answered once the abandoned one has stopped.
    if os.path.exists(histogram):
        os.remove(histogram)
    server = Server(worker, '{"threads":1}')
    client = socket.create_connection(("127.0.0.1", server.port))
    client.sendall(request)
    time.sleep(1.0)
    client.close()
    closed = time.perf_counter()
    status, _ = server.get("info", image=probe)
    print("abandoned /stats of a 10,000-tile index: the next request answered (%d) %.2f s after the client left" %
          (status, time.perf_counter() - closed))
    server.quit()

    # "quit" while a "/stats" is under way for a waiting client.
    if os.path.exists(histogram):
        os.remove(histogram)
    server = Server(worker, '{"threads":8}')
    client = socket.create_connection(("127.0.0.1", server.port))
    client.sendall(request)
    time.sleep(1.0)
    print("quit during /stats returned in %.2f s" % server.quit())
    client.close()


def measure_long_lines(worker, folder, count=2000, length=60000):
    probe = os.path.join(folder, "probe.tif")
    if not os.path.exists(probe):
        run("gdal_create", "-q", "-of", "GTiff", "-outsize", "16", "16", "-bands", "1", "-ot", "Byte", probe)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, count + 256)), hard))
    server = Server(worker, '{"threads":4, "maxmemory":%d}' % (256 << 20))
    server.get("info", image=probe)
    before = server.rss_mib()
    line = ("GET /info?%s&pad=%s HTTP/1.1\r\n" %
            (urllib.parse.urlencode(dict(image=probe)), "a" * (length - 60))).encode()
    clients = []
    for _ in range(count):
        c = socket.create_connection(("127.0.0.1", server.port))
        c.sendall(line)
        clients.append(c)
    time.sleep(2.0)
    held = server.rss_mib()
    # One more request with a long query, its head complete, while they hold.
    c = socket.create_connection(("127.0.0.1", server.port))
    c.sendall(line + b"Host: 127.0.0.1\r\nConnection: close\r\n\r\n")
    c.settimeout(60)
    answer = c.recv(64).split(b"\r\n")[0].decode(errors="replace")
    c.close()
    for c in clients:
        c.close()
    time.sleep(2.0)
    after = server.rss_mib()
    status, _ = server.get("info", image=probe)
    print("%d connections holding a %d-byte request line, maxmemory 256 MiB: RSS %.0f MiB before, %.0f MiB "
          "while held (+%.0f), %.0f MiB after they closed (+%.0f); a long request meanwhile: %s; /info after: %d" %
          (count, length, before, held, held - before, after, after - before, answer, status))
    server.quit()


if __name__ == "__main__":
    main()
