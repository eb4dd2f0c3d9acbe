"""fringecal.dask on a LocalCluster of four worker processes: heights byte for byte
those of Calibration.apply, the table loaded at most once in each worker."""
import os
import struct

import numpy as np
import pytest

import fringecal

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
import fringecal.dask as fringecal_dask  # noqa: E402


def write_table(path, order, width, height, seed):
    rng = np.random.default_rng(seed)
    values = rng.uniform(-2, 2, (order, height, width)).astype("<f4")
    with open(path, "wb") as f:
        f.write(b"COF\0" + struct.pack("<5i", 1, order, width, height, 4) + values.tobytes())


def test_a_folder_of_maps_through_a_local_cluster_gives_the_modules_heights(tmp_path):
    rows, cols = 40, 53
    path = str(tmp_path / "t.cof")
    write_table(path, 5, cols, rows, 1)
    rng = np.random.default_rng(2)
    stack = rng.uniform(-100, 150, (12, rows, cols))
    stack[3, 0, :2] = [np.nan, np.inf]
    mask = rng.uniform(size=(rows, cols)) > 0.1
    table = fringecal.load(path)
    with distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        phase = da.from_array(stack, chunks=(2, rows, cols))
        got = fringecal_dask.apply(path, phase).compute()
        assert got.dtype == np.float32 and got.tobytes() == table.apply(stack).tobytes()
        # Blocks split across the map are joined to whole maps first; a mask for all.
        odd = da.from_array(stack, chunks=(5, 7, 11))
        got = fringecal_dask.apply(path, odd, mask=mask).compute()
        assert got.tobytes() == table.apply(stack, mask=mask).tobytes()
        loads = client.run(lambda: fringecal_dask.loads)
        assert len(loads) == 4 and all(n <= 1 for n in loads.values()) and sum(loads.values()) >= 1
    with pytest.raises(ValueError, match="rows x columns"):
        fringecal_dask.apply(path, da.zeros((2, 2, rows, cols)))
