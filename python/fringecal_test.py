"""Tests of the Python module fringecal against the plug-ins and coftool.

Run by CTest (python/CMakeLists.txt) with PYTHONPATH=build/python and
CALIB_BIN_DIR / CALIB_MEX_DIR naming the build's programs and plug-ins.
"""
import os
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pytest

import fringecal

BIN = os.environ.get("CALIB_BIN_DIR", os.path.join(os.path.dirname(__file__), "..", "build", "bin"))
MEX = os.environ.get("CALIB_MEX_DIR", os.path.join(os.path.dirname(BIN), "mex"))


def run(argv, cwd=None, env=None):
    merged = dict(os.environ)
    merged.update(env or {})
    result = subprocess.run(argv, cwd=cwd, env=merged, capture_output=True, text=True)
    assert result.returncode == 0, f"{argv} failed:\n{result.stdout}\n{result.stderr}"
    return result


def planegen(folder, size="48x36", planes=6, spacing=4, extra=()):
    run([os.path.join(BIN, "planegen"), "--size", size, "--planes", str(planes),
         "--spacing", str(spacing), *extra, "--out", str(folder)])


def mirelund(folder, cof, width, height, planes, order, intp_order, threads=1):
    """Mirelund through mexrun in folder; returns the coefficient file's bytes."""
    run([os.path.join(BIN, "mexrun"), "--module-dir", MEX, "Mirelund", cof, str(width),
         str(height), str(planes), str(order), str(intp_order)],
        cwd=folder, env={"MIRELUND_THREADS": str(threads)})
    with open(os.path.join(folder, cof), "rb") as f:
        return f.read()


def saved_bytes(calibration, path):
    calibration.save(str(path))
    with open(path, "rb") as f:
        return f.read()


@pytest.fixture(scope="module")
def planes_dir(tmp_path_factory):
    folder = tmp_path_factory.mktemp("planes")
    planegen(folder)
    return folder


def read_plane_arrays(folder, count):
    return [np.loadtxt(os.path.join(folder, f"plane{k}.txt"), dtype=np.float64).reshape(-1, 4)
            for k in range(1, count + 1)]


# --- calibrate: the same coefficient file as Mirelund -------------------------

@pytest.mark.parametrize("order,intp_order,threads", [
    (3, 15, 1), (3, 15, 4), (2, 6, None), (4, 10, 3), (1, 3, 2), (6, 21, 7)])
def test_folder_and_arrays_give_mirelunds_bytes(planes_dir, tmp_path, order, intp_order, threads):
    expected = mirelund(planes_dir, f"m{order}_{intp_order}.cof", 48, 36, 6, order, intp_order)
    from_folder = fringecal.calibrate(str(planes_dir), 48, 36, order, intp_order, threads=threads)
    assert saved_bytes(from_folder, tmp_path / "folder.cof") == expected
    arrays = read_plane_arrays(planes_dir, 6)
    from_arrays = fringecal.calibrate(arrays, 48, 36, order, intp_order, threads=threads)
    assert saved_bytes(from_arrays, tmp_path / "arrays.cof") == expected


def test_statistics_and_fit_values_are_those_of_the_run_log(planes_dir):
    mirelund(planes_dir, "log.cof", 48, 36, 6, 3, 15)
    with open(os.path.join(planes_dir, "log.err")) as f:
        lines = f.read().splitlines()
    c = fringecal.calibrate(planes_dir, 48, 36, 3, 15)  # a path-like folder
    for k in range(6):
        assert lines[1 + k] == "prms%d=%e zrms%d=%e" % (k + 1, c.phase_sumsq[k], k + 1, c.height_sumsq[k])
    assert lines[7] == "order=3 err_avg=%e err_min=%e err_max=%e" % (c.chisq_avg, c.chisq_min, c.chisq_max)
    assert c.plane_points == [108] * 6
    # The per-pixel chi-square map is Mirelund's output and gives the statistics.
    run([os.path.join(BIN, "mexrun"), "--module-dir", MEX, "--nargout", "1", "--out", ".",
         "Mirelund", "map.cof", "48", "36", "6", "3", "15"], cwd=planes_dir)
    np.testing.assert_array_equal(c.chisq, np.load(os.path.join(planes_dir, "out1.npy")))
    assert np.float32(c.chisq.max()) == np.float32(c.chisq_max)


