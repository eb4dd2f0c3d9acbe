"""The module's ripple functions against coftool ripple and planegen's ripple.

Run by CTest (python/CMakeLists.txt) with PYTHONPATH=build/python and
CALIB_BIN_DIR naming the build's programs.
"""
import json
import math
import os
import subprocess

import numpy as np
import pytest

import fringecal

BIN = os.environ.get("CALIB_BIN_DIR", os.path.join(os.path.dirname(__file__), "..", "build", "bin"))


def run(*argv):
    result = subprocess.run(list(argv), capture_output=True, text=True)
    assert result.returncode == 0, f"{argv} failed:\n{result.stdout}\n{result.stderr}"
    return result.stdout


@pytest.fixture(scope="module")
def rippled(tmp_path_factory):
    folder = tmp_path_factory.mktemp("rippled")
    # A narrow field: the focal length of 640 x 480 on a small sensor.
    run(os.path.join(BIN, "planegen"), "--size", "96x72", "--camera-focal", "800",
        "--planes", "6", "--spacing", "4",
        "--phase-noise", "0.01", "--ripple", "4:0.05:0.5", "--out", str(folder))
    return folder


def test_the_estimate_is_coftools_and_finds_the_ripple(rippled, tmp_path):
    e = fringecal.estimate_ripple(rippled, harmonics=4, intp_order=10)
    assert e["kind"] == "fringecal-ripple" and e["version"] == 1
    assert e["significant"] is True
    h4 = e["harmonics"][3]
    assert h4["k"] == 4 and h4["significant"] is True
    assert abs(h4["amplitude_rad"] - 0.05) < 4 * h4["amplitude_sigma_rad"] + 1e-3
    assert abs(h4["phase_rad"] - 0.5) < 0.05
    assert not any(h["significant"] for h in e["harmonics"][:3])
    run(os.path.join(BIN, "coftool"), "ripple", str(rippled), str(tmp_path / "out"),
        "--intp", "10")
    with open(tmp_path / "out" / "ripple.json") as f:
        assert json.load(f) == e

    # The same samples given as arrays.
    arrays = [np.loadtxt(rippled / f"plane{k}.txt") for k in range(1, 7)]
    assert fringecal.estimate_ripple(arrays, 4, 10)["harmonics"] == e["harmonics"]


def test_the_correction_takes_the_ripple_out_of_phases_and_planes(rippled, tmp_path):
    e = fringecal.estimate_ripple(rippled, intp_order=10)
    corrected = fringecal.correct_planes(e, rippled)
    run(os.path.join(BIN, "coftool"), "ripple", str(rippled), str(tmp_path / "out"),
        "--intp", "10")
    for k, plane in enumerate(corrected, start=1):
        from_file = np.loadtxt(tmp_path / "out" / f"plane{k}.txt")
        np.testing.assert_array_equal(plane.astype(np.float32), from_file.astype(np.float32))

    # A phase map: each value's true phase, NaN left alone, the shape kept;
    # the ripple given as a file's path does the same.
    t = np.linspace(0.0, 40.0, 24).reshape(4, 6)
    measured = t + 0.05 * np.sin(4 * t + 0.5)
    measured[1, 2] = np.nan
    fixed = fringecal.correct_phase(e, measured)
    assert fixed.shape == (4, 6) and fixed.dtype == np.float64
    assert math.isnan(fixed[1, 2])
    ok = ~np.isnan(measured)
    assert np.max(np.abs(fixed[ok] - t[ok])) < 3e-3
    np.testing.assert_array_equal(
        fringecal.correct_phase(str(tmp_path / "out" / "ripple.json"), measured), fixed)


def test_refusals_say_why(tmp_path):
    run(os.path.join(BIN, "planegen"), "--size", "16x16", "--planes", "3", "--spacing", "8",
        "--out", str(tmp_path))
    with pytest.raises(ValueError, match="too few samples"):
        fringecal.estimate_ripple(tmp_path)
    with pytest.raises(ValueError, match="not a ripple file"):
        fringecal.correct_phase({"kind": "other"}, np.zeros(3))
    steep = {"kind": "fringecal-ripple", "version": 1,
             "harmonics": [{"k": 4, "sine": 0.3, "cosine": 0.0}]}
    with pytest.raises(ValueError, match="cannot take this ripple out"):
        fringecal.correct_phase(steep, np.zeros(3))
    with pytest.raises(TypeError):
        fringecal.estimate_ripple(tmp_path, harmonics=2.5)
