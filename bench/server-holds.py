#!/usr/bin/env python3
"""No client holds the server: what clients that read slowly or never, and steady small traffic, do to the
requests behind them, at the default "threads".

Usage: server-holds.py <imbrix-worker> [<other imbrix-worker>...]
Each worker is named by its checkout's folder (as in j2k-cache-memory.py); the builds alternate case by case.
Work folder: NV_BENCH_FOLDER (a new temporary folder by default). Each case runs once with the first build
before the rows shown, its result not shown (NV_BENCH_WARM_FIRST=0 leaves it out). Cases (NV_BENCH_HOLDS picks
some):
  unread48   "maxmemory" 64 MiB; 48 clients each send a "/decode" of a 2048 x 1536 scene (mag 1) of a tiled
             4096 x 4096 RGB TIFF as an uncompressed TIFF (9 MiB) and read nothing for NV_BENCH_HOLD (10) s
             (within the worker's send bound of 12 s, which a client that reads this soon never meets);
             2 s in, "/info" of an image not yet opened (a hard link) and a 256 x 256 tile of another are
             timed. Peak resident memory above the idle worker while they hold; then every client reads.
  slow4      "maxmemory" 64 MiB; four clients each ask a 2364 x 2364 scene (16 MiB) and read it at 128 KiB/s;
             1 s in, a 1024 x 1024 scene of another link is timed. Peak above the idle worker meanwhile.
  quit12     "maxmemory" 64 MiB; 12 clients that never read 9 MiB replies and 4 more requests; 2 s in, "quit":
             the time until the process has ended.
  loopthumb  a 200 x 200 thumbnail of a grk_compress -n 1 -I -r 20 8192 x 8192 RGB stream (whole-read estimate
             24.4 MiB) at "maxmemory" 25.4 MiB while 16 clients loop 64 x 64 tiles of the TIFF: its time.
  region4    "maxmemory" 64 MiB; four 1024 x 1024 scenes at 1/4 (4096 x 4096 source pixels each) of an
             opj_compress -n 1 lossless 8192 x 8192 RGB plasma (one tile; four hard links) at once: peak
             resident memory above the idle worker.
  smallregion "maxmemory" 128 MiB; a 256 x 256 region inside tile 0 of an opj_compress -n 1 -b 4,4 -t 1024,1024
             8192 x 2048 grey stream (16 tiles) asked 0.3 s after a 200 x 200 thumbnail of another hard link of
             the file: its time.
  drip       "maxmemory" 64 MiB; NV_BENCH_DRIP (4200) connections each send a 60,000-byte request head, the first
             59,000 bytes in 1,000-byte pieces and then one byte a second, for 10 s: the worker's peak resident
             memory, and the connections it took (its open sockets).
  halfclose  "maxmemory" 40 MiB; four clients (two HTTP/1.0, two HTTP/1.1) each send a "/decode" of a 2048 x 1536
             scene (9 MiB) of the TIFF and shut their sending side, so that two wait for room; each reads its
             whole reply: status 200 and a body as long as its Content-Length.
  stats8     "maxmemory" 64 MiB at "threads" NV_BENCH_THREADS (default, 1, 2: each a row): eight clients ask
             9 MiB TIFF scenes and read nothing, so that their requests hold or wait for room; then eight "/stats"
             of hard links of a grk_compress -n 1 -I -r 20 4096 x 4096 RGB stream (no levels: each thumbnail
             needs a whole read) at once, and 1 s in "/info" of another link: the answered "/stats" within 60 s,
             the slowest, and "/info"'s time.
  thumb16    "maxmemory" 64 MiB; 16 clients ask 200 x 200 thumbnails of 16 links of that stream at once; 0.5 s
             in, "/info" of another link and a 64 x 64 tile of the TIFF are timed. Peak above the idle worker.
  aside      the default "maxmemory"; NV_BENCH_ASIDE (2000) clients ask 2364 x 2364 scenes (16 MiB) of the TIFF
             and read them; 2 s in, "/info" of another link and a 64 x 64 tile are timed: their times, the
             replies 200 and the peak above the idle worker.
  leave100   "maxmemory" 64 MiB; 100 HTTP/1.0 clients ask 2364 x 2364 scenes (16 MiB) of the TIFF; 1 s in, all but
  lock-<kind><count>[-default]
             "maxmemory" 64 MiB (the default 1 GiB with -default); <count> connections of one kind are held open
             for NV_BENCH_LOCK_HOLD (30) s, each opened again as soon as the server closes it: drip (a request
             head, one byte every 10 s), silent (nothing sent), idle (one "/info" answered, then kept alive).
             "/info" of an image already described and a 256 x 256 tile of the tiled TIFF are sent 3 and 15 s
             in and 0.1 s after the connections leave: the time each took, the connections the server closed
             (reopened), the worker's CPU time over the hold and the bytes it wrote to files. Cases: lock-drip300, lock-silent300,
             lock-idle300, lock-drip2100-default, lock-idle2100-default. NV_BENCH_NGINX=1 adds nginx (Debian's
             defaults: auto worker processes, 768 connections each, its own timeouts) serving two static files
             of the same sizes as the peer.
  unread120  "maxmemory" 64 MiB; 120 clients each send a "/decode" of a 2364 x 2364 scene (16 MiB) of the TIFF and
             read nothing for NV_BENCH_HOLD (10) s, then read everything: the most bytes the worker's moved replies
             took on disk at once (its deleted open files), resident memory above the idle worker, "/info" of a
             described image at the end of the hold, and the replies.
  unread16heavy
             "maxmemory" 64 MiB; 16 clients ask 2364 x 2364 scenes (16 MiB) of the TIFF and never read (4 KiB
             receive buffers); 2 s in, a 1024 x 1024 scene of another link is timed, then a 256 x 256 tile.
  wrk-<info|tile><clients>[-128|-default], wrkpipe-info200[-default]
             wrk (4 threads) with 200 or 2,100 keep-alive clients for NV_BENCH_WRK (8) s at "maxmemory" 64 MiB
             (128 MiB, the default): "/info" of a described image or 256 x 256 PNG tiles of the tiled TIFF; wrkpipe
             sends 16 requests at once on each connection. Requests per second, errors, replies other than 200,
             the worker's CPU per 1,000 replies.
  stall<count>
             <count> (127, 128, 129, 256, 1024) kept-alive connections each with one "/info" waiting, each asking
             again as soon as its reply is in, for 4 s: replies per second and the longest silence.
  lock-body256, lock-unread128, lock-unread256-default
             as lock-*: a GET head with "Content-Length: 1000000000" and one body byte every 10 s; a "/decode" of a
             2364 x 2364 scene (16 MiB) whose client never reads (4 KiB receive buffer).
  pipeline3  three pipelined requests ("/info", a refused path, a 64 x 64 tile) and a shut of the sending side:
             the replies the client gets, and how long until the connection closes.
  quitlong   the default "maxmemory" at "threads" NV_BENCH_THREADS (default, 1, 2: each a row); two clients ask a
             4096 x 4096 PNG (scene at 1/2) of an 8192 x 8192 RGB plasma, one an opj_compress -t 1024,1024 JP2,
             one a tiled TIFF (gdal_translate -co TILED=YES), and read at full speed; 0.3 s in, "quit": each
             reply's status and whether it came whole, when the last reply ended and when the process ended
             (seconds after "quit").
  quitthumbs "maxmemory" 64 MiB at "threads" NV_BENCH_THREADS; six 200 x 200 PNG thumbnails of links of the
             grk_compress -n 1 -I -r 20 4096 x 4096 stream at once; 0.3 s in, "quit": as quitlong.
  quitslow   the default "maxmemory" at "threads" NV_BENCH_THREADS; one client asks a 4096 x 4096 uncompressed
             TIFF (48 MiB; scene at 1/2) of the tiled 8192 x 8192 TIFF and reads it at 2 MiB/s; 0.3 s in, "quit":
             as quitlong (the reply takes about 24 s to read).
  halfstarve "maxmemory" 64 MiB; 16 open clients loop 2364 x 2364 scenes (16 MiB) of the 4096 x 4096 TIFF for
             NV_BENCH_HOLD (20) s; 1 s in, an HTTP/1.0 client sends the same scene and shuts its sending side:
             how long until it is answered (whole), the open clients' replies meanwhile, the worker's CPU per
             reply and the bytes it wrote to files (moved replies; /proc/<pid>/io wchar).
  info1      "maxmemory" 64 MiB, "threads" 1; four 200 x 200 thumbnails of links of the 4096 x 4096 stream
             without levels at once, and 0.3 s in "/info" of another link: its time beside the thumbnails'.
             8 close: the time until the 8 are answered and the worker's CPU time after the close.
Goals: stats8 every "/stats" answered, "/info" within 1 s; thumb16 "/info" and the tile within 1 s, peak within
the limit + 32 MiB; aside "/info" and the tile within 1 s, every reply 200, peak within the limit + 32 MiB;
unread48 "/info" and the tile within 2 s, peak within "maxmemory" + 32 MiB, every reply 200 once read;
slow4 the scene within 8 s, peak within the limit + 32 MiB; quit12 ended within 12 s; loopthumb within 60 s;
region4 within the limit + 32 MiB, every answer 200; smallregion within 2 s; drip resident memory within
"maxmemory" + 32 MiB; halfclose every reply 200 and whole;
lock-* every probe answered within 1 s; unread16heavy the scene within 15 s; wrk-* and wrkpipe-* no error and no reply
other than 200; stall* no silence of 1 s and no connection closed; unread120 the files within "maxmemory", every reply
200; pipeline3 three replies, the connection closed within 1 s; quitlong, quitthumbs and quitslow every reply 200 and whole, the
process ended within 1 s of the last reply; halfstarve the shut client answered whole within 10 s while the others keep
asking; info1 "/info" no later than the slowest thumbnail alone would make it (within the first thumbnail's time + 1 s).
NV_BENCH_SERVER_NOFILE=<n> starts each worker under `ulimit -n <n>` (soft and hard), the benchmark's clients
keeping their own limit. NV_BENCH_THREADS=<n> gives "threads" <n> to every case that sets none itself, not only to
those that name it above.
Release build; not run by ctest.
"""

