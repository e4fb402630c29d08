#!/usr/bin/env python3
"""How transcode jobs end when a termination signal lands in their first moments.

Usage: job-signals.py <imbrix-worker> [work folder]
Starts 15 jobs (a 8000 x 6000 JPEG to PNG, the job sent as the first frame
of standard input) and sends each SIGTERM, SIGINT or SIGHUP 0 to 0.2 s
after its start; prints, per job, the exit code and the last frame, and
whether anything was left beside the input. Twice: counted from the
process's start (the job sent at once), and counted from the moment the
worker waits for its job (it has loaded its libraries and read its
configuration; the job is sent then). imbrix-worker holds the signals from
its first instruction while the worker it starts loads its libraries; what
comes before that instruction (the kernel's part of starting the process,
a millisecond or a few on a loaded machine) no program can cover.
"""

import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time


def frames(data):
    out = []
    while len(data) >= 4:
        n = struct.unpack("<I", data[:4])[0]
        out.append(data[4:4 + n].decode(errors="replace"))
        data = data[4 + n:]
    return out


def main():
    worker = sys.argv[1]
    folder = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp(prefix="nv_signals.")
    os.makedirs(folder, exist_ok=True)
    source = os.path.join(folder, "in8000.jpg")
    if not os.path.exists(source):
        subprocess.run(["convert", "-size", "8000x6000", "gradient:navy-orange", source], check=True)
    delays = [0, 0.002, 0.005, 0.01, 0.02, 0.03, 0.05, 0.07, 0.09, 0.11, 0.13, 0.15, 0.17, 0.19, 0.2]
    kinds = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]
    for from_main in (False, True):
        print("counted from %s:" % ("the moment the worker waits for its job" if from_main else "the process's start"))
        run_jobs(worker, folder, source, delays, kinds, from_main)


def waits_for_input(pid):
    try:
        with open("/proc/%d/syscall" % pid) as f:
            fields = f.read().split()
    except OSError:
        return False
    return bool(fields) and ((fields[0] == "0" and fields[1:2] == ["0x0"]) or fields[0] == "7")


def run_jobs(worker, folder, source, delays, kinds, from_main):
    canceled = 0
    for i, delay in enumerate(delays):
        out_dir = os.path.join(folder, "job%d" % i)
        shutil.rmtree(out_dir, ignore_errors=True)
        os.makedirs(out_dir)
        job = json.dumps({"image": source, "outputfile": os.path.join(out_dir, "out.png"), "mag": 1}).encode()
        proc = subprocess.Popen([worker, "transcoder", "-"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        if from_main:
            deadline = time.perf_counter() + 60
            while not waits_for_input(proc.pid) and time.perf_counter() < deadline:
                time.sleep(0.001)
        begin = time.perf_counter()
        proc.stdin.write(struct.pack("<I", len(job)) + job)
        proc.stdin.flush()
        time.sleep(max(0.0, delay - (time.perf_counter() - begin)))
        proc.send_signal(kinds[i % 3])
        out, _ = proc.communicate(timeout=120)
        last = (frames(out) or ["(no frame)"])[-1]
        left = os.listdir(out_dir)
        canceled += proc.returncode == 0 and '"canceled"' in last and not left
        print("  %-7s at %.2f s: rc %d, last frame %s, left %s" %
              (signal.Signals(kinds[i % 3]).name, delay, proc.returncode, last, left))
    print("  %d of %d jobs ended as canceled with nothing left" % (canceled, len(delays)))


if __name__ == "__main__":
    main()
