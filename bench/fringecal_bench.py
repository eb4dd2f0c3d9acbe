#!/usr/bin/python3
"""Times the Python module fringecal on a workload of plane files, as scripts/bench
runs it beside mexrun Mirelund and the NumPy peer.

    fringecal_bench.py DIR WIDTH HEIGHT NO_IMG ORDER INTP_ORDER REF.cof
    fringecal_bench.py --processes BUILD DIR WIDTH HEIGHT NO_IMG ORDER INTP_ORDER [--rounds N]
    fringecal_bench.py --processes BUILD [--data DATA] [--rounds N] [--only NAMES]

The first form reads plane1.txt ... planeN.txt of DIR into arrays (not timed),
then times fringecal.calibrate on those arrays on one thread and on all cores
(best of three), checks that both coefficient files are REF.cof byte for byte,
and times Calibration.apply on a phase map of the table's size on one thread
and on all.  Prints one JSON line (seconds, Mpixel/s); needs PYTHONPATH=build/python.

--processes times whole processes against each other: a fresh interpreter that
imports fringecal, calibrates the plane files of DIR and exits (asking for no
array, so without NumPy), against mexrun Mirelund's process on the same files,
on one thread and on all cores (the module's threads argument,
MIRELUND_THREADS), in interleaved rounds (the one that goes first alternates)
whose medians it compares.  Beside
them, the medians of a bare interpreter, of one that imports NumPy alone and of
one that imports fringecal alone.  An untimed run then checks that the module's
matrices are those of mexrun's .cof bit for bit.  With DIR it prints one JSON
line; without, it runs the workloads of scripts/bench (plane files made with
BUILD's planegen under DATA, default BUILD/bench-data, as scripts/bench makes
them) and prints a table of the ratios.  Needs BUILD/python (the module),
BUILD/bin/mexrun and BUILD/mex/Mirelund.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time


def best(function, repeats=3):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = function()
        times.append(time.perf_counter() - start)
    return min(times), result


def main():
    import numpy as np

    import fringecal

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


# The module's process: imports, calibrates the folder's planes, exits (the
# result's arrays not asked for, so NumPy is not imported).
CALIBRATE = ("import sys, fringecal; a = sys.argv; "
             "fringecal.calibrate(a[1], int(a[2]), int(a[3]), int(a[4]), int(a[5]), "
             "threads=int(a[6]))")
# The check: the module's matrices against the table's, read by NumPy alone.
CHECK = ("import sys, numpy, fringecal; a = sys.argv; "
         "c = fringecal.calibrate(a[1], int(a[2]), int(a[3]), int(a[4]), int(a[5]), "
         "threads=int(a[6])); m = fringecal.cof.read(a[7]); "
         "print(int(m.shape == c.coefficients.shape and "
         "numpy.array_equal(m.view(numpy.uint32), c.coefficients.view(numpy.uint32))))")


def wall(argv, cwd=None, env=None):
    start = time.perf_counter()
    result = subprocess.run(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    if result.returncode != 0:
        sys.exit(f"{' '.join(argv)} failed ({result.returncode}):\n{result.stderr.decode()}")
    return seconds


def processes(build, folder, width, height, planes, order, intp, rounds):
    """Whole processes of the module and of mexrun on folder's planes: medians,
    ratios and the check, as a dict."""
    python = "/usr/bin/python3"
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.join(build, "python")
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    cof = os.path.join(folder, "processes.cof")
    sizes = [str(width), str(height)]
    cores = os.cpu_count() or 1
    out = {"cores": cores, "rounds": rounds}
    starts = {"interpreter": [python, "-c", "pass"], "numpy": [python, "-c", "import numpy"],
              "fringecal": [python, "-c", "import fringecal"]}
    for label, argv in starts.items():
        out[f"import_{label}"] = statistics.median(wall(argv, env=env) for _ in range(rounds))
    for label, threads in (("one", 1), ("all", cores)):
        mexrun_env = dict(env)
        mexrun_env["MIRELUND_THREADS"] = str(threads)
        mexrun = [os.path.join(build, "bin", "mexrun"), "--module-dir", os.path.join(build, "mex"),
                  "Mirelund", cof] + sizes + [str(planes), str(order), str(intp)]
        module = [python, "-c", CALIBRATE, folder] + sizes + [str(order), str(intp), str(threads)]
        times = {"mexrun": [], "module": []}
        for r in range(rounds):
            pair = [("mexrun", mexrun, mexrun_env), ("module", module, env)]
            for name, argv, e in pair if r % 2 == 0 else pair[::-1]:
                times[name].append(wall(argv, cwd=folder, env=e))
        out[f"mexrun_{label}"] = statistics.median(times["mexrun"])
        out[f"module_{label}"] = statistics.median(times["module"])
        out[f"ratio_{label}"] = out[f"module_{label}"] / out[f"mexrun_{label}"]
        check = subprocess.run([python, "-c", CHECK, folder] + sizes +
                               [str(order), str(intp), str(threads), cof],
                               env=env, capture_output=True, text=True)
        out[f"identical_{label}"] = check.returncode == 0 and check.stdout.strip() == "1"
    for name in ("processes.cof", "processes.err"):
        path = os.path.join(folder, name)
        if os.path.exists(path):
            os.remove(path)
    return out


def bench_script():
    """scripts/bench as a module: its workloads and its plane files' maker."""
    import importlib.machinery
    import importlib.util

    path = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts",
                        "bench")
    loader = importlib.machinery.SourceFileLoader("calib_bench_script", path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


def processes_main(argv):
    import argparse

    parser = argparse.ArgumentParser(prog="fringecal_bench.py --processes")
    parser.add_argument("build")
    parser.add_argument("workload", nargs="*", help="DIR WIDTH HEIGHT NO_IMG ORDER INTP_ORDER")
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--data", default=None)
    parser.add_argument("--only", default=None, help="comma-separated workload names")
    args = parser.parse_args(argv)
    build = os.path.abspath(args.build)
    if args.workload:
        if len(args.workload) != 6:
            parser.error("a workload is DIR WIDTH HEIGHT NO_IMG ORDER INTP_ORDER")
        folder = os.path.abspath(args.workload[0])
        numbers = [int(v) for v in args.workload[1:]]
        print(json.dumps(processes(build, folder, *numbers, args.rounds)))
        return
    data = os.path.abspath(args.data or os.path.join(build, "bench-data"))
    script = bench_script()
    chosen = [w for w in script.WORKLOADS if not args.only or w[0] in args.only.split(",")]
    print(f"Whole processes, median of {args.rounds} interleaved rounds "
          f"(module: import fringecal, calibrate the plane files, exit):")
    print(f"  {'workload':10s} {'threads':>7s} {'mexrun s':>9s} {'module s':>9s} "
          f"{'module/mexrun':>13s}  matrices")
    for w in chosen:
        folder = os.path.join(data, w[0])
        script.generate(build, folder, w)
        m = processes(build, folder, *w[1:], args.rounds)
        for label in ("one", "all"):
            threads = 1 if label == "one" else m["cores"]
            same = "identical" if m[f"identical_{label}"] else "DIFFERENT"
            print(f"  {w[0]:10s} {threads:7d} {m[f'mexrun_{label}']:9.3f} "
                  f"{m[f'module_{label}']:9.3f} {m[f'ratio_{label}']:13.2f}  {same}")
        print(f"  {'':10s} interpreter alone {m['import_interpreter']:.3f} s, importing NumPy "
              f"{m['import_numpy']:.3f} s, importing fringecal {m['import_fringecal']:.3f} s")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--processes"]:
        processes_main(sys.argv[2:])
    else:
        main()