def test_arrays_in_and_out(planes_dir):
    arrays = read_plane_arrays(planes_dir, 6)
    c = fringecal.calibrate(arrays, 48, 36, 3, 15, threads=2)
    assert c.coefficients.shape == (3, 36, 48) and c.coefficients.dtype == np.float32
    assert c.coefficients.flags.c_contiguous
    assert c.chisq.shape == (36, 48) and c.chisq.dtype == np.float64
    assert (c.order, c.width, c.height, c.intp_order) == (3, 48, 36, 15)
    # Float32, Fortran-ordered and strided sample arrays are the same samples.
    same = [
        [a.astype(np.float32) for a in arrays],
        [np.asfortranarray(a) for a in arrays],
        [np.repeat(a, 2, axis=1)[:, ::2] for a in arrays],  # a view with a column stride
    ]
    for planes in same:
        other = fringecal.calibrate(planes, 48, 36, 3, 15, threads=2)
        np.testing.assert_array_equal(other.coefficients, c.coefficients)


def test_a_sample_with_a_number_that_is_not_finite_is_passed_over(planes_dir):
    arrays = read_plane_arrays(planes_dir, 6)
    spoiled = [a.copy() for a in arrays]
    spoiled[2] = np.vstack([spoiled[2], [[1.0, 2.0, np.nan, 3.0], [4.0, np.inf, 1.0, 2.0]]])
    a = fringecal.calibrate(arrays, 48, 36, 3, 15)
    b = fringecal.calibrate(spoiled, 48, 36, 3, 15)
    np.testing.assert_array_equal(a.coefficients, b.coefficients)
    assert b.plane_points[2] == a.plane_points[2]


# --- plane preparation ----------------------------------------------------------

def synthetic_planes(n=5, rows=40, columns=56):
    r, c = np.mgrid[0:rows, 0:columns].astype(np.float64)
    rng = np.random.default_rng(7)
    heights = np.linspace(0.0, 20.0, n)
    phase = np.stack([0.3 * c + 0.05 * r + 0.9 * z + 0.002 * (c - 20) ** 2 / (1 + 0.01 * z)
                      + rng.normal(0, 0.01, (rows, columns)) for z in heights])
    phase[1, 5:9, 5:9] = np.nan
    mask = np.ones((rows, columns), dtype=np.uint8)
    mask[:, :8] = 0
    return phase, heights, mask


def test_planes_from_maps_samples_every_spacing_where_valid():
    phase, heights, mask = synthetic_planes()
    planes = fringecal.planes_from_maps(phase, heights, mask=mask, spacing=4)
    assert len(planes) == 5
    for k, p in enumerate(planes):
        assert p.shape[1] == 4 and p.dtype == np.float64
        x, y = p[:, 0].astype(int), p[:, 1].astype(int)
        assert (x % 4 == 0).all() and (y % 4 == 0).all() and (x >= 8).all()
        np.testing.assert_array_equal(p[:, 2], phase[k, y, x])
        assert (p[:, 3] == heights[k]).all()
    # The NaN block of plane 2 (rows and columns 5 to 8) loses the sample at (8, 8).
    assert len(planes[1]) == len(planes[0]) - 1
    # Height maps instead of heights, a mask per plane, the default spacing of 8.
    height_maps = np.broadcast_to(heights[:, None, None], phase.shape)
    masks = np.broadcast_to(mask, phase.shape)
    again = fringecal.planes_from_maps(phase, height_maps, mask=masks)
    expected = fringecal.planes_from_maps(phase, heights, mask=mask, spacing=8)
    for a, b in zip(again, expected):
        np.testing.assert_array_equal(a, b)
    with pytest.raises(ValueError, match="heights must be 5 numbers"):
        fringecal.planes_from_maps(phase, heights[:3])
    with pytest.raises(ValueError, match="mask must be 40 x 56"):
        fringecal.planes_from_maps(phase, heights, mask=mask[:, :10])


def test_written_plane_files_give_mirelund_the_table_of_the_arrays(tmp_path):
    phase, heights, mask = synthetic_planes()
    planes = fringecal.planes_from_maps(phase, heights, mask=mask, spacing=4)
    fringecal.write_plane_files(tmp_path / "planes", planes)
    expected = mirelund(tmp_path / "planes", "m.cof", 56, 40, 5, 3, 10, threads=3)
    c = fringecal.calibrate(planes, 56, 40, 3, 10)
    assert saved_bytes(c, tmp_path / "py.cof") == expected
    # And the module reads the written files back to the same samples.
    again = fringecal.calibrate(tmp_path / "planes", 56, 40, 3, 10)
    np.testing.assert_array_equal(again.coefficients, c.coefficients)


# --- load and apply ----------------------------------------------------------

