"""The phone-like photos of the sample generator (make_sample_data.py --photos)."""

import struct
import subprocess
import sys
from pathlib import Path

import cv2
import numpy as np
import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO_ROOT / "tools"))

import make_sample_data as gen  # noqa: E402
import sample_photos  # noqa: E402


def segments(data: bytes):
    """(marker, payload) of each JPEG segment up to the first scan."""
    assert data[:2] == b"\xff\xd8"
    at, out = 2, []
    while at + 4 <= len(data):
        marker, length = data[at + 1], struct.unpack(">H", data[at + 2:at + 4])[0]
        out.append((marker, data[at + 4:at + 2 + length]))
        if marker == 0xDA:
            break
        at += 2 + length
    return out


def sampling(sof: bytes):
    """(h, v) sampling factors of each component of a SOF payload."""
    count = sof[5]
    return [(sof[6 + 3 * i + 1] >> 4, sof[6 + 3 * i + 1] & 15) for i in range(count)]


def run_generator(*args):
    return subprocess.run([sys.executable, str(REPO_ROOT / "tools" / "make_sample_data.py"), *args],
                          capture_output=True, text=True, timeout=120)


@pytest.fixture(scope="module")
def photos(tmp_path_factory) -> Path:
    root = tmp_path_factory.mktemp("photos") / "set"
    result = run_generator("--photos", "12", "--photo-size", "96x64", "--root", str(root), "--quiet")
    assert result.returncode == 0, result.stderr
    return root


def files(root: Path):
    return sorted(p for p in root.rglob("*.jpg"))


class TestPhotos:
    def test_class_folders_hold_every_image(self, photos):
        names = {p.parent.name for p in files(photos)}
        assert names == set(gen.CLASSES)
        assert len(files(photos)) == 12
        for i in range(12):
            cls, name = sample_photos.photo_name(gen.CLASSES, i)
            assert (photos / cls / name).is_file()

    def test_coded_like_phone_photos(self, photos):
        for i in range(12):
            cls, name = sample_photos.photo_name(gen.CLASSES, i)
            data = (photos / cls / name).read_bytes()
            segs = segments(data)
            markers = [m for m, _ in segs]
            sof = [p for m, p in segs if m == 0xC0]
            assert sof, f"{name}: baseline frame expected"
            assert sampling(sof[0]) == [(2, 2), (1, 1), (1, 1)], name  # 4:2:0
            assert 0xDD not in markers, f"{name}: restart interval present"
            expected = sample_photos.ORIENTATIONS[i % len(sample_photos.ORIENTATIONS)]
            if expected is None:
                assert 0xE1 not in markers, name
                continue
            assert markers[0] == 0xE1, f"{name}: EXIF must come first"
            # imread applies the tag: a turned picture comes back with its sides swapped.
            h, w = cv2.imread(str(photos / cls / name)).shape[:2]
            assert (w, h) == ((64, 96) if expected in (5, 6, 7, 8) else (96, 64)), name

    def test_textured_not_flat(self, photos):
        img = cv2.imread(str(files(photos)[0]), cv2.IMREAD_GRAYSCALE).astype(np.float32)
        # Detail at the finest scale: neighbouring pixels differ by several levels on average.
        assert np.abs(np.diff(img, axis=1)).mean() > 3.0

    def test_same_arguments_same_bytes_and_kept(self, photos, tmp_path):
        again = tmp_path / "again"
        assert run_generator("--photos", "12", "--photo-size", "96x64", "--root", str(again), "--quiet").returncode == 0
        assert [p.read_bytes() for p in files(again)] == [p.read_bytes() for p in files(photos)]
        before = files(again)[0].stat().st_mtime_ns
        assert run_generator("--photos", "12", "--photo-size", "96x64", "--root", str(again), "--quiet").returncode == 0
        assert files(again)[0].stat().st_mtime_ns == before

    def test_refuses_a_folder_it_did_not_write(self, tmp_path):
        (tmp_path / "mine.txt").write_text("keep")
        result = run_generator("--photos", "2", "--photo-size", "32x32", "--root", str(tmp_path), "--quiet")
        assert result.returncode == 1
        assert "did not write" in result.stderr
        assert (tmp_path / "mine.txt").read_text() == "keep"

    @pytest.mark.parametrize("args, words", [
        (["--photos", "0"], "--photos must be at least 1"),
        (["--photos", "2", "--photo-size", "4032"], "WIDTHxHEIGHT"),
        (["--photos", "2", "--photo-size", "8x8"], "16..8192"),
    ])
    def test_bad_arguments(self, tmp_path, args, words):
        result = run_generator(*args, "--root", str(tmp_path / "x"))
        assert result.returncode == 2
        assert words in result.stderr


def test_exif_segment_is_well_formed():
    seg = sample_photos.exif_app1(6)
    assert seg[:2] == b"\xff\xe1"
    assert struct.unpack(">H", seg[2:4])[0] == len(seg) - 2
    tiff = seg[10:]
    assert tiff[:4] == b"II*\x00"
    entries = struct.unpack("<H", tiff[8:10])[0]
    tags = {struct.unpack("<H", tiff[10 + 12 * k:12 + 12 * k])[0]: tiff[10 + 12 * k:22 + 12 * k] for k in range(entries)}
    assert struct.unpack("<HHIH", tags[0x0112][:10]) == (0x0112, 3, 1, 6)
    make_count, make_at = struct.unpack("<II", tags[0x010F][4:12])
    assert tiff[make_at:make_at + make_count] == b"vintrel\x00"
