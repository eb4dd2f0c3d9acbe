#!/usr/bin/python3
"""The calibration written as a NumPy user would write it, as a peer to compare
the table builder's speed with.

    peer_numpy.py WIDTH HEIGHT NO_IMG ORDER INTP_ORDER OUT.cof [--dir DIR]

Reads plane1.txt ... planeN.txt from DIR (default: the current folder), fits each
plane's phase surface with INTP_ORDER terms and its height surface with 3 terms
(least squares on coordinates scaled by their largest values), evaluates both at
every pixel, fits every pixel's polynomial of ORDER coefficients in phase/64 by
batched normal equations, and writes the coefficient file.  Prints one JSON line
with the time of each stage in seconds and the chi-square statistics.
"""
import json
import struct
import sys
import time

import numpy as np


def exponents(n):
    """(x exponent, y exponent) of the first n terms: by total degree, x falling."""
    terms = []
    d = 0
    while len(terms) < n:
        for i in range(d + 1):
            terms.append((d - i, i))
        d += 1
    return np.array(terms[:n], dtype=np.int64)


def fit_surface(x, y, z, n):
    if len(x) < n:
        return None
    sx, sy = x.max(), y.max()
    sx = sx if sx != 0 else 1.0
    sy = sy if sy != 0 else 1.0
    e = exponents(n)
    u, v = x / sx, y / sy
    design = u[:, None] ** e[:, 0] * v[:, None] ** e[:, 1]
    c, *_ = np.linalg.lstsq(design, z, rcond=1e-14)
    return c / (sx ** e[:, 0] * sy ** e[:, 1])


def evaluate_rows(c, n, cols, rows):
    """Surface values on the grid of the given columns and rows (rows x cols)."""
    if c is None:
        return np.zeros((len(rows), len(cols)))
    e = exponents(n)
    xp = cols[None, :] ** e[:, 0, None]  # n x W
    yp = rows[None, :] ** e[:, 1, None]  # n x H
    return np.einsum("k,kh,kw->hw", c, yp, xp)


def main(argv):
    args = [a for a in argv[1:]]
    folder = "."
    if "--dir" in args:
        i = args.index("--dir")
        folder = args[i + 1]
        del args[i:i + 2]
    width, height, no_img, order, intp_order = (int(a) for a in args[:5])
    out = args[5]
    times = {}

    t = time.perf_counter()
    planes = []
    for k in range(1, no_img + 1):
        data = np.loadtxt(f"{folder}/plane{k}.txt", dtype=np.float32).reshape(-1, 4)
        planes.append(data.astype(np.float64))
    times["read"] = time.perf_counter() - t

    t = time.perf_counter()
    surfaces = []
    for d in planes:
        x, y = d[:, 0], d[:, 1]
        surfaces.append((fit_surface(x, y, d[:, 2], intp_order), fit_surface(x, y, d[:, 3], 3)))
    times["surfaces"] = time.perf_counter() - t

    t = time.perf_counter()
    cols = np.arange(width, dtype=np.float64)
    coefficients = np.empty((order, height, width), dtype=np.float32)
    chisq = np.empty((height, width))
    powers = np.arange(order)
    block = max(1, (1 << 22) // max(1, width * no_img))
    for r0 in range(0, height, block):
        rows = np.arange(r0, min(height, r0 + block), dtype=np.float64)
        phase = np.stack([evaluate_rows(p, intp_order, cols, rows) for p, _ in surfaces], -1) / 64.0
        z = np.stack([evaluate_rows(h, 3, cols, rows) for _, h in surfaces], -1)
        vander = phase[..., None] ** powers  # rows x W x n x order
        a = np.einsum("...ni,...nj->...ij", vander, vander)
        b = np.einsum("...ni,...n->...i", vander, z)
        sol = np.linalg.solve(a, b[..., None])[..., 0]
        resid = z - np.einsum("...ni,...i->...n", vander, sol)
        chisq[r0:r0 + len(rows)] = np.sum(resid * resid, -1)
        coefficients[:, r0:r0 + len(rows)] = np.moveaxis(sol / 64.0 ** powers, -1, 0)
    times["pixels"] = time.perf_counter() - t

    t = time.perf_counter()
    with open(out, "wb") as f:
        f.write(b"COF\0" + struct.pack("<iiiii", 1, order, width, height, 4))
        f.write(coefficients.astype("<f4").tobytes())
    times["save"] = time.perf_counter() - t
    times["total"] = sum(times.values())
    print(json.dumps({"times": times, "chisq_avg": float(chisq.mean()),
                      "chisq_min": float(chisq.min()), "chisq_max": float(chisq.max())}))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
