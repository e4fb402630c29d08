#!/usr/bin/env python3
"""Memory of thumbnails of JPEG 2000 code-streams without wavelet levels
(one resolution), on one server per worker and "maxmemory": the peak of each
request and what stays resident after it, above the idle worker, and its
CPU seconds. Where such a stream read whole fits "maxmemory" it is read so;
beyond it, row by row.

Usage: j2k-flat-memory.py <corpus folder> <imbrix-worker> [<imbrix-worker> ...]
   NV_BENCH_PARTS="links grk large empty coding" (default: those), "fit" and
   "precinct" (below) the parts run;
   NV_BENCH_LINKS=6 (default) images of the links part;
   NV_BENCH_ONLY="grk8192 b4" runs only the fit and precinct cases whose
   names hold one of the words given;
   NV_BENCH_TIMEOUT=600 (default) seconds a request may take: past it the
   worker is stopped for that part.

Parts (one server per worker, part and "maxmemory", one request thread):
  links  thumbnails (size=256) of NV_BENCH_LINKS hard links (other path
         texts, so other images to the cache) of one opj_compress -n 1
         -b 4,4 4096 x 4096 grey plasma (about 14 MB, one precinct of
         1,048,576 code-blocks), at "maxmemory" 64 MiB, 72 MiB and the
         default; at 64 and 72 MiB only two images (each read row by row);
  grk    the same for NV_BENCH_LINKS links of grk_compress -n 1 of that
         plasma (64 x 64 code-blocks), at 64 MiB and the default;
  large  opj_compress -n 1 of an 8192 x 8192 RGB plasma (lossless, about
         120 MB), one thumbnail at 64 MiB and one at the default;
  empty  RGB 16-bit streams of empty packets (one precinct per component,
         64 x 64 code-blocks), 4096^2, 16384^2 and 30000 x 20000, one
         thumbnail each at the default;
  coding the links part's -b 4,4 stream as written ("plain") and rewritten
         so that its 4 x 4 code-blocks are set in a tile-part header's COD
         ("tile-cod") or in a COC of the main header ("main-coc"), the main
         COD saying 64 x 64 (opj_decompress gives the plain file's picture
         for both): one thumbnail each at 64, 72, 80 and 128 MiB, each on a
         server of its own.
Each row: worker, part, "maxmemory", image, status, wall s, CPU s, peak MiB
and resident MiB after the request (both above the idle worker measured
before the first request), load average before the request.

Two parts measure requests one at a time and four at once instead (a fresh
server per worker, case and "maxmemory", default "threads"; the four ask
four hard links of the file, each its own image to the cache):
  fit      thumbnails (size=256, PNG) of the large part's file and of
           grk_compress -n 1 -I -r 20 of the same 8192 x 8192 RGB plasma,
           at "maxmemory" = the file's whole-read estimate + 64 KiB, 256 KiB,
           1 MiB and 4 MiB; and a 1024 x 1024 scene at magnification 1/4 of
           the grk file at 12 MiB. The estimates are the reader's own figure
           for these files as the corpus makes them (NV_BENCH_ESTIMATES=
           "large=<bytes>,grk8192=<bytes>" for other files);
  precinct a 1024 x 1024 scene at magnification 1/4 (PNG) of the links
           part's -b 4,4 plasma (one precinct of 1,048,576 code-blocks) at
           64, 96, 128 and 160 MiB; and its whole read for a 512 x 512 scene
           at magnification 1/8 at the default, one request.
Their rows: worker, part, case, "maxmemory", how many at once, statuses
(the first refusal's text shortened beside them), wall s, CPU s, peak MiB
(the kernel's high-water mark) and the largest resident MiB sampled every
20 ms, resident MiB 0.3 s after the last answer (all above the idle worker),
load average before.
"""
import json
import os
import struct
import sys
import threading
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_modules import load as load_module  # noqa: E402
from compare import load, sh  # noqa: E402

Server = load_module("server_limits", "server-limits.py").Server
segment = load_module("j2k_precincts", "j2k-precincts.py").segment
flat = load_module("j2k_flat_thumbnail", "j2k-flat-thumbnail.py")

TIMEOUT = float(os.environ.get("NV_BENCH_TIMEOUT", "600"))
LINKS = int(os.environ.get("NV_BENCH_LINKS", "6"))
MiB = 1 << 20


