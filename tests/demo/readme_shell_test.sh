#!/usr/bin/env bash
# readme_shell_test.sh README BIN_DIR
#   Runs the README's first calibration from the shell as written there, with
#   its programs taken from BIN_DIR, in a fresh folder, and checks that every
#   file it names was made.
set -euo pipefail
readme=$1
bin=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/env python3 - "$readme" >"$work/first.sh" <<'PY'
import sys
text = open(sys.argv[1], encoding="utf-8").read()
section = text[text.index("\n## A first calibration from the shell\n"):]
code = section[section.index("```sh\n") + len("```sh\n"):]
print(code[:code.index("```")])
PY
grep -q '^B=' "$work/first.sh" || { echo "FAILED: the example sets no B=" >&2; exit 1; }
grep -q '^mkdir -p /tmp/cal && cd /tmp/cal$' "$work/first.sh" ||
  { echo "FAILED: the example no longer starts in /tmp/cal" >&2; exit 1; }
sed -i "s|^B=.*|B=$bin|; s|^mkdir -p /tmp/cal && cd /tmp/cal\$|mkdir -p $work/cal \\&\\& cd $work/cal|" "$work/first.sh"
bash -e "$work/first.sh" >"$work/out.txt" 2>&1 || { cat "$work/out.txt" >&2; echo "FAILED: the example failed" >&2; exit 1; }
for f in surfaces.cof surfaces.err validate.png height.tif error.npy height.png error.png cloud.ply; do
  [ -s "$work/cal/$f" ] || { cat "$work/out.txt" >&2; echo "FAILED: no $f" >&2; exit 1; }
done
grep '^rms error' "$work/out.txt"
echo "the README's first calibration: ok"