def test_apply_equals_coftool_apply(planes_dir, tmp_path):
    mirelund(planes_dir, "apply.cof", 48, 36, 6, 3, 15)
    table = fringecal.load(os.path.join(planes_dir, "apply.cof"))
    assert table.chisq is None and (table.order, table.width, table.height) == (3, 48, 36)
    rng = np.random.default_rng(3)
    phase = rng.uniform(-100, 150, (36, 48))
    phase[0, :5] = [np.nan, np.inf, -np.inf, 0.0, 1.0]
    mask = (rng.uniform(size=(36, 48)) > 0.2).astype(np.float64)
    mask[1, 1] = np.nan
    np.save(tmp_path / "phase.npy", phase)
    np.save(tmp_path / "mask.npy", mask)
    run([os.path.join(BIN, "coftool"), "apply", os.path.join(planes_dir, "apply.cof"),
         str(tmp_path / "phase.npy"), str(tmp_path / "heights.npy"), "--mask", str(tmp_path / "mask.npy")])
    expected = np.load(tmp_path / "heights.npy")
    finite = np.isfinite(phase)
    for threads in (1, 4, None):
        h = table.apply(phase, mask=mask, threads=threads)
        assert h.dtype == np.float32 and h.shape == (36, 48) and h.flags.c_contiguous
        np.testing.assert_array_equal(h[finite], expected[finite])
        assert np.isnan(h[~finite]).all()
        assert np.isnan(h[mask != 1]).all()
    # Any layout and either float type of the phase, a boolean mask.
    np.testing.assert_array_equal(table.apply(np.asfortranarray(phase), mask=mask != 0),
                                  table.apply(phase, mask=mask != 0))
    np.testing.assert_array_equal(table.apply(phase.astype(np.float32)),
                                  table.apply(phase.astype(np.float32).astype(np.float64)))
    big = np.zeros((72, 96))
    big[::2, ::2] = phase
    np.testing.assert_array_equal(table.apply(big[::2, ::2], mask=mask), table.apply(phase, mask=mask))
    with pytest.raises(ValueError, match="phase must be 36 x 48"):
        table.apply(phase.T)


def test_a_stack_of_maps_gives_each_maps_heights(planes_dir):
    mirelund(planes_dir, "stack.cof", 48, 36, 6, 3, 15)
    table = fringecal.load(os.path.join(planes_dir, "stack.cof"))
    rng = np.random.default_rng(4)
    stack = rng.uniform(-100, 150, (5, 36, 48))
    stack[2, 3, :3] = [np.nan, np.inf, -np.inf]
    masks = rng.uniform(size=(5, 36, 48)) > 0.3
    for threads in (1, 3, None):
        h = table.apply(stack, threads=threads)
        assert h.shape == (5, 36, 48) and h.dtype == np.float32
        for i in range(5):
            np.testing.assert_array_equal(h[i], table.apply(stack[i]))
        h = table.apply(stack, mask=masks[0], threads=threads)
        np.testing.assert_array_equal(h[4], table.apply(stack[4], mask=masks[0]))
        h = table.apply(np.asfortranarray(stack), mask=masks, threads=threads)
        for i in range(5):
            np.testing.assert_array_equal(h[i], table.apply(stack[i], mask=masks[i]))
    assert table.apply(stack[:0]).shape == (0, 36, 48)
    with pytest.raises(ValueError, match="N x 36 x 48"):
        table.apply(stack.transpose(0, 2, 1))
    with pytest.raises(ValueError, match="one for each map"):
        table.apply(stack, mask=masks[:2])


def test_a_calibration_applies_as_its_saved_file(planes_dir, tmp_path):
    c = fringecal.calibrate(planes_dir, 48, 36, 3, 15)
    c.save(str(tmp_path / "c.cof"))
    phase = np.random.default_rng(1).uniform(-50, 50, (36, 48))
    np.testing.assert_array_equal(c.apply(phase), fringecal.load(tmp_path / "c.cof").apply(phase))


def test_every_path_may_be_str_bytes_or_path_like(planes_dir, tmp_path):
    import pathlib

    class Named:  # any os.PathLike
        def __init__(self, path):
            self.path = path

        def __fspath__(self):
            return self.path

    c = fringecal.calibrate(pathlib.Path(planes_dir), 48, 36, 3, 15)
    c.save(tmp_path / "a.cof")
    c.save(Named(str(tmp_path / "b.cof")))
    c.save(os.fsencode(str(tmp_path / "c.cof")))
    first = (tmp_path / "a.cof").read_bytes()
    assert first == (tmp_path / "b.cof").read_bytes() == (tmp_path / "c.cof").read_bytes()
    assert fringecal.cof.read(tmp_path / "a.cof").shape == (3, 36, 48)
    fringecal.write_plane_files(tmp_path / "planes", fringecal.planes_from_maps(
        np.zeros((3, 4, 4)) + np.arange(3)[:, None, None], np.arange(3.0), spacing=1))
    assert (tmp_path / "planes" / "plane3.txt").exists()
    with pytest.raises(TypeError):
        c.save(3)
    if hasattr(fringecal, "acceptance"):  # a plan file by path: read (here: missing), not refused
        with pytest.raises(ValueError, match="cannot open"):
            fringecal.acceptance(tmp_path / "no-plan.txt")


