"""Tests of fringecal's functions over the camera's recordings, against
planegen's simulated recordings and coftool planes.

Run by CTest beside fringecal_test.py (python/CMakeLists.txt).
"""
import os
import subprocess

import numpy as np
import pytest

import fringecal

BIN = os.environ.get("CALIB_BIN_DIR", os.path.join(os.path.dirname(__file__), "..", "build", "bin"))


def run(argv):
    result = subprocess.run(argv, capture_output=True, text=True)
    assert result.returncode == 0, f"{argv} failed:\n{result.stdout}\n{result.stderr}"
    return result


@pytest.fixture(scope="module")
def recorded(tmp_path_factory):
    """Recordings of four planes and of the scene, 160 x 120, counts 1, 8, 64."""
    folder = tmp_path_factory.mktemp("rec")
    run([os.path.join(BIN, "planegen"), "--size", "160x120", "--camera-focal", "200", "--planes", "4",
         "--step", "10", "--phase-noise", "0.01", "--recordings", str(folder / "rec"),
         "--scene", str(folder / "scene")])
    return folder


def test_decode_phase_unwraps_arrays_of_several_counts():
    rows, columns = 40, 300
    u = 0.1 + 0.8 * np.arange(columns)[None, :] / columns + 0.01 * np.sin(np.arange(rows)[:, None] / 5)
    recordings = [(2.0 * np.exp(2j * np.pi * f * u)).astype(np.complex64) for f in (1, 8, 64)]
    phase, report = fringecal.decode_phase(recordings, [1, 8, 64])
    assert phase.dtype == np.float32 and phase.shape == (rows, columns)
    np.testing.assert_allclose(phase, 2 * np.pi * 64 * u, atol=2e-4)
    assert report["valid"] == rows * columns and report["repaired"] == 0
    np.testing.assert_allclose(report["thresholds"], [0.5, 0.5, 0.5], rtol=1e-5)
    # Masks (None: every pixel) and complex128 input.
    mask = np.ones((rows, columns), bool)
    mask[3, 4] = False
    phase, report = fringecal.decode_phase([r.astype(np.complex128) for r in recordings], [1, 8, 64],
                                           masks=[None, mask, None], min_modulation=1.0)
    assert np.isnan(phase[3, 4]) and report["masked"] == 1 and report["valid"] == rows * columns - 1
    with pytest.raises(ValueError, match="the coarsest fringe count is 8"):
        fringecal.decode_phase(recordings[1:], [8, 64])
    with pytest.raises(ValueError, match="min_modulation"):
        fringecal.decode_phase(recordings, [1, 8, 64], min_modulation=-1)
    with pytest.raises(ValueError, match="shape"):
        fringecal.decode_phase([recordings[0], recordings[1][:, :10]], [1, 8])
    with pytest.raises(ValueError, match="fringe counts"):
        fringecal.decode_phase(recordings, [1, 8, 2**31])


def test_recordings_give_the_plane_files_of_coftool(recorded, tmp_path):
    manifest = recorded / "rec" / "recordings.txt"
    positions = fringecal.read_recordings_manifest(manifest)
    assert [p["height"] for p in positions] == [0, 10, 20, 30]
    assert positions[1]["fringes"] == [1, 8, 64]
    assert positions[1]["files"][2] == str(recorded / "rec" / "plane2" / "f64.hxf")
    image, mask = fringecal.read_recording(positions[0]["files"][0])
    assert image.dtype == np.complex64 and image.shape == (120, 160) and mask.dtype == np.uint8

    planes, reports = fringecal.planes_from_recordings(manifest, step=8)
    assert len(planes) == 4 and reports[3]["height"] == 30
    run([os.path.join(BIN, "coftool"), "planes", str(manifest), str(tmp_path / "planes")])
    for k, plane in enumerate(planes, 1):
        from_coftool = np.loadtxt(tmp_path / "planes" / f"plane{k}.txt", ndmin=2)
        np.testing.assert_array_equal(plane[:, :2], from_coftool[:, :2])
        np.testing.assert_allclose(plane[:, 2], from_coftool[:, 2], rtol=1e-8)
        truth = np.loadtxt(recorded / "rec" / "truth" / f"plane{k}.txt", ndmin=2)
        np.testing.assert_allclose(plane[:, 2], truth[:, 2], atol=0.1)
    # The same phase as coftool phase, and as decode_phase of the files' arrays.
    files = [str(recorded / "scene" / f"f{f}.hxf") for f in (1, 8, 64)]
    phase, report = fringecal.decode_files(files, [1, 8, 64])
    arrays = [fringecal.read_recording(f) for f in files]
    again, _ = fringecal.decode_phase([a for a, _ in arrays], [1, 8, 64], masks=[m for _, m in arrays])
    np.testing.assert_array_equal(phase, again)
    truth = np.load(recorded / "scene" / "scene_phase.npy")
    assert np.nanmax(np.abs(phase - truth)) < 0.2


def test_hostile_files_raise_oserror_naming_them(tmp_path):
    os.mkfifo(tmp_path / "fifo")
    (tmp_path / "m.txt").write_text("fringecal-recordings 1\n0 1 fifo\n")
    with pytest.raises(OSError, match=r"m.txt:2: .*fifo: is a FIFO"):
        fringecal.read_recordings_manifest(tmp_path / "m.txt")
    with pytest.raises(OSError, match="is a device"):
        fringecal.read_recording("/dev/zero")
    header = bytearray(260)
    header[12:16] = (40000).to_bytes(4, "little")
    header[16:20] = (40000).to_bytes(4, "little")
    header[44:48] = (0xFFFFFFFF).to_bytes(4, "little")
    (tmp_path / "big.hxf").write_bytes(bytes(header))
    with pytest.raises(OSError, match="claims 40000 x 40000 pixels"):
        fringecal.read_recording(tmp_path / "big.hxf")


def test_phase_shift_over_arrays_masks_saturation():
    steps, width = 4, 200
    u = np.arange(width)
    patterns = [fringecal.fringe_pattern(width, 3, 8, steps, k) for k in range(steps)]
    expected = np.floor(127.5 + 127 * np.cos(2 * np.pi * 8 * u / width + 2 * np.pi * np.arange(steps)[:, None] / steps) + 0.5)
    np.testing.assert_array_equal(np.stack([p[0] for p in patterns]), expected)
    images = [(30000 + 20000 * np.cos(2 * np.pi * 8 * u / width + 2 * np.pi * k / steps)
               * np.ones((5, 1))).round().astype(np.uint16) for k in range(steps)]
    images[2][1, 7] = 65535
    z, mask, report = fringecal.phase_shift(images)
    assert z.dtype == np.complex64 and mask[1, 7] == 0 and report["saturated"] == 1
    assert mask.sum() == 5 * width - 1
    np.testing.assert_allclose(np.abs(z[mask == 1]), 20000, rtol=1e-3)
    phase, _ = fringecal.decode_phase([np.ones_like(z), z], [1, 8], masks=[None, mask])
    wrapped = np.angle(z)
    assert np.nanmax(np.abs(np.angle(np.exp(1j * (wrapped - 2 * np.pi * 8 * u / width)))[mask == 1])) < 1e-3
    with pytest.raises(ValueError, match="at least 3 images"):
        fringecal.phase_shift(images[:2])
    with pytest.raises(ValueError, match="largest"):
        fringecal.phase_shift([i.astype(np.float32) for i in images])
