#!/usr/bin/python3
"""Applying a table: coftool apply and its stream form against copying the same bytes,
Calibration.apply against NumPy's copy, and fringecal.dask on a LocalCluster, as
scripts/bench runs it.

    apply_bench.py BUILD [--baseline BUILD] [--data DIR] [--maps N] [--rounds R]

Tables of 4 matrices with random coefficients and float32 phase maps are made
under DATA (1280x1024 and 2448x2048; N maps of 1280x1024 for the stream).
Whole processes are timed in interleaved rounds (medians): coftool apply of one
map beside `cat TABLE PHASE > /dev/null` plus `cat OUT > COPY` (the bytes it
reads and writes), with BASELINE's coftool (e.g. main's build) beside it and
the outputs compared; the stream on N maps beside the same copy on one process
and on one process a core.  The module is timed in one process beside NumPy's
copy of as many bytes as apply reads, on one thread and on all.  Prints text.
"""
import argparse
import concurrent.futures
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import time

import numpy as np

ORDER = 4
SIZES = [(1280, 1024), (2448, 2048)]


def write_table(path, width, height, seed):
    if os.path.exists(path):
        return
    rng = np.random.default_rng(seed)
    with open(path, "wb") as f:
        f.write(b"COF\0" + struct.pack("<5i", 1, ORDER, width, height, 4))
        for _ in range(ORDER):
            f.write(rng.uniform(-1, 1, (height, width)).astype("<f4").tobytes())


def write_phase(path, width, height, seed):
    if not os.path.exists(path):
        np.save(path, np.random.default_rng(seed).uniform(-100, 150, (height, width))
                .astype(np.float32))


