"""The lateral calibration end to end: planegen's rig (a real camera with a
lens of two radial terms) writes planes, a scene and checkerboard recordings;
Mirelund builds the table, coftool lateral the lateral model, coftool apply
the metric points, which are compared with the simulator's true rays at the
heights that the table gave."""

import os
import shutil
import struct
import subprocess
import tempfile
import unittest

import numpy as np

import cof

COFTOOL = os.environ["COFTOOL"]
PLANEGEN = os.environ["PLANEGEN"]
MEXRUN = os.environ["MEXRUN"]
LENS = "0.05,0.0075"

def run(*args, cwd=None, status=0):
    p = subprocess.run(args, cwd=cwd, capture_output=True, text=True)
    if p.returncode != status:
        raise AssertionError("%s: status %d, expected %d\n%s%s" % (
            " ".join(args), p.returncode, status, p.stdout, p.stderr))
    return p.stdout + p.stderr


def rigid_errors(p, q):
    """|R p + t - q| after the best rotation and shift (no reflection)."""
    pm, qm = p.mean(0), q.mean(0)
    a, b = p - pm, q - qm
    angle = np.arctan2((a[:, 0] * b[:, 1] - a[:, 1] * b[:, 0]).sum(), (a * b).sum())
    r = np.array([[np.cos(angle), -np.sin(angle)], [np.sin(angle), np.cos(angle)]])
    return np.hypot(*((a @ r.T) - b).T)


def write_hxf(path, image):
    """A recording of the given magnitude image, every pixel valid."""
    rows, cols = image.shape
    header = bytearray(260)
    struct.pack_into("<ii", header, 12, cols, rows)
    struct.pack_into("<I", header, 44, 8 * rows * cols)
    pixels = np.zeros((rows, cols, 2), "<f4")
    pixels[..., 0] = image
    with open(path, "wb") as f:
        f.write(bytes(header) + pixels.tobytes())


class LateralTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        os.mkdir(cls.path("board"))
        run(PLANEGEN, "--lens", LENS, "--phase-noise", "0.01", "--out", cls.dir,
            "--scene", cls.dir, "--board", cls.path("board"))
        run(MEXRUN, "Mirelund", "--str", "t.cof", "640", "480", "8", "3", "15", cwd=cls.dir)
        cls.report = run(COFTOOL, "lateral", cls.path("board/board.txt"), "--corners", "9x6",
                         "--square-mm", "20", "--out", cls.path("m.lat"))

    @classmethod
    def path(cls, name):
        return os.path.join(cls.dir, name)

    def test_the_points_meet_the_true_rays(self):
        self.assertIn("54 corners found", self.report)
        self.assertIn("reprojection", self.report)
        run(COFTOOL, "apply", self.path("t.cof"), self.path("scene_phase.npy"),
            self.path("cloud.ply"), "--lateral", self.path("m.lat"), "--xyz",
            self.path("xyz.npy"))
        xyz = np.load(self.path("xyz.npy"))
        self.assertEqual(xyz.shape, (480, 640, 3))
        # The stream writes each map's points beside its heights, byte for
        # byte the single form's.
        os.makedirs(self.path("maps"), exist_ok=True)
        os.makedirs(self.path("streamed"), exist_ok=True)
        shutil.copy(self.path("scene_phase.npy"), self.path("maps/scene.npy"))
        run(COFTOOL, "apply", self.path("t.cof"), self.path("maps"), "--out-dir",
            self.path("streamed"), "--lateral", self.path("m.lat"), "--xyz")
        with open(self.path("streamed/scene.xyz.npy"), "rb") as made, \
                open(self.path("xyz.npy"), "rb") as single:
            self.assertEqual(made.read(), single.read())
        self.assertEqual(xyz.dtype, np.float32)
        truth = np.load(self.path("board/lateral_truth.npy"))
        has = np.isfinite(xyz[..., 2])
        self.assertGreater(has.sum(), 300000)
        z = xyz[..., 2][has].astype(np.float64)
        # Where each pixel's true ray meets the height the table gave it.
        q = np.stack([truth[..., 0][has] + truth[..., 1][has] * z,
                      truth[..., 2][has] + truth[..., 3][has] * z], 1)
        e = rigid_errors(xyz[..., :2][has].astype(np.float64), q)
        rms, p99 = np.sqrt((e ** 2).mean()), np.percentile(e, 99)
        print("lateral error over %d pixels: rms %.4f mm, p99 %.4f mm, largest %.4f mm"
              % (e.size, rms, p99, e.max()))
        self.assertLessEqual(rms, 0.01)
        self.assertLessEqual(p99, 0.03)
        # coftool's own measure of the same says the same.
        text = run(COFTOOL, "apply", self.path("t.cof"), self.path("scene_phase.npy"),
                   self.path("cloud2.ply"), "--lateral", self.path("m.lat"), "--truth-rays",
                   self.path("board/lateral_truth.npy"))
        words = text.split()
        self.assertAlmostEqual(float(words[2]), rms, delta=1e-5)
        self.assertAlmostEqual(float(words[6]), p99, delta=1e-4)

        # The cloud holds the same points, read by a reader of our own.
        lines, v = cof.read_ply(self.path("cloud.ply"))
        self.assertEqual(len(v), has.sum())
        np.testing.assert_array_equal(v["x"], xyz[..., 0][has])
        np.testing.assert_array_equal(v["y"], xyz[..., 1][has])
        np.testing.assert_array_equal(v["z"], xyz[..., 2][has])
        self.assertTrue(any("metric" in line and "not metric" not in line for line in lines))

        # The fixed pixel size, for comparison: about a millimetre off.
        run(COFTOOL, "apply", self.path("t.cof"), self.path("scene_phase.npy"),
            self.path("px.ply"), "--pixel-size", "0.625")
        _, w = cof.read_ply(self.path("px.ply"))
        f = rigid_errors(np.stack([w["x"], w["y"]], 1).astype(np.float64), q)
        print("fixed pixel size: rms %.3f mm, p99 %.3f mm" % (np.sqrt((f ** 2).mean()),
                                                              np.percentile(f, 99)))
        self.assertGreater(np.sqrt((f ** 2).mean()), 50 * rms)

    def test_grey_and_quality_follow_the_modulation(self):
        rows, cols = np.mgrid[0:480, 0:640]
        modulation = (100 + rows + cols).astype(np.float32)
        np.save(self.path("mod.npy"), modulation)
        mask = np.ones((480, 640), np.uint8)
        mask[:, :100] = 0
        np.save(self.path("mask.npy"), mask)
        run(COFTOOL, "apply", self.path("t.cof"), self.path("scene_phase.npy"),
            self.path("grey.ply"), "--lateral", self.path("m.lat"), "--modulation",
            self.path("mod.npy"), "--mask", self.path("mask.npy"))
        _, v = cof.read_ply(self.path("grey.ply"))
        m = modulation[:, 100:].ravel()
        self.assertEqual(len(v), m.size)
        np.testing.assert_array_equal(v["quality"], m)
        np.testing.assert_array_equal(v["red"], v["green"])
        np.testing.assert_array_equal(v["red"], v["blue"])
        ref = np.sort(m)[(m.size - 1) * 99 // 100]
        np.testing.assert_array_equal(v["red"], np.clip(np.rint(255 * m / ref), 0, 255))

    def test_open3d_reads_the_cloud_with_its_grey(self):
        try:
            import open3d
        except ImportError:
            if os.environ.get("CI") == "true":
                self.fail("Open3D (Debian package python3-open3d) is missing")
            self.skipTest("Open3D (Debian package python3-open3d) is missing")
        modulation = np.random.default_rng(2).uniform(50, 900, (480, 640)).astype(np.float32)
        np.save(self.path("mod3d.npy"), modulation)
        run(COFTOOL, "apply", self.path("t.cof"), self.path("scene_phase.npy"),
            self.path("o3d.ply"), "--lateral", self.path("m.lat"), "--modulation",
            self.path("mod3d.npy"), "--xyz", self.path("o3d.npy"))
        cloud = open3d.io.read_point_cloud(self.path("o3d.ply"))
        xyz = np.load(self.path("o3d.npy"))
        has = np.isfinite(xyz[..., 2])
        np.testing.assert_array_equal(np.asarray(cloud.points), xyz[has].astype(np.float64))
        self.assertTrue(cloud.has_colors())
        colours = np.asarray(cloud.colors)
        _, v = cof.read_ply(self.path("o3d.ply"))
        for k in range(3):
            np.testing.assert_allclose(colours[:, k], v["red"] / 255.0, atol=1e-6)

    def test_info_shows_the_model(self):
        text = run(COFTOOL, "info", self.path("m.lat"))
        for expected in ("lateral model", "9 x 6", "0 20 35 mm", "right-handed"):
            self.assertIn(expected, text)
        # A table is not a lateral model, nor the reverse.
        text = run(COFTOOL, "apply", self.path("t.cof"), self.path("scene_phase.npy"),
                   self.path("c.ply"), "--lateral", self.path("t.cof"), status=1)
        self.assertIn("coefficient table, not a lateral model", text)
        text = run(COFTOOL, "apply", self.path("m.lat"), self.path("scene_phase.npy"),
                   self.path("h.npy"), status=1)
        self.assertIn("m.lat", text)
        # The points never replace an input: the phase, the model, a link to the table.
        with open(self.path("scene_phase.npy"), "rb") as f:
            phase = f.read()
        os.symlink(self.path("t.cof"), self.path("table-link.npy"))
        os.link(self.path("m.lat"), self.path("model-link.npy"))
        for xyz in ("scene_phase.npy", "model-link.npy", "table-link.npy"):
            text = run(COFTOOL, "apply", self.path("t.cof"), self.path("scene_phase.npy"),
                       self.path("c.ply"), "--lateral", self.path("m.lat"), "--xyz",
                       self.path(xyz), status=1)
            self.assertIn("not replaced", text)
        with open(self.path("scene_phase.npy"), "rb") as f:
            self.assertEqual(f.read(), phase)
        self.assertTrue(run(COFTOOL, "info", self.path("m.lat")))
        self.assertIn("matrixCount", run(COFTOOL, "info", self.path("t.cof")))

    def test_the_json_report_holds_every_corner(self):
        import json
        run(COFTOOL, "lateral", self.path("board/board.txt"), "--corners", "9x6",
            "--square-mm", "20", "--out", self.path("j.lat"), "--json", self.path("j.json"))
        with open(self.path("j.json")) as f:
            report = json.load(f)
        self.assertEqual(report["kind"], "fringecal-lateral-report")
        self.assertEqual([h["height"] for h in report["heights"]], [0, 20, 35])
        for h in report["heights"]:
            corners = np.array(h["corners"])
            self.assertEqual(corners.shape, (54, 2))
            # X runs along the columns, Y up the image: right-handed.
            self.assertGreater(corners[8, 0] - corners[0, 0], 200)
            self.assertLess(corners[45, 1] - corners[0, 1], -130)
        self.assertLess(report["reprojection_px"], 0.02)

    def manifest(self, name, lines):
        path = self.path(name)
        with open(path, "w") as f:
            f.write("fringecal-board 1\n" + "".join(l + "\n" for l in lines))
        return path

    def test_unusable_boards_are_refused(self):
        blank = self.path("board/blank.hxf")
        # The table alone, without the board.
        noise = np.random.default_rng(1).normal(0, 5, (480, 640))
        write_hxf(blank, (500 + noise).astype(np.float32))
        os.mkdir(self.path("big"))
        run(PLANEGEN, "--lens", LENS, "--planes", "2", "--out", self.path("big"),
            "--board", self.path("big"), "--board-square", "50")
        cases = [
            # The board missing at one height: refused naming the file.
            (self.manifest("board/m1.txt", ["0 board_1.hxf", "20 blank.hxf", "35 board_3.hxf"]),
             "9x6", ["m1.txt:3:", "blank.hxf", "height 20 mm", "no board of 9 x 6"]),
            # The board at one height only.
            (self.manifest("board/m2.txt", ["0 board_1.hxf"]), "9x6", ["one height only"]),
            (self.manifest("board/m3.txt", ["0 board_1.hxf", "0 board_1.hxf"]), "9x6",
             ["one height only"]),
            # Another number of corners than the board has.
            (self.path("board/board.txt"), "8x6", ["board_1.hxf", "no board of 8 x 6"]),
            # A board larger than the image.
            (self.path("big/board.txt"), "9x6", ["board_1.hxf", "is the whole board in view"]),
            # A manifest of another kind.
            (self.path("t.cof"), "9x6", ["t.cof:1:"]),
        ]
        for manifest, corners, expected in cases:
            text = run(COFTOOL, "lateral", manifest, "--corners", corners, "--square-mm", "20",
                       "--out", self.path("no.lat"), status=1)
            for e in expected:
                self.assertIn(e, text, manifest)
            self.assertFalse(os.path.exists(self.path("no.lat")), manifest)
        # Named files that are no recordings: refused at once, naming the line.
        os.mkfifo(self.path("board/fifo.hxf"))
        os.symlink("/dev/zero", self.path("board/zero.hxf"))
        os.mkdir(self.path("board/folder.hxf"))
        header = bytearray(260)
        struct.pack_into("<ii", header, 12, 40000, 40000)
        struct.pack_into("<I", header, 44, 0xFFFFFFFF)
        with open(self.path("board/short.hxf"), "wb") as f:
            f.write(bytes(header))
        for name in ("fifo.hxf", "zero.hxf", "folder.hxf", "missing.hxf", "short.hxf"):
            manifest = self.manifest("board/m5.txt", ["0 board_1.hxf", "20 " + name])
            text = run(COFTOOL, "lateral", manifest, "--corners", "9x6", "--square-mm", "20",
                       "--out", self.path("no.lat"), status=1)
            self.assertIn("m5.txt:3:", text, name)
            self.assertIn(name, text)
        # The model never replaces its own manifest.
        text = run(COFTOOL, "lateral", self.path("board/board.txt"), "--corners", "9x6",
                   "--square-mm", "20", "--out", self.path("board/board.txt"), status=1)
        self.assertIn("not replaced", text)
        with open(self.path("board/board.txt")) as f:
            self.assertTrue(f.read().startswith("fringecal-board 1"))


if __name__ == "__main__":
    unittest.main()