# --- HXF images ---------------------------------------------------------------

def hxf_header(width, height, flags=0, image_bytes=None, mask_bytes=None):
    h = bytearray(260)
    struct.pack_into("<ii", h, 12, width, height)
    h[32] = flags
    struct.pack_into("<II", h, 44, 8 * width * height if image_bytes is None else image_bytes,
                     width * height if mask_bytes is None else mask_bytes)
    return bytes(h)


def sample_image(n):
    k = np.arange(n, dtype=np.float64)
    return (k + 1 / 3).astype(np.float32) + 1j * (-0.7 * k - 1.1).astype(np.float32)


def sample_mask(n):
    return ((np.arange(n) * 37 + 11) & 0xFF).astype(np.uint8)


def well_formed(width, height, mask=True):
    n = width * height
    data = hxf_header(width, height, 2 if mask else 0) + sample_image(n).astype(np.complex64).tobytes()
    return data + (sample_mask(n).tobytes() if mask else b"")


def test_read_hxf_gives_the_readers_image_and_mask(tmp_path):
    cases = [(4, 3, True), (4, 3, False), (1, 1, True), (7, 1, True), (1, 5, True), (0, 5, True),
             (3, 0, False)]
    for width, height, has_mask in cases:
        path = tmp_path / f"{width}x{height}{has_mask}.hxf"
        path.write_bytes(well_formed(width, height, has_mask) + b"trailing bytes")
        image, mask = fringecal.read_hxf(path)
        n = width * height
        assert image.shape == (height, width) and image.dtype == np.complex64
        assert mask.shape == (height, width) and mask.dtype == np.uint8
        np.testing.assert_array_equal(image, sample_image(n).reshape(height, width))
        expected = sample_mask(n) if has_mask else np.zeros(n, np.uint8)
        np.testing.assert_array_equal(mask, expected.reshape(height, width))
    # A short mask block leaves the rest of the mask 0.
    path = tmp_path / "short-mask.hxf"
    path.write_bytes(hxf_header(3, 2, 2, mask_bytes=4) + sample_image(6).astype(np.complex64).tobytes()
                     + sample_mask(4).tobytes())
    _, mask = fringecal.read_hxf(str(path))
    np.testing.assert_array_equal(mask.ravel(), np.r_[sample_mask(4), 0, 0])
    # The same as Pendrake through our host.
    path = tmp_path / "p.hxf"
    path.write_bytes(well_formed(5, 4))
    run([os.path.join(BIN, "mexrun"), "--module-dir", MEX, "--nargout", "2", "--out", str(tmp_path),
         "Pendrake", str(path)])
    image, mask = fringecal.read_hxf(path)
    np.testing.assert_array_equal(image.astype(np.complex128), np.load(tmp_path / "out1.npy"))
    np.testing.assert_array_equal(mask, np.load(tmp_path / "out2.npy"))


def test_read_hxf_raises_the_readers_messages(tmp_path):
    full = well_formed(4, 3, True)
    cases = [
        ("missing.hxf", None, FileNotFoundError, "HXF file not found: "),
        ("empty.hxf", b"", OSError, "Problem reading header from HXF file: "),
        ("short.hxf", bytes(259), OSError, "Problem reading header from HXF file: "),
        ("cut-image.hxf", well_formed(4, 3, False)[:260 + 95], OSError, "Problem reading image from HXF file: "),
        ("cut-mask.hxf", full[:-1], OSError, "Problem reading mask from HXF file: "),
        ("negative.hxf", hxf_header(-1, 3, 0, 0, 0), ValueError, "Invalid header in HXF file: "),
        ("long-image.hxf", hxf_header(4, 3, 0, 97, 0), ValueError, "Invalid header in HXF file: "),
    ]
    for name, data, error, text in cases:
        path = tmp_path / name
        if data is not None:
            path.write_bytes(data)
        with pytest.raises(error) as raised:
            fringecal.read_hxf(str(path))
        assert str(raised.value) == text + str(path), name
        # Pendrake raises the same text.
        result = subprocess.run([os.path.join(BIN, "mexrun"), "--module-dir", MEX, "--nargout", "1",
                                 "Pendrake", str(path)],
                                capture_output=True, text=True)
        assert result.stderr.strip() == "Pendrake: " + text + str(path), name


# --- failures are exceptions ------------------------------------------------------

