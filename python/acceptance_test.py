"""fringecal's acceptance figures: the functions over arrays agree with coftool
and refuse what holds no artefact with the reason."""
import json
import os
import subprocess

import numpy as np
import pytest

import fringecal

BIN = os.environ.get("CALIB_BIN_DIR", os.path.join(os.path.dirname(__file__), "..", "build", "bin"))


def ball_bar(noise=0.0, seed=3):
    """Two 20 mm spheres 60 mm apart on a tilted base, seen from above on a
    0.5 mm grid: rows x columns x 3, with normal noise on the heights."""
    y, x = np.mgrid[-30:30.01:0.5, -60:60.01:0.5]
    z = 2.0 + 0.02 * x
    centres = np.array([[-30.0, 2.0, 15.0], [30.0, -2.0, 14.0]])
    for c in centres:
        rho2 = (x - c[0]) ** 2 + (y - c[1]) ** 2
        cap = c[2] + np.sqrt(np.clip(100.0 - rho2, 0, None))
        z = np.where(rho2 < 100.0, np.maximum(z, cap), z)
    z = z + np.random.default_rng(seed).normal(0.0, noise, z.shape)
    return np.dstack([x, y, z]), centres


def test_an_exact_ball_bar_is_recovered_to_rounding():
    cloud, centres = ball_bar()
    found = fringecal.find_spheres(cloud, 20.0, distance=np.linalg.norm(centres[1] - centres[0]))
    assert len(found["spheres"]) == 2
    for sphere, centre in zip(found["spheres"], centres):
        np.testing.assert_allclose(sphere["centre"], centre, atol=1e-9)
        assert abs(sphere["size_error"]) < 1e-9
        assert sphere["form_error"] < 1e-9
        # The indices name the points used, in the cloud read row by row.
        np.testing.assert_array_equal(cloud.reshape(-1, 3)[sphere["indices"]], sphere["used"])
        assert sphere["points"] == len(sphere["used"])
    assert abs(found["spacing_error"]) < 1e-9


def test_any_layout_and_float32_give_the_figures_of_coftool(tmp_path):
    cloud, _ = ball_bar(noise=0.02)
    cloud32 = cloud.astype(np.float32)
    path = tmp_path / "cloud.npy"
    np.save(path, cloud32)
    subprocess.run([os.path.join(BIN, "coftool"), "spheres", str(path), "--diameter", "20",
                    "--count", "2", "--json", str(tmp_path / "s.json")], check=True,
                   capture_output=True)
    tool = json.load(open(tmp_path / "s.json"))
    for array in (cloud32, np.asfortranarray(cloud32), cloud32.reshape(-1, 3)[::-1][::-1]):
        found = fringecal.find_spheres(array, 20.0, count=2)
        for mine, theirs in zip(found["spheres"], tool["spheres"]):
            np.testing.assert_allclose(mine["centre"], theirs["centre"], rtol=1e-8)
            assert mine["points"] == theirs["points"]
            assert mine["left_out"] == theirs["left_out"]
            assert mine["form_error"] == pytest.approx(theirs["form_error"], rel=1e-8)


def test_a_plate_and_the_fits():
    y, x = np.mgrid[0:100:1.0, 0:150:1.0]
    plate = np.dstack([x, y, 4.0 + 0.03 * x - 0.01 * y])
    found = fringecal.flatness(plate)
    assert found["flatness"] < 1e-9
    # Exact, yet the rule leaves out its 0.3 % all the same.
    assert found["points"] == 15000 - 45 and found["left_out"] == 45
    normal = np.array([-0.03, 0.01, 1.0]) / np.linalg.norm([-0.03, 0.01, 1.0])
    np.testing.assert_allclose(found["normal"], normal, atol=1e-12)
    fit = fringecal.fit_plane(plate.reshape(-1, 3))
    np.testing.assert_allclose(fit["normal"], normal, atol=1e-12)
    cloud, centres = ball_bar()
    points = cloud.reshape(-1, 3)
    on = np.abs(np.linalg.norm(points - centres[0], axis=1) - 10.0) < 1e-9
    sphere = fringecal.fit_sphere(points[on])
    np.testing.assert_allclose(sphere["centre"], centres[0], atol=1e-9)
    assert sphere["radius"] == pytest.approx(10.0, abs=1e-9)


def test_refusals_say_why():
    with pytest.raises(ValueError, match="at least 4 points, 3 were given"):
        fringecal.fit_sphere(np.eye(3))
    with pytest.raises(ValueError, match="at least 3 points, 2 were given"):
        fringecal.flatness(np.array([[0, 0, 0], [1, 0, 0], [np.nan, 0, 0]]))
    with pytest.raises(ValueError, match="N x 3 or a rows x columns x 3"):
        fringecal.find_spheres(np.zeros((10, 4)), 20.0)
    cloud, _ = ball_bar()
    with pytest.raises(ValueError, match="found 2 spheres of diameter 20.000 where 3"):
        fringecal.find_spheres(cloud, 20.0, count=3)
    with pytest.raises(ValueError, match="count 2"):
        fringecal.find_spheres(cloud, 20.0, count=1, distance=60.0)


def test_a_plan_beyond_its_limit_fails(tmp_path):
    cloud, _ = ball_bar(noise=0.02)
    np.save(tmp_path / "bar.npy", cloud)
    (tmp_path / "a.plan").write_text("fringecal-plan 1\nlimit PF 0.01\nlimit PS 0.05\n"
                                     "sphere 20 bar.npy\n")
    result = fringecal.acceptance(str(tmp_path / "a.plan"))
    assert result["pass"] is False
    assert result["limits"]["PF"] == 0.01 and result["limits"]["SD"] is None
    figures = {f["name"]: f for f in result["positions"][0]["figures"]}
    assert figures["PF"]["within"] is False and figures["PS"]["within"] is True
    with pytest.raises(ValueError, match="line 1: a plan starts with"):
        (tmp_path / "b.plan").write_text("plan\n")
        fringecal.acceptance(str(tmp_path / "b.plan"))


def test_a_run_is_appended_to_its_history(tmp_path):
    cloud, _ = ball_bar()
    np.save(tmp_path / "bar.npy", cloud)
    plan = tmp_path / "a.plan"
    plan.write_text("fringecal-plan 1\nlimit PS 0.05\nsphere 20 bar.npy\n")
    history = tmp_path / "history.txt"
    assert fringecal.acceptance(plan, history=history)["history_runs"] == 1
    assert fringecal.acceptance(plan, history=str(history))["history_runs"] == 2
    lines = history.read_text().splitlines()
    assert lines[0] == "fringecal-history 1" and len(lines) == 3
    assert lines[2].split()[1:4] == ["acceptance", "pass", "1"]
    assert oct(history.stat().st_mode & 0o777) == "0o600"
    assert "history_runs" not in fringecal.acceptance(plan)
    with pytest.raises(ValueError, match="not a history"):
        fringecal.acceptance(plan, history=plan)
