"""The JSON results of coftool validate, sweep and check read back through
cof.read_quality, and coftool apply's PLY point clouds read back by a parser
of their own.  COFTOOL, PLANEGEN and MEXRUN name the programs."""

import math
import os
import subprocess
import tempfile
import unittest

import numpy as np

import cof

COFTOOL = os.environ.get("COFTOOL", "coftool")
PLANEGEN = os.environ.get("PLANEGEN", "planegen")
MEXRUN = os.environ.get("MEXRUN", "mexrun")


def run(*args, cwd=None):
    return subprocess.run(list(args), cwd=cwd, check=True, capture_output=True,
                          text=True).stdout


class QualityTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        # A narrow field (the focal length of 640 x 480 on a small sensor).
        run(PLANEGEN, "--size", "96x72", "--camera-focal", "800", "--planes", "6", "--spacing", "4",
            "--phase-noise", "0.01", "--out", cls.dir, "--scene", cls.dir)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def test_validate_json_holds_every_plane_and_the_interior_summary(self):
        out = run(COFTOOL, "validate", self.dir, "--order", "3", "--intp", "10",
                  "--json", self.path("v.json"))
        v = cof.read_quality(self.path("v.json"))
        self.assertEqual(v["kind"], "validate")
        self.assertEqual((v["order"], v["intp"]), (3, 10))
        self.assertEqual([p["plane"] for p in v["planes"]], [1, 2, 3, 4, 5, 6])
        self.assertEqual([p["role"] for p in v["planes"]],
                         ["end", "interior", "interior", "interior", "interior", "end"])
        interior = [p for p in v["planes"] if p["role"] == "interior"]
        self.assertEqual(v["heldout"]["count"], sum(p["count"] for p in interior))
        # The summary's rms is the rms over the interior planes' samples.
        squares = sum(p["rms"] ** 2 * p["count"] for p in interior)
        self.assertAlmostEqual(v["heldout"]["rms"],
                               math.sqrt(squares / v["heldout"]["count"]), places=9)
        self.assertLessEqual(v["heldout"]["p99"], v["heldout"]["max"])
        # The printed summary line has the same numbers, rounded.
        last = out.strip().splitlines()[-1].split()
        self.assertEqual(last[:3], ["all", "interior", str(v["heldout"]["count"])])
        self.assertAlmostEqual(float(last[3]), v["heldout"]["rms"], places=4)

    def test_sweep_json_names_the_setting_with_the_smallest_rms(self):
        run(COFTOOL, "sweep", self.dir, "--orders", "2-6", "--intp", "6,10",
            "--json", self.path("s.json"))
        s = cof.read_quality(self.path("s.json"))
        self.assertEqual(s["kind"], "sweep")
        self.assertEqual(len(s["settings"]), 10)
        fitted = [x for x in s["settings"] if x["heldout"] is not None]
        refused = [x for x in s["settings"] if x["heldout"] is None]
        self.assertEqual([(x["order"], x["intp"]) for x in refused], [(6, 6), (6, 10)])
        self.assertIn("needs at least 7 planes", refused[0]["reason"])
        best = min(fitted, key=lambda x: x["heldout"]["rms"])
        self.assertEqual(s["best"], {"order": best["order"], "intp": best["intp"]})
        # The recommendation: within one standard error of the best, and no
        # smaller setting is.
        r = s["recommended"]
        within = [x for x in fitted
                  if x["heldout"]["rms"] <= best["heldout"]["rms"] + r["standard_error"]]
        smallest = min(within, key=lambda x: (x["order"], x["intp"]))
        self.assertEqual((r["order"], r["intp"]), (smallest["order"], smallest["intp"]))
        self.assertIn("standard error", r["reason"])

    def test_check_json_and_a_point_cloud_of_the_scene(self):
        run(MEXRUN, "Mirelund", "--str", "t.cof", "96", "72", "6", "3", "10",
            cwd=self.dir)
        run(COFTOOL, "check", self.dir, self.path("t.cof"), "--json",
            self.path("c.json"))
        c = cof.read_quality(self.path("c.json"))
        self.assertEqual(c["kind"], "check")
        self.assertEqual(len(c["planes"]), 6)
        self.assertEqual(c["all"]["count"], sum(p["count"] for p in c["planes"]))
        self.assertLess(c["all"]["rms"], 0.1)

        # The cloud: one vertex per valid pixel, x and y from the pixel size.
        phase = np.load(self.path("scene_phase.npy"))
        mask = np.ones(phase.shape)
        mask[10:20, 30:40] = 0
        np.save(self.path("mask.npy"), mask)
        run(COFTOOL, "apply", self.path("t.cof"), self.path("scene_phase.npy"),
            self.path("cloud.ply"), "--mask", self.path("mask.npy"),
            "--pixel-size", "0.25", "0.5")
        lines, v = cof.read_ply(self.path("cloud.ply"))
        heights = cof.apply(cof.read(self.path("t.cof")), phase)
        rows, cols = np.nonzero(mask)
        self.assertEqual(len(v), phase.size - 100)
        # y runs up the image, so that x, y and the height are right-handed.
        np.testing.assert_array_equal(v["x"], (cols * 0.25).astype(np.float32))
        np.testing.assert_array_equal(v["y"], ((phase.shape[0] - 1 - rows) * 0.5).astype(np.float32))
        np.testing.assert_allclose(v["z"], heights[rows, cols], rtol=1e-6, atol=1e-5)
        self.assertTrue(any("not metric" in line for line in lines), lines)
        # Without a modulation map every point is white, of quality 1.
        for colour in ("red", "green", "blue"):
            np.testing.assert_array_equal(v[colour], 255)
        np.testing.assert_array_equal(v["quality"], 1)

    def test_files_that_are_not_results_are_refused(self):
        for text in ['[1, 2]', '{"x": 1}', 'not json',
                     '{"heldout": {"count": 1}, "order": 1, "intp": 1, "planes": []}']:
            with open(self.path("bad.json"), "w") as f:
                f.write(text)
            with self.assertRaises(cof.QualityError):
                cof.read_quality(self.path("bad.json"))


if __name__ == "__main__":
    unittest.main()
