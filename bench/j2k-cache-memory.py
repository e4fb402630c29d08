#!/usr/bin/env python3
"""Several clients at once: what giving freed tile state back costs, and what
copies of one cached image keep.

Usage: j2k-cache-memory.py <imbrix-worker> [work folder [part...]]
Parts (all by default):
  trim    8 clients, each asking two 200 x 200 PNG thumbnails of its own hard
          link of a 16-tile stream of 16,384 components (j2k-tile-state.py's
          t16), on a server of 8 threads with "maxmemory" 256 MiB: wall time
          of the 16 requests, and the heap trims the worker made (count, their
          summed and longest time), through a preloaded shim that wraps
          malloc_trim; the same with the shim passing over every trim (what
          trimming costs). Runs are paired and the medians given.
  copies  16 clients reading 256 x 256 scenes at full resolution of one big
          tiled JP2 (RPCL, PLT, 1024 x 1024 tiles, by opj_compress; 16384 x
          16384, or the side given by NV_BENCH_SIDE), each client its own
          sequence of places, on a server of 16 threads, at the default
          "maxmemory" and at 128 MiB: resident memory above the idle worker
          at the end, and the worker's live heap.
  uuid    64 hard links of a JP2 holding 100,000 uuid boxes of 8 payload
          bytes (3.2 MB), "/info" of each in turn on a server of 4 threads
          with "maxmemory" 256 MiB: resident memory above the idle worker at
          the end and 5 s later, and the worker's live heap (mallinfo2, asked through gdb when it is
          installed).
  images  many one-tile images behind one server (default settings): NV_BENCH_IMAGES (64) copies
          of one NV_BENCH_IMAGE_SIDE (8192) square RPCL JP2 with PLT written by opj_compress with
          its default precincts and no tiles; 64 clients reading 256 x 256 scenes at random places
          of random images for NV_BENCH_SECONDS (30), after one request of each image:
          requests per second, median and 99th percentile time; then one client asking each image in turn, twice over: the mean time
          per request. With NV_BENCH_BEFORE naming another worker, each run measures both,
          alternately, and the paired ratios are given.
  clients the matrix of many clients on one-tile images: one NV_BENCH_SIDE (16384) square RGB RPCL JP2
          with PLT, precincts 256, 20:1, no tiles (opj_compress -p RPCL -c [256,256] -r 20 -PLT), and 64
          hard links of it (other path texts, so other images to the cache; NV_BENCH_TILE: in tiles of that
          many pixels; NV_BENCH_RATE: another compression ratio than 20, e.g. 100 for cheap tiles). Cases 1, 16 and 64 clients on
          the one image and 64 clients over the 64 links ("1,16,64,64i"); "threads" at the default (not
          passed: the core count) and equal to the clients ("default,clients"); "maxmemory" at the default
          (not passed), 256, 128 and 64 MiB ("default,256,128,64"); scenes ("tiles,pan"): random places at
          mag 1, or each client panning at mag 1/4 (a quarter of a scene to the right each request). A cell
          is a server started afresh, one request per client to open the copies, then the clients asking
          256 x 256 scenes for NV_BENCH_SECONDS (8): requests per second, the worker's CPU (user + system, from /proc) over
          that window per request, resident memory above the idle worker at its peak and at the end, and the
          one-minute load before and after. NV_BENCH_BEFORE names the reference build and NV_BENCH_BEFORE2
          the floor (older workers, named by their checkout's folder); within a cell the builds alternate,
          the order reversed every other run, NV_BENCH_RUNS (2) runs. At the end a Markdown table: each
          build's medians, this build's paired ratios (rate, CPU per request), the largest peaks, whether
          the reference stayed within "maxmemory" + 32 MiB, and whether this build met the goals: at least
          0.95x the reference's rate at most 1.05x its CPU per request where the reference stayed within, else
          at least the floor's rate (medians of the paired ratios); a peak within "maxmemory" + 32 MiB and,
          at the default, within 1.5x the reference's + 32 MiB; every request answered. Cells are picked by
          NV_BENCH_CASES, NV_BENCH_THREADS, NV_BENCH_MAXMEMORY and NV_BENCH_MODES (an axis each), or one by one by
          NV_BENCH_CELLS="case:threads:maxmemory[:mode],..." (e.g. "64i:default:128,16:clients:default:pan").
          Without a reference build the speed goals cannot be judged and the cells say so.
  inflight reads at once, each case on a server of as many threads as its clients, warmed by one small
          thumbnail: four and eight 200 x 200 thumbnails of an opj_compress -n 1 -b 4,4 4096 x 4096 grey
          stream (hard links: each its own image) at 256 MiB and the default; three of an opj_compress -n 1
          8192 x 8192 RGB lossless stream (hard links) at 256 MiB; 16 clients each asking NV_BENCH_REGIONS
          (3) 1536 x 1536 regions (mag 1) of one lossless NV_BENCH_REGION_SIDE (8192) square RGB JP2 in
          256 x 256 tiles at 128 MiB. Requests answered, wall time, the worker's CPU, peak and end resident
          memory above the idle worker, load; builds as in clients, alternating. The goal: a peak within
          "maxmemory" + 32 MiB, and every request answered where the reference answers. NV_BENCH_INFLIGHT
          picks cases ("thumbs4-256,thumbs8-256,thumbs4-default,thumbs8-default,large3-256,regions16-128").
  line    every request's memory in one line: reads of streams without wavelet levels at once and replies
          that clients leave unread, each case on a fresh server of as many threads as its clients, warmed by
          one small thumbnail. Four clients at once, each the whole picture of its own hard link of the
          opj_compress -n 1 -b 4,4 4096 x 4096 grey stream at mag 0.5 ("mag05-256") and at mag 0.25
          ("mag025-256"), at 256 MiB; eight such clients at mag 0.25 at the default ("mag025x8-default");
          eight 1024 x 1024 scenes at mag 0.25 (the four quarters of the picture, twice) of eight links of a
          grk_compress -n 1 -I -r 20 8192 x 8192 RGB stream at 64 MiB ("scenes8-64") and at the default
          ("scenes8-default"); eight 200 x 200 thumbnails of those links at 64 MiB ("rgbthumbs8-64"); four
          of the -b 4,4 links at 256 MiB ("thumbs4-256"); 48 clients each
          asking a 2048 x 1536 scene (mag 1) of a tiled 4096 x 4096 RGB TIFF as an uncompressed TIFF (9 MiB)
          at 64 MiB, sending the request and reading nothing for NV_BENCH_HOLD (10) s, "/info" of the TIFF
          asked halfway, then reading their replies ("unread48-64"). Every reply's status, the time of the
          last answer, the worker's CPU up to it, peak resident memory above the idle worker (for unread48,
          while the clients hold) and what it keeps NV_BENCH_SETTLE (3) s after the last answer, load; builds
          as in clients, alternating, NV_BENCH_RUNS (1) runs; NV_BENCH_NAME names the first build in the
          table ("this"). The goals, judged for the first build: every answer 200, peak and kept within
          "maxmemory" + 32 MiB, the worker's CPU within 1.25x that of NV_BENCH_BEFORE's build; for unread48,
          the peak while they hold within "maxmemory" + 32 MiB and "/info" answered meanwhile.
          NV_BENCH_LINE picks cases ("mag05-256,mag025-256,mag025x8-default,scenes8-64,scenes8-default,
          rgbthumbs8-64,thumbs4-256,unread48-64").
Release build; not run by ctest. With NV_BENCH_BEFORE set, "copies" also alternates the two. NV_BENCH_RUNS
defaults to 5, but to 2 for clients and inflight and to 1 for line.
"""

