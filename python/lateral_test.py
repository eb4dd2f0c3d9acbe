"""The lateral calibration in fringecal: models, metric points, PLY clouds.
Runs planegen, the Mirelund plug-in (through mexrun) and coftool of the build
named by CALIB_BIN_DIR; clouds are read back by tools/python/cof.py."""

import os
import subprocess

import numpy as np
import pytest

import cof
import fringecal

BIN = os.environ.get("CALIB_BIN_DIR", os.path.join(os.path.dirname(__file__), "..", "build", "bin"))


def run(*argv, cwd=None):
    subprocess.run([os.path.join(BIN, argv[0])] + list(argv[1:]), cwd=cwd, check=True,
                   capture_output=True)


@pytest.fixture(scope="module")
def rig(tmp_path_factory):
    d = tmp_path_factory.mktemp("lateral")
    (d / "board").mkdir()
    run("planegen", "--lens", "0.05,0.0075", "--phase-noise", "0.01", "--out", str(d),
        "--scene", str(d), "--board", str(d / "board"))
    run("mexrun", "Mirelund", "--str", "t.cof", "640", "480", "8", "3", "15", cwd=str(d))
    model, report = fringecal.calibrate_lateral(str(d / "board" / "board.txt"), (9, 6), 20.0)
    return d, model, report


def test_a_model_is_made_saved_and_loaded(rig):
    d, model, report = rig
    assert model.width == 640 and model.height == 480
    assert model.board_corners == (9, 6)
    assert model.board_heights == [0.0, 20.0, 35.0]
    assert report["reprojection_px"] < 0.02
    assert report["residual_mm"] < 0.012
    assert [len(c) for c in report["corners"]] == [54, 54, 54]
    model.save(str(d / "m.lat"))
    back = fringecal.load_lateral(str(d / "m.lat"))
    for name in "abcd":
        np.testing.assert_array_equal(getattr(back, name), getattr(model, name))
    assert "right-handed" in back.note


def test_points_from_a_phase_map_are_coftools_and_meet_the_true_rays(rig):
    d, model, _ = rig
    model.save(str(d / "m2.lat"))
    cal = fringecal.load(str(d / "t.cof"))
    phase = np.load(str(d / "scene_phase.npy"))
    xyz = model.points_from_phase(cal, phase)
    assert xyz.shape == (480, 640, 3) and xyz.dtype == np.float32
    subprocess.run([os.path.join(BIN, "coftool"), "apply", str(d / "t.cof"),
                    str(d / "scene_phase.npy"), str(d / "c.ply"), "--lateral", str(d / "m2.lat"),
                    "--xyz", str(d / "xyz.npy")], check=True, capture_output=True)
    np.testing.assert_array_equal(xyz, np.load(str(d / "xyz.npy")))
    valid = model.points(cal.apply(phase), valid_only=True)
    assert valid.shape == (np.isfinite(xyz[..., 2]).sum(), 3)
    np.testing.assert_array_equal(valid, xyz[np.isfinite(xyz[..., 2])])
    # Against the simulator's rays at the table's heights (after the best
    # rotation and shift): hundredths of a millimetre.
    truth = np.load(str(d / "board" / "lateral_truth.npy"))
    z = valid[:, 2].astype(np.float64)
    ok = np.isfinite(xyz[..., 2])
    q = np.stack([truth[..., 0][ok] + truth[..., 1][ok] * z,
                  truth[..., 2][ok] + truth[..., 3][ok] * z], 1)
    p = valid[:, :2].astype(np.float64)
    a, b = p - p.mean(0), q - q.mean(0)
    t = np.arctan2((a[:, 0] * b[:, 1] - a[:, 1] * b[:, 0]).sum(), (a * b).sum())
    e = np.hypot(*(a @ np.array([[np.cos(t), np.sin(t)], [-np.sin(t), np.cos(t)]]) - b).T)
    assert np.sqrt((e ** 2).mean()) < 0.01


def test_write_ply_is_read_back(rig, tmp_path):
    _, model, _ = rig
    heights = np.full((480, 640), np.nan, np.float32)
    heights[100:110, 200:220] = 12.5
    xyz = model.points(heights)
    modulation = np.arange(480 * 640, dtype=np.float32).reshape(480, 640)
    fringecal.write_ply(str(tmp_path / "p.ply"), xyz, modulation, ["made by the test"])
    lines, v = cof.read_ply(str(tmp_path / "p.ply"))
    assert "comment made by the test" in lines
    assert len(v) == 200
    inside = np.isfinite(xyz[..., 2])
    np.testing.assert_array_equal(v["x"], xyz[..., 0][inside])
    np.testing.assert_array_equal(v["quality"], modulation[inside])
    assert (v["red"] == v["green"]).all() and (v["red"] == v["blue"]).all()
    # N x 3 points without modulation: white, quality 1.
    fringecal.write_ply(str(tmp_path / "q.ply"), xyz[inside])
    _, w = cof.read_ply(str(tmp_path / "q.ply"))
    assert len(w) == 200 and (w["red"] == 255).all() and (w["quality"] == 1).all()


def test_bad_inputs_are_refused(rig, tmp_path):
    d, model, _ = rig
    with pytest.raises(RuntimeError, match="coefficient table, not a lateral model"):
        fringecal.load_lateral(str(d / "t.cof"))
    with pytest.raises(ValueError, match="480 x 640"):
        model.points(np.zeros((48, 64)))
    with pytest.raises(ValueError, match="board_1.hxf.*no board of 8 x 6"):
        fringecal.calibrate_lateral(str(d / "board" / "board.txt"), (8, 6), 20.0)
    with pytest.raises(ValueError, match="corners"):
        fringecal.calibrate_lateral(str(d / "board" / "board.txt"), (2**31 - 1, 6), 20.0)
    with pytest.raises(ValueError, match="N x 3"):
        fringecal.write_ply(str(tmp_path / "x.ply"), np.zeros((5, 2)))
    with pytest.raises(ValueError, match="one line"):
        fringecal.write_ply(str(tmp_path / "x.ply"), np.zeros((5, 3)), None, ["a\nb"])
