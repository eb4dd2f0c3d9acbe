"""Coefficient files (.cof) of a phase-to-height calibration, for NumPy.

A coefficient file holds, for every pixel of a width x height camera image, the
coefficients of a polynomial that turns a measured unwrapped phase into a
height: height = sum over k of M[k] * phase**k.  It is little-endian: a 24-byte
header (the letters "COF", one padding byte, then version 1, matrixCount,
width, height and elementSize 4 as signed 32-bit integers) followed by
matrixCount matrices of height rows x width columns of float32, row-major.

    from fringecal import cof
    m = cof.read("table.cof")        # float32 array (order, rows, columns)
    z = cof.apply(m, phase)          # heights for a (rows, columns) phase map
    cof.write("copy.cof", m)

It needs NumPy alone (not the compiled part of fringecal); the checkout's
tools/python/cof.py loads this file as the module ``cof``.  Paths may be str
or os.PathLike.

read() refuses files whose header is not valid (wrong magic letters, version
or element size, negative or overflowing sizes) or that are shorter than their
header announces, before it allocates anything from the header; bytes after
the last matrix are ignored.
"""

import os
import secrets
import struct

import numpy as np

__all__ = ["CofError", "Header", "read", "read_header", "write", "apply", "checksum",
           "QualityError", "read_quality", "read_ply"]

HEADER_SIZE = 24
VERSION = 1
ELEMENT_SIZE = 4
_HEADER = struct.Struct("<3sB5i")

# Largest number of elements we agree to read (16 GiB of float32).
_MAX_ELEMENTS = 1 << 32
# Most matrices of a usable file (empty matrices take no room, so the file's
# length cannot bound their count).
MOST_MATRICES = 4096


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
    if count > MOST_MATRICES:
        raise CofError("%s: matrixCount %d is more than a coefficient file "
                       "holds (at most %d): the file is not usable"
                       % (path, count, MOST_MATRICES))
    if count * width * height > _MAX_ELEMENTS:
        raise CofError("%s: header sizes overflow (matrixCount %d, width %d, "
                       "height %d)" % (path, count, width, height))
    return Header(count, width, height, padding, version, element)


def read_header(path):
    """Read the header of a coefficient file.

    Parameters
    ----------
    path : str or os.PathLike
        The coefficient file.

    Returns
    -------
    Header
        Its fields, checked against the file's length.

    Raises
    ------
    CofError
        The header is not valid or the file is shorter than it announces.
    """
    with open(path, "rb") as f:
        return _checked_header(f, path)


def _checked_header(f, path):
    """The header of the open file f, checked against the file's length."""
    header = _decode_header(f.read(HEADER_SIZE), path)
    _check_length(header, os.fstat(f.fileno()).st_size, path)
    return header


def _check_length(header, length, path):
    if length < header.content_bytes:
        raise CofError("%s: file is %d bytes long but its header (%d matrices "
                       "of %d x %d) needs %d bytes"
                       % (path, length, header.matrix_count, header.width,
                          header.height, header.content_bytes))


def read(path, with_header=False):
    """Read a coefficient file.

    Parameters
    ----------
    path : str or os.PathLike
        The coefficient file.
    with_header : bool, optional
        Also return the header.

    Returns
    -------
    numpy.ndarray
        float32, shape (matrix_count, height, width): element [k, r, c] is the
        coefficient of phase**k (mm/rad**k) at row r and column c.
    Header
        Only with ``with_header=True``: ``(array, header)``.

    Raises
    ------
    CofError
        The file is not a usable coefficient file.
    """
    with open(path, "rb") as f:
        header = _checked_header(f, path)
        count = header.matrix_count * header.width * header.height
        data = f.read(ELEMENT_SIZE * count)
    if len(data) != ELEMENT_SIZE * count:
        raise CofError("%s: file ended early" % path)
    matrices = np.frombuffer(data, dtype="<f4").astype(np.float32).reshape(
        header.matrix_count, header.height, header.width)
    return (matrices, header) if with_header else matrices


