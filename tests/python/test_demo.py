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


# ---- --chain: a picture after each step of a preset's training chain ---------

def test_step_picture_puts_each_sample_under_the_caption_in_its_own_channel_order():
    # Pure red in RGB, normalised with the preset's statistics: the tile must
    # come out red in OpenCV's BGR, with the class name in its corner.
    keywords = vintrel.presets.imagenet(8)
    red = (np.array([1.0, 0.0, 0.0], np.float32) - keywords["mean"]) / keywords["std"]
    batch = SimpleNamespace(images=np.tile(red.astype(np.float32), (2, 8, 8, 1)), boxes=None,
                            labels=np.array([2, 1]))
    sheet = demo.step_picture(batch, keywords, ["cat", "dog"], "caption", gap=4)
    tile = demo.CHAIN_TILE
    assert sheet.shape == (demo.CAPTION + tile + 4, 2 * (tile + 4) + 4, 3)
    for i in range(2):
        x = 4 + i * (tile + 4)
        body = sheet[demo.CAPTION + 40:demo.CAPTION + tile, x:x + tile]
        assert np.all(body == [0, 0, 255]), i
        corner = sheet[demo.CAPTION:demo.CAPTION + 20, x:x + 40]
        assert (corner == 255).all(axis=2).any(), i  # the white letters of the name
    assert np.any(sheet[:demo.CAPTION] == 255)  # the caption's letters


def test_step_picture_draws_the_boxes_of_a_detection_batch():
    keywords = vintrel.presets.yolo(16, train=False)  # values are pixel / 255, RGB
    grey = np.full((1, 16, 16, 3), 100 / 255, np.float32)
    batch = SimpleNamespace(images=grey, boxes=[np.array([[0.25, 0.25, 0.75, 0.75, 3.0]], np.float32)], labels=None)
    sheet = demo.step_picture(batch, keywords, ["person", "car", "dog"], "caption", gap=4)
    tile = sheet[demo.CAPTION:demo.CAPTION + demo.CHAIN_TILE, 4:4 + demo.CHAIN_TILE]
    colour = np.array(demo.PALETTE[2], np.uint8)  # class 3
    edge = demo.CHAIN_TILE // 4
    assert (np.abs(tile[edge + 20:3 * edge, edge].astype(int) - colour).max(axis=1) < 60).mean() > 0.8
    assert np.all(tile[edge + 8:3 * edge - 8, edge + 8:3 * edge - 8] == 100)  # inside: the photo
    assert np.all(tile[3 * edge + 8:, :] == 100)


@pytest.fixture(scope="module")
def chain_root(tmp_path_factory):
    root = tmp_path_factory.mktemp("chain") / "data"
    make_sample_data.ensure_dataset(root, count=24, quiet=True)
    return root


def run_chain(chain, root, out, *extra):
    return subprocess.run([sys.executable, str(REPO_ROOT / "tools/demo.py"), "--chain", chain, "--root", str(root),
                           "--out", str(out), "--size", "64", "--samples", "3", *map(str, extra)],
                          capture_output=True, text=True, timeout=300)


def tiles_of(picture, count):
    tile = demo.CHAIN_TILE
    return [picture[demo.CAPTION:demo.CAPTION + tile, 4 + i * (tile + 4):4 + i * (tile + 4) + tile]
            for i in range(count)]


def check_step_pictures(chain, chain_root, out):
    steps = [demo.step_name(s) for s in getattr(vintrel.presets, chain)()["augment"]]
    run = run_chain(chain, chain_root, out, "--seed", 5)
    assert run.returncode == 0, run.stdout + run.stderr
    names = [f"{chain}_0_none.png"] + [f"{chain}_{k + 1}_{s}.png" for k, s in enumerate(steps)]
    assert run.stdout.splitlines() == [f"step picture: {out / n}" for n in names]
    pictures = [cv2.imread(str(out / n)) for n in names]
    for name, picture in zip(names, pictures):
        assert picture is not None and picture.shape == (demo.CAPTION + demo.CHAIN_TILE + 4,
                                                          3 * (demo.CHAIN_TILE + 4) + 4, 3), name
        assert all(tile.std() > 10 for tile in tiles_of(picture, 3)), name
    # Every step changes some sample (seed 5 flips at least one of the three).
    for k in range(len(steps)):
        before, after = tiles_of(pictures[k], 3), tiles_of(pictures[k + 1], 3)
        assert any(np.abs(a.astype(int) - b.astype(int)).mean() > 2 for a, b in zip(before, after)), names[k + 1]
    return pictures


def test_chain_imagenet_draws_the_samples_after_each_step(chain_root, tmp_path):
    check_step_pictures("imagenet", chain_root, tmp_path / "pictures")


def test_chain_yolo_draws_the_samples_and_their_boxes_after_each_step(chain_root, tmp_path):
    if "mosaic" not in vintrel.STEPS:
        pytest.skip("the yolo chain starts with the step mosaic, which this build of vintrel lacks")
    check_step_pictures("yolo", chain_root, tmp_path / "pictures")


@pytest.mark.parametrize("args, status, message", [
    (["--samples", 0], 2, "--samples must be at least 1"),
    (["--samples", 40], 1, "--chain imagenet: the imagenet sample layout under"),
    (["--size", 0], 1, "presets.imagenet: size must be from 1"),
])
def test_chain_arguments_it_cannot_use_fail_with_a_message(chain_root, tmp_path, args, status, message):
    run = run_chain("imagenet", chain_root, tmp_path, *args)
    assert run.returncode == status, run.stdout + run.stderr
    assert message in run.stderr
    assert not list(tmp_path.glob("*.png"))
