#!/usr/bin/env python3
"""JPEG 2000 files that claim more than a request needs, through the worker's server.

Usage: j2k-hostile.py <imbrix-worker> [work folder [part...]]
The parts are 1 to 7 (all by default). For part 7, NV_BENCH_BEFORE names a
worker to compare with (run alternately with the first) and NV_BENCH_RUNS
the pairs (5).

Measures, on a Release build (not run by ctest; it takes a minute or two):
  1. each hostile kind alone: "/info" time and peak resident memory above the
     idle worker (60 MB GML, GeoJP2, XML, UUID boxes; a 60 MB ICC profile;
     60 MB of small boxes at the top level and inside one association);
  2. eight hostile "/info" requests at once: peak resident memory, statuses,
     the slowest answer, and how long an "/info" of a plain file takes
     meanwhile;
  3. a large decode abandoned by its client: CPU seconds the worker spends
     in the two seconds after the client left; "quit" while a decode runs
     for a waiting client: how long "quit" takes;
  4. the open of a JP2 whose header holds 10^5 colour boxes (1.6 MB),
     stopped: by its client leaving one second in (how long the one request
     thread then takes to answer a plain "/info", against the time of that
     "/info" alone), and in a transcode job half a second into the open by
     "cancel", SIGTERM and SIGINT (how long until the job has ended, its
     last message, and the files it left).
  5. files whose metadata a reader would keep (20 embedded profiles of
     3.99 MB, 10^6 small XML boxes, 10^6 labels, 10^5 "uuid" boxes): eight
     "/info" of each kind at once, peak resident memory;
  6. 64 hard links of the profiles file and 12 spellings of its path, each
     "/info"'d once, one after another, with "maxmemory" 256 MiB: resident
     memory at the end and at its peak.
  7. raw code-streams whose headers hold many segments (8 x 10^5 COM
     segments in the main header; 10^6 POC segments in the one tile-part
     header; 65,520 tiles whose first tile-part headers each carry an ROI
     up-shift no decoder takes, but the last): "/info" wall and worker CPU
     seconds in a fresh server, alternately with the NV_BENCH_BEFORE worker,
     the load average beside each; and how long "quit" takes when sent
     0.1 s into the open of the 65,520-tile stream.
"""

import concurrent.futures
from bench_modules import load
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

limits = load("server_limits", "server-limits.py")
Server, run = limits.Server, limits.run

MB60 = 60 * 1000 * 1000
GEOJP2 = bytes.fromhex("B14BF8BD083D4B43A5AE8CD7D5A6CE03")
CLASSIC = bytes.fromhex("A35996991815EC4F827E945600E719B7")


def box(kind, payload):
    return struct.pack(">I", len(payload) + 8) + kind + payload


def segment(code, body):
    """A marker segment: its code, its length and `body`."""
    return struct.pack(">HH", code, len(body) + 2) + body


def first_sot(stream):
    """Where the first SOT marker of a code-stream stands (the end of its main header)."""
    pos = 2
    while stream[pos:pos + 2] != b"\xff\x90":
        pos += 2 + struct.unpack(">H", stream[pos + 2:pos + 4])[0]
    return pos


def with_segments(stream, main_extra=b"", tpart_extra=b"", sot=None):
    """The code-stream with `main_extra` before the tile-part at `sot` (the first by default) and `tpart_extra`
    at the start of its header, its length grown to match."""
    sot = first_sot(stream) if sot is None else sot
    psot = struct.unpack(">I", stream[sot + 6:sot + 10])[0] + len(tpart_extra)
    return (stream[:sot] + main_extra + stream[sot:sot + 6] + struct.pack(">I", psot) + stream[sot + 10:sot + 12] +
            tpart_extra + stream[sot + 12:])


def boxes(data):
    """The top-level boxes of a JP2 as (type, payload) pairs."""
    out, pos = [], 0
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        out.append((kind, data[pos + 8:pos + length]))
        pos += length
    return out


def plain_jp2(folder):
    path = os.path.join(folder, "plain.jp2")
    if not os.path.exists(path):
        pgm = os.path.join(folder, "plain.pgm")
        with open(pgm, "wb") as f:
            f.write(b"P5\n256 256\n255\n" + bytes((x * 7 + y) & 255 for y in range(256) for x in range(256)))
        run("opj_compress", "-i", pgm, "-o", path)
    with open(path, "rb") as f:
        return f.read()


