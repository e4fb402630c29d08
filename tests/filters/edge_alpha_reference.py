#!/usr/bin/env python3
"""Independent reference of the edge-aware key-colour alpha, over a whole image.

usage: edge_alpha_reference.py in.raw width height bands key tolerance fill out.raw

in.raw holds 8-bit samples interleaved by pixel; key and fill are
comma-separated band values. Pixels outside the image count as the fill
value; the opening and closing windows are cut at the image's edges. Writes
one 8-bit alpha sample per pixel: 0 for key colour, 255 otherwise.
"""
import sys

import numpy as np


def trunc_div(a, b):
    return np.trunc(a / b).astype(np.int64)


def band_rejects(p, k, t):
    """p: the band padded by one pixel; the band's decision per pixel."""
    h, w = p.shape[0] - 2, p.shape[1] - 2
    at = lambda dy, dx: p[1 + dy:1 + dy + h, 1 + dx:1 + dx + w]
    v = at(0, 0)
    UL, U, UR = at(-1, -1), at(-1, 0), at(-1, 1)
    L, R = at(0, -1), at(0, 1)
    DL, D, DR = at(1, -1), at(1, 0), at(1, 1)
    half, twice = t // 2, 2 * t
    d = np.abs(v - k)
    e = np.abs(trunc_div(UL + U + UR + L + v + R + DL + D + DR, 9) - k)
    gx = (UR + 2 * R + DR) - (UL + 2 * L + DL)
    gy = (DL + 2 * D + DR) - (UL + 2 * U + UR)
    g = trunc_div(np.abs(gx) + np.abs(gy), 8)
    flat = g < trunc_div(2 * e, 3)
    undecided_reject = np.where(flat, d > t, trunc_div(UL + UR + DL + D - 4 * v, 2) > 0)
    accept = (d < half) | (e < half)
    return (d > twice) | (~accept & undecided_reject)


def morph(m, op, pad):
    h, w = m.shape
    p = np.pad(m, 1, constant_values=pad)
    shifts = [p[1 + dy:1 + dy + h, 1 + dx:1 + dx + w] for dy in (-1, 0, 1) for dx in (-1, 0, 1)]
    return op(np.stack(shifts), axis=0)


def main():
    src, width, height, bands, key, tol, fill, out = sys.argv[1:9]
    width, height, bands, t = int(width), int(height), int(bands), int(float(tol))
    key = [int(x) for x in key.split(",")]
    fill = [int(x) for x in fill.split(",")]
    img = np.fromfile(src, dtype=np.uint8).reshape(height, width, bands).astype(np.int64)
    reject = np.zeros((height, width), dtype=bool)
    for b in range(bands):
        padded = np.pad(img[:, :, b], 1, constant_values=fill[b])
        reject |= band_rejects(padded, key[b], t)
    m = np.where(reject, 255, 0).astype(np.int64)
    big, small = 1 << 20, -(1 << 20)
    m = morph(m, np.min, big)   # opening
    m = morph(m, np.max, small)
    m = morph(m, np.max, small)  # closing
    m = morph(m, np.min, big)
    m.astype(np.uint8).tofile(out)


if __name__ == "__main__":
    main()