import http.client
import json
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request


from bench_modules import load as _load


limits = _load("server_limits", "server-limits.py")
tile_state = _load("j2k_tile_state", "j2k-tile-state.py")
Server = limits.Server

SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static long count, skipped;
static double total, longest;

int malloc_trim(size_t pad)
{
    static int (*real)(size_t);
    if (getenv("NV_BENCH_NO_TRIM")) {
        __atomic_add_fetch(&skipped, 1, __ATOMIC_RELAXED);
        return 0;
    }
    if (!real)
        real = (int (*)(size_t))dlsym(RTLD_NEXT, "malloc_trim");
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    int r = real(pad);
    clock_gettime(CLOCK_MONOTONIC, &b);
    double s = (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
    __atomic_add_fetch(&count, 1, __ATOMIC_RELAXED);
    /* Summed under no lock: a rare lost update only blurs the figure. */
    total += s;
    if (s > longest)
        longest = s;
    return r;
}

__attribute__((destructor)) static void report(void)
{
    const char* out = getenv("NV_BENCH_TRIM_REPORT");
    FILE* f = out ? fopen(out, "w") : NULL;
    if (f) {
        fprintf(f, "%ld %ld %.6f %.6f\n", count, skipped, total, longest);
        fclose(f);
    }
}
"""


def build_shim(folder):
    source = os.path.join(folder, "trim-shim.c")
    library = os.path.join(folder, "trim-shim.so")
    with open(source, "w") as f:
        f.write(SHIM)
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", library, source, "-ldl"], check=True)
    return library


class ShimServer(Server):
    """The worker's server with the trim shim preloaded."""

    def __init__(self, worker, options, shim, report, skip):
        env = dict(os.environ, LD_PRELOAD=shim, NV_BENCH_TRIM_REPORT=report)
        if skip:
            env["NV_BENCH_NO_TRIM"] = "1"
        else:
            env.pop("NV_BENCH_NO_TRIM", None)
        saved = dict(os.environ)
        os.environ.clear()
        os.environ.update(env)
        try:
            super().__init__(worker, options)
        finally:
            os.environ.clear()
            os.environ.update(saved)


def in_parallel(jobs):
    """Runs each callable on a thread of its own; the wall time of all."""
    threads = [threading.Thread(target=job) for job in jobs]
    begin = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.perf_counter() - begin


def trim_run(worker, folder, links, shim, skip):
    report = os.path.join(folder, "trims.txt")
    if os.path.exists(report):
        os.remove(report)
    server = ShimServer(worker, '{"threads": 8, "maxmemory": %d}' % (256 << 20), shim, report, skip)
    statuses = []
    try:
        def client(path):
            def run():
                for _ in range(2):
                    status, _ = server.get("decode", image=path, size="200,200", outputformat="png")
                    statuses.append(status)
            return run
        wall = in_parallel([client(p) for p in links])
    finally:
        server.quit()
    count, _, total, longest = open(report).read().split()
    return wall, int(count), float(total), float(longest), statuses


def hard_links(path, count):
    """`count` hard links of the file beside it (made once)."""
    stem, suffix = os.path.splitext(path)
    links = []
    for i in range(count):
        link = "%s-link%02d%s" % (stem, i, suffix)
        if not os.path.exists(link):
            os.link(path, link)
        links.append(link)
    return links


def part_trim(worker, folder, runs):
    print("trim: 8 clients, 2 thumbnails each of their own link of t16 (8 threads, maxmemory 256 MiB)")
    shim = build_shim(folder)
    links = hard_links(tile_state.make(folder, "t16"), 8)
    rows = {False: [], True: []}
    for _ in range(runs):
        for skip in (False, True):
            rows[skip].append(trim_run(worker, folder, links, shim, skip))
    for skip in (False, True):
        r = rows[skip]
        bad = [s for row in r for s in row[4] if s != 200]
        print("   %-9s wall median %6.2f s (min %6.2f, max %6.2f)  trims median %4d  trim time median %6.2f s"
              "  longest %5.2f s%s" % (
                  "no trims" if skip else "trims", statistics.median(x[0] for x in r), min(x[0] for x in r),
                  max(x[0] for x in r), statistics.median(x[1] for x in r), statistics.median(x[2] for x in r),
                  max(x[3] for x in r), "  non-200: %r" % bad if bad else ""))
    ratios = [a[0] / b[0] for a, b in zip(rows[False], rows[True])]
    print("   wall ratio trims / no trims, median of paired runs: %.2f" % statistics.median(ratios))


def big_jp2(folder, side):
    server_bench = _load("j2k_server", "j2k-server.py")
    return server_bench.opj_file(folder, side, "RPCL", True)


def part_copies(worker, folder, side, seconds):
    print("copies: 16 clients reading 256 x 256 scenes of one %d x %d JP2 (RPCL, PLT, 1024^2 tiles), %d s" %
          (side, side, seconds))
    path = big_jp2(folder, side)
    for maxmemory in (None, 128 << 20):
        options = {"threads": 16}
        if maxmemory:
            options["maxmemory"] = maxmemory
        server = Server(worker, json.dumps(options))
        try:
            idle = server.rss_mib()
            server.reset_peak()
            end = time.monotonic() + seconds
            statuses = []

            def client(seed):
                def run():
                    rng = random.Random(seed)
                    while time.monotonic() < end:
                        x = rng.randrange(0, side - 256)
                        y = rng.randrange(0, side - 256)
                        status, _ = server.get("decode", image=path, scene="%d,%d,256,256,1" % (x, y),
                                               outputformat="png")
                        statuses.append(status)
                return run
            in_parallel([client(i) for i in range(16)])
            heap = live_heap_mib(server.proc.pid)
            used = "  live heap %.1f MiB" % heap if heap is not None else ""
            bad = [s for s in statuses if s != 200]
            print("   maxmemory %-8s %5d requests  peak +%6.1f MiB  at the end +%6.1f MiB%s%s" % (
                "default" if not maxmemory else "%d MiB" % (maxmemory >> 20), len(statuses),
                server.peak_mib() - idle, server.rss_mib() - idle, used, "  non-200: %d" % len(bad) if bad else ""))
        finally:
            server.quit()


def one_tile_images(folder, side, count):
    """`count` copies (files of their own) of one side x side one-tile RPCL JP2 with PLT, opj_compress's
    default precincts."""
    base = plasma_jp2(folder, side, "one-tile-%d.jp2" % side, "-I", "-r", "20", "-p", "RPCL", "-PLT")
    paths = []
    for i in range(count):
        path = os.path.join(folder, "one-tile-%d-%02d.jp2" % (side, i))
        if not os.path.exists(path):
            shutil.copyfile(base, path + ".part")
            os.rename(path + ".part", path)
        paths.append(path)
    return paths


def alternating(workers, runs, measure, show):
    """measure(worker, run) of each worker in turn, `runs` times, the order reversed every other run; each
    result is shown as it comes. The results by worker name."""
    rows = {name: [] for name in workers}
    for run in range(runs):
        order = list(workers.items())
        if run % 2:
            order.reverse()
        for name, worker in order:
            rows[name].append(measure(worker, run))
            show(run, name, rows[name][-1])
    return rows


def random_scenes(server, paths, side, clients, seconds, seed, mode="tiles"):
    """`clients` clients asking 256 x 256 scenes for `seconds`: at random places of random images at mag 1
    ("tiles"), or panning at mag 1/4 ("pan": each client from a random place of a random image, a quarter
    of a scene to the right each request, the next row at the right edge). The wall time, each request's
    time and status (the text "failed: ..." where no answer came)."""
    end = time.monotonic() + seconds
    times, statuses = [], []

    def client(c):
        def run():
            rng = random.Random(seed * 1000 + c)
            shown = side // 4 if mode == "pan" else side
            path = rng.choice(paths)
            x, y = rng.randrange(0, shown - 256), rng.randrange(0, shown - 256)
            while time.monotonic() < end:
                if mode == "pan":
                    x += 64
                    if x > shown - 256:
                        x, y = 0, (y + 64) % (shown - 256)
                    scene = "%d,%d,256,256,0.25" % (x, y)
                else:
                    path = rng.choice(paths)
                    x, y = rng.randrange(0, side - 256), rng.randrange(0, side - 256)
                    scene = "%d,%d,256,256,1" % (x, y)
                begin = time.perf_counter()
                statuses.append(ask(server, image=path, scene=scene, outputformat="png"))
                times.append(time.perf_counter() - begin)
        return run
    return in_parallel([client(c) for c in range(clients)]), times, statuses


def ask(server, **query):
    """One "/decode": its status, or "failed: ..." where the connection gave no answer."""
    try:
        return server.get("decode", **query)[0]
    except OSError as e:
        return "failed: %s" % type(e).__name__


def stop(server):
    """Quits the server, or kills it where it cannot quit (gone, or stuck past the wait)."""
    try:
        if server.proc.poll() is None:
            server.quit()
    except (OSError, subprocess.TimeoutExpired):
        server.proc.kill()
        server.proc.wait()


def images_run(worker, paths, side, seconds, seed):
    server = Server(worker, "{}")
    try:
        # Every image opened once first: what is timed is serving them.
        in_parallel([lambda p=p: server.get("decode", image=p, scene="0,0,256,256,1", outputformat="png")
                     for p in paths])
        load = os.getloadavg()[0]
        wall, times, statuses = random_scenes(server, paths, side, 64, seconds, seed)
        rate = len(times) / wall
        times.sort()
        rng = random.Random(seed)
        turn = []
        for path in paths * 2:
            x, y = rng.randrange(0, side - 256), rng.randrange(0, side - 256)
            begin = time.perf_counter()
            statuses.append(server.get("decode", image=path, scene="%d,%d,256,256,1" % (x, y),
                                       outputformat="png")[0])
            turn.append(time.perf_counter() - begin)
        return {"rate": rate, "p50": times[len(times) // 2], "p99": times[int(len(times) * 0.99)],
                "turn": statistics.mean(turn), "load": load, "bad": [s for s in statuses if s != 200]}
    finally:
        server.quit()


def part_images(workers, folder, runs):
    side = int(os.environ.get("NV_BENCH_IMAGE_SIDE", "8192"))
    count = int(os.environ.get("NV_BENCH_IMAGES", "64"))
    seconds = int(os.environ.get("NV_BENCH_SECONDS", "30"))
    print("images: %d one-tile %d x %d RPCL/PLT JP2 files, 64 clients for %d s, then one client in turn" % (
        count, side, side, seconds))
    paths = one_tile_images(folder, side, count)
    rows = alternating(workers, runs, lambda worker, run: images_run(worker, paths, side, seconds, run),
                       lambda run, name, r: print(
                           "   run %d %-7s %6.1f requests/s  median %5.3f s  p99 %5.3f s  in turn %5.3f s/request"
                           "  load %5.1f%s" % (run, name, r["rate"], r["p50"], r["p99"], r["turn"], r["load"],
                                               "  non-200: %r" % r["bad"][:5] if r["bad"] else ""), flush=True))
    if len(workers) == 2:
        now, before = rows["this"], rows["before"]
        print("   paired ratios this / before, median (min-max): requests/s %.2f (%.2f-%.2f), p99 %.2f, in turn %.2f" % (
            statistics.median(a["rate"] / b["rate"] for a, b in zip(now, before)),
            min(a["rate"] / b["rate"] for a, b in zip(now, before)),
            max(a["rate"] / b["rate"] for a, b in zip(now, before)),
            statistics.median(a["p99"] / b["p99"] for a, b in zip(now, before)),
            statistics.median(a["turn"] / b["turn"] for a, b in zip(now, before))))


def plasma_jp2(folder, side, name, *options):
    """The side x side plasma picture (j2k-server.py's) as a JP2 by opj_compress with `options`, made once."""
    server_bench = _load("j2k_server", "j2k-server.py")
    path = os.path.join(folder, name)
    if not os.path.exists(path):
        print("making", name, flush=True)
        subprocess.run(["opj_compress", "-threads", "2", "-i", server_bench.plasma_ppm(folder, side), "-o",
                        path + ".part.jp2", *options], check=True, stdout=subprocess.DEVNULL)
        os.rename(path + ".part.jp2", path)
    return path


def one_tile_big(folder, side):
    """The plasma picture as one tile: RPCL, PLT, precincts 256, 20:1; in tiles of NV_BENCH_TILE pixels where
    that is set."""
    tile = int(os.environ.get("NV_BENCH_TILE", "0"))
    rate = os.environ.get("NV_BENCH_RATE", "20")
    named = "" if rate == "20" else "-r%s" % rate
    if tile > 0:
        return plasma_jp2(folder, side, "tiled-%d-%d-RPCL-PLT%s.jp2" % (tile, side, named), "-p", "RPCL", "-c",
                          "[256,256]", "-r", rate, "-PLT", "-t", "%d,%d" % (tile, tile))
    return plasma_jp2(folder, side, "one-tile-%d-RPCL-PLT%s.jp2" % (side, named), "-p", "RPCL", "-c", "[256,256]",
                      "-r", rate, "-PLT")


# The worker's "maxmemory" when it is given none, and what the goals allow above a limit (all resident
# memory above the idle worker).
DEFAULT_MAXMEMORY_MIB = 1024
SLACK_MIB = 32
CLIENT_MODES = {"tiles": "random tiles, mag 1", "pan": "panning, mag 1/4"}
CLIENT_CASES = {"1": "1 client, one image", "16": "16 clients, one image", "64": "64 clients, one image",
                "64i": "64 clients, 64 images"}


def named_workers(worker):
    """This worker first, then those NV_BENCH_BEFORE (the reference build) and NV_BENCH_BEFORE2 (the floor)
    name, each by its checkout's folder (<checkout>/build/release/bin/imbrix-worker)."""
    named = {"this": worker}
    for key in ("NV_BENCH_BEFORE", "NV_BENCH_BEFORE2"):
        if os.environ.get(key):
            checkout = os.environ[key]
            for _ in range(4):
                checkout = os.path.dirname(checkout)
            name = os.path.basename(checkout)
            for prefix in ("base-", "ref-"):
                name = name[len(prefix):] if name.startswith(prefix) else name
            named[name or key] = os.environ[key]
    return named


def limit_text(maxmemory):
    return "default" if maxmemory is None else "%d MiB" % maxmemory


def matrix_cells():
    """The clients cells to run: (case, threads, "maxmemory" in MiB or None for the default), "threads" being
    "default" (not passed: the core count) or "clients" (as many as the clients). NV_BENCH_CELLS names cells
    one by one ("16:default:128,64i:clients:default"); otherwise NV_BENCH_CASES ("1,16,64,64i"), NV_BENCH_THREADS
    ("default,clients") and NV_BENCH_MAXMEMORY ("default,256,128", MiB) pick each axis, all of each by default."""
    if os.environ.get("NV_BENCH_CELLS"):
        cells = [tuple(cell.split(":")) for cell in os.environ["NV_BENCH_CELLS"].split(",")]
        cells = [cell if len(cell) != 3 else cell + ("tiles",) for cell in cells]
    else:
        cells = [(case, threads, memory, mode)
                 for mode in os.environ.get("NV_BENCH_MODES", "tiles,pan").split(",")
                 for memory in os.environ.get("NV_BENCH_MAXMEMORY", "default,256,128,64").split(",")
                 for threads in os.environ.get("NV_BENCH_THREADS", "default,clients").split(",")
                 for case in os.environ.get("NV_BENCH_CASES", "1,16,64,64i").split(",")]
    for cell in cells:
        if len(cell) != 4 or cell[0] not in CLIENT_CASES or cell[1] not in ("default", "clients") or not (
                cell[2] == "default" or cell[2].isdigit()) or cell[3] not in CLIENT_MODES:
            sys.exit("unknown clients cell %r: case:threads:maxmemory[:mode], case one of %s, threads default or"
                     " clients, maxmemory default or MiB, mode one of %s" % (
                         ":".join(cell), ", ".join(CLIENT_CASES), ", ".join(CLIENT_MODES)))
    return [(case, threads, None if memory == "default" else int(memory), mode)
            for case, threads, memory, mode in cells]


def clients_run(worker, paths, side, clients, threads, maxmemory, seconds, seed, mode="tiles"):
    """One server (`threads` request threads, or the default where None; `maxmemory` MiB, or the default where
    None), one request per client first so that the copies are open, then `clients` clients for `seconds`.
    Requests per second and the worker's CPU per request over that window; peak and end resident memory above
    the idle worker; the one-minute load before and after the window."""
    options = {}
    if threads:
        options["threads"] = threads
    if maxmemory:
        options["maxmemory"] = maxmemory << 20
    server = Server(worker, json.dumps(options))
    try:
        time.sleep(0.5)
        idle = server.rss_mib()
        server.reset_peak()
        opened = []
        in_parallel([lambda c=c: opened.append(ask(server, image=paths[c % len(paths)], scene="0,0,256,256,1",
                                                   outputformat="png")) for c in range(clients)])
        load = os.getloadavg()[0]
        cpu = server.cpu_seconds()
        wall, _, statuses = random_scenes(server, paths, side, clients, seconds, seed, mode)
        cpu = server.cpu_seconds() - cpu
        return {"rate": len(statuses) / wall, "cpu": cpu / max(len(statuses), 1), "peak": server.peak_mib() - idle,
                "end": server.rss_mib() - idle, "load": load, "load_end": os.getloadavg()[0],
                "bad": [s for s in opened + statuses if s != 200]}
    finally:
        stop(server)


def paired_ratio(rows, a, b, key):
    """a's `key` over b's, paired run by run: (median, least, most), or None."""
    values = [x[key] / y[key] for x, y in zip(rows[a], rows[b]) if y[key]]
    return (statistics.median(values), min(values), max(values)) if values else None


def ratio_text(ratio):
    return "%.2f (%.2f-%.2f)" % ratio if ratio else "-"


def load_text(runs):
    loads = [r[key] for r in runs for key in ("load", "load_end")]
    return "%.0f-%.0f" % (min(loads), max(loads))


def clients_verdict(rows, names, maxmemory):
    """Whether the reference build (names[1]) stayed within "maxmemory" + 32 MiB at its peak (None without it),
    and the goals this build missed (an empty list where it met them all): on the median of the paired ratios,
    at least 0.95 of the reference's rate at most 1.05x its CPU per request where the reference stayed within,
    else at least the floor's (names[2]) rate; its peak within "maxmemory" + 32 MiB and, at the default, within
    1.5x the reference's + 32 MiB (largest peaks of each); every request answered."""
    this = names[0]
    limit = (maxmemory or DEFAULT_MAXMEMORY_MIB) + SLACK_MIB
    peak = max(r["peak"] for r in rows[this])
    missed = []
    if any(r["bad"] for r in rows[this]):
        missed.append("not all answered")
    if peak > limit:
        missed.append("peak +%.0f > +%d" % (peak, limit))
    if len(names) < 2:
        # Memory alone is not the goal: the speed columns need a reference.
        missed.append("no reference build (NV_BENCH_BEFORE) to judge the speed by")
        return None, missed
    ref = names[1]
    ref_peak = max(r["peak"] for r in rows[ref])
    within = ref_peak <= limit
    if within:
        rate, cpu = paired_ratio(rows, this, ref, "rate"), paired_ratio(rows, this, ref, "cpu")
        if not rate or rate[0] < 0.95:
            missed.append("rate %s of %s" % (ratio_text(rate), ref))
        if not cpu or cpu[0] > 1.05:
            missed.append("CPU %s of %s" % (ratio_text(cpu), ref))
    elif len(names) > 2:
        rate = paired_ratio(rows, this, names[2], "rate")
        if not rate or rate[0] < 1.0:
            missed.append("rate %s of %s" % (ratio_text(rate), names[2]))
    else:
        missed.append("no floor build to judge the rate by")
    if maxmemory is None and peak > 1.5 * ref_peak + SLACK_MIB:
        missed.append("peak +%.0f > 1.5 x %s's +%.0f + %d" % (peak, ref, ref_peak, SLACK_MIB))
    return within, missed


def part_clients(workers, folder, side, runs):
    seconds = float(os.environ.get("NV_BENCH_SECONDS", "8"))
    cells = matrix_cells()
    names = list(workers)
    big = one_tile_big(folder, side)
    links = hard_links(big, 64)
    cases = {"1": (1, [big]), "16": (16, [big]), "64": (64, [big]), "64i": (64, links)}
    print("clients: one-tile %d x %d RPCL/PLT JP2 and 64 hard links of it, 256 x 256 scenes at random (mag 1),"
          " %g s a run; %d cells x %d builds x %d runs (about %.0f min)" % (
              side, side, seconds, len(cells), len(names), runs, len(cells) * len(names) * runs * (seconds + 6) / 60),
          flush=True)
    table = []
    for case, threads_choice, maxmemory, mode in cells:
        clients, paths = cases[case]
        threads = clients if threads_choice == "clients" else None
        label = "%s, threads %s, maxmemory %s, %s" % (CLIENT_CASES[case], threads or "default",
                                                    limit_text(maxmemory), CLIENT_MODES[mode])
        rows = alternating(
            workers, runs,
            lambda worker, run: clients_run(worker, paths, side, clients, threads, maxmemory, seconds, run, mode),
            lambda run, name, r: print(
                "   %s: run %d %-8s %7.1f requests/s  cpu %7.4f s/request  peak +%6.1f MiB  end +%6.1f MiB"
                "  load %5.1f-%5.1f%s" % (label, run, name, r["rate"], r["cpu"], r["peak"], r["end"], r["load"],
                                          r["load_end"], "  not answered: %r" % r["bad"][:5] if r["bad"] else ""),
                flush=True))
        within, missed = clients_verdict(rows, names, maxmemory)
        table.append((case, threads, maxmemory, mode, rows, within, missed))
    print_clients_table(table, names)


def print_clients_table(table, names):
    """One row per cell, as a Markdown table: medians of requests per second and CPU per request of each build
    (this first), this build's paired ratios to each other build, the largest peak of each, this build's
    largest end, the load range, whether the reference stayed within "maxmemory" + 32 MiB, and the goals."""
    others = names[1:]
    head = (["case", "scenes", "threads", "maxmemory", "requests/s (%s)" % " / ".join(names),
             "CPU ms/request (%s)" % " / ".join(names)] +
            ["this / %s rate, CPU" % n for n in others] +
            ["peak MiB (%s)" % " / ".join(names), "end MiB (this)", "load"] +
            (["%s within" % others[0], "goals"] if others else ["goals"]))
    print("\n| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for case, threads, maxmemory, mode, rows, within, missed in table:
        cells = [CLIENT_CASES[case], CLIENT_MODES[mode], str(threads or "default"), limit_text(maxmemory),
                 " / ".join("%.1f" % statistics.median(r["rate"] for r in rows[n]) for n in names),
                 " / ".join("%.1f" % (1000 * statistics.median(r["cpu"] for r in rows[n])) for n in names)]
        cells += ["%s, %s" % (ratio_text(paired_ratio(rows, "this", n, "rate")),
                              ratio_text(paired_ratio(rows, "this", n, "cpu"))) for n in others]
        cells += [" / ".join("+%.0f" % max(r["peak"] for r in rows[n]) for n in names),
                  "+%.0f" % max(r["end"] for r in rows["this"]),
                  load_text([r for n in names for r in rows[n]])]
        if others:
            cells.append("yes" if within else "no")
        cells.append("met" if not missed else "missed: " + "; ".join(missed))
        print("| " + " | ".join(cells) + " |")
    print(flush=True)


def lossless_tiled(folder, side):
    """The plasma picture, lossless, in 256 x 256 tiles (opj_compress's defaults otherwise)."""
    return plasma_jp2(folder, side, "rgb-%d-lossless-t256.jp2" % side, "-t", "256,256")


INFLIGHT = ("thumbs4-256", "thumbs8-256", "thumbs4-default", "thumbs8-default", "large3-256", "regions16-128")


def inflight_case(folder, name, seed):
    """A case of the inflight part: (what it is, "maxmemory" MiB or None, one list of "/decode" queries per
    client, each client asking its own in turn)."""
    flat = _load("j2k_flat_thumbnail", "j2k-flat-thumbnail.py")
    kind, memory = name.split("-")
    maxmemory = None if memory == "default" else int(memory)
    if kind in ("thumbs4", "thumbs8"):
        count = int(kind[len("thumbs"):])
        paths = hard_links(flat.plasma(folder, 4096), 8)[:count]
        what = "%d thumbnails 200 x 200 at once, opj_compress -n 1 -b 4,4 4096 x 4096, %d hard links" % (count, count)
        return what, maxmemory, [[dict(image=p, size="200,200")] for p in paths]
    if kind == "large3":
        flat_memory = _load("j2k_flat_memory", "j2k-flat-memory.py")
        paths = hard_links(flat_memory.large_rgb(folder), 3)
        what = "3 thumbnails 200 x 200 at once, opj_compress -n 1 RGB 8192 x 8192 lossless, 3 hard links"
        return what, maxmemory, [[dict(image=p, size="200,200")] for p in paths]
    # regions16
    side = int(os.environ.get("NV_BENCH_REGION_SIDE", "8192"))
    regions = int(os.environ.get("NV_BENCH_REGIONS", "3"))
    path = lossless_tiled(folder, side)
    rng = random.Random(seed)
    clients = [[dict(image=path, scene="%d,%d,1536,1536,1" % (rng.randrange(0, side - 1536),
                                                              rng.randrange(0, side - 1536)))
                for _ in range(regions)] for _ in range(16)]
    what = ("16 clients, %d regions 1536 x 1536 (mag 1) each, one lossless %d x %d JP2 in 256 x 256 tiles" %
            (regions, side, side))
    return what, maxmemory, clients


def inflight_run(worker, warm, clients, maxmemory, settle=0.0):
    """One server of as many request threads as clients, warmed by a small thumbnail; then every client at
    once, each asking its queries in turn: wall time, the worker's CPU, peak and end resident memory above the
    idle worker (the end taken `settle` seconds after the last answer), the statuses and the one-minute load
    before and after."""
    options = {"threads": len(clients)}
    if maxmemory:
        options["maxmemory"] = maxmemory << 20
    server = Server(worker, json.dumps(options))
    try:
        ask(server, image=warm, size="64", outputformat="tiff")
        time.sleep(0.3)
        idle = server.rss_mib()
        server.reset_peak()
        load, cpu = os.getloadavg()[0], server.cpu_seconds()
        statuses = []

        def client(queries):
            def run():
                for query in queries:
                    statuses.append(ask(server, outputformat="tiff", **query))
            return run
        wall = in_parallel([client(queries) for queries in clients])
        cpu = server.cpu_seconds() - cpu
        time.sleep(settle)
        return {"wall": wall, "cpu": cpu, "peak": server.peak_mib() - idle, "end": server.rss_mib() - idle, "load": load, "load_end": os.getloadavg()[0],
                "answered": statuses.count(200), "asked": len(statuses), "bad": [s for s in statuses if s != 200]}
    finally:
        stop(server)


def part_inflight(workers, folder, runs):
    flat = _load("j2k_flat_thumbnail", "j2k-flat-thumbnail.py")
    warm = flat.warm(folder)
    names = list(workers)
    chosen = os.environ.get("NV_BENCH_INFLIGHT", ",".join(INFLIGHT)).split(",")
    if set(chosen) - set(INFLIGHT):
        sys.exit("unknown inflight case %s: one of %s" % (", ".join(sorted(set(chosen) - set(INFLIGHT))),
                                                          ", ".join(INFLIGHT)))
    print("inflight: reads at once within \"maxmemory\" + %d MiB above the idle worker; %d runs, builds alternating"
          % (SLACK_MIB, runs), flush=True)
    table = []
    for name in chosen:
        what, maxmemory, clients = inflight_case(folder, name, 1)
        label = "%s, maxmemory %s" % (name, limit_text(maxmemory))
        print("   %s: %s" % (name, what), flush=True)
        rows = alternating(workers, runs, lambda worker, run: inflight_run(worker, warm, clients, maxmemory),
                           lambda run, build, r: print(
                               "   %s: run %d %-8s answered %d/%d  wall %7.2f s  cpu %7.2f s  peak +%6.1f MiB"
                               "  end +%6.1f MiB  load %5.1f-%5.1f%s" % (
                                   label, run, build, r["answered"], r["asked"], r["wall"], r["cpu"], r["peak"],
                                   r["end"], r["load"], r["load_end"],
                                   "  not answered: %r" % r["bad"][:5] if r["bad"] else ""), flush=True))
        table.append((name, maxmemory, rows))
    print_inflight_table(table, names)


def print_inflight_table(table, names):
    """One row per case and build, as a Markdown table; on this build's row whether it met the goals: its peak
    within "maxmemory" + 32 MiB in every run, and every request answered where the reference build (names[1])
    answered every one in a run."""
    head = ["case", "maxmemory", "build", "answered", "wall s", "CPU s", "peak MiB", "end MiB", "load", "goals"]
    print("\n| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for name, maxmemory, rows in table:
        limit = (maxmemory or DEFAULT_MAXMEMORY_MIB) + SLACK_MIB
        for build in names:
            runs = rows[build]
            goals = ""
            if build == "this":
                peak = max(r["peak"] for r in runs)
                missed = ["peak +%.0f > +%d" % (peak, limit)] if peak > limit else []
                ref_answers = len(names) > 1 and any(r["answered"] == r["asked"] for r in rows[names[1]])
                if any(r["answered"] < r["asked"] for r in runs) and (ref_answers or len(names) == 1):
                    missed.append("not all answered")
                goals = "met" if not missed else "missed: " + "; ".join(missed)
            print("| " + " | ".join([
                name, limit_text(maxmemory), build, ", ".join("%d/%d" % (r["answered"], r["asked"]) for r in runs),
                ", ".join("%.1f" % r["wall"] for r in runs), ", ".join("%.1f" % r["cpu"] for r in runs),
                ", ".join("+%.0f" % r["peak"] for r in runs), ", ".join("+%.0f" % r["end"] for r in runs),
                load_text(runs), goals]) + " |")
    print(flush=True)


LINE = ("mag05-256", "mag025-256", "mag025x8-default", "scenes8-64", "scenes8-default", "rgbthumbs8-64",
        "thumbs4-256", "unread48-64")


def grk_rgb(folder):
    """grk_compress -n 1 -I -r 20 of the 8192 x 8192 RGB plasma (j2k-server.py's), made once."""
    path = os.path.join(folder, "rgb-8192-grk-n1-I-r20.j2k")
    if not os.path.exists(path):
        server_bench = _load("j2k_server", "j2k-server.py")
        print("making", os.path.basename(path), flush=True)
        subprocess.run(["grk_compress", "-i", server_bench.plasma_ppm(folder, 8192), "-o", path + ".part.j2k",
                        "-n", "1", "-I", "-r", "20"], check=True, stdout=subprocess.DEVNULL)
        os.rename(path + ".part.j2k", path)
    return path


def tiled_tiff(folder):
    """The 4096 x 4096 RGB plasma as a tiled TIFF (256 x 256 tiles, no compression), made once."""
    path = os.path.join(folder, "rgb-4096-tiled.tif")
    if not os.path.exists(path):
        server_bench = _load("j2k_server", "j2k-server.py")
        subprocess.run(["gdal_translate", "-q", "-co", "TILED=YES", server_bench.plasma_ppm(folder, 4096),
                        path + ".part.tif"], check=True)
        os.rename(path + ".part.tif", path)
    return path


def line_case(folder, name):
    """A case of the line part: (what it is, "maxmemory" MiB or None, one list of "/decode" queries per client).
    Every client reads its own hard link (its own image to the cache), but in unread48, whose clients ask
    scenes of one TIFF."""
    kind, memory = name.split("-")
    maxmemory = None if memory == "default" else int(memory)
    if kind in ("mag05", "mag025", "mag025x8", "thumbs4"):
        flat = _load("j2k_flat_thumbnail", "j2k-flat-thumbnail.py")
        count = 8 if kind.endswith("x8") else 4
        paths = hard_links(flat.plasma(folder, 4096), 8)[:count]
        if kind == "thumbs4":
            return ("4 thumbnails 200 x 200 at once, opj_compress -n 1 -b 4,4 grey 4096 x 4096, 4 hard links",
                    maxmemory, [[dict(image=p, size="200,200")] for p in paths])
        mag = "0.5" if kind == "mag05" else "0.25"
        return ("%d clients at once, the whole picture at mag %s, opj_compress -n 1 -b 4,4 grey 4096 x 4096, %d hard"
                " links" % (count, mag, count), maxmemory, [[dict(image=p, mag=mag)] for p in paths])
    if kind in ("scenes8", "rgbthumbs8"):
        paths = hard_links(grk_rgb(folder), 8)
        if kind == "rgbthumbs8":
            return ("8 thumbnails 200 x 200 at once, grk_compress -n 1 -I -r 20 RGB 8192 x 8192, 8 hard links",
                    maxmemory, [[dict(image=p, size="200,200")] for p in paths])
        # The four quarters of the 2048 x 2048 picture at mag 0.25, twice over.
        return ("8 scenes 1024 x 1024 at mag 0.25 at once, grk_compress -n 1 -I -r 20 RGB 8192 x 8192, 8 hard links",
                maxmemory, [[dict(image=p, scene="%d,%d,1024,1024,0.25" % (1024 * (c % 2), 1024 * (c // 2 % 2)))]
                            for c, p in enumerate(paths)])
    # unread48
    tiff = tiled_tiff(folder)
    return ("48 clients, each a 2048 x 1536 scene (mag 1) of a tiled 4096 x 4096 RGB TIFF as an uncompressed TIFF"
            " (9 MiB), reading nothing of the reply for NV_BENCH_HOLD s", maxmemory,
            [[dict(image=tiff, scene="%d,%d,2048,1536,1" % (256 * (c % 8), 256 * (c // 8)), tiffcompression="raw")]
             for c in range(48)])


def timed_get(server, endpoint, timeout, **query):
    """One request with its own time limit: (status or "failed: ...", seconds)."""
    begin = time.perf_counter()
    try:
        with urllib.request.urlopen(server.url(endpoint, **query), timeout=timeout) as r:
            r.read()
            status = r.status
    except urllib.error.HTTPError as e:
        status = e.code
    except OSError as e:
        status = "failed: %s" % type(e).__name__
    return status, time.perf_counter() - begin


def unread_run(worker, warm, clients, maxmemory, hold, settle):
    """One server of as many request threads as clients; every client sends its "/decode" and reads nothing for
    `hold` seconds, while "/info" of the image is asked halfway; then every client reads its reply. The peak
    above the idle worker while they hold, "/info"'s status and time, and, as in inflight_run, the statuses,
    the time of the last answer, the worker's CPU up to it and what it keeps `settle` seconds later."""
    image = clients[0][0]["image"]
    server = Server(worker, json.dumps({"threads": len(clients), "maxmemory": maxmemory << 20}))
    held = []
    try:
        ask(server, image=warm, size="64", outputformat="tiff")
        server.get("info", image=image)
        time.sleep(0.3)
        idle = server.rss_mib()
        server.reset_peak()
        load, cpu = os.getloadavg()[0], server.cpu_seconds()
        begin = time.perf_counter()
        for (query,) in clients:
            held.append(socket.create_connection(("127.0.0.1", server.port), timeout=600))
            target = "/decode?" + urllib.parse.urlencode(dict(outputformat="tiff", **query))
            held[-1].sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % target).encode())
        time.sleep(hold / 2)
        info, info_seconds = timed_get(server, "info", hold, image=image)
        time.sleep(max(0.0, begin + hold - time.perf_counter()))
        peak = server.peak_mib() - idle
        statuses, sizes = [], []

        def read(sock):
            def run():
                try:
                    reply = http.client.HTTPResponse(sock)
                    reply.begin()
                    sizes.append(len(reply.read()))
                    statuses.append(reply.status)
                except OSError as e:
                    statuses.append("failed: %s" % type(e).__name__)
            return run
        in_parallel([read(sock) for sock in held])
        wall = time.perf_counter() - begin
        cpu = server.cpu_seconds() - cpu
        time.sleep(settle)
        return {"wall": wall, "cpu": cpu, "peak": peak, "peak_after": server.peak_mib() - idle,
                "end": server.rss_mib() - idle, "load": load, "load_end": os.getloadavg()[0],
                "answered": statuses.count(200), "asked": len(statuses), "bad": [s for s in statuses if s != 200],
                "info": info, "info_seconds": info_seconds, "reply_mib": max(sizes, default=0) / 1048576.0}
    finally:
        for sock in held:
            sock.close()
        stop(server)


def part_line(workers, folder, runs):
    """Every request's memory in one line: the cases of LINE (NV_BENCH_LINE picks some), each on a server of
    as many threads as clients, the builds alternating."""
    flat = _load("j2k_flat_thumbnail", "j2k-flat-thumbnail.py")
    warm = flat.warm(folder)
    if os.environ.get("NV_BENCH_NAME"):
        workers = dict([(os.environ["NV_BENCH_NAME"], w) if n == "this" else (n, w) for n, w in workers.items()])
    names = list(workers)
    hold = float(os.environ.get("NV_BENCH_HOLD", "10"))
    settle = float(os.environ.get("NV_BENCH_SETTLE", "3"))
    chosen = os.environ.get("NV_BENCH_LINE", ",".join(LINE)).split(",")
    if set(chosen) - set(LINE):
        sys.exit("unknown line case %s: one of %s" % (", ".join(sorted(set(chosen) - set(LINE))), ", ".join(LINE)))
    print("line: reads and replies at once within \"maxmemory\" + %d MiB above the idle worker; %d run(s), builds"
          " %s alternating" % (SLACK_MIB, runs, ", ".join(names)), flush=True)
    table = []
    for name in chosen:
        what, maxmemory, clients = line_case(folder, name)
        label = "%s, maxmemory %s" % (name, limit_text(maxmemory))
        print("   %s: %s" % (name, what), flush=True)
        if name.startswith("unread"):
            def measure(worker, run):
                return unread_run(worker, warm, clients, maxmemory, hold, settle)
        else:
            def measure(worker, run):
                return inflight_run(worker, warm, clients, maxmemory, settle)
        rows = alternating(workers, runs, measure, lambda run, build, r: print(
            "   %s: run %d %-8s answered %d/%d  last answer %7.2f s  cpu %7.2f s  peak +%6.1f MiB  kept +%6.1f MiB"
            "  load %5.1f-%5.1f%s%s" % (
                label, run, build, r["answered"], r["asked"], r["wall"], r["cpu"], r["peak"], r["end"], r["load"],
                r["load_end"], "  /info %s in %.2f s, reply %.1f MiB, peak after reading +%.1f MiB" % (
                    r["info"], r["info_seconds"], r["reply_mib"], r["peak_after"]) if "info" in r else "",
                "  not answered: %r" % r["bad"][:5] if r["bad"] else ""), flush=True))
        table.append((name, maxmemory, rows))
    print_line_table(table, names)


def line_missed(name, maxmemory, rows, names, build):
    """The goals `build` missed in a line case (an empty list where it met them all): every answer 200, peak and
    kept within "maxmemory" + 32 MiB, and the worker's CPU (median of the runs) within 1.25x that of the
    reference build (names[1], NV_BENCH_BEFORE); for unread48, the peak while the clients hold within
    "maxmemory" + 32 MiB and "/info" answered meanwhile."""
    limit = (maxmemory or DEFAULT_MAXMEMORY_MIB) + SLACK_MIB
    runs = rows[build]
    peak = max(r["peak"] for r in runs)
    missed = ["peak +%.0f > +%d" % (peak, limit)] if peak > limit else []
    if name.startswith("unread"):
        bad = [r["info"] for r in runs if r["info"] != 200]
        return missed + (["/info %s" % bad[0]] if bad else [])
    kept = max(r["end"] for r in runs)
    if kept > limit:
        missed.append("kept +%.0f > +%d" % (kept, limit))
    if any(r["bad"] for r in runs):
        missed.append("not all 200")
    if len(names) > 1 and build != names[1]:
        cpu, ref = (statistics.median(r["cpu"] for r in rows[n]) for n in (build, names[1]))
        if cpu > 1.25 * ref:
            missed.append("CPU %.0f s > 1.25 x %s's %.0f s" % (cpu, names[1], ref))
    return missed


def print_line_table(table, names):
    """One row per case and build, as a Markdown table, each figure run by run; on the first build's row whether
    it met the goals (line_missed)."""
    head = ["case", "maxmemory", "build", "answered", "last answer s", "CPU s", "peak MiB", "kept MiB", "/info",
            "load", "goals"]
    print("\n| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for name, maxmemory, rows in table:
        for build in names:
            runs = rows[build]
            goals = ""
            if build == names[0]:
                missed = line_missed(name, maxmemory, rows, names, build)
                goals = "met" if not missed else "missed: " + "; ".join(missed)
            info = ", ".join("%s in %.2f s" % (r["info"], r["info_seconds"]) for r in runs if "info" in r) or "-"
            print("| " + " | ".join([
                name, limit_text(maxmemory), build,
                ", ".join("%d/%d%s" % (r["answered"], r["asked"], " (%s)" % ", ".join(sorted(set(map(str, r["bad"]))))
                                       if r["bad"] else "") for r in runs),
                ", ".join("%.1f" % r["wall"] for r in runs), ", ".join("%.1f" % r["cpu"] for r in runs),
                ", ".join("+%.0f" % r["peak"] for r in runs), ", ".join("+%.0f" % r["end"] for r in runs),
                info, load_text(runs), goals]) + " |")
    print(flush=True)


def live_heap_mib(pid):
    """The worker's live heap (glibc's mallinfo2: in-use plus mapped) through gdb; None without gdb."""
    if not shutil.which("gdb"):
        return None
    out = subprocess.run(["gdb", "-q", "-batch", "-p", str(pid), "-ex",
                          "print (unsigned long)((size_t*)&(struct mallinfo2)mallinfo2())[0]", "-ex",
                          "print ((struct mallinfo2)mallinfo2()).uordblks + ((struct mallinfo2)mallinfo2()).hblkhd"],
                         capture_output=True, text=True).stdout
    values = [line.split("=")[-1].strip() for line in out.splitlines() if line.startswith("$")]
    try:
        return int(values[-1]) / 1048576.0
    except (IndexError, ValueError):
        return None


def part_uuid(worker, folder):
    print("uuid: 64 hard links of a JP2 of 100,000 uuid boxes, /info each in turn (4 threads, maxmemory 256 MiB)")
    hostile = _load("j2k_hostile", "j2k-hostile.py")
    plain = hostile.plain_jp2(folder)
    path = os.path.join(folder, "uuid-100000.jp2")
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.write(plain + hostile.box(b"uuid", bytes(range(16)) + bytes(8)) * 100000)
    links = hard_links(path, 64)
    server = Server(worker, '{"threads": 4, "maxmemory": %d}' % (256 << 20))
    try:
        server.get("info", image=os.path.join(folder, "plain.jp2"))
        idle = server.rss_mib()
        heap_idle = live_heap_mib(server.proc.pid)
        statuses = set()
        for link in links:
            statuses.add(server.get("info", image=link)[0])
        end = server.rss_mib() - idle
        time.sleep(5)
        later = server.rss_mib() - idle
        heap = live_heap_mib(server.proc.pid)
        print("   statuses %s: resident +%.1f MiB at the end, +%.1f MiB 5 s later; live heap %s" % (
            sorted(statuses), end, later,
            "+%.1f MiB" % (heap - heap_idle) if heap is not None and heap_idle is not None else "n/a"))
    finally:
        server.quit()


def main():
    worker = sys.argv[1]
    folder = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp(prefix="nv_j2k_cache_memory.")
    os.makedirs(folder, exist_ok=True)
    parts = set(sys.argv[3:]) or {"trim", "copies", "uuid", "images", "clients", "inflight", "line"}
    asked_runs = os.environ.get("NV_BENCH_RUNS")
    runs = int(asked_runs or "5")
    workers = {"this": worker}
    if os.environ.get("NV_BENCH_BEFORE"):
        workers["before"] = os.environ["NV_BENCH_BEFORE"]
    side = int(os.environ.get("NV_BENCH_SIDE", "16384"))
    print("load average at start: %.2f %.2f %.2f" % os.getloadavg())
    if "trim" in parts:
        part_trim(worker, folder, runs)
    if "uuid" in parts:
        part_uuid(worker, folder)
    if "copies" in parts:
        for run in range(runs if len(workers) > 1 else 1):
            for name, each in (list(workers.items())[::-1] if run % 2 else workers.items()):
                if len(workers) > 1:
                    print("   run %d, %s (load %.1f)" % (run, name, os.getloadavg()[0]))
                part_copies(each, folder, side, int(os.environ.get("NV_BENCH_SECONDS", "30")))
    if "images" in parts:
        part_images(workers, folder, runs)
    if "clients" in parts:
        part_clients(named_workers(worker), folder, side, int(asked_runs or "2"))
    if "inflight" in parts:
        part_inflight(named_workers(worker), folder, int(asked_runs or "2"))
    if "line" in parts:
        part_line(named_workers(worker), folder, int(asked_runs or "1"))
    print("load average at end: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
