#!/usr/bin/env bash
# pip_install_test.sh SOURCE_DIR BUILD_DIR
#   Installs the fringecal package from the checkout SOURCE_DIR with pip into
#   a fresh virtual environment (Debian's NumPy through the system site
#   packages, no package index, no build isolation; the extension taken from
#   the configured tree BUILD_DIR), then runs the README's Python example
#   there, from a folder outside the checkout, and checks what it prints.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

/usr/bin/python3 -m venv --system-site-packages "$work/env"
FRINGECAL_CMAKE_BUILD_DIR=$build PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 \
  "$work/env/bin/pip" install --no-build-isolation --no-index "$source_dir" >"$work/pip.txt" 2>&1 ||
  { cat "$work/pip.txt" >&2; fail "pip install failed"; }

python=$work/env/bin/python
mkdir "$work/elsewhere"
cd "$work/elsewhere"
# The installed package, not the build tree's or the checkout's.
where=$(env -u PYTHONPATH "$python" -c 'import fringecal; print(fringecal.__file__)')
[[ "$where" == "$work/env/"* ]] || fail "fringecal was imported from $where"
env -u PYTHONPATH "$python" - "$source_dir/pyproject.toml" "$build" <<'PY' || fail "the installed package is not whole"
import glob, os, sys
import fringecal
from fringecal import cof, _core
folder = os.path.dirname(fringecal.__file__)
for name in ("_core.pyi", "py.typed", "cof.py", os.path.join("octave", "readcof.m")):
    assert os.path.exists(os.path.join(folder, name)), name
# The lateral fit's extension, where the build has it.
if glob.glob(os.path.join(sys.argv[2], "python", "fringecal", "_lateralfit.*.so")):
    assert os.path.exists(os.path.join(folder, "_lateralfit.pyi"))
    assert fringecal.calibrate_lateral.__module__ == "fringecal._lateralfit"
assert fringecal.__version__.count(".") == 2, fringecal.__version__
from importlib.metadata import version
assert version("fringecal") == fringecal.__version__, (version("fringecal"), fringecal.__version__)
PY

# The README's example, as written there.
/usr/bin/python3 - "$source_dir/README.md" >"$work/example.py" <<'PY'
import sys
text = open(sys.argv[1], encoding="utf-8").read()
section = text[text.index("\n## Python\n"):]
code = section[section.index("```python\n") + len("```python\n"):]
print(code[:code.index("```")])
PY
env -u PYTHONPATH "$python" "$work/example.py" >"$work/printed.txt" 2>&1 ||
  { cat "$work/printed.txt" >&2; fail "the README's example failed"; }
cat "$work/printed.txt"
"$python" - "$work/printed.txt" <<'PY' || fail "the example printed something else"
import sys
lines = open(sys.argv[1]).read().split("\n")
assert lines[0].startswith("(3, 240, 320) "), lines
assert float(lines[1]) < 1e-3, lines
PY
echo "pip install and the README's example: ok"
