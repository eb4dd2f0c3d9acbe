#!/usr/bin/python3
"""The calibration written as a NumPy user would write it, as a peer to compare
the table builder's speed with.

    peer_numpy.py WIDTH HEIGHT NO_IMG ORDER INTP_ORDER OUT.cof [--dir DIR] [--check REF.cof]

Reads plane1.txt ... planeN.txt from DIR (default: the current folder), fits each
plane's phase surface with INTP_ORDER terms and its height surface with 3 terms
(least squares on coordinates scaled by their largest values), evaluates both at
every pixel in single precision as the builder does, fits every pixel's polynomial of ORDER coefficients in phase/64 by
batched normal equations, and writes the coefficient file.  Prints one JSON line
with the time of each stage in seconds and the chi-square statistics.  With
--check, also compares the heights that both coefficient files give at the
planes' phases on every 16th row and column (after the timed stages).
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


def integer_power(base, e):
    """base**e in single precision by repeated squaring, every product rounded to
    float32, as the builder evaluates its surfaces."""
    result = np.ones_like(base, dtype=np.float32)
    square = base.astype(np.float32)
    bits = int(e)
    while bits:
        if bits & 1:
            result = result * square
        bits >>= 1
        if bits:
            square = square * square
    return result


def evaluate_rows(c, n, cols, rows):
    """Surface values on the grid of the given columns and rows (rows x cols), in
    single precision as the builder computes them: float32 powers, each term
    (p * c_k) * q added to the float32 running sum in double and rounded."""
    total = np.zeros((len(rows), len(cols)), dtype=np.float32)
    if c is None:
        return total
    e = exponents(n)
    for k in range(n):
        p = integer_power(cols, e[k, 0]).astype(np.float64)
        q = integer_power(rows, e[k, 1]).astype(np.float64)
        total = ((p[None, :] * c[k]) * q[:, None] + total).astype(np.float32)
    return total


def main(argv):
    args = [a for a in argv[1:]]
    folder = "."
    if "--dir" in args:
        i = args.index("--dir")
        folder = args[i + 1]
        del args[i:i + 2]
    check = None
    if "--check" in args:
        i = args.index("--check")
        check = args[i + 1]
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
    cols = np.arange(width, dtype=np.float32)
    coefficients = np.empty((order, height, width), dtype=np.float32)
    chisq = np.empty((height, width))
    powers = np.arange(order)
    block = max(1, (1 << 22) // max(1, width * no_img))
    for r0 in range(0, height, block):
        rows = np.arange(r0, min(height, r0 + block), dtype=np.float32)
        phase = np.stack([evaluate_rows(p, intp_order, cols, rows) for p, _ in surfaces],
                         -1).astype(np.float64) * 0.015625
        z = np.stack([evaluate_rows(h, 3, cols, rows) for _, h in surfaces], -1).astype(np.float64)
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
    result = {"times": times, "chisq_avg": float(chisq.mean()),
              "chisq_min": float(chisq.min()), "chisq_max": float(chisq.max())}
    if check is not None:
        result["check"] = compare(check, coefficients, surfaces, intp_order, width, height)
    print(json.dumps(result))


def read_cof(path):
    with open(path, "rb") as f:
        data = f.read()
    count, width, height = struct.unpack("<iii", data[8:20])
    return np.frombuffer(data[24:24 + 4 * count * width * height],
                         dtype="<f4").reshape(count, height, width)


def compare(path, coefficients, surfaces, intp_order, width, height):
    """Largest differences between the heights that this run's coefficients and
    those of the file at path give at the planes' phases, on a sparse grid."""
    other = read_cof(path)
    if other.shape != coefficients.shape:
        return {"error": f"shape {other.shape} differs from {coefficients.shape}"}
    cols = np.arange(0, width, 16, dtype=np.float32)
    rows = np.arange(0, height, 16, dtype=np.float32)
    ci, ri = cols.astype(np.int64), rows.astype(np.int64)
    ours = coefficients[:, ri][:, :, ci].astype(np.float64)
    theirs = other[:, ri][:, :, ci].astype(np.float64)
    largest = 0.0
    worst_fit = 0.0
    for p, h in surfaces:
        phase = evaluate_rows(p, intp_order, cols, rows).astype(np.float64)
        z = evaluate_rows(h, 3, cols, rows).astype(np.float64)
        powers = phase[None] ** np.arange(len(ours))[:, None, None]
        mine = np.sum(ours * powers, 0)
        largest = max(largest, float(np.abs(mine - np.sum(theirs * powers, 0)).max()))
        worst_fit = max(worst_fit, float(np.abs(mine - z).max()))
    return {"max_height_difference": largest, "max_height_residual": worst_fit}


if __name__ == "__main__":
    sys.exit(main(sys.argv))