import json
import os
import socket
import sys
import tempfile
import threading
import time

from bench_modules import load as _load

memory = _load("j2k_cache_memory", "j2k-cache-memory.py")
Server = memory.Server
MIB = 1 << 20
SLACK_MIB = 32


def send_decode(server, rcvbuf=None, **query):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.settimeout(600)
    sock.connect(("127.0.0.1", server.port))
    target = "/decode?" + memory.urllib.parse.urlencode(dict(outputformat="tiff", **query))
    sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % target).encode())
    return sock


def read_status(sock, rate=None):
    """Reads the whole reply (at `rate` bytes per second when given): its status, or "failed". The bytes gather
    in a bytearray: adding to bytes copies all that came before, which for a 16 MiB reply in 64 KiB pieces is
    2 GiB of copying, and makes a client meant to read at full speed a slow one."""
    got = bytearray()
    try:
        while True:
            chunk = sock.recv(16384 if rate else 1 << 20)
            if not chunk:
                break
            got += chunk
            if rate:
                time.sleep(len(chunk) / rate)
    except OSError:
        return "failed"
    return int(got[9:12]) if got.startswith(b"HTTP/1.") else "failed"


class PeakWatch:
    """The worker's resident memory above `idle`, sampled every 20 ms until stopped (VmHWM cannot be reset
    while other processes' figures matter, so both are kept)."""

    def __init__(self, server, idle):
        self.server, self.idle, self.peak, self.running = server, idle, 0.0, True
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while self.running:
            try:
                self.peak = max(self.peak, self.server.rss_mib() - self.idle)
            except OSError:
                return
            time.sleep(0.02)

    def stop(self):
        self.running = False
        self.thread.join()
        return max(self.peak, self.server.peak_mib() - self.idle)


def limited(worker):
    """The worker itself, or where NV_BENCH_SERVER_NOFILE is set a script that starts it with that descriptor
    limit (soft and hard, as `ulimit -n` sets them), so that the server has no spare descriptors while the
    benchmark's own clients keep theirs."""
    nofile = os.environ.get("NV_BENCH_SERVER_NOFILE")
    if not nofile:
        return worker
    script = os.path.join(tempfile.gettempdir(), "nv_nofile_%d_%d.sh" % (os.getpid(), int(nofile)))
    if not os.path.exists(script):
        with open(script, "w") as f:
            f.write('#!/bin/sh\nulimit -n %d || exit 1\nexec "$NV_BENCH_LIMITED_WORKER" "$@"\n' % int(nofile))
        os.chmod(script, 0o755)
    os.environ["NV_BENCH_LIMITED_WORKER"] = worker
    return script


def start(worker, options, warm):
    if os.environ.get("NV_BENCH_THREADS") and "threads" not in options:
        options = dict(options, threads=int(os.environ["NV_BENCH_THREADS"]))
    server = Server(limited(worker), json.dumps(options))
    memory.ask(server, image=warm, size="64", outputformat="tiff")
    time.sleep(0.3)
    server.reset_peak()
    return server, server.rss_mib()