def checksum(path):
    """The CRC-32 of a coefficient file's content, as coftool records it.

    Parameters
    ----------
    path : str or os.PathLike
        The coefficient file.

    Returns
    -------
    str
        Eight hexadecimal digits: zlib's CRC-32 of the header and the
        matrices (bytes after the last matrix left out), the ``table_crc32``
        of the provenance in coftool's TIFF, PLY and JSON outputs.

    Raises
    ------
    CofError
        The file is not a usable coefficient file.
    """
    import zlib
    with open(path, "rb") as f:
        header = _checked_header(f, path)
        crc = zlib.crc32(_HEADER.pack(b"COF", header.padding, header.version,
                                      header.matrix_count, header.width,
                                      header.height, header.element_size))
        left = header.content_bytes - HEADER_SIZE
        while left > 0:
            block = f.read(min(left, 1 << 24))
            if not block:
                raise CofError("%s: file ended early" % path)
            crc = zlib.crc32(block, crc)
            left -= len(block)
    return "%08x" % crc


def write(path, matrices, padding=0):
    """Write matrices as a coefficient file.

    Parameters
    ----------
    path : str or os.PathLike
        The file to write.
    matrices : array_like
        Real numbers of shape (order, rows, columns), stored as float32.
    padding : int, optional
        The header's padding byte (0).
    """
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
    _write_whole(path, (header, np.ascontiguousarray(m, dtype="<f4").tobytes()))


