"""The NumPy reader of coefficient files as the stand-alone module ``cof``.

The module itself is fringecal.cof (python/src/fringecal/cof.py), installed with
the fringecal package; this file loads that source as ``cof`` for scripts
that put tools/python on their path (``import cof``), without needing the
compiled part of fringecal.
"""
import importlib.util as _util
import os as _os
import sys as _sys

_source = _os.path.join(_os.path.dirname(_os.path.abspath(__file__)), _os.pardir, _os.pardir,
                        "python", "src", "fringecal", "cof.py")
_spec = _util.spec_from_file_location(__name__, _os.path.normpath(_source))
_module = _util.module_from_spec(_spec)
_sys.modules[__name__] = _module
_spec.loader.exec_module(_module)
