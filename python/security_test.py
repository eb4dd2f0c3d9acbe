"""The module against careless or hostile arguments: settings bounded as
coftool bounds them, and plane files never written through a planted link."""
import os
import subprocess

import numpy as np
import pytest

import fringecal

BIN = os.environ.get("CALIB_BIN_DIR", os.path.join(os.path.dirname(__file__), "..", "build", "bin"))


@pytest.fixture(scope="module")
def planes(tmp_path_factory):
    folder = tmp_path_factory.mktemp("planes")
    subprocess.run([os.path.join(BIN, "planegen"), "--size", "32x24", "--planes", "5",
                    "--spacing", "4", "--out", str(folder)], check=True, capture_output=True)
    return [np.loadtxt(folder / f"plane{k}.txt").reshape(-1, 4) for k in range(1, 6)]


BIG = 2**31 - 1


@pytest.mark.parametrize("call,text", [
    (lambda p: fringecal.sweep(p, [BIG], [3]), "orders must be at most 1000, not 2147483647"),
    (lambda p: fringecal.sweep(p, [2], [BIG]), "intp_orders must be at most 1000, not 2147483647"),
    (lambda p: fringecal.sweep(p, [1001], 3), "orders must be at most 1000, not 1001"),
    (lambda p: fringecal.sweep(p, range(1, 1002), [3]), "orders holds more than 1000 values"),
    (lambda p: fringecal.sweep(p, [0], [3]), "orders must be at least 1, not 0"),
    (lambda p: fringecal.sweep(p, [2], [3], planes_count=0), "planes_count must be from 1 to 1000000, not 0"),
    (lambda p: fringecal.sweep(p, [2], [3], planes_count=-5), "planes_count must be from 1 to 1000000, not -5"),
    (lambda p: fringecal.validate(p, BIG, 3), "order must be at most 1000, not 2147483647"),
    (lambda p: fringecal.validate(p, 3, BIG), "intp_order must be at most 1000, not 2147483647"),
    (lambda p: fringecal.validate(p, -BIG - 1, 3), "cannot fit order -2147483648, intp 3: order must be at least 1"),
    (lambda p: fringecal.validate(p, 2**40, 3), "order must be a finite number within the int range"),
    (lambda p: fringecal.calibrate(p, 32, 24, 1001, 3), "order must be at most 1000, not 1001"),
    (lambda p: fringecal.calibrate(p, 32, 24, 3, BIG), "intp_order must be at most 1000, not 2147483647"),
    (lambda p: fringecal.estimate_ripple(p, 2**40, 15), "harmonics is out of range"),
    (lambda p: fringecal.estimate_ripple(p, 4, 2**70), "intp_order is out of range"),
    (lambda p: fringecal.estimate_ripple(p, 4, BIG), "no estimate: the surface's terms must be from 1 to 210"),
    (lambda p: fringecal.screen(p, 1001), "intp_order must be at most 1000, not 1001"),
    (lambda p: fringecal.screen(p, 21, planes_count=0), "planes_count must be from 1 to 1000000, not 0"),
])
def test_every_setting_is_bounded_with_a_value_error(planes, call, text):
    for name in ("estimate_ripple", "screen"):
        if name in call.__code__.co_names and not hasattr(fringecal, name):
            pytest.skip(f"the module is built without {name}")
    with pytest.raises(ValueError) as raised:
        call(planes)
    assert str(raised.value).startswith(text), str(raised.value)


def test_the_largest_settings_are_taken(planes):
    # At the bound the settings are measured (or named unfitted), not refused.
    result = fringecal.sweep(planes, [2, 1000], [3, 1000])
    reasons = [s.get("reason") for s in result["settings"]]
    assert reasons[0] is None and all(r for r in reasons[1:]), reasons


def test_plane_files_are_never_written_through_a_link(tmp_path, planes):
    victim = tmp_path / "victim.txt"
    victim.write_text("keep me\n")
    other = tmp_path / "other.txt"
    other.write_text("keep me too\n")
    folder = tmp_path / "planes"
    folder.mkdir()
    (folder / "plane1.txt").symlink_to(victim)
    os.link(other, folder / "plane2.txt")
    fringecal.write_plane_files(folder, planes[:2])
    assert victim.read_text() == "keep me\n"
    assert other.read_text() == "keep me too\n"
    for k in (1, 2):
        path = folder / f"plane{k}.txt"
        assert not path.is_symlink() and os.stat(path).st_nlink == 1
        np.testing.assert_allclose(np.loadtxt(path).reshape(-1, 4), planes[k - 1], rtol=1e-7)


def test_a_plane_file_that_cannot_be_written_is_an_os_error_naming_it(tmp_path, planes):
    (tmp_path / "file").write_text("")
    with pytest.raises(OSError, match="Error writing to file: .*/file/sub/plane1.txt"):
        fringecal.write_plane_files(tmp_path / "file" / "sub", planes[:1])


def test_cof_write_replaces_a_planted_link_and_leaves_no_temporary(tmp_path):
    from fringecal import cof
    victim = tmp_path / "victim.cof"
    victim.write_bytes(b"keep me")
    (tmp_path / "t.cof").symlink_to(victim)
    m = np.arange(24, dtype=np.float32).reshape(2, 3, 4)
    cof.write(tmp_path / "t.cof", m)
    assert victim.read_bytes() == b"keep me"
    assert not (tmp_path / "t.cof").is_symlink()
    np.testing.assert_array_equal(cof.read(tmp_path / "t.cof"), m)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["t.cof", "victim.cof"]
    with pytest.raises(OSError):
        cof.write(tmp_path / "missing" / "t.cof", m)
