#!/usr/bin/env bash
# install_test.sh BUILD_DIR
#   Installs BUILD_DIR into a fresh prefix, checks the layout, the key file's
#   mode and every RUNPATH, then hides BUILD_DIR (a tmpfs over it in a mount
#   namespace of its own) and runs "Torvane calibrate" from the installed tree
#   on the demo planes, and a sweep with its chart through coftool's picture
#   module; the install under umask 000 leaves nothing writable by others, and
#   a lib/ that others may write is refused at load.
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/tree
fail() { echo "FAILED: $*" >&2; exit 1; }

# Installed under the widest umask: still no file or folder that others may
# write (symbolic links have no mode of their own).
(umask 000 && cmake --install "$build" --prefix "$tree" >/dev/null)
open=$(find "$tree" ! -type l -perm -0002 -print)
[ -z "$open" ] || fail "writable by others after an install under umask 000: $open"

for f in bin/Torvane bin/mexrun bin/planegen bin/Torvane.sessionkey \
         bin/Torvane_component/Torvane.so lib/libmclmcrrt74.so lib/libmex.so lib/libmx.so \
         mex/Mirelund.mexa64 mex/Pendrake.mexa64 bin/coftool lib/libcoftoolpictures.so \
         lib/libcoftooldigest.so; do
  [ -f "$tree/$f" ] || fail "$f is not installed"
done
# The lateral calibration's module, where the build has one (with OpenCV).
if [ -f "$build/lib/libcoftoollateral.so" ]; then
  [ -f "$tree/lib/libcoftoollateral.so" ] || fail "lib/libcoftoollateral.so is not installed"
fi
mode=$(stat -c %a "$tree/bin/Torvane.sessionkey")
[ "$mode" = 600 ] || fail "the installed key file has mode $mode, not 600"
cmp -s "$build/bin/Torvane.sessionkey" "$tree/bin/Torvane.sessionkey" || fail "the key differs"
leftover=$(find "$tree" -name '.*' -print)
[ -z "$leftover" ] || fail "left behind: $leftover"

# The RUNPATH of an ELF file, or nothing.
runpath_of() {
  head -c 4 "$1" | grep -q $'\x7fELF' || return 0
  readelf -d "$1" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p'
}

# No RUNPATH of the build tree or of the installed tree has an empty entry,
# which the loader takes for the current folder.
while IFS= read -r -d '' file; do
  runpath=$(runpath_of "$file")
  [ -n "$runpath" ] || continue
  [[ "$runpath" != *: && "$runpath" != :* && "$runpath" != *::* ]] ||
    fail "$file has an empty RUNPATH entry: [$runpath]"
done < <(find "$build/bin" "$build/lib" "$build/mex" "$tree" -type f -print0)

# Every RUNPATH entry of the installed tree lies within it, relative to the
# file's own folder: none names the build tree.
while IFS= read -r -d '' file; do
  runpath=$(runpath_of "$file")
  IFS=: read -r -a entries <<<"$runpath"
  for entry in "${entries[@]}"; do
    [[ "$entry" == '$ORIGIN'* ]] || fail "${file#$tree/} has RUNPATH entry $entry"
  done
done < <(find "$tree" -type f -print0)

mkdir "$work/planes"
"$tree/bin/planegen" --size 640x480 --planes 8 --first 0 --step 5 --spacing 16 \
  --phase-noise 0.01 --seed 1 --out "$work/planes" >/dev/null

# The build tree out of sight: the installed tree must not need it.
status=0
unshare -m --propagation private sh -c '
  mount -t tmpfs none "$1" || exit 90
  [ -z "$(ls -A "$1")" ] || exit 91
  cd "$2" && exec "$3/bin/Torvane" calibrate surfaces.cof 640 480 8 3 15
' sh "$build" "$work/planes" "$tree" >"$work/out.txt" 2>"$work/err.txt" || status=$?
[ $status -eq 0 ] || { cat "$work/out.txt" "$work/err.txt" >&2; fail "Torvane calibrate exited with $status"; }
[ -s "$work/planes/surfaces.cof" ] || fail "no coefficient file"
[ -s "$work/planes/surfaces.err" ] || fail "no run log"
[ ! -s "$work/err.txt" ] || { cat "$work/err.txt" >&2; fail "errors on the error stream"; }
tail -1 "$work/out.txt"

# coftool draws through its picture module, which the installed program finds
# in the installed tree.
status=0
unshare -m --propagation private sh -c '
  mount -t tmpfs none "$1" || exit 90
  cd "$2" && exec "$3/bin/coftool" sweep . --orders 2-3 --intp 6 --plot sweep.png
' sh "$build" "$work/planes" "$tree" >"$work/out.txt" 2>"$work/err.txt" || status=$?
[ $status -eq 0 ] || { cat "$work/out.txt" "$work/err.txt" >&2; fail "coftool sweep --plot exited with $status"; }
head -c 8 "$work/planes/sweep.png" | cmp -s - <(printf '\x89PNG\r\n\x1a\n') ||
  fail "coftool sweep --plot wrote no PNG picture"

# The Python package, where the build has it: importable from the installed
# tree alone, with its readers and stubs (not in a sanitizer build, whose
# extension loads only with the sanitizers preloaded).
if [ -d "$build/python/fringecal" ] && ! grep -q '^CALIB_SANITIZE:BOOL=ON$' "$build/CMakeCache.txt"; then
  site=$(echo "$tree"/lib/python3.*/site-packages)
  for f in fringecal/__init__.py fringecal/cof.py fringecal/_core.pyi fringecal/py.typed \
           fringecal/octave/readcof.m; do
    [ -f "$site/$f" ] || fail "$f is not installed in ${site#$tree/}"
  done
  status=0
  unshare -m --propagation private sh -c '
    mount -t tmpfs none "$1" || exit 90
    cd "$2" && PYTHONPATH="$3" exec /usr/bin/python3 -c "
import fringecal
assert fringecal.__file__.startswith(\"$3\"), fringecal.__file__
print(fringecal.__version__, fringecal.load(\"surfaces.cof\"))"
  ' sh "$build" "$work/planes" "$site" >"$work/out.txt" 2>"$work/err.txt" || status=$?
  [ $status -eq 0 ] || { cat "$work/out.txt" "$work/err.txt" >&2; fail "the installed fringecal does not load a table"; }
  cat "$work/out.txt"
fi

# A lib/ that others may write: coftool loads no code from it, and says why
# in one line.
chmod 0777 "$tree/lib"
status=0
"$tree/bin/coftool" sweep "$work/planes" --orders 2-3 --intp 6 --plot "$work/open.png" \
  >"$work/out.txt" 2>"$work/err.txt" || status=$?
chmod 0755 "$tree/lib"
[ $status -eq 1 ] || { cat "$work/out.txt" "$work/err.txt" >&2; fail "coftool loaded its picture module from an open lib/ (status $status)"; }
[ ! -e "$work/open.png" ] || fail "a picture was drawn with the module of an open lib/"
[ "$(wc -l <"$work/err.txt")" -eq 1 ] && grep -q "the folder $tree/lib may be written by other users (mode 0777)" "$work/err.txt" ||
  { cat "$work/err.txt" >&2; fail "no one-line reason for the open lib/"; }

echo "installed tree: layout, key file, RUNPATHs and a calibration without the build tree: ok"
