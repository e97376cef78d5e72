"""The main job: tools/demo.py runs one epoch of a vintrel.Loader and draws the first batch."""

import re
import subprocess
import sys
from pathlib import Path
from types import SimpleNamespace

import cv2
import numpy as np
import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO_ROOT / "tools"))

import demo  # noqa: E402
import make_sample_data  # noqa: E402
import vintrel  # noqa: E402

NAMES = ["person", "car", "dog"]


def normalise(photo: np.ndarray) -> np.ndarray:
    """What the producer does to a BGR photo before handing it over."""
    return ((photo.astype(np.float32) / 255.0 - demo.BGR_MEAN) / demo.BGR_STD).astype(np.float32)


def batch_of(photos, boxes, heatmaps=None):
    """A stand-in for vintrel.Batch: whole-batch images, (k, 5) box arrays, (N, 5, h, w) heatmaps or None."""
    return SimpleNamespace(images=np.stack([normalise(p) for p in photos]),
                           boxes=[np.array(rows, np.float32).reshape(-1, 5) for rows in boxes], heatmaps=heatmaps)


def test_denormalise_restores_the_photo():
    photo = np.random.default_rng(0).integers(0, 256, size=(8, 6, 3), dtype=np.uint8)
    assert np.array_equal(demo.denormalise(normalise(photo)), photo)
    # Values beyond the photo's range saturate instead of wrapping.
    extreme = demo.denormalise(np.full((1, 1, 3), 50.0, np.float32))
    assert extreme.tolist() == [[[255, 255, 255]]]


def test_denormalise_undoes_the_loaders_normalisation(detection_data):
    # Unaugmented batches at the images' own size are the photos, normalised
    # by the loader: the demo must map them back with the loader's constants
    # in its channel order.
    rows, cols = detection_data.image(0).shape[:2]
    with vintrel.Loader(detection_data.list_file, detection_data.class_file, detection_data.image_dir,
                        detection_data.label_dir, image_type=".png", batch_size=4, size=(rows, cols),
                        augment=False, shuffle=False, threads=1) as loader:
        batch = next(iter(loader))
    for i, image in enumerate(batch.images):
        photo = detection_data.image(i).astype(int)
        assert np.abs(demo.denormalise(image).astype(int) - photo).max() <= 1, i


def test_picture_holds_each_image_with_its_boxes_in_a_grid():
    rng = np.random.default_rng(1)
    photos = [np.full((64, 64, 3), v, np.uint8) for v in (40, 90, 140, 190, 240)]
    photos[0] = rng.integers(60, 200, size=(64, 64, 3), dtype=np.uint8)
    boxes = [[[0.25, 0.25, 0.75, 0.75, 2.0]], [], [], [], []]
    sheet = demo.batch_picture(batch_of(photos, boxes), NAMES, tile_size=64, gap=4)
    # Five images make a 3 x 2 grid of 64-pixel tiles with 4-pixel gaps.
    assert sheet.shape == (2 * 68 + 4, 3 * 68 + 4, 3)
    tiles = [sheet[4 + r * 68:4 + r * 68 + 64, 4 + c * 68:4 + c * 68 + 64] for r in range(2) for c in range(3)]
    for tile, value in zip(tiles[1:5], (90, 140, 190, 240)):
        assert np.array_equal(tile, np.full((64, 64, 3), value, np.uint8))
    first = tiles[0]
    colour = np.array(demo.PALETTE[1], np.uint8)  # class 2
    # The outline runs along the box's edges (16..47 on a 64-pixel tile) ...
    assert (np.abs(first[16:48, 16].astype(int) - colour).max(axis=1) < 60).mean() > 0.8
    assert (np.abs(first[47, 16:48].astype(int) - colour).max(axis=1) < 60).mean() > 0.8
    # ... and leaves the photo untouched away from it.
    assert np.array_equal(first[24:40, 24:40], photos[0][24:40, 24:40])
    assert np.array_equal(first[52:, :], photos[0][52:, :])


def test_heatmap_shows_at_its_peak_only():
    photo = np.full((64, 64, 3), 128, np.uint8)
    maps = np.zeros((1, 5, 16, 16), np.float32)
    maps[0, 0, 4, 12] = 1.0  # a centre peak at grid cell (4, 12): pixels around (50, 18)
    maps[0, 1:, 10, 2] = 1.0  # offsets and sizes are not drawn
    sheet = demo.batch_picture(batch_of([photo], [[]], maps), NAMES, tile_size=64, gap=0)
    assert np.abs(sheet[18, 50].astype(int) - 128).max() > 40
    assert np.array_equal(sheet[50, 10], [128, 128, 128])
    assert np.array_equal(sheet[42, 10], [128, 128, 128])


@pytest.mark.parametrize("label, expected", [(1.0, "person"), (3.0, "dog"), (7.0, "7")])
def test_class_names_come_from_the_class_file(label, expected):
    assert demo.class_name(label, NAMES) == expected


def test_one_pass_writes_the_picture_and_the_throughput(tmp_path):
    root = tmp_path / "data"
    make_sample_data.ensure_dataset(root, count=40, quiet=True)  # two batches of 16; 8 left over
    out = tmp_path / "out" / "first.png"
    run = subprocess.run([sys.executable, str(REPO_ROOT / "tools/demo.py"), "--root", str(root), "--out", str(out),
                          "--seed", "3"], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    assert f"first batch picture: {out}" in run.stdout
    match = re.search(r"pass: 32 images in 2 batches \(0 skipped\) in [\d.]+ s: ([\d.]+) images/s", run.stdout)
    assert match and float(match.group(1)) > 0, run.stdout
    # The progress bar's last state: all images, the rate, all batches.
    assert re.search(r"32/32 \[[^\]]* [\d.]+ images/s, 2/2 batches\]", run.stderr), run.stderr
    picture = cv2.imread(str(out))
    assert picture.shape == (4 * 324 + 4, 4 * 324 + 4, 3)
    tiles = [picture[4 + r * 324:4 + r * 324 + 320, 4 + c * 324:4 + c * 324 + 320] for r in range(4) for c in range(4)]
    assert all(tile.std() > 10 for tile in tiles)  # sixteen real pictures, no empty slot


def test_too_small_dataset_fails_with_a_message(tmp_path):
    make_sample_data.ensure_dataset(tmp_path, count=3, quiet=True)
    run = subprocess.run([sys.executable, str(REPO_ROOT / "tools/demo.py"), "--root", str(tmp_path), "--out",
                          str(tmp_path / "x.png")], capture_output=True, text=True, timeout=120)
    assert run.returncode == 1
    assert "fewer images than one batch" in run.stderr
    assert not (tmp_path / "x.png").exists()
