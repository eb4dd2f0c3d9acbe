#!/usr/bin/python3
"""The decoding of one position beside NumPy's arctan2 of the same pixels.

    bench/decode_bench.py [--build DIR] [--repeat N]

Makes three recordings (fringe counts 1, 8, 64) of 2560 x 2048 pixels (5.2
megapixels) as complex64 arrays, then times, on one thread and best of N
(default 7): fringecal.decode_phase (phase, modulation thresholds, unwrapping,
order checks), the same without the order checks, and np.arctan2(z.imag,
z.real) of the three recordings.  Prints the times and the ratio of the whole
decode to NumPy's arctan2 (the goal: at most 2).  Needs a release build with
the Python module (build/python).
"""
import argparse
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def best(function, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(args.build, "python"))
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    import numpy as np
    import fringecal

    rows, columns = 2048, 2560
    rng = np.random.default_rng(1)
    u = 0.1 + 0.8 * np.arange(columns)[None, :] / columns + 0.02 * np.sin(np.arange(rows)[:, None] / 50)
    recordings = []
    for f in (1, 8, 64):
        z = np.exp(2j * np.pi * f * u) + 0.05 * (rng.standard_normal((rows, columns))
                                               + 1j * rng.standard_normal((rows, columns)))
        recordings.append(z.astype(np.complex64))

    decode = best(lambda: fringecal.decode_phase(recordings, [1, 8, 64]), args.repeat)
    plain = best(lambda: fringecal.decode_phase(recordings, [1, 8, 64], check_orders=False), args.repeat)
    numpy = best(lambda: [np.arctan2(z.imag, z.real) for z in recordings], args.repeat)
    phase, report = fringecal.decode_phase(recordings, [1, 8, 64])
    print(f"{rows * columns / 1e6:.1f} Mpixel position of 3 recordings, one thread, best of {args.repeat}:")
    print(f"  fringecal.decode_phase          {decode * 1e3:7.1f} ms  ({report['valid']} valid,"
          f" {report['repaired']} repaired, {report['refused']} refused)")
    print(f"  ... without the order checks    {plain * 1e3:7.1f} ms")
    print(f"  np.arctan2 of the same pixels   {numpy * 1e3:7.1f} ms")
    print(f"  decode / arctan2                {decode / numpy:7.2f}  (goal: at most 2)")
    return 0 if decode <= 2 * numpy else 1


if __name__ == "__main__":
    sys.exit(main())
