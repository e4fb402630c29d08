#!/usr/bin/env python3
"""Time and peak memory of a 256 x 256 thumbnail (a transcode job at
magnification 256 / 2^20) of a 2^20 x 2^20 grey TIFF that stores none of its
blocks (GDAL's SPARSE_OK): 65,536 tiles of 4096 x 4096, and its stripped
twin of 65,536 strips of 16 rows, both 524 KB. Each worker given runs both
files within an address-space limit; gdal_translate -outsize 256 256 and
vipsthumbnail -s 256 run beside them on the same files.

Usage: sparse-thumbnail.py <corpus folder> <imbrix-worker> [<imbrix-worker> ...]
   NV_BENCH_LIMIT_GB=4 (default) address-space limit of each run.
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_modules import load as load_module  # noqa: E402
from compare import load  # noqa: E402

_thumb = load_module("multires_thumbnail", "multires-thumbnail.py")
run, job = _thumb.run, _thumb.job

SIZE = 1 << 20


def make_files(corpus):
    common = ["-of", "GTiff", "-outsize", str(SIZE), str(SIZE), "-bands", "1", "-ot", "Byte",
              "-co", "SPARSE_OK=TRUE", "-co", "COMPRESS=DEFLATE", "-co", "BIGTIFF=NO"]
    files = []
    for name, layout in (("tiled", ["-co", "TILED=YES", "-co", "BLOCKXSIZE=4096", "-co", "BLOCKYSIZE=4096"]),
                         ("stripped", ["-co", "BLOCKYSIZE=16"])):
        path = os.path.join(corpus, "sparse-%s-2^20.tif" % name)
        if not os.path.exists(path):
            subprocess.run(["gdal_create", "-q"] + common + layout + [path], check=True)
        files.append(path)
    return files


def main():
    corpus, workers = sys.argv[1], sys.argv[2:]
    os.makedirs(corpus, exist_ok=True)
    out = tempfile.mkdtemp(prefix="nv_sparse_thumb.", dir=corpus)
    print("%-26s %-24s %8s %9s %6s  %s" % ("file", "worker", "s", "peak MiB", "load", "answer"))
    for image in make_files(corpus):
        name = "%s (%d KB)" % (os.path.basename(image), os.path.getsize(image) // 1000)
        runs = [(w[-24:], job(w, image, out, 256.0 / SIZE)) for w in workers]
        runs.append(("gdal_translate", ["gdal_translate", "-q", "-outsize", "256", "256", image,
                                        os.path.join(out, "gdal.tif")]))
        runs.append(("vipsthumbnail", ["vipsthumbnail", image, "-s", "256", "-o", os.path.join(out, "vips.png")]))
        for label, argv in runs:
            before = load()
            seconds, peak, answer, _ = run(argv)
            print("%-26s %-24s %8.2f %9.0f %6.1f  %s" % (name, label, seconds, peak, before, answer), flush=True)


if __name__ == "__main__":
    main()