def test_bad_arguments_raise_the_plug_ins_texts(planes_dir, tmp_path):
    arrays = read_plane_arrays(planes_dir, 6)
    cases = [
        ((arrays, 48, 36, 0, 15), ValueError, "order must be at least 1, not 0"),
        ((arrays, 48, 36, 3, 0), ValueError, "intp_order must be at least 1, not 0"),
        ((arrays, -1, 36, 3, 15), ValueError, "The table dimension must not be negative: -1x36"),
        ((arrays, 48, 36, 7, 15), ValueError,
         "order (7) must not exceed no_img (6): each pixel's fit needs at least order planes"),
        ((arrays, 65536, 65536, 3, 15), ValueError, "The table of 65536x65536 pixels is too large"),
        ((arrays, float("nan"), 36, 3, 15), ValueError, "width must be a finite number"),
        (([np.zeros((3, 3))], 48, 36, 1, 3), ValueError, "planes[0] must be an N x 4 array"),
        (([], 48, 36, 1, 3), ValueError, "planes holds no plane"),
        ((str(tmp_path / "none"), 48, 36, 1, 3), FileNotFoundError, "not a folder of plane files"),
        ((str(tmp_path), 48, 36, 1, 3), FileNotFoundError, "Error opening file: " + str(tmp_path / "plane1.txt")),
        ((arrays, 48, 36, 3, 15, 0), ValueError, "threads must be at least 1, not 0"),
        ((arrays, "48", 36, 3, 15), TypeError, "width must be a real number"),
        ((arrays, 48, 36, 3, 15, 1.5), TypeError, "threads must be a whole number or None"),
        ((np.zeros((5, 4)), 48, 36, 1, 3), TypeError, "planes must be a folder or a sequence"),
    ]
    for args, error, text in cases:
        with pytest.raises(error) as raised:
            fringecal.calibrate(*args)
        assert str(raised.value).startswith(text), (args[1:], str(raised.value))
    c = fringecal.calibrate(arrays, 48, 36, 3, 15)
    with pytest.raises(OSError, match="Error while writing to cof_file .*/no/such/dir/x.cof"):
        c.save(str(tmp_path / "no" / "such" / "dir" / "x.cof"))
    with pytest.raises(OSError):
        fringecal.load(str(tmp_path / "missing.cof"))
    (tmp_path / "bad.cof").write_bytes(b"XYZ" + bytes(21))
    with pytest.raises(OSError):
        fringecal.load(str(tmp_path / "bad.cof"))


def test_planes_a_table_cannot_be_built_from_are_refused_naming_the_file(planes_dir, tmp_path):
    """The failures that mexrun and coftool refuse: a ValueError naming the plane."""
    def folder(name, spoil):
        target = tmp_path / name
        shutil.copytree(planes_dir, target)
        for extra in target.glob("*.cof"):
            extra.unlink()
        spoil(target)
        return target

    def replace_with_folder(target):
        (target / "plane3.txt").unlink()
        (target / "plane3.txt").mkdir()

    arrays = read_plane_arrays(planes_dir, 6)
    few = list(arrays)
    few[4] = few[4][:2]
    cases = [
        ("commas", folder("commas", lambda t: (t / "plane2.txt").write_text("0,0,1.5,5\n4,0,1.7,5\n")),
         48, 36, 3, ValueError, "plane2.txt gave 0 samples, fewer than the 15 terms of its phase surface"),
        ("a header line", folder("header", lambda t: (t / "plane1.txt").write_text(
            "x y phase z\n" + (t / "plane1.txt").read_text())),
         48, 36, 3, ValueError, "plane1.txt gave 0 samples"),
        ("an empty file", folder("empty", lambda t: (t / "plane6.txt").write_text("")),
         48, 36, 3, ValueError, "plane6.txt gave 0 samples"),
        ("too few samples", few, 48, 36, 3, ValueError,
         "planes[4] gave 2 samples, fewer than the 15 terms of its phase surface"),
        ("a missing plane", folder("missing", lambda t: (t / "plane1.txt").unlink()),
         48, 36, 3, FileNotFoundError, "Error opening file: "),
        ("a folder as a plane", folder("folder", replace_with_folder),
         48, 36, 3, ValueError, str(tmp_path / "folder" / "plane3.txt") + " is not a regular file"),
        ("swapped sides", arrays, 36, 48, 3, ValueError,
         "the 36x48 table does not fit the planes: "),
        ("a too small table", arrays, 20, 20, 3, ValueError, "the 20x20 table does not fit the planes: "),
        ("a too large table", arrays, 200, 150, 3, ValueError, "cover only"),
        ("order above the plane count", arrays, 48, 36, 7, ValueError,
         "order (7) must not exceed no_img (6)"),
    ]
    for name, planes, width, height, order, error, text in cases:
        with pytest.raises(error) as raised:
            fringecal.calibrate(planes, width, height, order, 15)
        assert text in str(raised.value), (name, str(raised.value))
    # The good case is Mirelund's table.
    assert saved_bytes(fringecal.calibrate(planes_dir, 48, 36, 3, 15), tmp_path / "good.cof") == \
        mirelund(planes_dir, "good.cof", 48, 36, 6, 3, 15)


