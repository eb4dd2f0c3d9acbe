"""fringecal's uncertainty: the model, sigma and the range check and the drift
agree with coftool's, on paths and on arrays."""
import os
import pathlib
import subprocess

import numpy as np
import pytest

import fringecal

BIN = os.environ.get("CALIB_BIN_DIR", os.path.join(os.path.dirname(__file__), "..", "build", "bin"))


def run(argv):
    result = subprocess.run(argv, capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


@pytest.fixture(scope="module")
def rig(tmp_path_factory):
    """Planes 0 ... 20 mm of a 160 x 120 rig at 0.01 rad, their table, and a
    scene laid out over 0 ... 35 mm (so partly above the table's range)."""
    root = tmp_path_factory.mktemp("rig")
    for name in ("planes", "wide", "scene"):
        (root / name).mkdir()
    common = ["--size", "160x120", "--spacing", "4", "--phase-noise", "0.01", "--camera-focal", "200"]
    run([os.path.join(BIN, "planegen"), *common, "--heights", "0,5,10,15,20", "--out", str(root / "planes")])
    run([os.path.join(BIN, "planegen"), *common, "--heights", "0,35", "--out", str(root / "wide"),
         "--scene", str(root / "scene")])
    calibration = fringecal.calibrate(root / "planes", 160, 120, 3, 15)
    calibration.save(str(root / "planes" / "t.cof"))
    return root


def test_sigma_and_range_are_coftools(rig, tmp_path):
    table = rig / "planes" / "t.cof"
    model = fringecal.build_uncertainty_model(rig / "planes", table, 15)
    assert pathlib.Path(model["path"]) == rig / "planes" / "t.unc"
    assert model["planes"] == 5
    assert 0.008 < model["phase_noise_centre"] < 0.012
    phase = np.load(rig / "scene" / "scene_phase.npy")
    result = fringecal.height_uncertainty(str(table), phase)
    run([os.path.join(BIN, "coftool"), "apply", str(table), str(rig / "scene" / "scene_phase.npy"),
         str(tmp_path / "h.npy"), "--sigma", str(tmp_path / "s.npy"), "--range", str(tmp_path / "r.npy")])
    np.testing.assert_array_equal(result["sigma"], np.load(tmp_path / "s.npy"))
    np.testing.assert_array_equal(result["outside"], np.load(tmp_path / "r.npy"))
    np.testing.assert_array_equal(result["out_of_range"], (np.load(tmp_path / "r.npy") != 0).astype(np.uint8))
    truth = np.load(rig / "scene" / "scene_height.npy")
    # The dome rises above 20 mm: flagged there, nowhere well inside.
    assert result["out_of_range"][truth > 21].all()
    assert not result["out_of_range"][truth < 19].any()
    assert result["noise_scale"] is None
    # With a mask: nothing where it is 0.
    mask = np.ones_like(phase)
    mask[:10] = 0
    masked = fringecal.height_uncertainty(table, phase, mask=mask)
    assert np.isnan(masked["sigma"][:10]).all()


def test_a_model_of_another_table_or_maps_of_another_size_are_refused(rig, tmp_path):
    table = rig / "planes" / "t.cof"
    fringecal.build_uncertainty_model(rig / "planes", table, 15, out=tmp_path / "m.unc")
    other = fringecal.calibrate(rig / "planes", 160, 120, 2, 15)
    other.save(str(tmp_path / "other.cof"))
    phase = np.zeros((120, 160))
    with pytest.raises(ValueError, match="another table|not this one"):
        fringecal.height_uncertainty(tmp_path / "other.cof", phase, model=tmp_path / "m.unc")
    with pytest.raises(ValueError, match="120 x 160"):
        fringecal.height_uncertainty(table, np.zeros((12, 16)), model=tmp_path / "m.unc")
    with pytest.raises(OSError, match="missing.unc"):
        fringecal.height_uncertainty(table, phase, model=tmp_path / "missing.unc")


def test_drift_on_arrays_as_coftool_on_files(rig, tmp_path):
    table = rig / "planes" / "t.cof"
    planes = [np.loadtxt(rig / "wide" / f"plane{k}.txt") for k in (1,)]
    figures = fringecal.drift(planes, table, 0.05, history=tmp_path / "h.txt")
    out = run([os.path.join(BIN, "coftool"), "drift", str(rig / "planes"), str(table), "--tolerance", "0.05"])
    assert "verdict  pass" in out
    assert figures["passed"] and abs(figures["bias"]) < 0.01
    assert (tmp_path / "h.txt").read_text().startswith("fringecal-drift-history 1\n")
    assert os.stat(tmp_path / "h.txt").st_mode & 0o777 == 0o600
    moved = [p + np.array([0, 0, 0.05, 0]) for p in planes]
    figures = fringecal.drift(moved, table, 0.05, update=tmp_path / "u.cof")
    assert not figures["passed"]
    assert figures["correction"] in ("phase", "height")
    assert fringecal.drift(moved, tmp_path / "u.cof", 0.05)["passed"]
    assert (tmp_path / "u.unc").exists()


def test_measure_is_coftool_measure(tmp_path):
    rec = tmp_path / "rec"
    scene = tmp_path / "scene"
    planes = tmp_path / "planes"
    for d in (rec, scene):
        d.mkdir()
    run([os.path.join(BIN, "planegen"), "--size", "160x120", "--camera-focal", "200", "--recordings", str(rec),
         "--scene", str(scene), "--phase-noise", "0.01"])
    run([os.path.join(BIN, "coftool"), "planes", str(rec / "recordings.txt"), str(planes), "--step", "4"])
    fringecal.calibrate(planes, 160, 120, 3, 15).save(str(planes / "t.cof"))
    fringecal.build_uncertainty_model(planes, planes / "t.cof", 15)
    files = [scene / f"f{f}.hxf" for f in (1, 8, 64)]
    got = fringecal.measure(planes / "t.cof", files, [1, 8, 64], sigma=True, range=True)
    run([os.path.join(BIN, "coftool"), "measure", "--table", str(planes / "t.cof"), "--out-dir",
         str(tmp_path / "out"), "--fringes", "1,8,64", "--sigma", "--range", *map(str, files)])
    for key, name in (("heights", "height"), ("sigma", "sigma"), ("outside", "range"), ("modulation", "modulation")):
        np.testing.assert_array_equal(got[key], np.load(tmp_path / "out" / f"{name}.npy"))
    assert got["table_crc32"] == fringecal.cof.checksum(planes / "t.cof")
    assert got["table_crc32"] in (tmp_path / "out" / "measure.json").read_text()
    error = got["heights"] - np.load(scene / "scene_height.npy")
    assert np.nanmean(np.abs(error) <= 2 * got["sigma"]) > 0.9
    with pytest.raises(ValueError, match="one count for each"):
        fringecal.measure(planes / "t.cof", files, [1, 8])
