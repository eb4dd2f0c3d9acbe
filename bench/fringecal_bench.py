#!/usr/bin/python3
"""Times the Python module fringecal on a workload of plane files, as scripts/bench
runs it beside mexrun Mirelund and the NumPy peer.

    fringecal_bench.py DIR WIDTH HEIGHT NO_IMG ORDER INTP_ORDER REF.cof

Reads plane1.txt ... planeN.txt of DIR into arrays (not timed), then times
fringecal.calibrate on those arrays on one thread and on all cores (best of
three), checks that both coefficient files are REF.cof byte for byte, and times
Calibration.apply on a phase map of the table's size on one thread and on all.
Prints one JSON line (seconds, Mpixel/s).  Needs PYTHONPATH=build/python.
"""
import json
import os
import sys
import tempfile
import time

import numpy as np

import fringecal


def best(function, repeats=3):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = function()
        times.append(time.perf_counter() - start)
    return min(times), result


def main():
    folder, width, height, planes, order, intp, reference = sys.argv[1:8]
    width, height, planes, order, intp = map(int, (width, height, planes, order, intp))
    arrays = [np.loadtxt(os.path.join(folder, f"plane{k}.txt"), dtype=np.float64).reshape(-1, 4)
              for k in range(1, planes + 1)]
    with open(reference, "rb") as f:
        expected = f.read()
    cores = os.cpu_count() or 1
    out = {"cores": cores}
    with tempfile.TemporaryDirectory() as tmp:
        for label, threads in (("one", 1), ("all", cores)):
            seconds, calibration = best(
                lambda: fringecal.calibrate(arrays, width, height, order, intp, threads=threads))
            path = os.path.join(tmp, f"{label}.cof")
            calibration.save(path)
            with open(path, "rb") as f:
                out[f"calibrate_{label}"] = seconds
                out[f"identical_{label}"] = f.read() == expected
    rng = np.random.default_rng(0)
    phase = rng.uniform(-100.0, 150.0, (height, width))
    for label, threads in (("one", 1), ("all", cores)):
        seconds, _ = best(lambda: calibration.apply(phase, threads=threads), 5)
        out[f"apply_{label}_mpixel_s"] = width * height / seconds / 1e6
    print(json.dumps(out))


if __name__ == "__main__":
    main()
