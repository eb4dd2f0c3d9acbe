#!/usr/bin/env bash
# build.sh OUTDIR [TARGET...]   compiles the fuzz targets (all, or those named)
#                               into OUTDIR/TARGET
# build.sh --targets            lists the targets
# build.sh --sources TARGET     lists the files that TARGET is built from
#
# The targets use clang's libFuzzer with the address and undefined-behaviour
# sanitizers, and link the code they exercise from source together with our
# stand-in host libraries.  CXX names the compiler (default: clang++).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

host_sources="$root/hoststandin/mex/src/mex.cpp $root/hoststandin/mex/src/mx.cpp $root/platform/loader/codelibrary.cpp $root/platform/loader/programfolder.cpp"
host_headers="$root/hoststandin/mex/include/mex.h $root/hoststandin/mex/include/matrix.h $root/hoststandin/mex/include/mexcall.h $root/platform/lowio.h $root/platform/loader/codelibrary.h $root/platform/loader/programfolder.h"

# Per target: its sources (the target file first), and the headers it depends on.
declare -A sources headers
sources[pendrake_fuzz]="$here/pendrake_fuzz.cpp $root/hxfreader/Pendrake.cpp $root/hxfreader/hxffile.cpp $root/mexhost/mexhost.cpp"
headers[pendrake_fuzz]="$root/hxfreader/hxffile.h $root/mexhost/mexhost.h"
tb=$root/tablebuilder
sources[planefile_fuzz]="$here/planefile_fuzz.cpp $tb/planefile.cpp"
headers[planefile_fuzz]="$tb/planefile.h"
# The entry with everything that it is built from (every source of the table
# builder and its numeric toolkit).
# (Its unit tests and their child program are left out.)
product() { for f in "$@"; do case "$f" in *_test.cpp|*/fatal_child.cpp) ;; *) echo "$f" ;; esac; done; }
sources[mirelund_fuzz]="$here/mirelund_fuzz.cpp $(product $tb/*.cpp $tb/mex/*.cpp $tb/numeric/*.cpp) $root/mexhost/mexhost.cpp"
headers[mirelund_fuzz]="$(echo $tb/*.h $tb/mex/*.h $tb/numeric/*.h) $root/mexhost/mexhost.h"
sources[coffile_fuzz]="$here/coffile_fuzz.cpp $root/tools/coftool/coffile.cpp"
headers[coffile_fuzz]="$root/tools/coftool/coffile.h"

case "${1:-}" in
  --targets) printf '%s\n' "${!sources[@]}" | sort; exit 0 ;;
  --sources)
    [ -n "${sources[${2:-}]:-}" ] || { echo "build.sh: no fuzz target ${2:-}" >&2; exit 2; }
    printf '%s\n' ${sources[$2]} ${headers[$2]} $host_sources $host_headers "$here/build.sh"
    exit 0 ;;
  ''|-*) echo "usage: build.sh OUTDIR [TARGET...] | --targets | --sources TARGET" >&2; exit 2 ;;
esac

out=$1; shift
mkdir -p "$out"
cxx=${CXX:-clang++}
flags=(-std=c++17 -g -O1 -fno-omit-frame-pointer
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Werror
       -I"$root/hoststandin/mex/include" -I"$root/platform" -I"$root/platform/loader" -I"$root/mexhost"
       -I"$root/hxfreader" -I"$root/tablebuilder" -I"$root/tablebuilder/mex" -I"$root/tools/coftool" -ffp-contract=off)

targets=("$@")
[ ${#targets[@]} -eq 0 ] && mapfile -t targets < <(printf '%s\n' "${!sources[@]}" | sort)
for t in "${targets[@]}"; do
  [ -n "${sources[$t]:-}" ] || { echo "build.sh: no fuzz target $t" >&2; exit 2; }
  # shellcheck disable=SC2086
  "$cxx" "${flags[@]}" ${sources[$t]} $host_sources -o "$out/$t.tmp" -ldl -pthread
  mv "$out/$t.tmp" "$out/$t"
done
