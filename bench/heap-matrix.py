#!/usr/bin/env python3
"""The clients matrix through wrk: one cell, the builds in rotating order, a fresh server per run.

Usage: heap-matrix.py <work folder> <cell> <runs> <seconds> <name>=<imbrix-worker>[+VAR~value...] ...

The cell is clients:images:threads:maxmemory[:mode]: 1, 16 or 64 clients (wrk connections); 1 image (the
one-tile 16384 x 16384 RPCL JP2 with PLT and precincts 256 of j2k-cache-memory.py's "clients" part) or 64
(hard links of it); "threads" 0 for the default; "maxmemory" in MiB, 0 for the default; mode "tiles"
(random 256 x 256 scenes at mag 1, the default), "pan" (each connection panning at mag 1/4, a quarter of a
scene to the right each request) or "mix" (big scenes among tiles: of every 20 requests 10 are 256 x 256 tiles
at mag 1, 2 a 1024 x 1024 scene at mag 1, 2 a 2048 x 2048 at mag 1, 3 a 1024 x 1024 at mag 1/4 and 3 a
2048 x 2048 at mag 1/4, each at a random place of a random image, as PNG). "+VAR~value" runs that build with VAR=value in its environment (e.g.
MALLOC_ARENA_MAX~8). Every build of one round is sent the same requests (each wrk thread draws from a seed
of the round). Each run: one request per client first (the copies open), then wrk for <seconds>. Per
run: requests per second, the worker's CPU (user + system from /proc) per request, the cores it kept busy
(their product), its resident memory
above the idle worker at its peak sampled every 20 ms, the one-minute load before and after, non-2xx
answers, and per request the counts perf stat gives of page faults, context switches and the futex,
madvise, mmap and munmap system calls (which a busy machine blurs less than the rates). At the end each
build's medians and its paired ratios to the second build named (the reference). In a limited cell also the
seconds (20 ms samples) the resident memory lay above "maxmemory" + 32 MiB over the idle worker. Release builds; not run by
ctest.
"""
import json, os, socket, statistics, struct, subprocess, sys, tempfile, threading, time, urllib.request

from bench_modules import load

SIDE = 16384

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

def rss_kib(pid):
    with open("/proc/%d/statm" % pid) as f:
        return int(f.read().split()[1]) * 4