def empty_rgb16(width, height):
    """One tile, 0 levels, RGB 16-bit, 64 x 64 code-blocks, no precinct sizes
    (one precinct per component), one layer of empty packets."""
    siz = struct.pack(">HIIIIIIIIH", 0, width, height, 0, 0, width, height, 0, 0, 3) + b"\x0f\x01\x01" * 3
    cod = struct.pack(">BBHBBBBBB", 0, 0, 1, 0, 0, 4, 4, 0, 1)
    qcd = bytes([0x40, 16 << 3])
    body = b"\x00" * 3
    sot = struct.pack(">HIBB", 0, 12 + 2 + len(body), 0, 1)
    return (b"\xff\x4f" + segment(0xff51, siz) + segment(0xff52, cod) + segment(0xff5c, qcd) +
            segment(0xff90, sot) + b"\xff\x93" + body + b"\xff\xd9")


def large_rgb(folder):
    """opj_compress -n 1 of an 8192 x 8192 RGB plasma, lossless (about 120 MB), made once."""
    large = os.path.join(folder, "rgb-8192-n1.j2k")
    if not os.path.exists(large):
        # Not rgb-8192.ppm: the server benchmarks' tiled plasma of that name may share the folder.
        ppm = os.path.join(folder, "rgb-8192-seed11.ppm")
        sh("convert", "-seed", "11", "-size", "8192x8192", "plasma:fractal", "-depth", "8", ppm)
        sh("opj_compress", "-i", ppm, "-o", large + ".j2k", "-n", "1")
        os.rename(large + ".j2k", large)
        os.remove(ppm)
    return large


def coding_elsewhere(plain, place):
    """The opj_compress stream `plain` (bytes; no TLM, tile-parts with their
    lengths) with its COD's coding set at `place` ("tile-cod": a COD in each
    tile's first tile-part header; "main-coc": a COC per component after the
    main COD), the main COD saying 64 x 64 code-blocks."""
    out, at, cod, components = bytearray(plain[:2]), 2, None, 0
    while struct.unpack(">H", plain[at:at + 2])[0] != 0xff90:
        code, length = struct.unpack(">HH", plain[at:at + 4])
        assert code != 0xff55, "tile-part lengths are not rewritten"
        body = bytearray(plain[at + 4:at + 2 + length])
        if code == 0xff51:
            components = struct.unpack(">H", body[34:36])[0]
        if code == 0xff52:
            cod = bytes(body)
            body[6] = body[7] = 4
        out += segment(code, bytes(body))
        if code == 0xff52 and place == "main-coc":
            for c in range(components):
                out += segment(0xff53, bytes([c, cod[0] & 1]) + cod[5:])
        at += 2 + length
    own = segment(0xff52, cod) if place == "tile-cod" else b""
    while struct.unpack(">H", plain[at:at + 2])[0] == 0xff90:
        psot = struct.unpack(">I", plain[at + 6:at + 10])[0]
        assert psot > 12, "a tile-part that runs to the end is not rewritten"
        first = plain[at + 10] == 0
        added = own if first else b""
        out += plain[at:at + 6] + struct.pack(">I", psot + len(added)) + plain[at + 10:at + 12] + added
        out += plain[at + 12:at + psot]
        at += psot
    return bytes(out + plain[at:])


def coding_files(folder, plasma_path):
    """The coding part's files, each checked against the plain file's
    picture with opj_decompress."""
    files = [plasma_path]
    with open(plasma_path, "rb") as f:
        plain = f.read()
    want = None
    for place in ("tile-cod", "main-coc"):
        path = os.path.join(folder, "plasma-4096-b4-%s.j2k" % place)
        if not os.path.exists(path):
            tmp = path[:-4] + "-tmp.j2k"
            with open(tmp, "wb") as f:
                f.write(coding_elsewhere(plain, place))
            if want is None:
                sh("opj_decompress", "-i", plasma_path, "-o", os.path.join(folder, "want.pgm"))
                with open(os.path.join(folder, "want.pgm"), "rb") as f:
                    want = f.read()
            sh("opj_decompress", "-i", tmp, "-o", os.path.join(folder, "got.pgm"))
            with open(os.path.join(folder, "got.pgm"), "rb") as f:
                assert f.read() == want, "%s does not give the plain file's picture" % place
            os.rename(tmp, path)
        files.append(path)
    for name in ("want.pgm", "got.pgm"):
        if os.path.exists(os.path.join(folder, name)):
            os.remove(os.path.join(folder, name))
    return files


def make_corpus(folder, parts):
    """The files of the parts asked (the plasma and the warm-up file always)."""
    os.makedirs(folder, exist_ok=True)
    files = {"plasma": flat.plasma(folder, 4096), "grk": None, "large": None, "empty": [], "coding": []}
    pgm = os.path.join(folder, "plasma-4096.pgm")
    grk = os.path.join(folder, "grk-4096-n1.j2k")
    if "grk" in parts and not os.path.exists(grk):
        sh("grk_compress", "-i", pgm, "-o", grk + ".j2k", "-n", "1")
        os.rename(grk + ".j2k", grk)
    files["grk"] = grk
    files["large"] = large_rgb(folder) if ("large" in parts or "fit" in parts) else None
    files["grk8192"] = grk_rgb(folder, files["large"]) if "fit" in parts else None
    if "coding" in parts:
        files["coding"] = coding_files(folder, files["plasma"])
    for width, height in ((4096, 4096), (16384, 16384), (30000, 20000)):
        path = os.path.join(folder, "empty-rgb16-%dx%d.j2k" % (width, height))
        if "empty" in parts and not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(empty_rgb16(width, height))
        files["empty"].append(path)
    return files, flat.warm(folder)


