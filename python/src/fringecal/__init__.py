"""Phase-to-height calibration of a fringe-projection camera.

A flat plane recorded at several known heights gives calibration planes:
samples of column x (px), row y (px), unwrapped phase (rad) and height (mm).
`calibrate` fits, for every pixel, a polynomial that turns phase into height
(the table builder's own code: the same coefficient file as the Mirelund
plug-in); `load` reads a coefficient file; `Calibration.apply` turns phase
maps into height maps (mm); `read_hxf` reads HXF images; `planes_from_maps`
and `write_plane_files` prepare calibration planes; `validate` and `sweep`
measure how many millimetres a setting is off, as coftool does; the
recordings, ripple and acceptance calls (`help(fringecal)` lists them all)
work as the coftool commands of the same names.

`fringecal.cof` reads and writes coefficient files and coftool's quality
JSON with NumPy alone.  Paths may be str or os.PathLike everywhere.

Examples
--------
>>> import fringecal
>>> cal = fringecal.calibrate("planes/", 640, 480, order=3, intp_order=15)  # doctest: +SKIP
>>> height = cal.apply(phase)                                               # doctest: +SKIP
"""
import os as _os

# Every public name of the compiled part, whatever bindings it has.
from ._core import *  # noqa: F401,F403
from ._core import __version__  # noqa: F401
from . import _core

# The Octave and MATLAB readers (readcof.m, readnpy.m, writenpy.m,
# readtiffmap.m), for addpath().
OCTAVE_READERS = _os.path.join(_os.path.dirname(_os.path.abspath(__file__)), "octave")


def __getattr__(name):
    # fringecal.cof, and NumPy with it, is imported when it is first used: a
    # calibration from plane files needs NumPy only for the arrays it returns.
    if name == "cof":
        import importlib
        return importlib.import_module(".cof", __name__)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


__all__ = sorted([name for name in vars(_core) if not name.startswith("_")] +
                 ["cof", "OCTAVE_READERS"])