def cpu_s(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

def run(worker, big, links, clients, images, threads, maxmem, mode, seconds, env_extra, seed):
    paths = [big] if images == 1 else links[:images]
    opts = {}
    if threads: opts["threads"] = threads
    if maxmem: opts["maxmemory"] = maxmem << 20
    port = free_port()
    env = dict(os.environ); env.update(env_extra)
    proc = subprocess.Popen([worker, "server", str(port), "nope", json.dumps(opts)], stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    try:
        for _ in range(200):
            try:
                urllib.request.urlopen("http://127.0.0.1:%d/stats" % port, timeout=1).read(); break
            except urllib.error.HTTPError: break
            except OSError: time.sleep(0.05)
        time.sleep(0.5)
        idle = rss_kib(proc.pid)
        def one(p):
            try: urllib.request.urlopen("http://127.0.0.1:%d/decode?image=%s&scene=0,0,256,256,1&outputformat=png" % (port, p), timeout=120).read()
            except Exception: pass
        ts = [threading.Thread(target=one, args=(paths[c % len(paths)],)) for c in range(clients)]
        [t.start() for t in ts]; [t.join() for t in ts]
        peak = [0]; stop = [False]; above = [0.0]
        line = idle + ((maxmem + 32) << 10) if maxmem else None
        def sample():
            last = time.monotonic()
            while not stop[0]:
                kib = rss_kib(proc.pid); now = time.monotonic()
                peak[0] = max(peak[0], kib)
                if line is not None and kib > line: above[0] += now - last
                last = now; time.sleep(0.02)
        st = threading.Thread(target=sample); st.start()
        lua = tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False)
        lua.write("paths = {%s}\n" % ",".join('"%s"' % p for p in paths))
        # Every build of one round is sent the same requests: each wrk thread draws from its own seed.
        lua.write("""
local next_id = 0
setup = function(thread) next_id = next_id + 1; thread:set("id", next_id) end
local function seed() math.randomseed(%d * 1000 + id) end
""" % seed)
        if mode == "pan":
            lua.write("""
local shown = %d
init = function(args) seed(); px = math.random(0, shown-257); py = math.random(0, shown-257); path = paths[math.random(1, #paths)] end
request = function()
  px = px + 64
  if px > shown - 256 then px = 0; py = (py + 64) %% (shown - 256) end
  return wrk.format(nil, "/decode?image=" .. path .. "&scene=" .. px .. "," .. py .. ",256,256,0.25&outputformat=png")
end
""" % (SIDE // 4))
        elif mode == "mix":
            lua.write("""
local kinds = {{256,1},{256,1},{256,1},{256,1},{256,1},{256,1},{256,1},{256,1},{256,1},{256,1},
               {1024,1},{1024,1},{2048,1},{2048,1},{1024,0.25},{1024,0.25},{1024,0.25},{2048,0.25},{2048,0.25},{2048,0.25}}
init = function(args) seed() end
request = function()
  local p = paths[math.random(1, #paths)]
  local k = kinds[math.random(1, #kinds)]
  local shown = math.floor(%d * k[2])
  return wrk.format(nil, "/decode?image=" .. p .. "&scene=" .. math.random(0, shown - k[1] - 1) .. "," .. math.random(0, shown - k[1] - 1) .. "," .. k[1] .. "," .. k[1] .. "," .. k[2] .. "&outputformat=png")
end
""" % SIDE)
        else:
            lua.write("""
init = function(args) seed() end
request = function()
  local p = paths[math.random(1, #paths)]
  return wrk.format(nil, "/decode?image=" .. p .. "&scene=" .. math.random(0, %d) .. "," .. math.random(0, %d) .. ",256,256,1&outputformat=png")
end
""" % (SIDE - 257, SIDE - 257))
        lua.close()
        load = os.getloadavg()[0]
        perf = subprocess.Popen(["perf", "stat", "-x,", "-e", "page-faults,context-switches,syscalls:sys_enter_futex,syscalls:sys_enter_madvise,syscalls:sys_enter_munmap,syscalls:sys_enter_mmap", "-p", str(proc.pid)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        c0 = cpu_s(proc.pid)
        out = subprocess.run(["wrk", "-t", str(min(clients, 4)), "-c", str(clients), "-d", "%ds" % seconds, "--timeout", "60s",
                              "-s", lua.name, "http://127.0.0.1:%d" % port], capture_output=True, text=True).stdout
        cpu = cpu_s(proc.pid) - c0
        perf.send_signal(2); perr = perf.communicate()[1]
        stop[0] = True; st.join()
        os.unlink(lua.name)
        reqs = 0; rate = 0.0; bad = 0
        for line in out.splitlines():
            w = line.split()
            if " requests in " in line: reqs = int(w[0])
            elif line.startswith("Requests/sec:"): rate = float(w[1])
            elif "Non-2xx" in line: bad = int(w[-1])
        counts = {}
        for line in perr.splitlines():
            f = line.split(",")
            if len(f) > 3 and f[0].strip().isdigit():
                counts[f[2].split(":")[-1].replace("sys_enter_", "")] = int(f[0])
        return dict(rate=rate, cpu=1000 * cpu / max(reqs, 1), peak=(peak[0] - idle) / 1024, above=above[0], load=load,
                    load_end=os.getloadavg()[0], bad=bad, reqs=reqs,
                    per={k: v / max(reqs, 1) for k, v in counts.items()})
    finally:
        try:
            proc.stdin.write(struct.pack("<I", 4) + b"quit"); proc.stdin.close(); proc.wait(timeout=60)
        except Exception:
            proc.kill()

def main():
    if len(sys.argv) < 6:
        sys.exit(__doc__)
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    cache_memory = load("j2k_cache_memory", "j2k-cache-memory.py")
    big = cache_memory.one_tile_big(folder, SIDE)
    links = cache_memory.hard_links(big, 64)
    del sys.argv[1]
    cell = sys.argv[1].split(":"); runs = int(sys.argv[2]); seconds = int(sys.argv[3])
    builds = []
    for a in sys.argv[4:]:
        name, worker = a.split("=", 1)
        env = {}
        if "+" in worker:
            worker, *kv = worker.split("+")
            env = dict(x.split("~") for x in kv)
        builds.append((name, worker, env))
    clients, images, threads, maxmem = map(int, cell[:4]); mode = cell[4] if len(cell) > 4 else "tiles"
    rows = {n: [] for n, _, _ in builds}
    for r in range(runs):
        order = builds[r % len(builds):] + builds[:r % len(builds)]
        for name, worker, env in order:
            x = run(worker, big, links, clients, images, threads, maxmem, mode, seconds, env, r)
            rows[name].append(x)
            print("%s run %d %-10s %7.1f req/s cpu %6.1f ms/req busy %4.2f peak +%6.1f MiB above %.1f s load %4.1f-%4.1f bad %d  %s" % (
                sys.argv[1], r, name, x["rate"], x["cpu"], x["rate"] * x["cpu"] / 1000, x["peak"], x["above"], x["load"], x["load_end"], x["bad"],
                " ".join("%s %.2f" % (k, v) for k, v in sorted(x["per"].items()))), flush=True)
    ref = builds[1][0] if len(builds) > 1 else None
    for name, _, _ in builds:
        rr = rows[name]
        line = "%s %-10s rate %.1f cpu %.1f busy %.2f peak +%.0f above %.1f-%.1f s" % (sys.argv[1], name, statistics.median(x["rate"] for x in rr),
                statistics.median(x["cpu"] for x in rr), statistics.median(x["rate"] * x["cpu"] / 1000 for x in rr), max(x["peak"] for x in rr), min(x["above"] for x in rr), max(x["above"] for x in rr))
        if ref and name != ref:
            rt = [a["rate"] / b["rate"] for a, b in zip(rr, rows[ref]) if b["rate"]]
            ct = [a["cpu"] / b["cpu"] for a, b in zip(rr, rows[ref]) if b["cpu"]]
            line += "  vs %s: rate %.2f (%.2f-%.2f) cpu %.2f (%.2f-%.2f)" % (ref, statistics.median(rt), min(rt), max(rt), statistics.median(ct), min(ct), max(ct))
        print("SUMMARY " + line, flush=True)

main()
