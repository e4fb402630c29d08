#!/usr/bin/env python3
"""Smoke cases of the JPEG 2000 harnesses nv_j2k_encode and nv_j2k_decode.

A signed 12-bit PGX image, its negative samples sign-extended to 16 bits as
opj_decompress writes them, is encoded losslessly in three quality layers
(`Clayers=3` beside a first layer's byte target) and must come back exactly
from opj_decompress and from nv_j2k_decode; opj_dump must see three layers.
The same image with its PGX sign attached to the depth ("-12", which
opj_compress reads too) encodes to the same code-stream.

usage: j2k_harness_smoke.py <nv_j2k_encode> <nv_j2k_decode>
Exit status 77 (skipped) when the OpenJPEG tools are missing.
"""
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

WIDTH, HEIGHT, BITS = 40, 30, 12


def write_pgx(path, samples, sign=b"- "):
    """A signed PGX; `sign` is the sign field, apart from the depth or
    attached to it (b"-", as opj_compress also reads it)."""
    with open(path, "wb") as f:
        f.write(b"PG ML %s%d %d %d\n" % (sign, BITS, WIDTH, HEIGHT))
        f.write(struct.pack(">%dh" % len(samples), *samples))


def read_pgx(path):
    """Samples of a signed PGX, whichever way its negative values are stored."""
    with open(path, "rb") as f:
        data = f.read()
    header, _, body = data.partition(b"\n")
    fields = header.split()
    order, bits = fields[1], int(fields[3])
    width, height = int(fields[4]), int(fields[5])
    word = 2 if bits > 8 else 1
    out = []
    for i in range(width * height):
        raw = body[i * word:(i + 1) * word]
        v = int.from_bytes(raw, "big" if order == b"ML" else "little")
        if v >= 1 << (8 * word - 1):
            v -= 1 << (8 * word)
        elif v >= 1 << (bits - 1):
            v -= 1 << bits
        out.append(v)
    return out


def run(args):
    r = subprocess.run(args, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit("failed (%d): %s\n%s%s" % (r.returncode, " ".join(args), r.stdout, r.stderr))
    return r.stdout


def main():
    encode, decode = sys.argv[1], sys.argv[2]
    if not all(shutil.which(t) for t in ("opj_decompress", "opj_dump")):
        return 77
    rng = random.Random(5)
    samples = [max(-2048, min(2047, int(1500 * ((x - 20) / 20.0) * ((y - 15) / 15.0)) + rng.randint(-40, 40)))
               for y in range(HEIGHT) for x in range(WIDTH)]
    assert min(samples) < 0
    # In the folder the test runs in (the build's): one of its own per run.
    work = tempfile.mkdtemp(prefix="j2k-harness-", dir=os.getcwd())
    try:
        src = os.path.join(work, "in.pgx")
        stream = os.path.join(work, "coded.j2c")
        write_pgx(src, samples)
        run([encode, "-i", src, "-o", stream, "-bytes", "600", "Clayers=3"])
        if "numlayers=3" not in run(["opj_dump", "-i", stream]):
            sys.exit("opj_dump does not see three layers")
        theirs = os.path.join(work, "theirs.pgx")
        run(["opj_decompress", "-i", stream, "-o", theirs])
        if read_pgx(os.path.join(work, "theirs_0.pgx")) != samples:
            sys.exit("opj_decompress does not give the samples back")
        run([decode, "-i", stream, "-o", os.path.join(work, "ours.pgx")])
        if read_pgx(os.path.join(work, "ours_0.pgx")) != samples:
            sys.exit("nv_j2k_decode does not give the samples back")
        # The sign attached to the depth ("PG ML -12 ...") reads the same.
        attached = os.path.join(work, "attached.pgx")
        write_pgx(attached, samples, b"-")
        stream2 = os.path.join(work, "attached.j2c")
        run([encode, "-i", attached, "-o", stream2, "-bytes", "600", "Clayers=3"])
        with open(stream, "rb") as a, open(stream2, "rb") as b:
            if a.read() != b.read():
                sys.exit("a PGX with the sign attached to the depth encodes differently")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
