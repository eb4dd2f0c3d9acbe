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
import importlib.util as _importlib_util
import os as _os

# Every public name of the compiled part, whatever bindings it has.
from ._core import *  # noqa: F401,F403
from ._core import __version__  # noqa: F401
from . import _core

# The Octave and MATLAB readers (readcof.m, readnpy.m, writenpy.m,
# readtiffmap.m), for addpath().
OCTAVE_READERS = _os.path.join(_os.path.dirname(_os.path.abspath(__file__)), "octave")


# Imported when first used, so that importing fringecal loads only what a
# calibration needs: fringecal.cof, and NumPy with it (a calibration from plane
# files needs NumPy only for the arrays it returns), and the lateral fit's
# extension, which loads OpenCV and the threads of its BLAS.
_LATER = {"cof": (".cof", None)}
if _importlib_util.find_spec("._lateralfit", __name__) is not None:
    _LATER["calibrate_lateral"] = ("._lateralfit", "calibrate_lateral")

# For type checkers, which take any TYPE_CHECKING as true (typing's costs an
# import).
TYPE_CHECKING = False
if TYPE_CHECKING:
    from . import cof  # noqa: F401
    from ._lateralfit import calibrate_lateral  # noqa: F401
del TYPE_CHECKING


def __getattr__(name):
    if name not in _LATER:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    module, attribute = _LATER[name]
    import importlib
    found = importlib.import_module(module, __name__)
    return found if attribute is None else getattr(found, attribute)


def __dir__():
    return sorted(set(globals()) | set(_LATER))


__all__ = sorted([name for name in vars(_core) if not name.startswith("_")] +
                 ["OCTAVE_READERS"] + list(_LATER))
