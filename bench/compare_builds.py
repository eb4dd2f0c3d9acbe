#!/usr/bin/python3
"""Whole runs of the Mirelund plug-in from two builds, side by side.

    bench/compare_builds.py BASE_BUILD NEW_BUILD [--rounds N] [--threads 1,15]
                            [--data DIR]

For each workload (640x480 with 8 planes, order 3, intp_order 15; 1280x1024
with 11 planes, order 4, intp_order 21; sample spacing 8) and each thread count,
runs the two builds' mexrun in interleaved pairs (the order of each pair
alternates), and prints the median wall time of each, their ratio and the
median peak memory.  Every run's coefficient file, run log and console text
are compared with the first run of the base build: a difference ends the
script.  The plane files are generated once under DATA (default
NEW_BUILD/bench-data) with the new build's planegen.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

WORKLOADS = [("640x480", 640, 480, 8, 3, 15), ("1280x1024", 1280, 1024, 11, 4, 21)]


def run_once(build, folder, w, threads):
    _, width, height, planes, order, intp = w
    env = dict(os.environ, MIRELUND_THREADS=str(threads))
    argv = [os.path.join(build, "bin", "mexrun"), "--module-dir", os.path.join(build, "mex"),
            "Mirelund", "surfaces.cof", str(width), str(height), str(planes), str(order),
            str(intp)]
    with tempfile.NamedTemporaryFile("r", suffix=".time") as t:
        begin = time.monotonic()
        result = subprocess.run(["/usr/bin/time", "-o", t.name, "-f", "%M"] + argv, cwd=folder,
                                env=env, capture_output=True)
        wall = time.monotonic() - begin
        rss = int(t.read().split()[-1])
    if result.returncode != 0:
        sys.exit(f"{' '.join(argv)} failed: {result.stderr.decode()}")
    with open(os.path.join(folder, "surfaces.cof"), "rb") as f:
        cof = f.read()
    with open(os.path.join(folder, "surfaces.err"), "rb") as f:
        err = f.read()
    return wall, rss, (result.stdout, cof, err)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("base")
    parser.add_argument("new")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--threads", default=f"1,{os.cpu_count()}")
    parser.add_argument("--data")
    args = parser.parse_args()
    args.base = os.path.abspath(args.base)
    args.new = os.path.abspath(args.new)
    data = args.data or os.path.join(args.new, "bench-data")
    threads = [int(t) for t in args.threads.split(",")]
    print(f"{'workload':10} {'threads':>7} {'base ms':>9} {'new ms':>9} {'new/base':>9} "
          f"{'base MB':>8} {'new MB':>8}")
    for w in WORKLOADS:
        name, width, height, planes = w[:4]
        folder = os.path.join(data, name)
        if not os.path.exists(os.path.join(folder, f"plane{planes}.txt")):
            os.makedirs(folder, exist_ok=True)
            subprocess.run([os.path.join(args.new, "bin", "planegen"), "--size",
                            f"{width}x{height}", "--planes", str(planes), "--spacing", "8",
                            "--out", folder], check=True, capture_output=True)
        for t in threads:
            times = {"base": [], "new": []}
            peaks = {"base": [], "new": []}
            reference = None
            for r in range(args.rounds):
                order = ["base", "new"] if r % 2 == 0 else ["new", "base"]
                for which in order:
                    build = args.base if which == "base" else args.new
                    wall, rss, output = run_once(build, folder, w, t)
                    if reference is None:
                        reference = output
                    elif output != reference:
                        sys.exit(f"{name}, {t} threads: the {which} build's output differs")
                    times[which].append(wall)
                    peaks[which].append(rss)
            b = statistics.median(times["base"]) * 1000
            n = statistics.median(times["new"]) * 1000
            print(f"{name:10} {t:7d} {b:9.1f} {n:9.1f} {n / b:9.3f} "
                  f"{statistics.median(peaks['base']) / 1024:8.1f} "
                  f"{statistics.median(peaks['new']) / 1024:8.1f}", flush=True)


if __name__ == "__main__":
    main()
