"""The classification benchmark's peers must do the work they stand for:
the crop stays inside the picture with the drawn area and aspect ratio,
the thread-pool peer sizes each photo as cv2.imread delivers it (EXIF
orientation applied) and crops the same part of the picture at every DCT
reduction, and both peers normalise the same colours to the same values."""

import math
import sys
from pathlib import Path

import cv2
import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "tools"))
import classify_peers as peers  # noqa: E402
import peer_pool  # noqa: E402
import sample_photos  # noqa: E402

pytestmark = pytest.mark.slow  # benchmark-peer checks: scripts/test.sh runs them


def smooth_picture(width, height, seed=1):
    """Large smooth blobs: a crop a few pixels off changes little, a crop of
    another part of the picture changes much."""
    rng = np.random.default_rng(seed)
    grid = rng.integers(0, 256, size=(6, 8, 3), dtype=np.uint8)
    return cv2.resize(grid, (width, height), interpolation=cv2.INTER_CUBIC)


def write_jpeg(path, image, orientation=None, quality=95):
    ok, data = cv2.imencode(".jpg", image, [cv2.IMWRITE_JPEG_QUALITY, quality])
    assert ok
    path.write_bytes(sample_photos.with_exif(data.tobytes(), orientation))
    return str(path)


# ---- the crop ---------------------------------------------------------------------