def test_fit_figures_are_rms_beside_the_run_logs_sums_of_squares(planes_dir):
    c = fringecal.calibrate(planes_dir, 48, 36, 3, 15)
    for figures in (c.phase_rms, c.phase_sumsq, c.height_rms, c.height_sumsq):
        assert isinstance(figures, np.ndarray) and figures.dtype == np.float64
        assert figures.shape == (6,)
    points = np.array(c.plane_points, dtype=float)
    np.testing.assert_allclose(c.phase_rms, np.sqrt(np.array(c.phase_sumsq) / points), rtol=1e-15)
    np.testing.assert_allclose(c.height_rms, np.sqrt(np.array(c.height_sumsq) / points), rtol=1e-15)


# --- screening --------------------------------------------------------------------

def test_screen_repairs_fringe_order_faults_and_drops_spikes(tmp_path):
    planegen(tmp_path, size="160x120", planes=5, spacing=4, extra=("--phase-noise", "0.01"))
    text = (tmp_path / "plane2.txt").read_text().splitlines()
    x, y, phase, z = (float(v) for v in text[9].split())
    text[9] = "%.9g %.9g %.9g %.9g" % (x, y, phase + 2 * np.pi, z)      # line 10: one fringe off
    x, y, phase, z = (float(v) for v in text[99].split())
    text[99] = "%.9g %.9g %.9g %.9g" % (x, y, phase - 1.5, z)           # line 100: a spike
    (tmp_path / "plane2.txt").write_text("\n".join(text) + "\n")
    r = fringecal.screen(tmp_path, intp_order=15)
    assert r["kind"] == "fringecal-screen" and r["all"]["count"] == 5 * 1200
    p = r["planes"][1]
    assert [(s["line"], s["kind"], s["cycles"]) for s in p["samples"]] == \
        [(10, "fringe-order", 1), (100, "outlier", 0)]
    assert p["kinds"].dtype == np.int8 and p["kinds"].shape == (1200,)
    assert p["kinds"][9] == fringecal.FRINGE_ORDER and p["kinds"][99] == fringecal.OUTLIER
    assert abs(p["residuals"][99] + 1.5) < 0.05
    assert p["cleaned"].shape == (1199, 4)
    assert abs(p["cleaned"][9, 2] - phase) > 1  # not the spike's sample
    np.testing.assert_allclose(p["residual_rms"], 0.01, rtol=0.2)
    # coftool screen gives the same report.
    run([os.path.join(BIN, "coftool"), "screen", str(tmp_path), str(tmp_path / "out"),
         "--intp", "15", "--json", str(tmp_path / "s.json")])
    import json
    with open(tmp_path / "s.json") as f:
        expected = json.load(f)
    assert expected["planes"][1]["samples"] == as_json_numbers(p["samples"])
    # Arrays in: the same classes; a sample that is not finite is an outlier.
    arrays = read_plane_arrays(tmp_path, 5)
    arrays[1][5, 2] = np.nan
    a = fringecal.screen(arrays, 15)["planes"][1]
    assert a["kinds"][5] == fringecal.OUTLIER and np.isnan(a["residuals"][5])
    assert a["kinds"][9] == fringecal.FRINGE_ORDER
    with pytest.raises(ValueError, match="cannot be screened: 50 samples for a surface of 100 terms"):
        fringecal.screen([arrays[0][:50]] + arrays[1:], 100)


# --- long work: the GIL and Ctrl-C --------------------------------------------------

@pytest.fixture(scope="module")
def large_planes(tmp_path_factory):
    folder = tmp_path_factory.mktemp("large")
    planegen(folder, size="1280x1024", planes=11, spacing=8)
    return read_plane_arrays(folder, 11)


def test_ctrl_c_interrupts_a_calibration_between_rows(large_planes):
    # Run to its end, this table takes about 7 s on one thread and 2.5 s on
    # three (more when the machine is busy); interrupted after 0.2 s, the call
    # ends within the next blocks of rows.  The samples are spread over the
    # table's rows, which a table must cover.
    tall = [p * np.array([1.0, 8.0, 1.0, 1.0]) for p in large_planes]
    for threads in (1, 3):
        timer = threading.Timer(0.2, lambda: os.kill(os.getpid(), signal.SIGINT))
        start = time.monotonic()
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            fringecal.calibrate(tall, 1280, 8192, 4, 21, threads=threads)
        elapsed = time.monotonic() - start
        timer.join()
        if elapsed >= 1.0:
            # A slow moment of the machine: compare with the whole calculation.
            start = time.monotonic()
            fringecal.calibrate(tall, 1280, 8192, 4, 21, threads=threads)
            whole = time.monotonic() - start
            assert elapsed < 0.5 * whole, \
                f"{threads} threads: interrupted after {elapsed:.2f} s of {whole:.2f} s"
    # The module goes on working.
    c = fringecal.calibrate([p[::4] * np.array([0.046, 0.046, 1.0, 1.0]) for p in large_planes],
                            64, 48, 3, 10)
    assert c.coefficients.shape == (3, 48, 64)


