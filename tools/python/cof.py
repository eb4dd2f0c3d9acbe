"""Coefficient files (.cof) of a phase-to-height calibration, for NumPy.

A coefficient file holds, for every pixel of a width x height camera image, the
coefficients of a polynomial that turns a measured unwrapped phase into a
height: height = sum over k of M[k] * phase**k.  It is little-endian: a 24-byte
header (the letters "COF", one padding byte, then version 1, matrixCount,
width, height and elementSize 4 as signed 32-bit integers) followed by
matrixCount matrices of height rows x width columns of float32, row-major.

    import cof
    m = cof.read("table.cof")        # float32 array (order, rows, columns)
    z = cof.apply(m, phase)          # heights for a (rows, columns) phase map
    cof.write("copy.cof", m)

read() refuses files whose header is not valid (wrong magic letters, version
or element size, negative or overflowing sizes) or that are shorter than their
header announces, before it allocates anything from the header; bytes after
the last matrix are ignored.
"""

import os
import struct

import numpy as np

__all__ = ["CofError", "Header", "read", "read_header", "write", "apply"]

HEADER_SIZE = 24
VERSION = 1
ELEMENT_SIZE = 4
_HEADER = struct.Struct("<3sB5i")

# Largest number of elements we agree to read (16 GiB of float32).
_MAX_ELEMENTS = 1 << 32


class CofError(ValueError):
    """The file is not a usable coefficient file."""


class Header:
    """The header fields of a coefficient file."""

    __slots__ = ("padding", "version", "matrix_count", "width", "height",
                 "element_size")

    def __init__(self, matrix_count, width, height, padding=0,
                 version=VERSION, element_size=ELEMENT_SIZE):
        self.padding = padding
        self.version = version
        self.matrix_count = matrix_count
        self.width = width
        self.height = height
        self.element_size = element_size

    @property
    def content_bytes(self):
        """Length of the file's content as the header announces it."""
        return (HEADER_SIZE +
                ELEMENT_SIZE * self.matrix_count * self.width * self.height)

    def __repr__(self):
        return ("Header(matrix_count=%d, width=%d, height=%d, padding=%d)" %
                (self.matrix_count, self.width, self.height, self.padding))


def _decode_header(data, path):
    if len(data) < HEADER_SIZE:
        raise CofError("%s: too short for a coefficient file (%d bytes, the "
                       "header alone has 24)" % (path, len(data)))
    magic, padding, version, count, width, height, element = \
        _HEADER.unpack(data[:HEADER_SIZE])
    if magic != b"COF":
        raise CofError('%s: not a coefficient file (it does not start with '
                       '"COF")' % path)
    if version != VERSION:
        raise CofError("%s: unsupported coefficient file version %d "
                       "(expected 1)" % (path, version))
    if element != ELEMENT_SIZE:
        raise CofError("%s: unsupported element size %d (expected 4)"
                       % (path, element))
    if count < 0 or width < 0 or height < 0:
        raise CofError("%s: negative size in header (matrixCount %d, width "
                       "%d, height %d)" % (path, count, width, height))
    if count * width * height > _MAX_ELEMENTS:
        raise CofError("%s: header sizes overflow (matrixCount %d, width %d, "
                       "height %d)" % (path, count, width, height))
    return Header(count, width, height, padding, version, element)


def read_header(path):
    """Returns the Header of a coefficient file, checked against its length."""
    with open(path, "rb") as f:
        header = _decode_header(f.read(HEADER_SIZE), path)
        length = os.fstat(f.fileno()).st_size
    _check_length(header, length, path)
    return header


def _check_length(header, length, path):
    if length < header.content_bytes:
        raise CofError("%s: file is %d bytes long but its header (%d matrices "
                       "of %d x %d) needs %d bytes"
                       % (path, length, header.matrix_count, header.width,
                          header.height, header.content_bytes))


def read(path, with_header=False):
    """Reads a coefficient file.

    Returns a float32 array of shape (matrixCount, height, width): element
    [k, r, c] is the coefficient of phase**k at row r and column c.  With
    with_header=True returns (array, Header).
    """
    with open(path, "rb") as f:
        header = _decode_header(f.read(HEADER_SIZE), path)
        _check_length(header, os.fstat(f.fileno()).st_size, path)
        count = header.matrix_count * header.width * header.height
        data = f.read(ELEMENT_SIZE * count)
    if len(data) != ELEMENT_SIZE * count:
        raise CofError("%s: file ended early" % path)
    matrices = np.frombuffer(data, dtype="<f4").astype(np.float32).reshape(
        header.matrix_count, header.height, header.width)
    return (matrices, header) if with_header else matrices


def write(path, matrices, padding=0):
    """Writes matrices, shape (order, rows, columns), as a coefficient file."""
    m = np.asarray(matrices)
    if m.ndim != 3:
        raise ValueError("expected an (order, rows, columns) array, got shape "
                         "%r" % (m.shape,))
    if not np.issubdtype(m.dtype, np.floating) and \
            not np.issubdtype(m.dtype, np.integer):
        raise ValueError("expected real numbers, got %s" % m.dtype)
    count, rows, cols = m.shape
    if max(count, rows, cols) > 0x7fffffff:
        raise ValueError("sizes do not fit the header")
    header = _HEADER.pack(b"COF", padding, VERSION, count, cols, rows,
                          ELEMENT_SIZE)
    with open(path, "wb") as f:
        f.write(header)
        f.write(np.ascontiguousarray(m, dtype="<f4").tobytes())


def apply(matrices, phase):
    """Heights for a phase map: sum over k of matrices[k] * phase**k.

    Evaluated in float64 with the powers formed by repeated multiplication;
    returns float64 of the phase map's shape, which must be (rows, columns).
    """
    m = np.asarray(matrices)
    p = np.asarray(phase, dtype=np.float64)
    if m.ndim != 3 or p.shape != m.shape[1:]:
        raise ValueError("phase map of shape %r does not fit a table of %r"
                         % (p.shape, m.shape[1:]))
    height = np.zeros(p.shape)
    power = np.ones(p.shape)
    for k in range(m.shape[0]):
        height += m[k].astype(np.float64) * power
        power = power * p
    return height


if __name__ == "__main__":
    import sys
    for name in sys.argv[1:]:
        try:
            print(name, read_header(name))
        except (OSError, CofError) as e:
            print(e, file=sys.stderr)
            sys.exit(1)
