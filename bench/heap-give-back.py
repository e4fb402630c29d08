#!/usr/bin/env python3
"""Freed memory given back by amount: refused reads in a row.

Usage: heap-give-back.py <imbrix-worker> [work folder [other worker...]]

NV_BENCH_REQUESTS (60) thumbnails (200 x 200 PNG) in a row, each of its own
hard link of j2k-tile-state.py's NV_BENCH_FILE (t16: 16 tiles of 16,384
components, 0 levels) and each refused for its tile state, on a server of 4
threads at "maxmemory" NV_BENCH_MAXMEMORY (64) MiB: resident memory above the
idle worker after each answer (median and largest), its peak sampled every
20 ms, and what it keeps 1 s after the last answer; every status. The workers
(this one and the others named) are run NV_BENCH_RUNS (2) times each,
alternating, the order reversed every other run. The goal: every answer
within "maxmemory" + 32 MiB, the sampled peak no higher than the other
builds'. Load average before and after each run. (Not run by ctest.)

The many-clients cells on one busy image are j2k-cache-memory.py's "clients"
part (e.g. NV_BENCH_CELLS="16:default:256,64:default:256").
"""

from bench_modules import load
import os
import statistics
import sys
import tempfile
import threading
import time

limits = load("server_limits", "server-limits.py")
tile_state = load("j2k_tile_state", "j2k-tile-state.py")
Server = limits.Server


def links_of(folder, name, count):
    original = tile_state.make(folder, name)
    links = []
    for n in range(count):
        link = os.path.join(folder, "%s-give-back%d.j2k" % (name, n))
        if not os.path.exists(link):
            os.link(original, link)
        links.append(link)
    return links


def sampled_peak(server, stop, out):
    peak = 0.0
    while not stop.is_set():
        try:
            peak = max(peak, server.rss_mib())
        except OSError:
            break
        time.sleep(0.02)
    out.append(peak)


def refused_run(worker, links, maxmemory):
    server = Server(worker, '{"threads":4, "maxmemory": %d}' % (maxmemory << 20))
    try:
        idle = server.rss_mib()
        load_before = os.getloadavg()[0]
        stop, peak = threading.Event(), []
        sampler = threading.Thread(target=sampled_peak, args=(server, stop, peak))
        sampler.start()
        statuses, after = [], []
        for link in links:
            status, _ = server.get("decode", image=link, size="200,200", outputformat="png")
            statuses.append(status)
            after.append(server.rss_mib() - idle)
        time.sleep(1.0)
        kept = server.rss_mib() - idle
        stop.set()
        sampler.join()
        return dict(statuses=statuses, after=after, peak=peak[0] - idle, kept=kept,
                    load="%.1f-%.1f" % (load_before, os.getloadavg()[0]))
    finally:
        server.quit()


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    workers = [sys.argv[1]] + sys.argv[3:]
    folder = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp(prefix="heap-give-back-")
    count = int(os.environ.get("NV_BENCH_REQUESTS", "60"))
    maxmemory = int(os.environ.get("NV_BENCH_MAXMEMORY", "64"))
    runs = int(os.environ.get("NV_BENCH_RUNS", "2"))
    links = links_of(folder, os.environ.get("NV_BENCH_FILE", "t16"), count)
    print("%d refused thumbnails in a row at maxmemory %d MiB (4 threads); MiB above the idle worker" %
          (count, maxmemory))
    for run in range(runs):
        for worker in (workers if run % 2 == 0 else workers[::-1]):
            r = refused_run(worker, links, maxmemory)
            codes = sorted(set(r["statuses"]))
            print("  %-60s after each: median +%.0f, max +%.0f; peak (20 ms) +%.0f; 1 s after +%.0f; "
                  "within +32 after every answer: %s; statuses %s; load %s" %
                  (worker[-60:], statistics.median(r["after"]), max(r["after"]), r["peak"], r["kept"],
                   "yes" if max(r["after"]) <= maxmemory + 32 else "no", codes, r["load"]), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
