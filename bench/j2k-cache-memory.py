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
  clients many clients on one-tile images: one NV_BENCH_SIDE (16384) square RGB RPCL JP2 with PLT,
          precincts 256, 20:1, no tiles (opj_compress -p RPCL -c [256,256] -r 20 -PLT), and 64 hard
          links of it (other path texts, so other images to the cache). 1, 16 and 64 clients on the
          one image, and 64 clients over the 64 links, each asking 256 x 256 scenes at random places
          (mag 1) for NV_BENCH_SECONDS, on a server of as many threads as clients, at the default
          "maxmemory" and at 128 MiB, after one request per client to open the copies: requests per
          second, and resident memory above the idle worker at its peak and at the end, with the load.
          NV_BENCH_BEFORE (and NV_BENCH_BEFORE2) name older workers: each case alternates them with
          this one, and paired ratios are given. NV_BENCH_CASES picks cases ("1,16,64,64i").
Release build; not run by ctest. With NV_BENCH_BEFORE set, "copies" also alternates the two.
"""

import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time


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
    server_bench = _load("j2k_server", "j2k-server.py")
    base = os.path.join(folder, "one-tile-%d.jp2" % side)
    if not os.path.exists(base):
        print("making", os.path.basename(base), flush=True)
        subprocess.run(["opj_compress", "-threads", "4", "-i", server_bench.plasma_ppm(folder, side), "-o",
                        base + ".part.jp2", "-I", "-r", "20", "-p", "RPCL", "-PLT"], check=True,
                       stdout=subprocess.DEVNULL)
        os.rename(base + ".part.jp2", base)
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


def random_scenes(server, paths, side, clients, seconds, seed):
    """`clients` clients asking 256 x 256 scenes (mag 1) at random places of random images for `seconds`:
    the wall time, each request's time and status."""
    end = time.monotonic() + seconds
    times, statuses = [], []

    def client(c):
        def run():
            rng = random.Random(seed * 1000 + c)
            while time.monotonic() < end:
                path = rng.choice(paths)
                x, y = rng.randrange(0, side - 256), rng.randrange(0, side - 256)
                begin = time.perf_counter()
                status, _ = server.get("decode", image=path, scene="%d,%d,256,256,1" % (x, y), outputformat="png")
                times.append(time.perf_counter() - begin)
                statuses.append(status)
        return run
    return in_parallel([client(c) for c in range(clients)]), times, statuses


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


def one_tile_big(folder, side):
    """The plasma picture as one tile: RPCL, PLT, precincts 256, 20:1."""
    server_bench = _load("j2k_server", "j2k-server.py")
    path = os.path.join(folder, "one-tile-%d-RPCL-PLT.jp2" % side)
    if not os.path.exists(path):
        print("making", os.path.basename(path), flush=True)
        subprocess.run(["opj_compress", "-threads", "2", "-i", server_bench.plasma_ppm(folder, side), "-o",
                        path + ".part.jp2", "-p", "RPCL", "-c", "[256,256]", "-r", "20", "-PLT"], check=True,
                       stdout=subprocess.DEVNULL)
        os.rename(path + ".part.jp2", path)
    return path


def clients_run(worker, paths, side, clients, seconds, maxmemory, seed):
    options = {"threads": clients}
    if maxmemory:
        options["maxmemory"] = maxmemory
    server = Server(worker, json.dumps(options))
    try:
        time.sleep(0.5)
        idle = server.rss_mib()
        server.reset_peak()
        # One request per client first, so the copies are open: what is timed is serving.
        in_parallel([lambda c=c: server.get("decode", image=paths[c % len(paths)], scene="0,0,256,256,1",
                                            outputformat="png") for c in range(clients)])
        load = os.getloadavg()[0]
        cpu = server.cpu_seconds()
        wall, _, statuses = random_scenes(server, paths, side, clients, seconds, seed)
        cpu = server.cpu_seconds() - cpu
        return {"rate": len(statuses) / wall, "cpu": cpu / max(len(statuses), 1), "peak": server.peak_mib() - idle,
                "end": server.rss_mib() - idle, "load": load, "bad": [s for s in statuses if s != 200]}
    finally:
        server.quit()


def part_clients(workers, folder, side, runs):
    seconds = int(os.environ.get("NV_BENCH_SECONDS", "15"))
    big = one_tile_big(folder, side)
    links = hard_links(big, 64)
    cases = {"1": (1, [big]), "16": (16, [big]), "64": (64, [big]), "64i": (64, links)}
    chosen = os.environ.get("NV_BENCH_CASES", "1,16,64,64i").split(",")
    print("clients: one-tile %d x %d RPCL/PLT JP2, 256 x 256 scenes at random, %d s a phase" % (side, side, seconds))
    for maxmemory in (None, 128 << 20):
        for case in chosen:
            clients, paths = cases[case]
            label = "%d clients, %s, maxmemory %s" % (
                clients, "one image" if len(paths) == 1 else "%d images" % len(paths),
                "default" if not maxmemory else "%d MiB" % (maxmemory >> 20))
            rows = alternating(
                workers, runs,
                lambda worker, run: clients_run(worker, paths, side, clients, seconds, maxmemory, run),
                lambda run, name, r: print(
                    "   %s: run %d %-8s %7.1f requests/s  cpu %6.3f s/request  peak +%6.1f MiB  end +%6.1f MiB"
                    "  load %5.1f%s" % (label, run, name, r["rate"], r["cpu"], r["peak"], r["end"], r["load"],
                                        "  non-200: %r" % r["bad"][:5] if r["bad"] else ""), flush=True))
            for name in workers:
                if name == "this":
                    continue
                pairs = list(zip(rows["this"], rows[name]))
                ratios = [a["rate"] / b["rate"] for a, b in pairs]
                print("   %s: this / %s requests/s %.2f (%.2f-%.2f)" % (
                    label, name, statistics.median(ratios), min(ratios), max(ratios)), flush=True)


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
    parts = set(sys.argv[3:]) or {"trim", "copies", "uuid", "images", "clients"}
    runs = int(os.environ.get("NV_BENCH_RUNS", "5"))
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
        named = {"this": worker}
        for key in ("NV_BENCH_BEFORE", "NV_BENCH_BEFORE2"):
            if os.environ.get(key):
                # <checkout>/build/release/bin/imbrix-worker: named by its checkout's folder.
                checkout = os.environ[key]
                for _ in range(4):
                    checkout = os.path.dirname(checkout)
                named[os.path.basename(checkout).replace("base-", "") or key] = os.environ[key]
        part_clients(named, folder, side, runs)
    print("load average at end: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
