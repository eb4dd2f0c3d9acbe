"""The acceptance figures from the full path, as a user runs it on the camera's
recordings: planegen's rig with a lens of two radial terms records eight planes
(0-35 mm, counts 1, 8, 64, phase noise 0.01 rad), a checkerboard at 0, 20 and
35 mm, a ball bar of two 20 mm spheres 60 mm apart and three tilted plates;
coftool planes and Mirelund make the table (order 4, intp_order 21), coftool
lateral the lateral model, coftool phase and apply --lateral --xyz the metric
clouds, and coftool spheres, flatness and acceptance the figures.

Nothing of the simulator's truth enters the clouds; it is used only to check
them: the fitted centres against the true ones after the best rigid 2-D
alignment of the cloud's X, Y to the true points (the lateral model's frame is
the board's, not the simulator's)."""
import json
import os
import tempfile
import unittest

import numpy as np

import test_rig as fits
from test_rig import run

SCENES = ["ballbar", "plate1", "plate2", "plate3"]


def rigid_2d(source, target):
    """Rotation R and shift t with R source + t closest to target (no reflection)."""
    ms, mt = source.mean(0), target.mean(0)
    u, _, vt = np.linalg.svd((source - ms).T @ (target - mt))
    d = np.sign(np.linalg.det(vt.T @ u.T))
    r = vt.T @ np.diag([1.0, d]) @ u.T
    return r, mt - r @ ms


class FullPath(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.dir = cls.tmp.name
        os.mkdir(f"{d}/board")
        run("planegen", "--size", "640x480", "--planes", "8", "--first", "0", "--step", "5",
            "--phase-noise", "0.01", "--seed", "1", "--lens", "0.05,0.0075",
            "--recordings", f"{d}/rec", "--board", f"{d}/board", "--ballbar", f"{d}/art",
            "--plate", f"{d}/art")
        run("coftool", "planes", f"{d}/rec/recordings.txt", f"{d}/planes")
        run("mexrun", "Mirelund", "surfaces.cof", "640", "480", "8", "4", "21", cwd=f"{d}/planes")
        run("coftool", "lateral", f"{d}/board/board.txt", "--corners", "9x6", "--square-mm", "20",
            "--out", f"{d}/rig.lat")
        for scene in SCENES:
            stem = f"{d}/art/{scene}"
            run("coftool", "phase", "--fringes", "1,8,64", f"{stem}_phase.npy",
                f"{stem}_f1.hxf", f"{stem}_f8.hxf", f"{stem}_f64.hxf")
            run("coftool", "apply", f"{d}/planes/surfaces.cof", f"{stem}_phase.npy",
                f"{stem}.ply", "--lateral", f"{d}/rig.lat", "--xyz", f"{stem}_cloud.npy")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_ball_bar(self):
        d = self.dir
        run("coftool", "spheres", f"{d}/art/ballbar_cloud.npy", "--diameter", "20",
            "--distance", "60", "--json", f"{d}/bb.json", "--used", f"{d}/bb_used.npy")
        found = json.load(open(f"{d}/bb.json"))
        used = np.load(f"{d}/bb_used.npy")
        self.assertEqual(len(found["spheres"]), 2)
        self.assertLessEqual(abs(found["spacing_error"]), 0.02)
        # The true centres in the cloud's frame: X, Y by the best rigid 2-D
        # alignment of the true points to the cloud's, Z as it is.
        cloud = np.load(f"{d}/art/ballbar_cloud.npy").reshape(-1, 3).astype(float)
        xyz = np.load(f"{d}/art/ballbar_xyz.npy").reshape(-1, 3)
        seen = np.isfinite(cloud).all(1)
        self.assertGreater(seen.mean(), 0.99)
        r, t = rigid_2d(xyz[seen, :2], cloud[seen, :2])
        truth = json.load(open(f"{d}/art/ballbar.json"))
        for k, (sphere, centre) in enumerate(zip(found["spheres"], truth["centres"])):
            with self.subTest(sphere=k):
                expected = np.r_[r @ np.array(centre[:2]) + t, centre[2]]
                self.assertLess(np.linalg.norm(np.array(sphere["centre"]) - expected), 0.02)
                self.assertLessEqual(abs(sphere["size_error"]), 0.02)
                points = used[used[:, 3] == k][:, :3]
                self.assertGreater(sphere["points"], 700)
                self.assertLess(fits.check_sphere(self, sphere, points), 0.3)

    def test_plates(self):
        for k in [1, 2, 3]:
            with self.subTest(plate=k):
                self.assertLess(fits.check_plate(self, f"{self.dir}/art/plate{k}_cloud.npy", self.dir),
                                0.5)

    def test_plan(self):
        d = self.dir
        with open(f"{d}/rig.plan", "w") as f:
            f.write("fringecal-plan 1\nlimit PF 0.3\nlimit PS 0.02\nlimit SD 0.02\nlimit F 0.5\n"
                    "sphere 20 art/ballbar_cloud.npy\nballbar 20 60 art/ballbar_cloud.npy\n"
                    "plate art/plate1_cloud.npy\nplate art/plate2_cloud.npy\n"
                    "plate art/plate3_cloud.npy\n")
        out = run("coftool", "acceptance", f"{d}/rig.plan", "--json", f"{d}/rig.json")
        self.assertIn("verdict: pass", out)
        result = json.load(open(f"{d}/rig.json"))
        self.assertTrue(result["pass"])
        names = [figure["name"] for p in result["positions"] for figure in p["figures"]]
        self.assertEqual(names, ["PF", "PS", "SD", "F", "F", "F"])


if __name__ == "__main__":
    unittest.main()