def hostile_files(folder):
    plain = plain_jp2(folder)
    filler = b"<a>" + b"x" * (MB60 - 7) + b"</a>"

    def with_icc(profile):
        out = b""
        for kind, payload in boxes(plain):
            if kind == b"jp2h":
                subs = boxes(payload)
                payload = b"".join(box(k, p) for k, p in subs if k == b"ihdr")
                payload += box(b"colr", bytes([2, 0, 0]) + profile)
                payload += b"".join(box(k, p) for k, p in subs if k != b"ihdr")
            out += box(kind, payload)
        return out

    kinds = {
        "gml": plain + box(b"asoc", box(b"lbl ", b"gml.data") +
                          box(b"asoc", box(b"lbl ", b"gml.root-instance") + box(b"xml ", filler))),
        "geojp2": plain + box(b"uuid", GEOJP2 + b"II*\0" + bytes(MB60)),
        "xml": plain + box(b"xml ", filler),
        "uuid": plain + box(b"uuid", CLASSIC + bytes(MB60)),
        "icc": with_icc(struct.pack(">I", MB60) + bytes(MB60 - 4)),
        "small boxes": plain + box(b"free", b"") * (MB60 // 8),
        "box tree": plain + box(b"asoc", box(b"lbl ", b"x") * (MB60 // 9)),
    }
    paths = {}
    for name, data in kinds.items():
        path = os.path.join(folder, name.replace(" ", "-") + ".jp2")
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(data)
        paths[name] = path
    return paths


def kept_files(folder):
    """Files whose metadata boxes are each within every cap, but many."""
    plain = plain_jp2(folder)
    size = 3990000
    # A well-formed grey display profile without tags.
    profile = bytearray(size)
    profile[0:4] = struct.pack(">I", size)
    profile[12:24] = b"mntrGRAYXYZ "
    colr = box(b"colr", bytes([2, 0, 0]) + bytes(profile))

    def with_profiles(count):
        out = b""
        for kind, payload in boxes(plain):
            if kind == b"jp2h":
                payload += colr * count
            out += box(kind, payload)
        return out

    kinds = {
        "profiles": lambda: with_profiles(20),
        "xml": lambda: plain + box(b"xml ", b"<a/>") * 1000000,
        "labels": lambda: plain + box(b"lbl ", b"x") * 1000000,
        "uuid": lambda: plain + box(b"uuid", bytes(range(16)) + bytes(100)) * 100000,
    }
    paths = {}
    for name, make in kinds.items():
        path = os.path.join(folder, "kept-" + name + ".jp2")
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(make())
        paths[name] = path
    return paths


def fresh_server(worker, options, plain):
    """A started server that has answered one plain "/info", its peak reset: the server and that idle peak."""
    server = Server(worker, options)
    server.get("info", image=plain)
    idle = server.peak_mib()
    server.reset_peak()
    return server, idle


def measure_kept(worker, folder):
    files = kept_files(folder)
    plain = os.path.join(folder, "plain.jp2")
    print("5. eight /info of each kind at once (8 threads, default maxmemory)")
    for name, path in files.items():
        server, idle = fresh_server(worker, '{"threads":8}', plain)
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            results = list(pool.map(lambda _: timed_get(server, "info", image=path), range(8)))
        print("   %-9s statuses %s, slowest %.2f s, peak %.0f MiB (+%.0f above idle), resident after %.0f MiB" %
              (name, [r[0] for r in results], max(r[1] for r in results), server.peak_mib(),
               server.peak_mib() - idle, server.rss_mib()))
        server.quit()

    print("6. links and spellings of the profiles file, one /info each in turn, maxmemory 256 MiB")
    links = os.path.join(folder, "links")
    os.makedirs(links, exist_ok=True)
    names = []
    for i in range(64):
        link = os.path.join(links, "x%02d.jp2" % i)
        if not os.path.exists(link):
            os.link(files["profiles"], link)
        names.append(link)
    spellings = [os.path.join(folder, *(["."] * i), os.path.basename(files["profiles"])) for i in range(1, 13)]
    for label, paths in (("64 hard links", names), ("12 spellings", spellings)):
        server = Server(worker, '{"threads":4, "maxmemory": %d}' % (256 << 20))
        server.get("info", image=plain)
        idle = server.rss_mib()
        server.reset_peak()
        statuses = set()
        begin = time.perf_counter()
        for path in paths:
            statuses.add(server.get("info", image=path)[0])
        print("   %-13s statuses %s in %.1f s: resident %.0f MiB at the end (idle %.0f), peak %.0f MiB" %
              (label, sorted(statuses), time.perf_counter() - begin, server.rss_mib(), idle, server.peak_mib()))
        server.quit()


def big_jp2(folder):
    """An 8192 x 8192 grey lossless JP2 of noise in 1024 x 1024 tiles: seconds of decoding."""
    path = os.path.join(folder, "big.jp2")
    if not os.path.exists(path):
        pgm = os.path.join(folder, "big.pgm")
        with open(pgm, "wb") as f:
            f.write(b"P5\n8192 8192\n255\n" + os.urandom(8192 * 8192))
        run("opj_compress", "-i", pgm, "-o", path, "-t", "1024,1024")
        os.remove(pgm)
    return path


def slow_open_jp2(folder, count=100000):
    """The plain JP2 with `count` more colour boxes in its header."""
    path = os.path.join(folder, "many-colours.jp2")
    if not os.path.exists(path):
        out = b""
        for kind, payload in boxes(plain_jp2(folder)):
            if kind == b"jp2h":
                payload += box(b"colr", bytes([1, 0, 0, 0, 0, 0, 17])) * count
            out += box(kind, payload)
        with open(path, "wb") as f:
            f.write(out)
    return path


def start_job(worker, folder, image, output):
    """A transcode job of `image` to `output` in a folder of its own under
    `folder`, its messages gathered as they come: (process, that folder,
    the list of (time, message), the thread reading them)."""
    job_folder = tempfile.mkdtemp(prefix="job.", dir=folder)
    job = '{"image": "%s", "outputfile": "%s", "mag": 1}' % (image, os.path.join(job_folder, output))
    proc = subprocess.Popen([worker, "transcoder", "-"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    frames = []

    def read_frames():
        while True:
            head = proc.stdout.read(4)
            if len(head) < 4:
                return
            frames.append((time.perf_counter(), proc.stdout.read(struct.unpack("<I", head)[0])))

    reader = threading.Thread(target=read_frames)
    reader.start()
    proc.stdin.write(struct.pack("<I", len(job)) + job.encode())
    proc.stdin.flush()
    return proc, job_folder, frames, reader


def end_job(proc, job_folder, frames, reader, how, timeout):
    """Stops a job started by `start_job` by `how` ("cancel" or a signal;
    nothing if it has ended) and waits for it: seconds from the stop until
    its last message and until it has exited, that message, and the files
    it left (then removed with its folder)."""
    begin = time.perf_counter()
    if proc.poll() is None:
        if how == "cancel":
            proc.stdin.write(struct.pack("<I", 6) + b"cancel")
            proc.stdin.flush()
        else:
            proc.send_signal(how)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    exited = time.perf_counter() - begin
    reader.join()
    said, last = (frames[-1][0] - begin, frames[-1][1].decode(errors="replace")) if frames else (exited, "")
    left = sorted(os.listdir(job_folder))
    for name in left:
        os.remove(os.path.join(job_folder, name))
    os.rmdir(job_folder)
    return said, exited, last, left


def stop_job(worker, folder, image, how):
    """A transcode job on `image` stopped half a second into the open by `how`
    ("cancel" or a signal): seconds from the stop until the job's last
    message and until the worker has exited, that message, and the files
    left in the job's folder."""
    proc, job_folder, frames, reader = start_job(worker, folder, image, "out.tif")
    # The hidden output appears just before the image is opened.
    deadline = time.perf_counter() + 120
    while not os.listdir(job_folder) and time.perf_counter() < deadline:
        time.sleep(0.005)
    time.sleep(0.5)
    return end_job(proc, job_folder, frames, reader, how, 600)


def timed_get(server, endpoint, **query):
    begin = time.perf_counter()
    status, body = server.get(endpoint, **query)
    return status, time.perf_counter() - begin, body


def main():
    worker = sys.argv[1]
    folder = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp(prefix="nv_j2k_hostile.")
    os.makedirs(folder, exist_ok=True)
    parts = set(sys.argv[3:]) or {"1", "2", "3", "4", "5", "6"}
    plain = os.path.join(folder, "plain.jp2")
    plain_jp2(folder)
    if parts & {"1", "2"}:
        measure_kinds(worker, folder, plain, parts)
    if "3" in parts:
        measure_decode_stop(worker, folder)
    if "4" in parts:
        measure_open_stop(worker, folder, plain)
    if parts & {"5", "6"}:
        measure_kept(worker, folder)
    if "7" in parts:
        measure_headers(worker, os.environ.get("NV_BENCH_BEFORE"), folder)


def measure_kinds(worker, folder, plain, parts):
    files = hostile_files(folder)
    if "1" in parts:
        measure_each_kind(worker, files, plain)
    if "2" in parts:
        measure_eight_at_once(worker, files, plain)


def measure_each_kind(worker, files, plain):
    print("1. each kind alone (/info, 1 thread)")
    for name, path in files.items():
        server, idle = fresh_server(worker, '{"threads":1}', plain)
        status, seconds, body = timed_get(server, "info", image=path)
        print("   %-12s status %d in %.2f s, peak +%.0f MiB%s" %
              (name, status, seconds, server.peak_mib() - idle,
               "" if status == 200 else " " + body.decode(errors="replace")[:120]))
        server.quit()


def measure_eight_at_once(worker, files, plain):
    print("2. eight hostile /info at once (8 threads), and /info of a plain file meanwhile")
    server, idle = fresh_server(worker, '{"threads":8}', plain)
    names = list(files)
    wanted = [names[i % len(names)] for i in range(8)]
    with concurrent.futures.ThreadPoolExecutor(9) as pool:
        hostile = [pool.submit(timed_get, server, "info", image=files[n]) for n in wanted]
        time.sleep(0.05)
        other = pool.submit(timed_get, server, "info", image=plain).result()
        results = [f.result() for f in hostile]
    print("   statuses %s, slowest %.2f s, peak %.0f MiB (+%.0f above idle); plain /info %d in %.2f s" %
          ([r[0] for r in results], max(r[1] for r in results), server.peak_mib(), server.peak_mib() - idle,
           other[0], other[1]))
    print("   quit after them: %.2f s" % server.quit())


def measure_decode_stop(worker, folder):
    print("3. stopping a decode")
    big = big_jp2(folder)
    request = ("GET /decode?image=%s&scene=0,0,8192,8192,1&outputformat=tiff HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" %
               limits.urllib.parse.quote(big)).encode()
    server = Server(worker, '{"threads":2, "maxmemory": 4294967296}')
    client = socket.create_connection(("127.0.0.1", server.port))
    client.sendall(request)
    time.sleep(1.0)
    client.close()
    before = server.cpu_seconds()
    time.sleep(2.0)
    print("   abandoned full-resolution decode: %.2f CPU s in the 2 s after the client left" %
          (server.cpu_seconds() - before))
    client = socket.create_connection(("127.0.0.1", server.port))
    client.sendall(request)
    time.sleep(1.0)
    print("   quit during a full-resolution decode for a waiting client: %.2f s" % server.quit())
    client.close()


def measure_open_stop(worker, folder, plain):
    print("4. stopping the open of a JP2 with 10^5 colour boxes in its header (one second in for a client,")
    print("   half a second into the open for a job)")
    slow = slow_open_jp2(folder)
    server = Server(worker, '{"threads":1}')
    server.get("info", image=plain)
    status, seconds, _ = timed_get(server, "info", image=plain)
    print("   a plain /info alone: %d in %.2f s" % (status, seconds))
    client = socket.create_connection(("127.0.0.1", server.port))
    client.sendall(("GET /info?image=%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" %
                    limits.urllib.parse.quote(slow)).encode())
    time.sleep(1.0)
    client.close()
    status, seconds, _ = timed_get(server, "info", image=plain)
    print("   client left: the one request thread then answered a plain /info %d in %.2f s" % (status, seconds))
    server.quit()
    for how, name in (("cancel", "cancel"), (signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT")):
        said, exited, last, left = stop_job(worker, folder, slow, how)
        print("   %-7s: %s %.2f s later, exited after %.2f s, files left %s" % (name, last, said, exited, left))


def header_streams(folder):
    """Raw code-streams whose headers hold many segments, by name."""
    paths = {}
    plain = next(payload for kind, payload in boxes(plain_jp2(folder)) if kind == b"jp2c")
    made = {
        "800,000 COM": lambda: with_segments(plain, main_extra=segment(0xFF64, b"\x00\x01x") * 800000),
        "10^6 POC": lambda: with_segments(plain, tpart_extra=segment(0xFF5F, bytes([0, 0, 0, 1, 6, 1, 0])) * 10**6),
        "65,520 tiles": lambda: faulty_tiles(folder),
    }
    for name, make in made.items():
        path = os.path.join(folder, "headers-" + name.split()[0].replace(",", "").replace("^", "") + ".j2k")
        if not os.path.exists(path):
            data = make()
            with open(path, "wb") as f:
                f.write(data)
        paths[name] = path
    return paths


def faulty_tiles(folder):
    """A 1920 x 2184 grey stream of 8 x 8 tiles (65,520), each tile's first tile-part header but the last's
    carrying an RGN segment whose up-shift (38) no decoder takes: the open looks at every tile."""
    pgm = os.path.join(folder, "tiles65520.pgm")
    raw = os.path.join(folder, "tiles65520.j2k")
    with open(pgm, "wb") as f:
        f.write(b"P5\n1920 2184\n255\n" + bytes((x * 7 + y) & 255 for y in range(2184) for x in range(1920)))
    run("opj_compress", "-i", pgm, "-o", raw, "-n", "1", "-t", "8,8")
    with open(raw, "rb") as f:
        stream = f.read()
    os.remove(pgm)
    os.remove(raw)
    rgn = segment(0xFF5E, bytes([0, 0, 38]))
    out, pos = [], first_sot(stream)
    out.append(stream[:pos])
    while stream[pos:pos + 2] == b"\xff\x90":
        psot = struct.unpack(">I", stream[pos + 6:pos + 10])[0]
        part = stream[pos:pos + psot] if psot else stream[pos:]
        last = pos + len(part) >= len(stream) - 2
        out.append(part if last else with_segments(part, tpart_extra=rgn, sot=0))
        pos += len(part)
    out.append(stream[pos:])
    return b"".join(out)


def run_seconds(pid):
    """CPU seconds the threads of process `pid` have run, to the nanosecond (the scheduler's own count; /proc's
    ticks are 10 ms)."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total / 1e9


def timed_info(worker, path):
    """A fresh one-thread server's "/info" of `path`: status, wall seconds, worker CPU seconds, load average."""
    server = Server(worker, '{"threads":1}')
    server.get("info", image=path + ".none")  # the request thread started, the reader code paged in
    load = os.getloadavg()[0]
    cpu = run_seconds(server.proc.pid)
    status, seconds, _ = timed_get(server, "info", image=path)
    cpu = run_seconds(server.proc.pid) - cpu
    server.quit()
    return status, seconds, cpu, load


def quit_during_open(worker, path):
    """Seconds "quit" takes when sent 0.1 s after an "/info" of `path`, and the load average."""
    server = Server(worker, '{"threads":1}')
    load = os.getloadavg()[0]
    client = socket.create_connection(("127.0.0.1", server.port))
    client.sendall(("GET /info?image=%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" %
                    limits.urllib.parse.quote(path)).encode())
    time.sleep(0.1)
    seconds = server.quit()
    client.close()
    return seconds, load


def measure_headers(worker, before, folder):
    runs = int(os.environ.get("NV_BENCH_RUNS", "5"))
    files = header_streams(folder)
    workers = [("after", worker)] + ([("before", before)] if before else [])
    print("7. headers of many segments: /info in a fresh server (1 thread), %d pairs, alternating" % runs)
    print("   %-13s %-6s %6s %9s %9s %6s" % ("stream", "build", "status", "wall s", "CPU s", "load"))
    for name, path in files.items():
        for r in range(runs):
            for label, w in (workers if r % 2 == 0 else workers[::-1]):
                status, seconds, cpu, load = timed_info(w, path)
                print("   %-13s %-6s %6d %9.3f %9.3f %6.1f" % (name, label, status, seconds, cpu, load), flush=True)
    print("   quit sent 0.1 s into the /info of the 65,520-tile stream")
    for r in range(runs):
        for label, w in (workers if r % 2 == 0 else workers[::-1]):
            seconds, load = quit_during_open(w, files["65,520 tiles"])
            print("   %-13s %-6s quit in %.2f s, load %.1f" % ("65,520 tiles", label, seconds, load), flush=True)


if __name__ == "__main__":
    main()
