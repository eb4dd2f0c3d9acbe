"""Tests of tools/python/cof.py; COFTOOL names the coftool program that reads
and exports the files written here."""

import os
import re
import struct
import subprocess
import tempfile
import unittest

import numpy as np

import cof


def header(version=1, count=0, width=0, height=0, element=4, magic=b"COF",
           padding=0):
    return magic + bytes([padding]) + struct.pack("<5i", version, count, width,
                                                  height, element)


class CofTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        rng = np.random.default_rng(8)
        self.m = rng.standard_normal((3, 4, 6)).astype(np.float32)
        self.m[1, 2, 3] = np.nan

    def tearDown(self):
        self.dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def test_write_lays_out_header_and_row_major_matrices(self):
        cof.write(self.path("t.cof"), self.m, padding=7)
        data = open(self.path("t.cof"), "rb").read()
        self.assertEqual(data[:24], header(count=3, width=6, height=4, padding=7))
        self.assertEqual(len(data), 24 + 4 * self.m.size)
        k, r, c = 2, 3, 5
        at = 24 + 4 * (k * 6 * 4 + r * 6 + c)
        self.assertEqual(struct.unpack("<f", data[at:at + 4])[0], self.m[k, r, c])
        back, hdr = cof.read(self.path("t.cof"), with_header=True)
        self.assertEqual(back.dtype, np.float32)
        np.testing.assert_array_equal(back, self.m)
        self.assertEqual((hdr.matrix_count, hdr.width, hdr.height, hdr.padding),
                         (3, 6, 4, 7))

    def test_trailing_bytes_are_ignored_and_empty_tables_read(self):
        with open(self.path("t.cof"), "wb") as f:
            f.write(header(count=1, width=2, height=1) +
                    struct.pack("<2f", 1.5, -2) + b"old tail")
        np.testing.assert_array_equal(cof.read(self.path("t.cof")),
                                      [[[1.5, -2.0]]])
        with open(self.path("e.cof"), "wb") as f:
            f.write(header())
        self.assertEqual(cof.read(self.path("e.cof")).shape, (0, 0, 0))

    def test_hostile_headers_are_refused(self):
        cases = [
            (b"", "too short"),
            (header(magic=b"CO\0"), 'does not start with "COF"'),
            (header(version=3), "version 3"),
            (header(element=2), "element size 2"),
            (header(count=1, width=-1, height=1), "negative size"),
            (header(count=3, width=2**31 - 1, height=2**31 - 1),
             "overflow"),
            (header(count=2**31 - 1), "is not usable"),
            (header(count=2, width=1000, height=1000), "needs 8000024 bytes"),
        ]
        for data, message in cases:
            with self.subTest(message=message):
                with open(self.path("bad.cof"), "wb") as f:
                    f.write(data)
                with self.assertRaisesRegex(cof.CofError, message):
                    cof.read(self.path("bad.cof"))
                with self.assertRaisesRegex(cof.CofError, message):
                    cof.read_header(self.path("bad.cof"))

    def test_write_refuses_arrays_that_are_not_stacks(self):
        for bad in (np.zeros((4, 6)), np.zeros((1, 2, 3, 4)),
                    np.zeros((1, 2, 2), dtype=complex)):
            with self.assertRaises(ValueError):
                cof.write(self.path("x.cof"), bad)

    def test_apply_evaluates_the_polynomial(self):
        phase = np.arange(24, dtype=np.float64).reshape(4, 6) / 7
        want = (self.m[0].astype(float) + self.m[1] * phase +
                self.m[2] * phase * phase)
        np.testing.assert_allclose(cof.apply(self.m, phase), want, rtol=1e-12)
        with self.assertRaises(ValueError):
            cof.apply(self.m, phase.T)

    @unittest.skipUnless(os.environ.get("COFTOOL"), "COFTOOL is not set")
    def test_coftool_reads_and_exports_what_python_wrote(self):
        tool = os.environ["COFTOOL"]
        cof.write(self.path("t.cof"), self.m)
        subprocess.run([tool, "export", self.path("t.cof"),
                        self.path("all.npy")], check=True)
        np.testing.assert_array_equal(np.load(self.path("all.npy")), self.m)
        phase = np.linspace(-3, 3, 24).reshape(4, 6)
        np.save(self.path("phase.npy"), phase)
        truth = cof.apply(self.m, phase)
        np.save(self.path("truth.npy"), truth)
        run = subprocess.run([tool, "apply", self.path("t.cof"),
                              self.path("phase.npy"), self.path("h.npy"),
                              "--truth", self.path("truth.npy")],
                             check=True, capture_output=True, text=True)
        heights = np.load(self.path("h.npy"))
        self.assertEqual(heights.dtype, np.float32)
        np.testing.assert_array_equal(heights, truth.astype(np.float32))
        fields = {}
        for line in run.stdout.splitlines():
            key, value = re.split(r"\s{2,}", line.strip(), maxsplit=1)
            fields[key] = value
        self.assertEqual(fields["valid pixels"], "23 of 24")  # the NaN pixel
        err = np.abs(heights[np.isfinite(heights)] - truth[np.isfinite(truth)])
        self.assertAlmostEqual(float(fields["max |error|"]), err.max(),
                               delta=1e-6 * err.max() + 1e-30)

        # The table's CRC-32 as the point cloud's provenance records it; bytes
        # after the last matrix do not count.
        subprocess.run([tool, "apply", self.path("t.cof"), self.path("phase.npy"),
                        self.path("c.ply"), "--pixel-size", "1"], check=True)
        with open(self.path("c.ply"), "rb") as f:
            comments = f.read().split(b"end_header")[0].decode()
        self.assertIn("crc32 " + cof.checksum(self.path("t.cof")) + "\n", comments)
        with open(self.path("t.cof"), "ab") as f:
            f.write(b"left over")
        self.assertIn("crc32 " + cof.checksum(self.path("t.cof")) + "\n", comments)


if __name__ == "__main__":
    unittest.main()
