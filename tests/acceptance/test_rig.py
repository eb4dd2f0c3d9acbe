"""The acceptance figures on the simulated rig: a ball bar of two 20 mm spheres
60 mm apart and three tilted plates, measured in clouds whose X and Y are the
simulator's and Z the calibration table's heights, against the truth and
against an independent fit of the points that coftool says it used.

The rig: 640 x 480 camera, eight planes 0-35 mm with 0.01 rad of phase noise,
order 4 and intp_order 21 (the setting that 'coftool sweep' names best on
these planes)."""
import json
import os
import subprocess
import tempfile
import unittest

import numpy as np

BIN = os.environ["CALIB_BIN_DIR"]


def run(*argv, cwd=None, status=0):
    result = subprocess.run([os.path.join(BIN, argv[0]), *argv[1:]], cwd=cwd,
                            capture_output=True, text=True)
    if result.returncode != status:
        raise AssertionError(f"{argv}: status {result.returncode}\n{result.stdout}{result.stderr}")
    return result.stdout


def fit_sphere(p):
    """Least squares on the radial distances (Gauss-Newton from the algebraic fit)."""
    a = np.c_[2 * p, np.ones(len(p))]
    sol, *_ = np.linalg.lstsq(a, (p ** 2).sum(1), rcond=None)
    c, r = sol[:3], np.sqrt(sol[3] + sol[:3] @ sol[:3])
    for _ in range(50):
        d = p - c
        length = np.linalg.norm(d, axis=1)
        j = np.c_[-d / length[:, None], -np.ones(len(p))]
        step, *_ = np.linalg.lstsq(j, -(length - r), rcond=None)
        c, r = c + step[:3], r + step[3]
        if np.linalg.norm(step) < 1e-13:
            break
    return c, r


def fit_plane(p):
    centroid = p.mean(0)
    normal = np.linalg.svd(p - centroid, full_matrices=False)[2][-1]
    return normal, normal @ centroid


def check_sphere(case, sphere, points):
    """One sphere of coftool spheres' JSON and the points it used: its PF is an
    independent fit's of those points, at most 0.3 % of its points left out."""
    case.assertEqual(len(points), sphere["points"])
    case.assertLessEqual(sphere["left_out"], 0.003 * (sphere["points"] + sphere["left_out"]))
    c, r = fit_sphere(points)
    radial = np.linalg.norm(points - c, axis=1) - r
    pf = radial.max() - radial.min()
    case.assertLess(abs(sphere["form_error"] - pf), 0.05 * pf)
    return pf


def check_plate(case, cloud, d):
    """coftool flatness of a plate filling the 640 x 480 image: F is an
    independent fit's of the points it used, at most 0.3 % left out."""
    run("coftool", "flatness", cloud, "--json", f"{d}/p.json", "--used", f"{d}/p_used.npy")
    found = json.load(open(f"{d}/p.json"))
    points = np.load(f"{d}/p_used.npy")
    case.assertEqual(points.shape, (found["points"], 3))
    case.assertLessEqual(found["left_out"], 0.003 * (found["points"] + found["left_out"]))
    case.assertGreaterEqual(found["points"], 0.9 * 640 * 480)
    normal, offset = fit_plane(points)
    distances = points @ normal - offset
    f = distances.max() - distances.min()
    case.assertLess(abs(found["flatness"] - f), 0.05 * f)
    return f


class Rig(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.dir = cls.tmp.name
        run("planegen", "--size", "640x480", "--planes", "8", "--first", "0", "--step", "5",
            "--spacing", "16", "--phase-noise", "0.01", "--seed", "1", "--out", d,
            "--ballbar", d, "--plate", d)
        run("mexrun", "Mirelund", "surfaces.cof", "640", "480", "8", "4", "21", cwd=d)
        for scene in ["ballbar", "plate1", "plate2", "plate3"]:
            run("coftool", "apply", f"{d}/surfaces.cof", f"{d}/{scene}_phase.npy",
                f"{d}/{scene}_height.npy")
            xyz = np.load(f"{d}/{scene}_xyz.npy")
            cloud = xyz.copy()
            cloud[..., 2] = np.load(f"{d}/{scene}_height.npy")
            np.save(f"{d}/{scene}_cloud.npy", cloud)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_ball_bar(self):
        d = self.dir
        truth = json.load(open(f"{d}/ballbar.json"))
        run("coftool", "spheres", f"{d}/ballbar_cloud.npy", "--diameter", "20", "--distance",
            "60", "--json", f"{d}/bb.json", "--used", f"{d}/bb_used.npy")
        found = json.load(open(f"{d}/bb.json"))
        used = np.load(f"{d}/bb_used.npy")
        xyz = np.load(f"{d}/ballbar_xyz.npy").reshape(-1, 3)
        self.assertLessEqual(abs(found["spacing_error"]), 0.01)
        self.assertEqual(len(found["spheres"]), 2)
        for k, (sphere, centre) in enumerate(zip(found["spheres"], truth["centres"])):
            with self.subTest(sphere=k):
                self.assertLess(np.linalg.norm(np.array(sphere["centre"]) - centre), 0.01)
                self.assertLessEqual(abs(sphere["size_error"]), 0.01)
                points = used[used[:, 3] == k][:, :3]
                check_sphere(self, sphere, points)
                # They are most of the sphere's pixels within 0.9 R from above.
                on = np.abs(np.linalg.norm(xyz - centre, axis=1) - 10.0) < 1e-6
                inner = on & (np.hypot(xyz[:, 0] - centre[0], xyz[:, 1] - centre[1]) <= 9.0)
                inner_xy = {(x, y) for x, y in xyz[inner][:, :2]}
                used_xy = {(x, y) for x, y in points[:, :2]}
                self.assertGreaterEqual(len(inner_xy & used_xy), 0.9 * len(inner_xy))

    def test_plates(self):
        for k in [1, 2, 3]:
            with self.subTest(plate=k):
                check_plate(self, f"{self.dir}/plate{k}_cloud.npy", self.dir)

    def test_plan(self):
        d = self.dir
        head = "fringecal-plan 1\nlimit PS 0.01\nlimit SD 0.01\nlimit F 0.5\n"
        with open(f"{d}/rig.plan", "w") as f:
            f.write(head + "ballbar 20 60 ballbar_cloud.npy\nplate plate1_cloud.npy\n"
                    "plate plate3_cloud.npy\n")
        out = run("coftool", "acceptance", f"{d}/rig.plan", "--json", f"{d}/rig.json")
        self.assertIn("verdict: pass", out)
        result = json.load(open(f"{d}/rig.json"))
        self.assertTrue(result["pass"])
        self.assertEqual([p["artefact"] for p in result["positions"]],
                         ["ballbar", "plate", "plate"])
        # A plate flatter than the noise allows is beyond the limit: exit 1.
        with open(f"{d}/strict.plan", "w") as f:
            f.write("fringecal-plan 1\nlimit F 0.05\nplate plate2_cloud.npy\n")
        out = run("coftool", "acceptance", f"{d}/strict.plan", status=1)
        self.assertIn("BEYOND", out)
        self.assertIn("verdict: FAIL", out)


if __name__ == "__main__":
    unittest.main()
