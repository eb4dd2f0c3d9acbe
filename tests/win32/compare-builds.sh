#!/usr/bin/env bash
# compare-builds.sh: runs the demo calibration (planegen 640x480, 8 planes,
# order 3, 15 surface terms) with the Linux build in build/ and with the Windows
# build in build-win32/ under Wine, from the same plane files, and compares the
# coefficient files float by float and the run logs line by line.  Also writes
# the plane files with both builds' planegen and compares them.
#
#   tests/win32/compare-builds.sh [WORK_DIR]      (default build-win32/compare)
#
# PLANEGEN_OPTIONS adds options of planegen (noise, sample spacing, ...).
# Both builds must exist (cmake --build --preset release / win32).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:-$root/build-win32/compare}
linux=$root/build
win=$root/build-win32
export WINEPREFIX=${WINEPREFIX:-$win/wineprefix} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
size=(640 480) planes=8 order=3 terms=15

rm -rf "$work"
mkdir -p "$work/linux" "$work/win32" "$work/planes-win32"
"$linux/bin/planegen" --size "${size[0]}x${size[1]}" --planes $planes ${PLANEGEN_OPTIONS:-} \
  --out "$work/linux" >/dev/null
cp "$work"/linux/plane*.txt "$work/win32/"
wine "$win/bin/planegen.exe" --size "${size[0]}x${size[1]}" --planes $planes ${PLANEGEN_OPTIONS:-} \
  --out "$work/planes-win32" >/dev/null

run() {  # run DIR MEXRUN...
  local dir=$1; shift
  local start end
  start=$(date +%s%N)
  (cd "$dir" && "$@" Mirelund --str surfaces.cof "${size[@]}" $planes $order $terms >console.txt)
  end=$(date +%s%N)
  echo "Mirelund in $dir: $(( (end - start) / 1000000 )) ms"
}
run "$work/linux" "$linux/bin/mexrun"
run "$work/win32" wine "$win/bin/mexrun.exe"

/usr/bin/python3 - "$work" <<'PY'
import sys, pathlib
import numpy as np
work = pathlib.Path(sys.argv[1])

def plane_report():
    same = differ = 0
    worst = 0.0
    for a in sorted((work / "linux").glob("plane*.txt")):
        b = work / "planes-win32" / a.name
        ta, tb = a.read_bytes(), b.read_bytes()
        if ta == tb.replace(b"\r\n", b"\n"):
            same += 1
            continue
        differ += 1
        va = np.array(ta.split(), dtype=float)
        vb = np.array(tb.split(), dtype=float)
        worst = max(worst, float(np.max(np.abs(va - vb))) if va.shape == vb.shape else float("inf"))
    print(f"planegen: {same} plane files identical (up to CR LF), {differ} differ"
          + (f", largest difference {worst:g}" if differ else ""))

def read_cof(path):
    raw = path.read_bytes()
    header = np.frombuffer(raw[4:24], dtype="<i4")
    count, width, height = (int(v) for v in header[1:4])
    body = np.frombuffer(raw[24:24 + 4 * count * width * height], dtype="<f4")
    return raw, header, body.reshape(count, height, width)

def ulps(a, b):
    ia = a.view(np.int32).astype(np.int64)
    ib = b.view(np.int32).astype(np.int64)
    ia = np.where(ia < 0, -(ia & 0x7FFFFFFF), ia)
    ib = np.where(ib < 0, -(ib & 0x7FFFFFFF), ib)
    return np.abs(ia - ib)

plane_report()
ra, ha, ma = read_cof(work / "linux" / "surfaces.cof")
rb, hb, mb = read_cof(work / "win32" / "surfaces.cof")
print(f"coefficient files: {len(ra)} and {len(rb)} bytes, headers {'equal' if (ha == hb).all() else 'DIFFER'}")
if ra == rb:
    print("coefficient files are byte-identical")
else:
    for k in range(ma.shape[0]):
        a, b = ma[k], mb[k]
        u = ulps(a, b)
        scale = np.maximum(np.abs(a), np.abs(b))
        rel = np.where(scale > 0, np.abs(a.astype(float) - b) / np.where(scale > 0, scale, 1), 0)
        print(f"matrix {k}: {np.count_nonzero(u == 0)} of {u.size} elements identical, "
              f"max {int(u.max())} ulp, max relative difference {rel.max():.3g}")
la = (work / "linux" / "surfaces.err").read_bytes()
lb = (work / "win32" / "surfaces.err").read_bytes()
ends = "CR LF" if b"\r\n" in lb else "LF"
print(f"run logs: Windows uses {ends} line ends; text "
      + ("identical after CR LF -> LF" if la == lb.replace(b"\r\n", b"\n") else "differs:"))
if la != lb.replace(b"\r\n", b"\n"):
    for x, y in zip(la.decode().splitlines(), lb.decode().splitlines()):
        if x != y:
            print("  linux:", x)
            print("  win32:", y)
ca = (work / "linux" / "console.txt").read_bytes()
cb = (work / "win32" / "console.txt").read_bytes().replace(b"\r\n", b"\n")
print("console output:", "identical" if ca == cb else "differs")
if ca != cb:
    for x, y in zip(ca.decode().splitlines(), cb.decode().splitlines()):
        if x != y:
            print("  linux:", x)
            print("  win32:", y)
PY
