"""Applying a coefficient table blockwise to Dask arrays of phase maps.

    import fringecal.dask
    heights = fringecal.dask.apply("surfaces.cof", phase)   # phase: (..., rows, columns)
    heights.compute()                                       # or .store(...), on any scheduler

Each block holds whole maps (the table is per pixel: its last two axes are made
one chunk each); every worker process loads the table from its path once and
keeps it, so that no block carries the table with it.  The heights are those of
fringecal.Calibration.apply, bit for bit.  Needs Dask (python3-dask; python3-distributed
for a cluster).
"""
import numpy as np

from . import _core

# The tables this process has loaded, by path, and how many loads it made.
_tables = {}
loads = 0


def _table(path):
    global loads
    table = _tables.get(path)
    if table is None:
        table = _tables[path] = _core.load(path)
        loads += 1
    return table


def _apply_block(block, path, mask, threads):
    return _table(path).apply(block, mask=mask, threads=threads)


def apply(path, phase, mask=None, threads=1):
    """Heights of the Dask array phase (2-D, or N x rows x columns) with the table of the
    coefficient file at path: a Dask array of float32 of phase's shape.

    mask: None or a NumPy rows x columns array (0 or NaN: not valid), the same for every map.
    threads: threads of each block's evaluation (1 suits one worker a core)."""
    import dask.array as da

    phase = da.asarray(phase)
    if phase.ndim not in (2, 3):
        raise ValueError(f"phase must be rows x columns or N x rows x columns, not {phase.ndim}-D")
    phase = phase.rechunk({phase.ndim - 2: -1, phase.ndim - 1: -1})
    return phase.map_blocks(_apply_block, path, mask, threads, dtype=np.float32)
