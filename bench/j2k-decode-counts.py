#!/usr/bin/env python3
"""Decode cost of nv_j2k_decode builds side by side, in counts a busy machine
moves little: instructions retired and CPU time, page faults.

    bench/j2k-decode-counts.py [options] name=path/to/nv_j2k_decode ... case ...

A case is "label:stream.j2k[:extra nv_j2k_decode options]" (options apart by
blanks or underscores), e.g.
"lossy-region:rgb-8192-lossy.j2k:-d 4096,4096,5120,5120".

Instructions: `perf stat -e instructions,cycles` when the machine has hardware
counters, otherwise callgrind's instruction count (deterministic, so one run
per build and case is enough; some 50 times slower, run --jobs at once).
CPU time: `perf stat -e task-clock,page-faults` of --runs rounds, the builds
in a rotating order inside each round (paired and alternating), median.

Prints one row per case and build: median instructions, median task-clock,
page faults, and ratios to the builds named by --base (default the first two
builds after the first).
"""
import argparse
import concurrent.futures
import os
import re
import statistics
import subprocess
import sys
import tempfile


def parse_case(text):
    parts = text.split(':', 2)
    if len(parts) < 2:
        sys.exit('case needs label:stream[:options]: ' + text)
    return parts[0], parts[1], (re.split(r'[\s_]+', parts[2].strip()) if len(parts) > 2 else [])


def has_hw_counters():
    out = subprocess.run(['perf', 'stat', '-x,', '-e', 'instructions', 'true'],
                         capture_output=True, text=True).stderr
    return 'not supported' not in out and '<not counted>' not in out


def perf_run(binary, stream, extra, events):
    cmd = ['perf', 'stat', '-x,', '-e', ','.join(events), binary, '-i', stream] + extra
    res = subprocess.run(cmd, capture_output=True, text=True)
    if res.returncode != 0:
        raise RuntimeError('%s failed: %s' % (' '.join(cmd), res.stderr[-400:]))
    values = {}
    for line in res.stderr.splitlines():
        f = line.split(',')
        if len(f) >= 3 and f[2] in events or (len(f) >= 3 and f[2].split(':')[0] in events):
            try:
                values[f[2].split(':')[0]] = float(f[0])
            except ValueError:
                pass
    return values


def callgrind_count(binary, stream, extra):
    with tempfile.NamedTemporaryFile(prefix='cg.', delete=False) as tmp:
        out = tmp.name
    try:
        res = subprocess.run(['nice', '-n', '19', 'valgrind', '--tool=callgrind', '--callgrind-out-file=' + out,
                              binary, '-i', stream] + extra, capture_output=True, text=True)
        m = re.search(r'Collected : (\d+)', res.stderr)
        if res.returncode != 0 or not m:
            raise RuntimeError('callgrind of %s on %s failed: %s' % (binary, stream, res.stderr[-400:]))
        return int(m.group(1))
    finally:
        os.unlink(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--runs', type=int, default=7, help='rounds of CPU-time runs (default 7)')
    ap.add_argument('--jobs', type=int, default=4, help='callgrind runs at once (default 4)')
    ap.add_argument('--base', default='', help='comma-separated builds to give ratios to')
    ap.add_argument('--no-count', action='store_true', help='skip the instruction counts')
    ap.add_argument('args', nargs='+')
    a = ap.parse_args()
    builds = [b.split('=', 1) for b in a.args if ':' not in b]
    cases = [parse_case(c) for c in a.args if ':' in c]
    if not builds or not cases:
        sys.exit('name=binary arguments and label:stream[:options] arguments needed')
    names = [b[0] for b in builds]
    base = a.base.split(',') if a.base else names[1:3]
    hw = has_hw_counters()
    events = ['task-clock', 'page-faults'] + (['instructions', 'cycles'] if hw else [])

    counts = {}
    if not a.no_count and not hw:
        with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
            futs = {pool.submit(callgrind_count, path, stream, extra): (label, name)
                    for label, stream, extra in cases for name, path in builds}
            for f in concurrent.futures.as_completed(futs):
                counts[futs[f]] = [f.result()]
                print('count %s %s %d' % (futs[f] + (counts[futs[f]][0],)), file=sys.stderr, flush=True)

    samples = {}
    for r in range(a.runs):
        for label, stream, extra in cases:
            order = builds[r % len(builds):] + builds[:r % len(builds)]
            for name, path in order:
                v = perf_run(path, stream, extra, events)
                for k, x in v.items():
                    samples.setdefault((label, name, k), []).append(x)
        print('round %d done, load %s' % (r + 1, open('/proc/loadavg').read().split()[0]), file=sys.stderr, flush=True)
    if hw:
        for label, _, _ in cases:
            for name in names:
                counts[(label, name)] = samples[(label, name, 'instructions')]

    def med(key):
        s = samples.get(key)
        return statistics.median(s) if s else None

    head = ['case', 'build', 'instructions (M)', 'cycles (M)' if hw else 'task-clock ms (median, range)', 'page faults']
    head += ['instr / %s' % b for b in base] + ['%s / %s' % ('cycles' if hw else 'CPU', b) for b in base]
    print('| ' + ' | '.join(head) + ' |')
    print('|' + '---|' * len(head))
    for label, _, _ in cases:
        for name in names:
            ins = statistics.median(counts[(label, name)]) if (label, name) in counts else None
            key = 'cycles' if hw else 'task-clock'
            t = med((label, name, key))
            ts = samples.get((label, name, key), [])
            pf = med((label, name, 'page-faults'))
            row = [label, name, '%.1f' % (ins / 1e6) if ins else 'n/a',
                   'n/a' if t is None else ('%.1f' % (t / 1e6)) if hw else '%.0f (%.0f-%.0f)' % (t, min(ts), max(ts)),
                   'n/a' if pf is None else '%.0f' % pf]
            for b in base:
                bi = statistics.median(counts[(label, b)]) if (label, b) in counts else None
                row.append('%.3f' % (ins / bi) if ins and bi else 'n/a')
            for b in base:
                bt = med((label, b, key))
                row.append('%.3f' % (t / bt) if t and bt else 'n/a')
            print('| ' + ' | '.join(row) + ' |', flush=True)


if __name__ == '__main__':
    main()