def links(path, count):
    """`count` hard links of `path` (other path texts of one file)."""
    folder = os.path.join(os.path.dirname(path), "links")
    os.makedirs(folder, exist_ok=True)
    made = []
    for k in range(count):
        link = os.path.join(folder, "%s-%d.j2k" % (os.path.basename(path)[:-4], k))
        if not os.path.exists(link):
            os.link(path, link)
        made.append(link)
    return made


def serve(worker, shown, part, maxmemory, images, warm):
    options = {"threads": 1}
    if maxmemory:
        options["maxmemory"] = maxmemory * MiB
    server = Server(worker, json.dumps(options))
    try:
        server.get("decode", image=warm, size="64", outputformat="tiff")
        time.sleep(0.3)
        idle = server.rss_mib()
        for image in images:
            before = load()
            url = server.url("decode", image=image, size="256", outputformat="tiff")
            result = server.measure(url, TIMEOUT)
            name = os.path.basename(image)[:-4]
            limit = "%d MiB" % maxmemory if maxmemory else "default"
            if result is None:
                print("%-14s %-6s %-8s %-22s %6s %8s %8s %9s %9s %6.1f" % (shown, part, limit, name, "-",
                                                                           "> %d" % TIMEOUT, "-", "-", "-", before),
                      flush=True)
                return
            status, wall, cpu, _ = result
            print("%-14s %-6s %-8s %-22s %6d %8.2f %8.2f %9.1f %9.1f %6.1f" % (
                shown, part, limit, name, status, wall, cpu, server.peak_mib() - idle, server.rss_mib() - idle,
                before), flush=True)
    finally:
        server.proc.kill()
        server.proc.wait()


# The reader's whole-read estimates of the fit part's files as make_corpus
# makes them (bytes).
ESTIMATES = {"large": 152136552, "grk8192": 25610280}


def grk_rgb(folder, large):
    """grk_compress -n 1 -I -r 20 of the large part's 8192 x 8192 RGB plasma
    (`large`, its lossless stream), made once."""
    path = os.path.join(folder, "rgb-8192-grk-n1-r20.j2k")
    if not os.path.exists(path):
        ppm = os.path.join(folder, "rgb-8192-seed11.ppm")
        sh("opj_decompress", "-i", large, "-o", ppm)
        sh("grk_compress", "-i", ppm, "-o", path + ".j2k", "-n", "1", "-I", "-r", "20")
        os.rename(path + ".j2k", path)
        os.remove(ppm)
    return path


def at_once(worker, maxmemory, images, query, warm):
    """One request per image at once on a fresh server: statuses (with the
    first refusal's text), wall s, CPU s, peak and largest sampled resident
    MiB, resident MiB after; all above the idle worker."""
    options = {} if maxmemory is None else {"maxmemory": int(maxmemory)}
    server = Server(worker, json.dumps(options))
    try:
        server.get("decode", image=warm, size="64", outputformat="tiff")
        time.sleep(0.3)
        idle = server.rss_mib()
        server.reset_peak()
        sampled, done = [idle], threading.Event()

        def sample():
            while not done.is_set():
                try:
                    sampled[0] = max(sampled[0], server.rss_mib())
                except OSError:
                    pass
                time.sleep(0.02)

        results = [None] * len(images)

        def ask(k):
            try:
                with urllib.request.urlopen(server.url("decode", image=images[k], **query), timeout=TIMEOUT) as r:
                    r.read()
                    results[k] = (r.status, "")
            except urllib.error.HTTPError as e:
                results[k] = (e.code, e.read().decode("utf-8", "replace"))
            except OSError as e:
                results[k] = (0, str(e))

        watcher = threading.Thread(target=sample)
        watcher.start()
        begin, cpu = time.perf_counter(), server.cpu_seconds()
        askers = [threading.Thread(target=ask, args=(k,)) for k in range(len(images))]
        for t in askers:
            t.start()
        for t in askers:
            t.join()
        wall, cpu = time.perf_counter() - begin, server.cpu_seconds() - cpu
        time.sleep(0.3)
        done.set()
        watcher.join()
        return (results, wall, cpu, server.peak_mib() - idle, sampled[0] - idle, server.rss_mib() - idle)
    finally:
        server.proc.kill()
        server.proc.wait()