def test_the_gil_is_released_during_a_calibration(large_planes):
    ticks = []
    done = threading.Event()

    def count():
        while not done.is_set():
            ticks.append(1)
            time.sleep(0.005)

    counter = threading.Thread(target=count)
    counter.start()
    start = time.monotonic()
    fringecal.calibrate([p * np.array([0.5, 0.5, 1.0, 1.0]) for p in large_planes], 640, 512, 4, 21,
                        threads=1)
    elapsed = time.monotonic() - start
    done.set()
    counter.join()
    # The counter thread ran all along (about one tick every 5 ms when the
    # machine is quiet, fewer on a loaded one); with the GIL held it would have
    # ticked once or twice.
    assert len(ticks) > max(4, elapsed / 0.005 * 0.1), (len(ticks), elapsed)


def test_help_shows_the_docstrings():
    text = fringecal.calibrate.__doc__
    assert text.startswith("calibrate(planes: object, width: ")
    # numpydoc sections, every parameter named.
    for section in ("Parameters\n----------", "Returns\n-------", "Raises\n------"):
        assert section in text
    for name in ("planes :", "width, height : int", "order : int", "intp_order : int", "threads :"):
        assert name in text
    assert "complex64" in fringecal.read_hxf.__doc__
    assert "NaN" in fringecal.Calibration.apply.__doc__
    assert "os.PathLike" in fringecal.Calibration.save.__doc__
    assert "Parameters" in fringecal.cof.read.__doc__


def test_every_public_call_has_a_numpydoc_docstring():
    # New bindings too: a summary line after the signature, then Parameters
    # (or a class's Attributes) and Returns sections.
    for name in fringecal.__all__:
        obj = getattr(fringecal, name)
        if name == "cof" or not callable(obj):
            continue
        doc = obj.__doc__ or ""
        if isinstance(obj, type):
            assert "Attributes\n----------" in doc, name
            continue
        assert "Parameters\n----------" in doc, name
        assert "Returns\n-------" in doc or "-> None" in doc.split("\n")[0], name


def test_one_package_re_exports_the_whole_extension():
    from fringecal import _core
    public = [name for name in vars(_core) if not name.startswith("_")]
    assert "calibrate" in public and "Calibration" in public
    for name in public:
        assert getattr(fringecal, name) is getattr(_core, name), name
    assert set(public) <= set(fringecal.__all__)
    # The version of the build, as pip and CMake know it.
    assert fringecal.__version__ == _core.__version__
    assert all(part.isdigit() for part in fringecal.__version__.split("."))
    # The NumPy reader and the Octave readers come with it; the stubs name
    # every public function of the extension.
    assert fringecal.cof.read_quality
    assert os.path.exists(os.path.join(fringecal.OCTAVE_READERS, "readcof.m"))
    stubs = os.path.join(os.path.dirname(fringecal.__file__), "_core.pyi")
    with open(stubs) as f:
        text = f.read()
    for name in public:
        assert ("def %s(" % name) in text or ("class %s:" % name) in text or \
            ("\n%s: " % name) in text, name


def test_importing_the_package_loads_no_numpy_until_an_array_is_asked_for(planes_dir, tmp_path):
    # Importing loads neither NumPy nor the lateral fit's OpenCV, and starts no
    # thread (a BLAS loaded with them starts its own).  A calibration from
    # plane files that is only saved needs no NumPy either; its arrays are
    # made when first asked for, the same array each time, and outlive the
    # calibration they came from.
    code = ("import os, sys, fringecal; print(sorted(m for m in ('numpy', 'fringecal.cof', "
            "'fringecal._lateralfit') if m in sys.modules), len(os.listdir('/proc/self/task')), "
            "'opencv' in open('/proc/self/maps').read()); "
            "c = fringecal.calibrate(sys.argv[1], 48, 36, 3, 15); c.save(sys.argv[2]); "
            "print('numpy' in sys.modules); "
            "a, chisq = c.coefficients, c.chisq; expected = a.copy(); "
            "same = c.coefficients is a and c.chisq is chisq; del c; "
            "saved = fringecal.cof.read(sys.argv[2]); "
            "print(bool((a == expected).all()), bool((saved == a).all()), same, "
            "a.flags.writeable, chisq.shape)")
    env = dict(os.environ)
    saved = str(tmp_path / "lazy.cof")
    result = subprocess.run([sys.executable, "-c", code, str(planes_dir), saved], env=env,
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["[] 1 False", "False", "True True True True (36, 48)"]


def test_the_readme_example_runs_as_written(capsys):
    readme = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "README.md")
    with open(readme) as f:
        text = f.read()
    section = text[text.index("\n## Python\n"):]
    code = section[section.index("```python\n") + 10:]
    code = code[:code.index("```")]
    exec(compile(code, "README.md", "exec"), {})
    printed = capsys.readouterr().out.split("\n")
    assert printed[0].startswith("(3, 240, 320) ")
    assert float(printed[1]) < 1e-3