def _write_whole(path, chunks):
    """Write the chunks to path whole or not at all, never through a link.

    The bytes go to a new file beside path (mode 0666 under the umask, as
    open() makes one), which then takes path's place: a symbolic or hard link
    at path is replaced, not written through.
    """
    path = os.fspath(path)
    folder, name = os.path.split(path)
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0)
    while True:
        temporary = os.path.join(folder, ".%s.%s.tmp" % (name, secrets.token_hex(6)))
        try:
            fd = os.open(temporary, flags, 0o666)  # the umask applies
            break
        except FileExistsError:
            continue
    try:
        with os.fdopen(fd, "wb") as f:
            for chunk in chunks:
                f.write(chunk)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def apply(matrices, phase):
    """Heights for a phase map: sum over k of matrices[k] * phase**k.

    Parameters
    ----------
    matrices : array_like
        Coefficients, shape (order, rows, columns), as `read` returns them.
    phase : array_like
        Unwrapped phase in rad, shape (rows, columns).

    Returns
    -------
    numpy.ndarray
        float64 heights in mm, the phase map's shape; evaluated in float64
        with the powers formed by repeated multiplication.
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


# --- Calibration quality: the JSON files of coftool validate, sweep, check ---

_STATS = ("count", "rms", "p99", "max", "mean")


class QualityError(ValueError):
    """The file is not a result of coftool validate, sweep or check."""


def _stats(value, where, path):
    if not isinstance(value, dict) or any(k not in value for k in _STATS):
        raise QualityError("%s: %s lacks the statistics %s" %
                           (path, where, ", ".join(_STATS)))
    out = {"count": int(value["count"])}
    for key in _STATS[1:]:
        out[key] = float("nan") if value[key] is None else float(value[key])
    return out


def read_quality(path):
    """Read the --json output of coftool validate, sweep or check.

    Parameters
    ----------
    path : str or os.PathLike
        The JSON file.

    Returns
    -------
    dict
        "kind" is "validate", "sweep" or "check", with the file's own keys;
        lengths are in mm and statistics that the tool could not compute
        (null in the file) are NaN.

    Raises
    ------
    QualityError
        The file is not such a result.

    Notes
    -----
    The keys of each kind:

      validate: "order", "intp", "planes": [{"plane", "role" ("interior" or
                "end"), "count", "rms", "p99", "max", "mean"}], "heldout":
                {"count", "rms", "p99", "max", "mean"} over the interior planes
      sweep:    "settings": [{"order", "intp", "heldout": {...} or None,
                "reason" when not fitted}], "best": {"order", "intp"} or None,
                "recommended": {"order", "intp", "standard_error", "planes",
                "reason"} or None (the one-standard-error rule)
      check:    "planes": [{"plane", "outside", "count", "rms", ...}], "all"
    """
    import json
    with open(path, "r", encoding="utf-8") as f:
        try:
            data = json.load(f)
        except ValueError as e:
            raise QualityError("%s: not JSON (%s)" % (path, e))
    if not isinstance(data, dict):
        raise QualityError("%s: expected a JSON object" % path)
    if "settings" in data:
        settings = []
        for i, s in enumerate(data["settings"]):
            entry = {"order": int(s["order"]), "intp": int(s["intp"])}
            if s.get("heldout") is None:
                entry["heldout"] = None
                entry["reason"] = s.get("reason", "")
            else:
                entry["heldout"] = _stats(s["heldout"], "setting %d" % i, path)
            settings.append(entry)
        best = data.get("best")
        if best is not None:
            best = {"order": int(best["order"]), "intp": int(best["intp"])}
        recommended = data.get("recommended")
        if recommended is not None:
            recommended = {"order": int(recommended["order"]), "intp": int(recommended["intp"]),
                           "standard_error": float(recommended["standard_error"]),
                           "planes": int(recommended["planes"]),
                           "reason": str(recommended["reason"])}
        return {"kind": "sweep", "settings": settings, "best": best, "recommended": recommended}
    if "heldout" in data:
        planes = []
        for p in data.get("planes", []):
            if p.get("role") not in ("interior", "end"):
                raise QualityError("%s: plane %r has no role" % (path, p.get("plane")))
            entry = {"plane": int(p["plane"]), "role": p["role"]}
            entry.update(_stats(p, "plane %r" % p.get("plane"), path))
            planes.append(entry)
        return {"kind": "validate", "order": int(data["order"]),
                "intp": int(data["intp"]), "planes": planes,
                "heldout": _stats(data["heldout"], "heldout", path)}
    if "all" in data:
        planes = []
        for p in data.get("planes", []):
            entry = {"plane": int(p["plane"]), "outside": int(p.get("outside", 0))}
            entry.update(_stats(p, "plane %r" % p.get("plane"), path))
            planes.append(entry)
        return {"kind": "check", "planes": planes,
                "all": _stats(data["all"], "all", path)}
    raise QualityError("%s: not a result of coftool validate, sweep or check"
                       % path)


PLY_TYPES = {"char": "i1", "uchar": "u1", "short": "<i2", "ushort": "<u2",
             "int": "<i4", "uint": "<u4", "float": "<f4", "double": "<f8"}


def read_ply(path):
    """The header lines and the vertices of a binary little-endian PLY file with
    one element, vertex, of scalar properties, parsed from the PLY format itself
    (independently of coftool's writer): a NumPy structured array whose fields
    are the declared properties, in their order."""
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    lines = data[:end].decode("ascii").splitlines()
    if lines[0] != "ply":
        raise ValueError("%s: not a PLY file" % path)
    count, properties = None, []
    for line in lines[1:]:
        words = line.split()
        if words[0] == "format" and words[1:] != ["binary_little_endian", "1.0"]:
            raise ValueError("%s: not binary little-endian PLY: %s" % (path, line))
        if words[0] == "element":
            if words[1] != "vertex" or count is not None:
                raise ValueError("%s: elements other than one vertex list: %s" % (path, line))
            count = int(words[2])
        elif words[0] == "property":
            properties.append((words[2], PLY_TYPES[words[1]]))
    body = np.frombuffer(data[end:], dtype=np.dtype(properties))
    if body.size != count:
        raise ValueError("%s: %d vertices announced, %d present" % (path, count, body.size))
    return lines, body