def case_unread48(worker, folder, warm):
    tiff = memory.tiled_tiff(folder)
    links = memory.hard_links(tiff, 3)
    server, idle = start(worker, {"maxmemory": 64 * MIB}, warm)
    try:
        watch = PeakWatch(server, idle)
        hold = float(os.environ.get("NV_BENCH_HOLD", "10"))
        begin = time.perf_counter()
        socks = [send_decode(server, image=tiff, scene="%d,%d,2048,1536,1" % (256 * (c % 8), 256 * (c // 8)),
                             tiffcompression="raw") for c in range(48)]
        time.sleep(2)
        info = memory.timed_get(server, "info", 60, image=links[1])
        tile = memory.timed_get(server, "decode", 60, image=links[2], scene="0,0,256,256,1", outputformat="png")
        time.sleep(max(0.0, begin + hold - time.perf_counter()))
        peak = watch.stop()
        statuses = []
        memory.in_parallel([lambda s=s: statuses.append(read_status(s)) for s in socks])
        for s in socks:
            s.close()
        met = info[0] == 200 and info[1] <= 2 and tile[0] == 200 and tile[1] <= 2 and peak <= 64 + SLACK_MIB \
            and statuses.count(200) == 48
        return ("/info %s in %.2f s, tile %s in %.2f s, peak +%.0f MiB, replies 200: %d/48" % (
            info[0], info[1], tile[0], tile[1], peak, statuses.count(200)), met)
    finally:
        memory.stop(server)


class DiskWatch(threading.Thread):
    """The bytes of the deleted files the worker holds open (its moved replies), sampled every 50 ms: the peak,
    and the most files at once."""

    def __init__(self, pid):
        super().__init__()
        self.pid, self.peak, self.files, self.running = pid, 0, 0, True
        self.start()

    def run(self):
        while self.running:
            total = count = 0
            try:
                for name in os.listdir("/proc/%d/fd" % self.pid):
                    path = "/proc/%d/fd/%s" % (self.pid, name)
                    try:
                        if os.readlink(path).endswith("(deleted)"):
                            total += os.stat(path).st_size
                            count += 1
                    except OSError:
                        pass
            except OSError:
                return
            self.peak, self.files = max(self.peak, total), max(self.files, count)
            time.sleep(0.05)

    def stop(self):
        self.running = False
        self.join()
        return self.peak / MIB, self.files


def case_unread120(worker, folder, warm):
    tiff = memory.tiled_tiff(folder)
    server, idle = start(worker, {"maxmemory": 64 * MIB}, warm)
    try:
        watch = PeakWatch(server, idle)
        disk = DiskWatch(server.proc.pid)
        socks = [send_decode(server, rcvbuf=16384, image=tiff, scene="%d,%d,2364,2364,1" % (8 * (c % 64), 8 * (c // 64)),
                             tiffcompression="raw") for c in range(120)]
        time.sleep(float(os.environ.get("NV_BENCH_HOLD", "10")))
        info = memory.timed_get(server, "info", 60, image=warm)
        statuses = []
        memory.in_parallel([lambda s=s: statuses.append(read_status(s)) for s in socks])
        for s in socks:
            s.close()
        peak = watch.stop()
        disk_mib, files = disk.stop()
        met = disk_mib <= 64 and statuses.count(200) == 120 and info[0] == 200
        return ("files peak %.0f MiB in %d files, resident peak +%.0f MiB, /info %s in %.2f s, replies 200: %d/120" % (
            disk_mib, files, peak, info[0], info[1], statuses.count(200)), met)
    finally:
        memory.stop(server)


def case_slow4(worker, folder, warm):
    tiff = memory.tiled_tiff(folder)
    links = memory.hard_links(tiff, 2)
    server, idle = start(worker, {"maxmemory": 64 * MIB}, warm)
    try:
        watch = PeakWatch(server, idle)
        socks = [send_decode(server, rcvbuf=16384, image=tiff, scene="%d,0,2364,2364,1" % (16 * c),
                             tiffcompression="raw") for c in range(4)]
        statuses = []
        readers = [threading.Thread(target=lambda s=s: statuses.append(read_status(s, 128 * 1024))) for s in socks]
        for r in readers:
            r.start()
        time.sleep(1)
        scene = memory.timed_get(server, "decode", 300, image=links[1], scene="1024,1024,1024,1024,1",
                                 outputformat="tiff", tiffcompression="raw")
        peak = watch.stop()
        for s in socks:
            s.shutdown(socket.SHUT_RDWR)
        for r in readers:
            r.join()
        for s in socks:
            s.close()
        met = scene[0] == 200 and scene[1] <= 8 and peak <= 64 + SLACK_MIB
        return ("scene %s in %.2f s, peak +%.0f MiB" % (scene[0], scene[1], peak), met)
    finally:
        memory.stop(server)


def quit_and_wait(server, timeout):
    """Sends "quit" and waits for the process to end: the seconds it took, or infinity (killed) past `timeout`."""
    begin = time.perf_counter()
    frame = b"quit"
    server.proc.stdin.write(len(frame).to_bytes(4, "little") + frame)
    server.proc.stdin.flush()
    try:
        server.proc.wait(timeout=timeout)
        return time.perf_counter() - begin
    except memory.subprocess.TimeoutExpired:
        server.proc.kill()
        server.proc.wait()
        return float("inf")


def case_quit12(worker, folder, warm):
    tiff = memory.tiled_tiff(folder)
    server, _ = start(worker, {"maxmemory": 64 * MIB}, warm)
    socks = [send_decode(server, image=tiff, scene="%d,%d,2048,1536,1" % (256 * (c % 8), 256 * (c // 8)),
                         tiffcompression="raw") for c in range(16)]
    time.sleep(2)
    took = quit_and_wait(server, 120)
    for s in socks:
        s.close()
    return ("ended %.2f s after quit" % took, took <= 12)


def plasma_8192(folder, kind):
    """The 8192 x 8192 RGB plasma as an opj_compress -t 1024,1024 JP2 ("jp2") or a tiled TIFF ("tiff"),
    made once."""
    path = os.path.join(folder, "rgb-8192-t1024.jp2" if kind == "jp2" else "rgb-8192-tiled.tif")
    if not os.path.exists(path):
        ppm = memory._load("j2k_server", "j2k-server.py").plasma_ppm(folder, 8192)
        print("making", os.path.basename(path), flush=True)
        part = path + (".part.jp2" if kind == "jp2" else ".part.tif")
        if kind == "jp2":
            memory.subprocess.run(["opj_compress", "-i", ppm, "-o", part, "-t", "1024,1024"], check=True,
                                  stdout=memory.subprocess.DEVNULL)
        else:
            memory.subprocess.run(["gdal_translate", "-q", "-co", "TILED=YES", ppm, part], check=True)
        os.rename(part, path)
    return path


def read_all(sock):
    """Every byte until the connection ends (or fails), gathered in a bytearray (see read_status)."""
    got = bytearray()
    try:
        while True:
            chunk = sock.recv(1 << 20)
            if not chunk:
                break
            got += chunk
    except OSError:
        pass
    return bytes(got)


def read_paced(sock, rate):
    """Every byte until the connection ends (or fails), read at about `rate` bytes a second."""
    got = bytearray()
    begin = time.perf_counter()
    try:
        while True:
            chunk = sock.recv(256 * 1024)
            if not chunk:
                break
            got += chunk
            ahead = begin + len(got) / rate - time.perf_counter()
            if ahead > 0:
                time.sleep(ahead)
    except OSError:
        pass
    return bytes(got)


def read_whole(sock, rate=None):
    """Reads a reply at full speed (or at about `rate` bytes a second): (status or 0, whether its body is as
    long as its Content-Length, the time it ended)."""
    got = read_paced(sock, rate) if rate else read_all(sock)
    ended = time.perf_counter()
    while got.startswith(b"HTTP/1.1 1"):
        got = got[got.index(b"\r\n\r\n") + 4:]
    end = got.find(b"\r\n\r\n")
    status = int(got[9:12]) if got.startswith(b"HTTP/1.") else 0
    length = [int(line.split(b":")[1]) for line in got[:end].split(b"\r\n")
              if line.lower().startswith(b"content-length:")]
    return status, bool(end >= 0 and length and len(got) - end - 4 == length[0]), ended


def quit_run(server, socks, rate=None):
    """Sends "quit" 0.3 s after the requests while every client reads at full speed (or at `rate` bytes a
    second): the replies, when the last ended and when the process ended (seconds after "quit")."""
    results = []
    readers = [threading.Thread(target=lambda s=s: results.append(read_whole(s, rate))) for s in socks]
    for t in readers:
        t.start()
    time.sleep(0.3)
    begin = time.perf_counter()
    ended = quit_and_wait(server, 300)
    for t in readers:
        t.join()
    for s in socks:
        s.close()
    last = max(r[2] for r in results) - begin
    text = ", ".join("%s%s" % (st, "" if whole else " cut") for st, whole, _ in results)
    met = all(st == 200 and whole for st, whole, _ in results) and ended <= max(last, 0) + 1
    return ("threads %s: replies %s; last reply %.2f s, ended %.2f s after quit" % (
        os.environ.get("NV_BENCH_THREADS") or "default", text, last, ended), met)


def send_get(server, endpoint, version="HTTP/1.1", **query):
    sock = socket.create_connection(("127.0.0.1", server.port), timeout=300)
    target = "/%s?%s" % (endpoint, memory.urllib.parse.urlencode(query))
    sock.sendall(("GET %s %s\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % (target, version)).encode())
    return sock


def case_quitlong(worker, folder, warm):
    images = [plasma_8192(folder, "jp2"), plasma_8192(folder, "tiff")]
    server, _ = start(worker, threads_option({}), warm)
    socks = [send_get(server, "decode", image=image, scene="0,0,4096,4096,0.5", outputformat="png")
             for image in images]
    return quit_run(server, socks)


def case_quitslow(worker, folder, warm):
    tiff = plasma_8192(folder, "tiff")
    server, _ = start(worker, threads_option({}), warm)
    sock = send_get(server, "decode", image=tiff, scene="0,0,4096,4096,0.5", outputformat="tiff",
                    tiffcompression="raw")
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 256 * 1024)
    return quit_run(server, [sock], rate=2 * MIB)


def case_quitthumbs(worker, folder, warm):
    links = fresh_links(grk_4096(folder), 6)
    server, _ = start(worker, threads_option({"maxmemory": 64 * MIB}), warm)
    socks = [send_get(server, "decode", image=link, size="200,200", outputformat="png") for link in links]
    return quit_run(server, socks)


def case_halfstarve(worker, folder, warm):
    tiff = memory.tiled_tiff(folder)
    hold = float(os.environ.get("NV_BENCH_HOLD", "20"))
    server, _ = start(worker, {"maxmemory": 64 * MIB}, warm)
    try:
        query = dict(image=tiff, scene="0,0,2364,2364,1", outputformat="tiff", tiffcompression="raw")
        until = time.perf_counter() + hold
        answered = []

        def loop():
            while time.perf_counter() < until:
                answered.append(read_whole(send_get(server, "decode", **query))[0])
        loopers = [threading.Thread(target=loop) for _ in range(16)]
        cpu, written = cpu_seconds(server.proc.pid), written_bytes(server.proc.pid)
        for t in loopers:
            t.start()
        time.sleep(1)
        begin, before = time.perf_counter(), len(answered)
        sock = send_get(server, "decode", version="HTTP/1.0", **query)
        sock.shutdown(socket.SHUT_WR)
        status, whole, ended = read_whole(sock)
        sock.close()
        took = ended - begin
        others_then = len(answered) - before
        for t in loopers:
            t.join()
        cpu = (cpu_seconds(server.proc.pid) - cpu) / (len(answered) + 1)
        written = (written_bytes(server.proc.pid) - written) / MIB
        return ("shut HTTP/1.0 client %s%s in %.2f s; open clients' replies %d while it waited, %d in all "
                "(200: %d); CPU %.3f s a reply, %.0f MiB written to files" % (
                    status, "" if whole else " cut", took, others_then, len(answered), answered.count(200), cpu,
                    written),
                status == 200 and whole and took <= 10)
    finally:
        memory.stop(server)


def case_info1(worker, folder, warm):
    links = fresh_links(grk_4096(folder), 5)
    server, _ = start(worker, {"maxmemory": 64 * MIB, "threads": 1}, warm)
    try:
        thumbs = []
        askers = [threading.Thread(target=lambda c=c: thumbs.append(memory.timed_get(
            server, "decode", 600, image=links[c], size="200,200", outputformat="png"))) for c in range(4)]
        for t in askers:
            t.start()
        time.sleep(0.3)
        info = memory.timed_get(server, "info", 600, image=links[4])
        for t in askers:
            t.join()
        times = sorted(a[1] for a in thumbs)
        return ("/info %s in %.2f s; thumbnails %s, done at %s s" % (
            info[0], info[1], "/".join(str(a[0]) for a in thumbs), ", ".join("%.2f" % t for t in times)),
            info[0] == 200 and info[1] <= times[0] + 1)
    finally:
        memory.stop(server)


def case_loopthumb(worker, folder, warm):
    grk = memory.grk_rgb(folder)
    tiff = memory.tiled_tiff(folder)
    server, _ = start(worker, {"maxmemory": int(25.4 * MIB)}, warm)
    try:
        end = [False]

        def loop(c):
            def run():
                i = 0
                while not end[0]:
                    memory.ask(server, image=tiff, scene="%d,%d,64,64,1" % (64 * (i % 60), 64 * c), outputformat="png")
                    i += 1
            return run
        loopers = [threading.Thread(target=loop(c)) for c in range(16)]
        for t in loopers:
            t.start()
        time.sleep(1)
        thumb = memory.timed_get(server, "decode", 90, image=grk, size="200,200", outputformat="png")
        end[0] = True
        for t in loopers:
            t.join()
        return ("thumbnail %s in %.2f s" % thumb, thumb[0] == 200 and thumb[1] <= 60)
    finally:
        memory.stop(server)


def lossless_large(folder):
    """opj_compress -n 1 of the 8192 x 8192 RGB plasma (j2k-server.py's), lossless, made once. (An 8192 x 8192
    plasma of its own would be drawn through ImageMagick's disk cache under its default memory policy.)"""
    path = os.path.join(folder, "rgb-8192-n1-lossless.j2k")
    if not os.path.exists(path):
        ppm = memory._load("j2k_server", "j2k-server.py").plasma_ppm(folder, 8192)
        print("making", os.path.basename(path), flush=True)
        memory.subprocess.run(["opj_compress", "-i", ppm, "-o", path + ".part.j2k", "-n", "1"], check=True,
                              stdout=memory.subprocess.DEVNULL)
        os.rename(path + ".part.j2k", path)
    return path


def case_region4(worker, folder, warm):
    links = memory.hard_links(lossless_large(folder), 4)
    server, idle = start(worker, {"maxmemory": 64 * MIB}, warm)
    try:
        watch = PeakWatch(server, idle)
        answers = []
        memory.in_parallel([lambda c=c: answers.append(memory.timed_get(
            server, "decode", 600, image=links[c], scene="%d,%d,1024,1024,0.25" % (1024 * (c % 2), 1024 * (c // 2)),
            outputformat="tiff", tiffcompression="raw")) for c in range(4)])
        peak = watch.stop()
        ok = [a for a in answers if a[0] == 200]
        slowest = max(a[1] for a in answers)
        return ("200: %d/4, slowest %.2f s, peak +%.0f MiB" % (len(ok), slowest, peak),
                len(ok) == 4 and peak <= 64 + SLACK_MIB)
    finally:
        memory.stop(server)


def tiled_wide(folder):
    """The 8192 x 2048 top of the 8192 x 8192 plasma's first band, opj_compress -n 1 -b 4,4 in 1024 x 1024
    tiles (two rows of eight), made once."""
    path = os.path.join(folder, "grey-8192x2048-n1-b4-t1024.j2k")
    if not os.path.exists(path):
        ppm = memory._load("j2k_server", "j2k-server.py").plasma_ppm(folder, 8192)
        wide = os.path.join(folder, "grey-8192x2048.pgm")
        with open(ppm, "rb") as f:
            f.readline(), f.readline(), f.readline()
            top = f.read(8192 * 2048 * 3)[0::3]
        with open(wide, "wb") as out:
            out.write(b"P5\n8192 2048\n255\n" + top)
        print("making", os.path.basename(path), flush=True)
        memory.subprocess.run(["opj_compress", "-i", wide, "-o", path + ".part.j2k", "-n", "1", "-b", "4,4",
                               "-t", "1024,1024"], check=True, stdout=memory.subprocess.DEVNULL)
        os.rename(path + ".part.j2k", path)
        os.remove(wide)
    return path


def case_smallregion(worker, folder, warm):
    links = memory.hard_links(tiled_wide(folder), 2)
    server, _ = start(worker, {"maxmemory": 128 * MIB}, warm)
    try:
        thumb = []
        first = threading.Thread(target=lambda: thumb.append(
            memory.timed_get(server, "decode", 600, image=links[0], size="200,200", outputformat="png")))
        first.start()
        time.sleep(0.3)
        region = memory.timed_get(server, "decode", 600, image=links[1], scene="384,384,256,256,1",
                                  outputformat="png")
        first.join()
        return ("region %s in %.2f s (thumbnail %s in %.2f s)" % (region + thumb[0]),
                region[0] == 200 and region[1] <= 2)
    finally:
        memory.stop(server)


def more_descriptors(count):
    """Lets this process hold `count` descriptors, as far as its hard limit allows."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, count)), hard))


def case_drip(worker, folder, warm):
    import select
    count = int(os.environ.get("NV_BENCH_DRIP", "4200"))
    more_descriptors(count + 256)
    server, idle = start(worker, {"maxmemory": 64 * MIB}, warm)
    head = ("GET /info?image=%s HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " % warm).encode()
    head += b"a" * (60000 - len(head))
    socks = []
    try:
        watch = PeakWatch(server, idle)
        for _ in range(count):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setblocking(False)
            sock.connect_ex(("127.0.0.1", server.port))
            socks.append(sock)
        sent = [0] * count

        def send_all(upto, step):
            for i, sock in enumerate(socks):
                if sent[i] < upto:
                    try:
                        sent[i] += sock.send(head[sent[i]:min(upto, sent[i] + step)])
                    except OSError:
                        pass
        for upto in range(1000, 59001, 1000):
            send_all(upto, 1000)
        for second in range(10):
            send_all(59001 + second, 1)
            time.sleep(1)
        taken = sum(1 for f in os.listdir("/proc/%d/fd" % server.proc.pid)
                    if os.readlink("/proc/%d/fd/%s" % (server.proc.pid, f)).startswith("socket:"))
        peak = watch.stop()
        rss = idle + peak
        return ("%d connections: peak +%.0f MiB (resident %.0f MiB), sockets open in the worker %d" % (
            count, peak, rss, taken), rss <= 64 + SLACK_MIB)
    finally:
        for sock in socks:
            sock.close()
        memory.stop(server)


def case_halfclose(worker, folder, warm):
    tiff = memory.tiled_tiff(folder)
    server, _ = start(worker, {"maxmemory": 40 * MIB}, warm)
    try:
        target = "/decode?" + memory.urllib.parse.urlencode(dict(image=tiff, scene="0,0,2048,1536,1",
                                                                  outputformat="tiff", tiffcompression="raw"))
        socks = []
        for version in ("HTTP/1.0", "HTTP/1.1", "HTTP/1.0", "HTTP/1.1"):
            sock = socket.create_connection(("127.0.0.1", server.port), timeout=120)
            sock.sendall(("GET %s %s\r\nHost: 127.0.0.1\r\n\r\n" % (target, version)).encode())
            sock.shutdown(socket.SHUT_WR)
            socks.append(sock)
        results = []
        for sock in socks:
            got = read_all(sock)
            sock.close()
            interims = 0
            while got.startswith(b"HTTP/1.1 1"):
                got = got[got.index(b"\r\n\r\n") + 4:]
                interims += 1
            end = got.find(b"\r\n\r\n")
            status = int(got[9:12]) if got.startswith(b"HTTP/1.") else 0
            length = [int(line.split(b":")[1]) for line in got[:end].split(b"\r\n")
                      if line.lower().startswith(b"content-length:")]
            whole = end >= 0 and length and len(got) - end - 4 == length[0]
            results.append((status, bool(whole), interims))
        text = ", ".join("%s%s%s" % (st, "" if whole else " cut", " (+%d interim)" % i if i else "")
                         for st, whole, i in results)
        return ("replies: " + text, all(st == 200 and whole for st, whole, _ in results))
    finally:
        memory.stop(server)


def grk_4096(folder):
    """grk_compress -n 1 -I -r 20 of the 4096 x 4096 RGB TIFF (a stream without levels), made once."""
    path = os.path.join(folder, "rgb-4096-grk-n1-I-r20.j2k")
    if not os.path.exists(path):
        print("making", os.path.basename(path), flush=True)
        # grk_compress reads TIFFs in strips only.
        strips = os.path.join(folder, "rgb-4096-strips.tif")
        memory.subprocess.run(["tiffcp", "-s", "-r", "16", memory.tiled_tiff(folder), strips], check=True)
        memory.subprocess.run(["grk_compress", "-i", strips, "-o", path + ".part.j2k", "-n", "1",
                               "-I", "-r", "20"], check=True, stdout=memory.subprocess.DEVNULL)
        os.rename(path + ".part.j2k", path)
        os.remove(strips)
    return path


def fresh_links(path, count):
    """Hard links of the file without the histogram side files an earlier "/stats" left."""
    links = memory.hard_links(path, count)
    for link in links:
        side = os.path.splitext(link)[0] + ".histogram"
        if os.path.exists(side):
            os.remove(side)
    return links


def threads_option(options):
    threads = os.environ.get("NV_BENCH_THREADS", "")
    if threads:
        options["threads"] = int(threads)
    return options


def case_stats8(worker, folder, warm):
    tiff = memory.tiled_tiff(folder)
    links = fresh_links(grk_4096(folder), 9)
    server, _ = start(worker, threads_option({"maxmemory": 64 * MIB}), warm)
    try:
        socks = [send_decode(server, image=tiff, scene="%d,%d,2048,1536,1" % (256 * c, 0), tiffcompression="raw")
                 for c in range(8)]
        time.sleep(0.5)
        stats = []
        askers = [threading.Thread(target=lambda c=c: stats.append(memory.timed_get(server, "stats", 60,
                                                                                   image=links[c])))
                  for c in range(8)]
        for t in askers:
            t.start()
        time.sleep(1)
        info = memory.timed_get(server, "info", 60, image=links[8])
        for t in askers:
            t.join()
        statuses = []
        memory.in_parallel([lambda s=s: statuses.append(read_status(s)) for s in socks])
        for s in socks:
            s.close()
        ok = [a for a in stats if a[0] == 200]
        slowest = max(a[1] for a in stats)
        return ("threads %s: /stats 200: %d/8, slowest %.2f s; /info %s in %.2f s; scenes 200: %d/8" % (
            os.environ.get("NV_BENCH_THREADS") or "default", len(ok), slowest, info[0], info[1],
            statuses.count(200)), len(ok) == 8 and info[0] == 200 and info[1] <= 1)
    finally:
        memory.stop(server)


def case_thumb16(worker, folder, warm):
    tiff = memory.tiled_tiff(folder)
    links = fresh_links(grk_4096(folder), 17)
    server, idle = start(worker, threads_option({"maxmemory": 64 * MIB}), warm)
    try:
        watch = PeakWatch(server, idle)
        thumbs = []
        askers = [threading.Thread(target=lambda c=c: thumbs.append(memory.timed_get(
            server, "decode", 600, image=links[c], size="200,200", outputformat="png"))) for c in range(16)]
        for t in askers:
            t.start()
        time.sleep(0.5)
        info = memory.timed_get(server, "info", 600, image=links[16])
        tile = memory.timed_get(server, "decode", 600, image=tiff, scene="0,0,64,64,1", outputformat="png")
        for t in askers:
            t.join()
        peak = watch.stop()
        ok = [a for a in thumbs if a[0] == 200]
        return ("/info %s in %.2f s, tile %s in %.2f s, thumbnails 200: %d/16 (slowest %.2f s), peak +%.0f MiB" % (
            info[0], info[1], tile[0], tile[1], len(ok), max(a[1] for a in thumbs), peak),
            info[1] <= 1 and tile[1] <= 1 and len(ok) == 16 and peak <= 64 + SLACK_MIB)
    finally:
        memory.stop(server)


def case_aside(worker, folder, warm):
    count = int(os.environ.get("NV_BENCH_ASIDE", "2000"))
    more_descriptors(count + 256)
    tiff = memory.tiled_tiff(folder)
    links = memory.hard_links(tiff, 2)
    server, idle = start(worker, threads_option({}), warm)
    try:
        watch = PeakWatch(server, idle)
        socks = [send_decode(server, image=tiff, scene="%d,%d,2364,2364,1" % (c % 64, c // 64),
                             tiffcompression="raw") for c in range(count)]
        statuses = []
        reader = threading.Thread(target=lambda: memory.in_parallel(
            [lambda s=s: statuses.append(read_status(s)) for s in socks]))
        reader.start()
        time.sleep(2)
        info = memory.timed_get(server, "info", 600, image=links[1])
        tile = memory.timed_get(server, "decode", 600, image=tiff, scene="0,0,64,64,1", outputformat="png")
        reader.join()
        peak = watch.stop()
        for s in socks:
            s.close()
        limit = 1024
        return ("%d set aside: /info %s in %.2f s, tile %s in %.2f s, replies 200: %d, peak +%.0f MiB" % (
            count, info[0], info[1], tile[0], tile[1], statuses.count(200), peak),
            info[1] <= 1 and tile[1] <= 1 and statuses.count(200) == count and peak <= limit + SLACK_MIB)
    finally:
        memory.stop(server)


def cpu_seconds(pid):
    """The process's user and system time."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def written_bytes(pid):
    """The bytes the process has handed to write() and its kin (files, pipes; not sockets, which it sends to)."""
    with open("/proc/%d/io" % pid) as f:
        return next(int(line.split()[1]) for line in f if line.startswith("wchar:"))


def case_leave100(worker, folder, warm):
    tiff = memory.tiled_tiff(folder)
    server, _ = start(worker, threads_option({"maxmemory": 64 * MIB}), warm)
    try:
        target = "/decode?" + memory.urllib.parse.urlencode(dict(image=tiff, outputformat="tiff",
                                                                  tiffcompression="raw"))
        socks = []
        for c in range(100):
            sock = socket.create_connection(("127.0.0.1", server.port), timeout=600)
            sock.sendall(("GET %s&scene=%d,%d,2364,2364,1 HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n" % (
                target, c % 64, c // 64)).encode())
            socks.append(sock)
        time.sleep(1)
        # All but every twelfth leave.
        kept = [s for c, s in enumerate(socks) if c % 12 == 11]
        for c, s in enumerate(socks):
            if c % 12 != 11:
                s.close()
        begin = time.perf_counter()
        cpu = cpu_seconds(server.proc.pid)
        statuses = []
        memory.in_parallel([lambda s=s: statuses.append(read_status(s)) for s in kept])
        took = time.perf_counter() - begin
        for s in kept:
            s.close()
        time.sleep(1)
        # Let the worker finish what it does for the clients that left.
        while True:
            before = cpu_seconds(server.proc.pid)
            time.sleep(1)
            if cpu_seconds(server.proc.pid) - before < 0.05:
                break
        spent = cpu_seconds(server.proc.pid) - cpu
        return ("%d open answered 200: %d in %.2f s after the others closed; %.1f s of CPU after the close" % (
            len(kept), statuses.count(200), took, spent), statuses.count(200) == len(kept))
    finally:
        memory.stop(server)


class Attackers(threading.Thread):
    """`count` connections of one kind held open against the port until stopped; one that the server closes is
    opened again at once. `head` is the request an idle one sends, and the head a dripping one drips."""

    def __init__(self, port, kind, count, head):
        super().__init__()
        self.port, self.kind, self.count, self.head = port, kind, count, head
        self.running, self.reopened = True, 0
        import selectors
        self.selector = selectors.DefaultSelector()
        self.sent = {}

    def open_one(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if self.kind == "unread":
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.setblocking(False)
        sock.connect_ex(("127.0.0.1", self.port))
        self.sent[sock] = 0
        import selectors
        if self.kind != "unread":
            self.selector.register(sock, selectors.EVENT_READ)
        if self.kind in ("idle", "body", "unread"):
            self.send(sock, len(self.head))
        elif self.kind == "drip":
            self.send(sock, 1)

    def send(self, sock, upto):
        try:
            self.sent[sock] += sock.send(self.head[self.sent[sock]:upto])
        except OSError:
            pass

    def run(self):
        for _ in range(self.count):
            self.open_one()
        next_drip = time.monotonic() + 10
        while self.running:
            for key, _ in self.selector.select(timeout=0.05):
                sock = key.fileobj
                try:
                    data = sock.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    self.selector.unregister(sock)
                    del self.sent[sock]
                    sock.close()
                    self.reopened += 1
                    if self.running:
                        self.open_one()
            if self.kind in ("drip", "body") and time.monotonic() >= next_drip:
                next_drip += 10
                for sock in list(self.sent):
                    if self.kind == "body":
                        try:
                            sock.send(b"x")
                        except OSError:
                            pass
                    elif self.sent[sock] < len(self.head) - 4:
                        self.send(sock, self.sent[sock] + 1)
            if self.kind == "unread":
                # They read nothing: a connection the server closed shows as CLOSE_WAIT (or an error).
                for sock in list(self.sent):
                    try:
                        state = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0]
                    except OSError:
                        state = 8
                    if state != 1 and state != 2 and self.running:
                        del self.sent[sock]
                        sock.close()
                        self.reopened += 1
                        self.open_one()
                time.sleep(0.2)
        for sock in list(self.sent):
            sock.close()

    def stop(self):
        self.running = False
        self.join()


class Nginx:
    """nginx with Debian's defaults (auto worker processes, 768 connections each), serving two static files."""

    def __init__(self, folder, files):
        import shutil
        import subprocess
        self.folder = tempfile.mkdtemp(prefix="nv_nginx.", dir=folder)
        # Its worker processes run as another user where it starts as root.
        os.chmod(self.folder, 0o755)
        for name, size in files.items():
            with open(os.path.join(self.folder, name), "wb") as f:
                f.write(b"x" * size)
        self.port = memory.limits.free_port()
        config = os.path.join(self.folder, "nginx.conf")
        with open(config, "w") as f:
            f.write("worker_processes auto;\npid %s/nginx.pid;\nerror_log %s/error.log;\n"
                    "events { worker_connections 768; }\n"
                    "http { access_log off; sendfile on; keepalive_timeout 65;\n"
                    "  server { listen 127.0.0.1:%d; root %s; } }\n" % (self.folder, self.folder, self.port, self.folder))
        self.proc = subprocess.Popen([shutil.which("nginx") or "/usr/sbin/nginx", "-g", "daemon off;", "-c", config],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        memory.limits.wait_for_port(self.port, "nginx")

    def url(self, endpoint, **query):
        return "http://127.0.0.1:%d/%s" % (self.port, endpoint)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=60)


def lock_case(kind, count, maxmemory):
    def case(worker, folder, warm):
        more_descriptors(count + 512)
        tiff = memory.tiled_tiff(folder)
        hold = float(os.environ.get("NV_BENCH_LOCK_HOLD", "30"))
        if worker == "nginx":
            server = Nginx(folder, {"info": 700, "tile": 196730})
            probes = [("info", {}), ("tile", {})]
            target = "/info"
        else:
            options = {"maxmemory": maxmemory} if maxmemory else {}
            server, _ = start(worker, options, warm)
            memory.timed_get(server, "info", 60, image=warm)
            memory.timed_get(server, "decode", 60, image=tiff, scene="0,0,256,256,1", outputformat="png")
            probes = [("info", {"image": warm}), ("decode", {"image": tiff, "scene": "256,0,256,256,1",
                                                               "outputformat": "png"})]
            target = "/info?" + memory.urllib.parse.urlencode({"image": warm})
        if kind == "unread":
            target = "/decode?" + memory.urllib.parse.urlencode({"image": tiff, "scene": "0,0,2364,2364,1",
                                                                 "outputformat": "tiff"})
        head = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % target).encode()
        if kind == "drip":
            head += b"X-Pad: " + b"a" * 200
        if kind == "body":
            head += b"Content-Length: 1000000000\r\n"
        head += b"\r\n"
        results = []

        def probe_all(label):
            got = []
            threads = [threading.Thread(target=lambda e=e, q=q: got.append(memory.timed_get(server, e, 60, **q)))
                       for e, q in probes]
            for t in threads:
                t.start()
            return label, got, threads

        attackers = Attackers(server.port, kind, count, head)
        cpu = None if worker == "nginx" else cpu_seconds(server.proc.pid)
        written = None if worker == "nginx" else written_bytes(server.proc.pid)
        try:
            begin = time.perf_counter()
            attackers.start()
            pending = []
            for at in (3, 15):
                time.sleep(max(0.0, begin + at - time.perf_counter()))
                pending.append(probe_all("%d s" % at))
            time.sleep(max(0.0, begin + hold - time.perf_counter()))
            attackers.stop()
            if cpu is not None:
                cpu = cpu_seconds(server.proc.pid) - cpu
                written = (written_bytes(server.proc.pid) - written) / MIB
            time.sleep(0.1)
            pending.append(probe_all("after"))
            for label, got, threads in pending:
                for t in threads:
                    t.join()
                results.append((label, got))
        finally:
            if worker == "nginx":
                server.stop()
            else:
                memory.stop(server)
        text = "; ".join("%s: %s" % (label, ", ".join("%s %.2f s" % (st, sec) for st, sec in got))
                         for label, got in results)
        met = all(st == 200 and sec <= 1 for _, got in results for st, sec in got)
        if cpu is not None:
            text += "; worker CPU in the hold %.1f s, %.0f MiB written to files" % (cpu, written)
        return "%s (reopened %d)" % (text, attackers.reopened), met
    return case


def case_pipeline3(worker, folder, warm):
    tiff = memory.tiled_tiff(folder)
    server, _ = start(worker, {"maxmemory": 64 * MIB}, warm)
    try:
        targets = ["/info?" + memory.urllib.parse.urlencode({"image": warm}), "/nope",
                   "/decode?" + memory.urllib.parse.urlencode({"image": tiff, "scene": "0,0,64,64,1",
                                                               "outputformat": "png"})]
        sock = socket.create_connection(("127.0.0.1", server.port), timeout=60)
        sock.sendall(b"".join(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % t).encode() for t in targets))
        sock.shutdown(socket.SHUT_WR)
        begin = time.perf_counter()
        got = read_all(sock)
        closed = time.perf_counter() - begin
        sock.close()
        statuses = [int(got[i + 9:i + 12]) for i in range(len(got)) if got.startswith(b"HTTP/1.1 ", i)]
        return ("replies %s, closed after %.2f s" % (statuses, closed), len(statuses) == 3 and closed <= 1)
    finally:
        memory.stop(server)


def case_unread16heavy(worker, folder, warm):
    tiff = memory.tiled_tiff(folder)
    links = memory.hard_links(tiff, 2)
    server, _ = start(worker, {"maxmemory": 64 * MIB}, warm)
    try:
        socks = [send_decode(server, rcvbuf=4096, image=tiff, scene="%d,0,2364,2364,1" % (16 * c),
                             tiffcompression="raw") for c in range(16)]
        time.sleep(2)
        heavy = memory.timed_get(server, "decode", 120, image=links[1], scene="0,0,1024,1024,1",
                                 outputformat="tiff")
        light = memory.timed_get(server, "decode", 60, image=links[1], scene="0,0,256,256,1", outputformat="png")
        for s in socks:
            s.close()
        return ("1024 x 1024 scene %s in %.2f s, then a 256 x 256 tile %s in %.2f s" % (
            heavy[0], heavy[1], light[0], light[1]), heavy[0] == 200 and heavy[1] <= 15 and light[0] == 200)
    finally:
        memory.stop(server)


def wrk_case(endpoint, clients, maxmemory, pipelined=1):
    """wrk with `clients` keep-alive connections (4 threads) asking "/info" of a described image or 256 x 256
    PNG tiles of the tiled TIFF for NV_BENCH_WRK (8) s, each sending `pipelined` requests at once: requests per
    second, errors of every kind and replies other than 200, and the worker's CPU seconds per thousand
    replies."""
    def case(worker, folder, warm):
        import subprocess
        more_descriptors(clients + 512)
        tiff = memory.tiled_tiff(folder)
        options = {"maxmemory": maxmemory} if maxmemory else {}
        server, _ = start(worker, options, warm)
        try:
            memory.timed_get(server, "info", 60, image=warm)
            if endpoint == "info":
                url = server.url("info", image=warm)
            else:
                url = server.url("decode", image=tiff, scene="256,0,256,256,1", outputformat="png")
                memory.timed_get(server, "decode", 60, image=tiff, scene="256,0,256,256,1", outputformat="png")
            seconds = os.environ.get("NV_BENCH_WRK", "8")
            cpu = cpu_seconds(server.proc.pid)
            script = []
            if pipelined > 1:
                script = ["-s", os.path.join(folder, "pipeline%d.lua" % pipelined)]
                with open(script[1], "w") as f:
                    f.write("init = function(args)\n  local r = {}\n  for i = 1, %d do r[i] = wrk.format(nil) end\n"
                            "  req = table.concat(r)\nend\nrequest = function() return req end\n" % pipelined)
            out = subprocess.run(["wrk", "-t", "4", "-c", str(clients), "-d", seconds + "s", "--timeout", "20s"] +
                                 script + [url], capture_output=True, text=True).stdout
            cpu = cpu_seconds(server.proc.pid) - cpu
        finally:
            memory.stop(server)
        import re
        total = int(re.search(r"(\d+) requests in", out).group(1))
        rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
        errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
        errors = sum(int(e) for e in errors.groups()) if errors else 0
        non200 = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
        non200 = int(non200.group(1)) if non200 else 0
        return ("%.0f req/s, %d replies, errors %d, non-200 %d, %.3f CPU s per 1,000" % (
            rate, total, errors, non200, 1000 * cpu / max(total, 1)), errors == 0 and non200 == 0)
    return case


def stall_case(count):
    """`count` keep-alive connections each with one "/info" waiting at once, each asking again as soon as its
    reply is in, for 4 s: the replies per second, the longest silence and the connections the server closed."""
    def case(worker, folder, warm):
        import selectors
        more_descriptors(count + 512)
        server, _ = start(worker, {}, warm)
        try:
            memory.timed_get(server, "info", 60, image=warm)
            request = ("GET /info?%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" %
                       memory.urllib.parse.urlencode({"image": warm})).encode()
            selector = selectors.DefaultSelector()
            socks = []
            for _ in range(count):
                sock = socket.create_connection(("127.0.0.1", server.port))
                sock.setblocking(False)
                socks.append(sock)
                selector.register(sock, selectors.EVENT_READ, bytearray())
            for sock in socks:
                sock.send(request)
            replies, closed, gap = 0, 0, 0.0
            last = begin = time.monotonic()
            while time.monotonic() < begin + 4:
                events = selector.select(timeout=0.2)
                now = time.monotonic()
                if events:
                    gap, last = max(gap, now - last), now
                for key, _ in events:
                    sock, buf = key.fileobj, key.data
                    try:
                        data = sock.recv(65536)
                    except OSError:
                        data = b""
                    if not data:
                        closed += 1
                        selector.unregister(sock)
                        continue
                    buf += data
                    while True:
                        end = buf.find(b"\r\n\r\n")
                        if end < 0:
                            break
                        length = int(bytes(buf[:end]).lower().split(b"content-length:")[1].split(b"\r\n")[0])
                        if len(buf) < end + 4 + length:
                            break
                        del buf[:end + 4 + length]
                        replies += 1
                        sock.send(request)
            gap = max(gap, time.monotonic() - last)
            for sock in socks:
                sock.close()
        finally:
            memory.stop(server)
        return ("%.0f replies/s, longest silence %.2f s, closed %d" % (replies / 4, gap, closed),
                gap < 1 and closed == 0)
    return case


CASES = {"unread48": case_unread48, "unread16heavy": case_unread16heavy, "slow4": case_slow4, "quit12": case_quit12, "loopthumb": case_loopthumb,
         "region4": case_region4, "smallregion": case_smallregion,
         "drip": case_drip, "halfclose": case_halfclose, "stats8": case_stats8, "thumb16": case_thumb16,
         "aside": case_aside, "leave100": case_leave100,
         "pipeline3": case_pipeline3, "unread120": case_unread120,
         "quitlong": case_quitlong, "quitthumbs": case_quitthumbs, "quitslow": case_quitslow, "halfstarve": case_halfstarve,
         "info1": case_info1,
         "lock-drip300": lock_case("drip", 300, 64 * MIB), "lock-silent300": lock_case("silent", 300, 64 * MIB),
         "lock-idle300": lock_case("idle", 300, 64 * MIB), "lock-drip2100-default": lock_case("drip", 2100, None),
         "lock-idle2100-default": lock_case("idle", 2100, None),
         "lock-body256": lock_case("body", 256, 64 * MIB), "lock-unread128": lock_case("unread", 128, 64 * MIB),
         "lock-unread256-default": lock_case("unread", 256, None)}
for _clients in (200, 2100):
    for _memory, _suffix in ((64 * MIB, ""), (128 * MIB, "-128"), (None, "-default")):
        for _endpoint in ("info", "tile"):
            CASES["wrk-%s%d%s" % (_endpoint, _clients, _suffix)] = wrk_case(_endpoint, _clients, _memory)
for _memory, _suffix in ((64 * MIB, ""), (None, "-default")):
    CASES["wrkpipe-info200%s" % _suffix] = wrk_case("info", 200, _memory, 16)
for _count in (127, 128, 129, 256, 1024):
    CASES["stall%d" % _count] = stall_case(_count)


def main():
    workers = {os.path.basename(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(w)))))) or w: w
               for w in sys.argv[1:]}
    if not workers:
        sys.exit(__doc__)
    folder = os.environ.get("NV_BENCH_FOLDER") or tempfile.mkdtemp(prefix="nv_server_holds.")
    os.makedirs(folder, exist_ok=True)
    warm = memory._load("j2k_flat_thumbnail", "j2k-flat-thumbnail.py").warm(folder)
    chosen = os.environ.get("NV_BENCH_HOLDS", ",".join(CASES)).split(",")
    if os.environ.get("NV_BENCH_NGINX"):
        workers["nginx"] = "nginx"
    print("| case | build | result | goal | load |\n|---|---|---|---|---|", flush=True)
    for name in chosen:
        if os.environ.get("NV_BENCH_WARM_FIRST", "1") != "0":
            # The first run of a case in a benchmark is slower whichever build runs it (0.07 s in leave100):
            # one run of the first build is made and not shown, so that the order of the builds decides nothing.
            first = next(w for w in workers.values() if w != "nginx")
            CASES[name](first, folder, warm)
        for build, worker in workers.items():
            if worker == "nginx" and not name.startswith("lock-"):
                continue
            load = os.getloadavg()[0]
            text, met = CASES[name](worker, folder, warm)
            print("| %s | %s | %s | %s | %.1f |" % (name, build, text, "met" if met else "missed", load), flush=True)


if __name__ == "__main__":
    main()