def test_calibrations_from_several_python_threads_are_each_whole(planes_dir):
    arrays = read_plane_arrays(planes_dir, 6)
    expected = {order: fringecal.calibrate(arrays, 48, 36, order, 10).coefficients for order in (2, 3, 4)}
    results = {}

    def work(order):
        results[order] = fringecal.calibrate(arrays, 48, 36, order, 10, threads=2).coefficients

    workers = [threading.Thread(target=work, args=(order,)) for order in (2, 3, 4) for _ in range(2)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    for order in (2, 3, 4):
        np.testing.assert_array_equal(results[order], expected[order])


# --- quality on the plane files: coftool validate and sweep -------------------

def as_json_numbers(value):
    """value with every float as coftool's JSON writes it (nine digits)."""
    if isinstance(value, float):
        return float("%.9g" % value)
    if isinstance(value, dict):
        return {k: as_json_numbers(v) for k, v in value.items()}
    if isinstance(value, list):
        return [as_json_numbers(v) for v in value]
    return value


needs_quality = pytest.mark.skipif(not hasattr(fringecal, "validate"),
                                   reason="this build's coftool has no validate and sweep")


@needs_quality
def test_validate_and_sweep_give_coftools_numbers(tmp_path):
    import json
    planegen(tmp_path, size="160x120", planes=7, spacing=8)
    run([os.path.join(BIN, "coftool"), "validate", str(tmp_path), "--order", "3", "--intp", "10",
         "--json", str(tmp_path / "v.json")])
    run([os.path.join(BIN, "coftool"), "sweep", str(tmp_path), "--orders", "2-4,7", "--intp", "6,10",
         "--json", str(tmp_path / "s.json")])
    # The results, without the file's own kind, version and provenance.
    def results(path):
        with open(path) as f:
            data = json.load(f)
        assert data.pop("provenance")["kind"] == "fringecal-provenance"
        assert data.pop("version") == 1 and data.pop("kind").startswith("fringecal-")
        return data

    expected_validate = results(tmp_path / "v.json")
    expected_sweep = results(tmp_path / "s.json")
    arrays = read_plane_arrays(tmp_path, 7)
    for planes in (str(tmp_path), arrays):
        assert as_json_numbers(fringecal.validate(planes, 3, 10, threads=3)) == expected_validate
        assert as_json_numbers(fringecal.sweep(planes, [2, 3, 4, 7], [6, 10])) == expected_sweep
    assert fringecal.sweep(arrays, [2, 3, 4, 7], [6, 10])["settings"][3]["heldout"] is None
    with pytest.raises(ValueError, match="cannot fit order 7, intp 10"):
        fringecal.validate(arrays, 7, 10)
    with pytest.raises(FileNotFoundError, match="Error opening file: .*plane1.txt"):
        fringecal.validate(str(tmp_path / "none"), 3, 10)


@needs_quality
def test_validate_names_the_worst_samples_of_a_plane_that_stands_out(tmp_path):
    import json
    planegen(tmp_path, size="160x120", planes=7, spacing=8, extra=("--phase-noise", "0.01"))
    lines = (tmp_path / "plane3.txt").read_text().splitlines()
    for n in range(20, 60):  # lines 21 to 60 one fringe off
        x, y, phase, z = (float(v) for v in lines[n].split())
        lines[n] = "%.9g %.9g %.9g %.9g" % (x, y, phase + 2 * np.pi, z)
    (tmp_path / "plane3.txt").write_text("\n".join(lines) + "\n")
    run([os.path.join(BIN, "coftool"), "validate", str(tmp_path), "--order", "3", "--intp", "10",
         "--json", str(tmp_path / "v.json")])
    with open(tmp_path / "v.json") as f:
        expected = json.load(f)
    # The results, without the file's own kind, version and provenance.
    for key in ("kind", "version", "provenance"):
        expected.pop(key)
    got = fringecal.validate(tmp_path, 3, 10)
    assert as_json_numbers(got) == expected
    plane = got["planes"][2]
    assert plane["stands_out"] and len(plane["worst"]) == 5
    assert all(21 <= w["line"] <= 60 for w in plane["worst"]), plane["worst"]
    assert not any(p.get("stands_out") for p in got["planes"][3:])