def wall(argv, stdout=subprocess.DEVNULL):
    start = time.perf_counter()
    result = subprocess.run(argv, stdout=stdout, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    if result.returncode != 0:
        sys.exit(f"{' '.join(argv)} failed: {result.stderr.decode(errors='replace')}")
    return seconds


def copy_once(inputs, outputs, copies):
    """cat of the inputs to nowhere and cat of each output to its copy: one process each."""
    seconds = wall(["cat"] + inputs)
    for out, copy in zip(outputs, copies):
        with open(copy, "wb") as f:
            seconds += wall(["cat", out], stdout=f)
    return seconds


def parallel_copy(table, inputs, outputs, folder, parts):
    """The same bytes copied by 'parts' cat processes at once, each its share."""
    start = time.perf_counter()
    procs = []
    for k in range(parts):
        share = inputs[k::parts] + ([table] if k == 0 else [])
        procs.append(subprocess.Popen(["cat"] + share, stdout=subprocess.DEVNULL))
        outs = outputs[k::parts]
        if outs:
            f = open(os.path.join(folder, f"copy{k}.bin"), "wb")
            procs.append(subprocess.Popen(["cat"] + outs, stdout=f))
            f.close()
    if any(p.wait() for p in procs):
        sys.exit("a copy failed")
    return time.perf_counter() - start


def median_rounds(rounds, functions):
    times = {name: [] for name in functions}
    for _ in range(rounds):
        for name, f in functions.items():
            times[name].append(f())
    return {name: statistics.median(t) for name, t in times.items()}


def bench_single(build, baseline, data, rounds):
    print("\ncoftool apply, one map, whole process (medians of interleaved rounds):")
    print(f"  {'size':>10s} {'apply ms':>9s} {'copy ms':>8s} {'ratio':>6s}  (goal 1.5)"
          + (f" {'baseline ms':>12s} {'same':>5s}" if baseline else ""))
    for width, height in SIZES:
        folder = os.path.join(data, f"{width}x{height}")
        os.makedirs(folder, exist_ok=True)
        table, phase = os.path.join(folder, "t.cof"), os.path.join(folder, "phase.npy")
        write_table(table, width, height, 1)
        write_phase(phase, width, height, 2)
        out, base_out = os.path.join(folder, "h.npy"), os.path.join(folder, "h-baseline.npy")
        coftool = os.path.join(build, "bin", "coftool")
        functions = {
            "apply": lambda: wall([coftool, "apply", table, phase, out]),
            "copy": lambda: copy_once([table, phase], [out], [os.path.join(folder, "copy.npy")]),
        }
        if baseline:
            other = os.path.join(baseline, "bin", "coftool")
            functions["baseline"] = lambda: wall([other, "apply", table, phase, base_out])
        m = median_rounds(rounds, functions)
        line = (f"  {width}x{height:<5d} {1e3 * m['apply']:9.2f} {1e3 * m['copy']:8.2f} "
                f"{m['apply'] / m['copy']:6.2f}")
        if baseline:
            same = open(out, "rb").read() == open(base_out, "rb").read()
            line += f" {1e3 * m['baseline']:12.2f} {'yes' if same else 'NO':>5s}"
        print(line)


def bench_stream(build, data, maps, rounds):
    width, height = SIZES[0]
    folder = os.path.join(data, f"stream{maps}")
    inputs = os.path.join(folder, "in")
    outdir = os.path.join(folder, "out")
    os.makedirs(inputs, exist_ok=True)
    os.makedirs(outdir, exist_ok=True)
    table = os.path.join(folder, "t.cof")
    write_table(table, width, height, 1)
    names = [f"m{i:04d}.npy" for i in range(maps)]
    for i, name in enumerate(names):
        write_phase(os.path.join(inputs, name), width, height, 10 + i)
    ins = [os.path.join(inputs, n) for n in names]
    outs = [os.path.join(outdir, n) for n in names]
    coftool = os.path.join(build, "bin", "coftool")
    wall([coftool, "apply", table, inputs, "--out-dir", outdir])
    cores = os.cpu_count() or 1
    copies = os.path.join(folder, "copies")
    os.makedirs(copies, exist_ok=True)
    m = median_rounds(rounds, {
        "stream": lambda: wall([coftool, "apply", table, inputs, "--out-dir", outdir]),
        "copy1": lambda: parallel_copy(table, ins, outs, copies, 1),
        "copyn": lambda: parallel_copy(table, ins, outs, copies, cores),
    })
    print(f"\ncoftool apply --out-dir on {maps} maps of {width}x{height} (medians of {rounds}):")
    print(f"  stream {m['stream']:.3f} s = {maps / m['stream']:.0f} maps/s; copy of the same bytes "
          f"{maps / m['copy1']:.0f} maps/s in one process, {maps / m['copyn']:.0f} in {cores}")
    print(f"  stream / copy rate: {m['copy1'] / m['stream']:.2f} of one process, "
          f"{m['copyn'] / m['stream']:.2f} of {cores}  (goal at least 0.5 of {cores})")
    shutil.rmtree(copies)
    return maps / m["stream"], folder, table


MODULE_SCRIPT = r'''
import concurrent.futures, json, os, sys, time
import numpy as np
import fringecal
table_path, phase_path = sys.argv[1:3]
table = fringecal.load(table_path)
phase = np.load(phase_path)
cores = os.cpu_count() or 1
# NumPy's copy of as many bytes as apply reads (table and phase).
nbytes = os.path.getsize(table_path) + phase.nbytes
src = np.ones(nbytes // 4, np.float32)
dst = np.empty_like(src)
def best(f, n=7):
    t = []
    for _ in range(n):
        s = time.perf_counter(); f(); t.append(time.perf_counter() - s)
    return min(t)
step = -(-src.size // cores)
bounds = [(k, min(src.size, k + step)) for k in range(0, src.size, step)]
pool = concurrent.futures.ThreadPoolExecutor(cores)
def copy_all():
    list(pool.map(lambda b: np.copyto(dst[b[0]:b[1]], src[b[0]:b[1]]), bounds))
out = {"pixels": phase.size, "cores": cores}
out["apply1"] = best(lambda: table.apply(phase, threads=1))
out["copy1"] = best(lambda: np.copyto(dst, src))
out["applyn"] = best(lambda: table.apply(phase, threads=cores))
out["copyn"] = best(copy_all)
stack = np.stack([phase] * 8)
out["stackn"] = best(lambda: table.apply(stack, threads=cores), 3) / 8
print(json.dumps(out))
'''


def bench_module(build, data):
    width, height = SIZES[0]
    folder = os.path.join(data, f"{width}x{height}")
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    result = subprocess.run(["/usr/bin/python3", "-c", MODULE_SCRIPT, os.path.join(folder, "t.cof"),
                             os.path.join(folder, "phase.npy")], env=env, capture_output=True,
                            text=True)
    if result.returncode != 0:
        print(f"\nCalibration.apply: not measured ({result.stderr.strip().splitlines()[-1:]})")
        return
    m = json.loads(result.stdout)
    mp = m["pixels"] / 1e6
    print(f"\nCalibration.apply at {width}x{height} (one process, best of 7) against NumPy's copy "
          f"of the bytes it reads:")
    print(f"  one thread: {mp / m['apply1']:.0f} Mpixel/s, copy {mp / m['copy1']:.0f}; "
          f"{m['copy1'] / m['apply1']:.2f} of the copy rate  (goal 0.7)")
    print(f"  {m['cores']} threads: {mp / m['applyn']:.0f} Mpixel/s, copy {mp / m['copyn']:.0f}; "
          f"{m['copyn'] / m['applyn']:.2f} of the copy rate  (goal 0.5); a stack of 8: "
          f"{mp / m['stackn']:.0f} Mpixel/s")


DASK_SCRIPT = r'''
import glob, json, os, sys, time
import numpy as np
import dask, dask.array as da, distributed
import fringecal.dask
table, inputs, outdir = sys.argv[1:4]
files = sorted(glob.glob(os.path.join(inputs, "*.npy")))
first = np.load(files[0], mmap_mode="r")
def save_block(heights, names, block_info=None):
    i = block_info[0]["chunk-location"][0]
    np.save(os.path.join(outdir, names[i]), heights[0])
    return np.zeros((1, 1, 1), np.float32)
if __name__ == "__main__":
    with distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster):
        def run():
            maps = [da.from_delayed(dask.delayed(np.load)(f), first.shape, first.dtype)
                    for f in files]
            heights = fringecal.dask.apply(table, da.stack(maps).rechunk((1,) + first.shape))
            names = [os.path.basename(f) for f in files]
            heights.map_blocks(save_block, names, chunks=(1, 1, 1), dtype=np.float32).compute()
        run()
        t = []
        for _ in range(3):
            s = time.perf_counter(); run(); t.append(time.perf_counter() - s)
    print(json.dumps({"maps": len(files), "seconds": sorted(t)[1]}))
'''


def bench_dask(build, folder, table, stream_rate):
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    outdir = os.path.join(folder, "dask-out")
    os.makedirs(outdir, exist_ok=True)
    result = subprocess.run(["/usr/bin/python3", "-c", DASK_SCRIPT, table,
                             os.path.join(folder, "in"), outdir], env=env, capture_output=True,
                            text=True)
    if result.returncode != 0:
        print(f"\nfringecal.dask: not measured ({result.stderr.strip().splitlines()[-1:]})")
        return
    m = json.loads(result.stdout)
    rate = m["maps"] / m["seconds"]
    same = all(open(os.path.join(outdir, n), "rb").read() ==
               open(os.path.join(folder, "out", n), "rb").read() for n in os.listdir(outdir))
    print(f"\nfringecal.dask on a LocalCluster of 4 worker processes, {m['maps']} maps (median of 3):")
    print(f"  {rate:.0f} maps/s = {rate / stream_rate:.2f} of the stream form's rate  (goal 0.5); "
          f"heights {'identical to' if same else 'DIFFERENT from'} the stream's")
    shutil.rmtree(outdir)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--baseline", default=None)
    parser.add_argument("--data", default=None)
    parser.add_argument("--maps", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=11)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    data = os.path.abspath(args.data or os.path.join(build, "bench-data", "apply"))
    os.makedirs(data, exist_ok=True)
    bench_single(build, args.baseline and os.path.abspath(args.baseline), data, args.rounds)
    rate, folder, table = bench_stream(build, data, args.maps, max(3, args.rounds // 3))
    bench_module(build, data)
    bench_dask(build, folder, table, rate)


if __name__ == "__main__":
    main()