@pytest.mark.parametrize("width, height, scale, ratio", [
    (4032, 3024, peers.SCALE, peers.RATIO),
    (375, 500, peers.SCALE, peers.RATIO),
    (640, 480, (0.5, 0.5), (1.0, 1.0)),        # one area, one aspect: a 392-px square
    (300, 40, (0.25, 1.0), (0.75, 4.0 / 3.0)),  # wide strip: most tries fail
])
def test_crop_stays_inside_with_the_drawn_area_and_aspect(width, height, scale, ratio):
    uniform, randint = peers.numpy_draws(np.random.default_rng(width + height))
    for _ in range(300):
        left, top, w, h = peers.random_resized_crop_box(width, height, uniform, randint, scale, ratio)
        assert 0 < w and 0 < h and 0 <= left and 0 <= top
        assert left + w <= width and top + h <= height
        fallback = (left, top) == ((width - w) // 2, (height - h) // 2) and (w == width or h == height)
        if not fallback:
            # Rounding each side moves the area and the aspect by under a pixel's worth.
            assert scale[0] * width * height - (w + h) <= w * h <= scale[1] * width * height + (w + h)
            assert ratio[0] - 1.0 / h <= w / h <= ratio[1] + 1.0 / h


class Scripted:
    """uniform() returns the values given in turn; counts the calls."""

    def __init__(self, values):
        self.values, self.calls = list(values), 0

    def uniform(self, a, b):
        self.calls += 1
        return self.values.pop(0) if self.values else 2.0  # 2.0: an area beyond the image

    @staticmethod
    def randint(a, b):
        return b


@pytest.mark.parametrize("width, height, expected", [
    (1000, 10, (493, 0, 13, 10)),     # too wide: narrowed to 4:3
    (10, 1000, (0, 493, 10, 13)),     # too tall: shortened to 3:4
    (400, 300, (0, 0, 400, 300)),     # an allowed aspect ratio: the whole image
])
def test_ten_failed_tries_fall_back_to_the_clamped_centre(width, height, expected):
    draws = Scripted([])
    assert peers.random_resized_crop_box(width, height, draws.uniform, draws.randint) == expected
    assert draws.calls == 20  # ten tries of (area, log aspect)


def test_a_try_that_fits_is_placed_by_randint():
    # Area fraction 0.25 of 400 x 400 at aspect 1: a 200 x 200 crop, placed at
    # randint's upper ends, which must keep it inside.
    draws = Scripted([0.25, 0.0])
    assert peers.random_resized_crop_box(400, 400, draws.uniform, draws.randint) == (200, 200, 200, 200)


# ---- the expert's decode ----------------------------------------------------------

@pytest.mark.parametrize("orientation", [None, 1, 2, 3, 4, 5, 6, 7, 8])
def test_header_size_is_the_size_imread_delivers(tmp_path, orientation):
    path = write_jpeg(tmp_path / "p.jpg", smooth_picture(64, 40), orientation)
    width, height = peers.header_size(path)
    assert cv2.imread(path).shape[:2] == (height, width)
    for r in (2, 4, 8):
        reduced = peers.reduced_crop(path, 0, 0, width, height, r)
        assert reduced.shape[:2] == (math.ceil(height / r), math.ceil(width / r)), f"1/{r}"


@pytest.mark.parametrize("crop_w, crop_h, expected", [
    (224, 224, 1), (447, 900, 1), (448, 448, 2), (900, 1000, 4), (1792, 1792, 8),
    (4032, 3024, 8), (223, 5000, 1),
])
def test_reduction_keeps_the_crop_at_least_the_output(crop_w, crop_h, expected):
    assert peers.reduction_for(crop_w, crop_h) == expected


def crop_difference(path, full, box, reduction, against=None):
    """Mean absolute difference between the reduced crop of `box`, scaled
    back, and the full decode's crop of the same size at `against` (the
    box's own corner by default)."""
    left, top, w, h = box
    reduced = peers.reduced_crop(path, left, top, w, h, reduction)
    back = cv2.resize(reduced, (w, h), interpolation=cv2.INTER_LINEAR)
    x, y = against or (left, top)
    return float(np.mean(np.abs(back.astype(np.int16) - full[y:y + h, x:x + w])))


@pytest.mark.parametrize("orientation", [1, 6, 3, 8])
@pytest.mark.parametrize("reduction", [1, 2, 4, 8])
def test_reduced_crop_is_the_same_part_of_the_picture(tmp_path, orientation, reduction):
    path = write_jpeg(tmp_path / "p.jpg", smooth_picture(1200, 800), orientation)
    full = cv2.imread(path)
    height, width = full.shape[:2]
    box = (width // 3 + 5, height // 4 + 3, width // 2, height // 2)
    assert crop_difference(path, full, box, reduction) < 4.0
    # The bound tells crops apart: the same size a quarter of the picture away fails it.
    assert crop_difference(path, full, box, reduction, against=(box[0] - width // 4, box[1])) > 4.0


# ---- normalisation: both peers, the same values -------------------------------------

@pytest.mark.parametrize("bgr", [(0, 0, 0), (255, 255, 255), (10, 128, 240), (200, 30, 90)])
def test_both_normalisations_give_the_same_values_per_colour(bgr):
    torch = pytest.importorskip("torch")
    pil = pytest.importorskip("PIL.Image")
    image = np.empty((5, 7, 3), dtype=np.uint8)
    image[:] = bgr
    lut = cv2.LUT(image, peers.normalise_table()).transpose(2, 0, 1)  # B, G, R planes
    tensor = peers.to_normalised_tensor(pil.fromarray(image[:, :, ::-1].copy()))  # R, G, B
    assert tensor.dtype == torch.float32 and tuple(tensor.shape) == (3, 5, 7)
    np.testing.assert_allclose(tensor.numpy()[::-1], lut, rtol=0, atol=1e-5)
    expected_blue = (bgr[0] / 255 - peers.RGB_MEAN[2]) / peers.RGB_STD[2]
    assert lut[0, 0, 0] == pytest.approx(expected_blue, abs=1e-5)


# ---- the datasets --------------------------------------------------------------------

@pytest.fixture
def folders(tmp_path):
    """Three classes (one empty, one with a non-JPEG file) of small photos."""
    pictures = {"b_cat": 3, "a_dog": 2, "c_empty": 0}
    for index, (name, count) in enumerate(sorted(pictures.items())):
        (tmp_path / name).mkdir()
        for i in range(count):
            write_jpeg(tmp_path / name / f"{i}.jpg", smooth_picture(300 + 40 * i, 200, index + i),
                       orientation=6 if i == 1 else None)
    (tmp_path / "b_cat" / "notes.txt").write_text("not a picture")
    return tmp_path


def test_folder_samples_are_classes_in_sorted_order_from_zero(folders, tmp_path_factory):
    samples = peers.folder_samples(folders)
    assert [(Path(p).parent.name, Path(p).name, c) for p, c in samples] == [
        ("a_dog", "0.jpg", 0), ("a_dog", "1.jpg", 0),
        ("b_cat", "0.jpg", 1), ("b_cat", "1.jpg", 1), ("b_cat", "2.jpg", 1)]
    empty = tmp_path_factory.mktemp("empty")
    (empty / "class").mkdir()
    with pytest.raises(ValueError, match="no JPEG images"):
        peers.folder_samples(empty)


@pytest.mark.parametrize("maker", ["pool", "pil"])
def test_datasets_give_normalised_chw_samples_with_their_class(folders, maker):
    if maker == "pil":
        pytest.importorskip("torch")
        pytest.importorskip("PIL")
        dataset = peers.PilDataset(folders, out_w=48, out_h=32)
    else:
        dataset = peers.ReducedDecodeDataset(folders, seed=3, out_w=48, out_h=32)
    assert len(dataset) == 5
    lowest = min((0 - m) / s for m, s in zip(peers.RGB_MEAN, peers.RGB_STD))
    highest = max((1 - m) / s for m, s in zip(peers.RGB_MEAN, peers.RGB_STD))
    for i in range(len(dataset)):
        image, label = dataset[i]
        image = np.asarray(image)
        assert image.shape == (3, 32, 48) and image.dtype == np.float32
        assert lowest - 1e-5 <= image.min() and image.max() <= highest + 1e-5
        assert image.std() > 0.05  # a picture, not a constant
        assert label == (0 if i < 2 else 1)


def test_pool_peer_batches_are_its_samples_in_order(folders):
    order = [4, 0, 3, 1, 2]
    dataset = peers.ReducedDecodeDataset(folders, seed=9, out_w=40, out_h=40, order=order)
    batches = list(peer_pool.pool_batches(dataset, batch_size=2, workers=2,
                                          stack=peers.stack_classified))
    assert len(batches) == 2  # the fifth sample does not fill a batch
    for b, (images, labels) in enumerate(batches):
        assert images.shape == (2, 3, 40, 40) and images.dtype == np.float32
        assert images.flags.c_contiguous and labels.dtype == np.int64
        for j in range(2):
            image, label = dataset[2 * b + j]  # the same sample: its draws depend on its index
            np.testing.assert_array_equal(images[j], image)
            assert labels[j] == label == (0 if order[2 * b + j] < 2 else 1)