def fit_row(worker, shown, part, case, maxmemory, images, query, warm):
    before = load()
    results, wall, cpu, peak, most, after = at_once(worker, maxmemory, images, query, warm)
    statuses = "/".join(str(status) for status, _ in results)
    refusal = next((text for status, text in results if status != 200), "")
    if refusal:
        try:
            refusal = json.loads(refusal)["error"]["details"]
        except (ValueError, KeyError, TypeError):
            pass
        refusal = refusal.split("): ")[-1][-110:]
    limit = "default" if maxmemory is None else "%.2f MiB" % (maxmemory / MiB)
    print("%-14s %-8s %-16s %-12s %2d %-15s %7.2f %7.2f %8.1f %8.1f %8.1f %5.1f  %s" % (
        shown, part, case, limit, len(images), statuses, wall, cpu, peak, most, after, before, refusal), flush=True)


def fit_cases(files):
    estimates = dict(ESTIMATES)
    for item in filter(None, os.environ.get("NV_BENCH_ESTIMATES", "").split(",")):
        name, value = item.split("=")
        estimates[name] = int(value)
    cases = []
    thumbnail = dict(size="256", outputformat="png")
    for name, path in (("large", files["large"]), ("grk8192", files["grk8192"])):
        for margin in (64 << 10, 256 << 10, 1 << 20, 4 << 20):
            cases.append(("%s+%dK" % (name, margin >> 10), estimates[name] + margin, path, thumbnail))
    cases.append(("grk8192 1024@1/4", 12 * MiB, files["grk8192"],
                  dict(scene="0,0,1024,1024,0.25", outputformat="png")))
    return cases


def precinct_cases(files):
    scene = dict(scene="0,0,1024,1024,0.25", outputformat="png")
    cases = [("b4 1024@1/4", m * MiB, files["plasma"], scene) for m in (64, 96, 128, 160)]
    return cases


def main():
    corpus, workers = sys.argv[1], sys.argv[2:]
    parts = os.environ.get("NV_BENCH_PARTS", "links grk large empty coding").split()
    files, warm = make_corpus(corpus, parts)
    if "fit" in parts or "precinct" in parts:
        print("%-14s %-8s %-16s %-12s %2s %-15s %7s %7s %8s %8s %8s %5s" % (
            "worker", "part", "case", "maxmem", "n", "status", "wall s", "CPU s", "peak MiB", "sampled",
            "after", "load"), flush=True)
        cases = (fit_cases(files) if "fit" in parts else []) + (precinct_cases(files) if "precinct" in parts else [])
        only = os.environ.get("NV_BENCH_ONLY", "").split()
        if only:
            cases = [c for c in cases if any(word in c[0] for word in only)]
        for case, maxmemory, path, query in cases:
            four = links(path, 4)
            for n, images in ((1, [path]), (4, four)):
                for worker in workers:
                    shown = worker.split("/build/")[0][-14:]
                    fit_row(worker, shown, "fit" if path != files["plasma"] else "precinct", case, maxmemory,
                            images, query, warm)
        if "precinct" in parts:
            for worker in workers:
                shown = worker.split("/build/")[0][-14:]
                fit_row(worker, shown, "precinct", "b4 512@1/8", None, [files["plasma"]],
                        dict(scene="0,0,512,512,0.125", outputformat="png"), warm)
        parts = [p for p in parts if p not in ("fit", "precinct")]
        if not parts:
            return
    print("%-14s %-6s %-8s %-22s %6s %8s %8s %9s %9s %6s" % ("worker", "part", "maxmem", "image", "status", "wall s",
                                                             "CPU s", "peak MiB", "kept MiB", "load"), flush=True)
    plasma_links = links(files["plasma"], LINKS)
    grk_links = links(files["grk"], LINKS) if "grk" in parts else []
    for worker in workers:
        shown = worker.split("/build/")[0][-14:]
        if "links" in parts:
            for maxmemory in (64, 72, 0):
                serve(worker, shown, "links", maxmemory, plasma_links if maxmemory == 0 else plasma_links[:2], warm)
        if "grk" in parts:
            for maxmemory in (64, 0):
                serve(worker, shown, "grk", maxmemory, grk_links, warm)
        if "large" in parts:
            for maxmemory in (64, 0):
                serve(worker, shown, "large", maxmemory, [files["large"]], warm)
        if "empty" in parts:
            serve(worker, shown, "empty", 0, files["empty"], warm)
        if "coding" in parts:
            for image in files["coding"]:
                for maxmemory in (64, 72, 80, 128):
                    serve(worker, shown, "coding", maxmemory, [image], warm)


if __name__ == "__main__":
    main()
