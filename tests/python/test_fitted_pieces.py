"""Fitted decoding (decode="auto", a letterbox chain): a mosaic's pieces
and a letterboxed sample whose steps resize nothing (with its mixup
partners) are decoded at the size their first resize brings them to.
Their boxes must be decode="full"'s exactly, their pixels within a bound
of its pixels, and anything but a JPEG, and any chain that does not
letterbox, must go the full path's way unchanged.
"""

import math
import shutil
import sys
from pathlib import Path

import cv2
import numpy as np
import pytest

import vintrel
from conftest import write_box_labels

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
import sample_photos  # noqa: E402

CLASSES = ("cat", "dog", "bird")

# Fitted batches against decode="full"'s, per image (uint8). The full path
# shrinks each whole picture bilinearly (it aliases beyond a shrink of 2);
# the fitted path decodes at a DCT reduction and area-averages: one
# resampling against another, which differ most where the full path
# shrinks most. Measured on these photos (shrinks of 4 to 9), the worst
# image of each chain: 30.4 dB (letterbox after random_hsv) to 34.6 dB;
# the medians 34.5 to 38 dB. At outputs of 96 x 128 (shrinks to 15) the
# worst fell to 28.2 dB.
FULL_PATH_PSNR_DB = 28.0


def photo(index: int, width: int, height: int, orientation=None, quality=92) -> bytes:
    return sample_photos.encode_photo(sample_photos.make_photo(91, index, width, height), quality, orientation)


def random_boxes(rng, width: int, height: int, count: int):
    """`count` boxes (class, x0, y0, x1, y1) of every size, some touching
    the picture's edges."""
    boxes = []
    for k in range(count):
        x0, x1 = sorted(int(v) for v in rng.integers(0, width + 1, size=2))
        y0, y1 = sorted(int(v) for v in rng.integers(0, height + 1, size=2))
        if k % 5 == 0:
            x0, y1 = 0, height
        boxes.append((CLASSES[k % 3], x0, y0, max(x1, x0 + 1), max(y1, y0 + 1)))
    return boxes


def write_photos(root: Path, pictures) -> Path:
    """`pictures` (name -> encoded bytes, the name's suffix its format) with
    random boxes in the YOLO layout under `root`; returns root."""
    images = root / "images"
    images.mkdir(parents=True)
    truth = {}
    rng = np.random.default_rng(5)
    for name, data in pictures.items():
        (images / name).write_bytes(data)
        decoded = cv2.imread(str(images / name), cv2.IMREAD_COLOR)
        height, width = decoded.shape[:2]
        truth[Path(name).stem] = (width, height, random_boxes(rng, width, height, 12))
    write_box_labels(root, CLASSES, truth)
    (root / "names.txt").write_text("".join(c + "\n" for c in CLASSES))
    return root


def open_yolo(root: Path, decode: str, **keywords):
    options = dict(size=160, resize="letterbox", batch_size=4, seed=3, threads=2, shuffle=False, drop_last=False,
                   dtype="uint8", layout="NHWC")
    options.update(keywords)
    options["decode"] = decode
    if isinstance(options["size"], int):
        options["size"] = (options["size"], options["size"])
    return vintrel.Loader.yolo(str(root / "images"), str(root / "yolo"), str(root / "names.txt"), **options)


def epochs(root: Path, decode: str, count: int, **keywords):
    with open_yolo(root, decode, **keywords) as loader:
        out = []
        for _ in range(count):
            for b in loader:
                # The boxes with what maps them back to the whole picture.
                geometry = [b.original_sizes.copy(), b.scales.copy(), b.offsets.copy()]
                geometry += [b.original_boxes(k) for k in range(len(b.names))]
                out.append((list(b.names), b.images.copy(), [x.copy() for x in b.boxes] + geometry))
        return out


def psnr(a: np.ndarray, b: np.ndarray) -> float:
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return math.inf if mse == 0 else 10 * math.log10(255.0 ** 2 / mse)


def compare(auto, full):
    """Asserts equal names, boxes, sizes and mappings; returns (worst PSNR,
    images that differ)."""
    assert len(auto) == len(full)
    worst, differ = math.inf, 0
    for (names_a, images_a, boxes_a), (names_f, images_f, boxes_f) in zip(auto, full):
        assert names_a == names_f
        assert len(boxes_a) == len(boxes_f)
        for a, f in zip(boxes_a, boxes_f):
            np.testing.assert_array_equal(a, f, err_msg=f"{names_a}")
        for a, f in zip(images_a, images_f):
            worst = min(worst, psnr(a, f))
            differ += not np.array_equal(a, f)
    return worst, differ


@pytest.fixture(scope="module")
def photos(tmp_path_factory):
    """Ten JPEG photos of several sizes and aspect ratios, some with an EXIF
    orientation, each with twelve boxes: large enough that every piece
    decodes at a reduction."""
    sizes = [(1200, 900), (900, 1200), (1000, 560), (1280, 960), (700, 700), (1100, 825), (1500, 1000),
             (960, 1280), (800, 600), (1024, 680)]
    pictures = {f"p{k}.jpg": photo(k, w, h, orientation=[None, 6, 3, 8, 1][k % 5]) for k, (w, h) in enumerate(sizes)}
    return write_photos(tmp_path_factory.mktemp("fitted"), pictures)


def yolo_recipe(size=160, mixup=False):
    keywords = vintrel.presets.yolo(size)
    keywords.update(shuffle=False, drop_last=False)
    # uint8 batches are the pictures before normalisation: no statistics.
    del keywords["mean"], keywords["std"]
    if mixup:
        keywords["augment"].insert(2, ("mixup", {"p": 1.0}))
    return keywords


CHAINS = [
    pytest.param(yolo_recipe(), id="yolo-recipe"),
    pytest.param(yolo_recipe(mixup=True), id="yolo-recipe+mixup"),
    pytest.param(dict(augment=[("mosaic", {})], size=(192, 144)), id="mosaic-alone"),
    pytest.param(dict(augment=[("mosaic", {"p": 0.5}), ("random_affine", {})]), id="mosaic-p0.5+affine"),
    pytest.param(dict(augment=[("mixup", {"p": 1.0})]), id="mixup-alone"),
    pytest.param(dict(augment=[("mixup", {"p": 0.5}), ("random_hsv", {})], size=(144, 192)), id="mixup+hsv"),
    pytest.param(dict(augment=[("random_hsv", {})]), id="letterbox-after-hsv"),
]


@pytest.mark.parametrize("keywords", CHAINS)
def test_fitted_pictures_land_where_the_full_path_puts_them(photos, keywords):
    auto = epochs(photos, "auto", 2, **keywords)
    full = epochs(photos, "full", 2, **keywords)
    worst, differ = compare(auto, full)
    print(f"worst PSNR against decode='full': {worst:.1f} dB")
    assert worst >= FULL_PATH_PSNR_DB
    assert differ > 0  # the pictures were decoded another way


@pytest.mark.parametrize("keywords", [
    pytest.param(dict(augment=[("mosaic", {}), ("random_affine", {})], resize="stretch"), id="stretch"),
    pytest.param(dict(augment=[("mosaic", {}), ("mixup", {"p": 1.0})], resize="cover"), id="cover"),
])
def test_chains_that_do_not_letterbox_decode_as_before(photos, keywords):
    # Only a letterbox chain fits its pictures: elsewhere decode="auto"
    # changes a batch only where its steps plan, as the step table says.
    worst, differ = compare(epochs(photos, "auto", 1, **keywords), epochs(photos, "full", 1, **keywords))
    assert differ == 0 and worst == math.inf


@pytest.fixture(scope="module")
def small_photos(tmp_path_factory):
    """Photos that a 160 x 160 mosaic cell shrinks by at most 2 (or
    enlarges): every piece decodes at reduction 1."""
    sizes = [(200, 150), (150, 200), (300, 200), (160, 120), (90, 120), (310, 240)]
    pictures = {f"s{k}.jpg": photo(40 + k, w, h, orientation=[None, 6][k % 2]) for k, (w, h) in enumerate(sizes)}
    return write_photos(tmp_path_factory.mktemp("small"), pictures)


@pytest.mark.parametrize("keywords", [pytest.param(yolo_recipe(mixup=True), id="yolo-recipe+mixup"),
                                      pytest.param(dict(augment=[("mosaic", {})]), id="mosaic-alone")])
def test_pieces_at_reduction_1_give_decode_fulls_batches_bit_for_bit(small_photos, keywords):
    # The fitted picture is then the full path's own bilinear resize of the
    # whole picture, which the mosaic no longer repeats.
    auto = epochs(small_photos, "auto", 2, **keywords)
    full = epochs(small_photos, "full", 2, **keywords)
    worst, differ = compare(auto, full)
    assert differ == 0 and worst == math.inf


@pytest.fixture(scope="module")
def mixed_files(tmp_path_factory, photos):
    """The photos as PNG, and beside them the odd files a fitted decode
    must hand to the full decoder or decode as it does: a PNG named .jpg, a
    truncated JPEG, a grey JPEG, a progressive JPEG."""
    root = tmp_path_factory.mktemp("mixed")
    images = sorted((photos / "images").iterdir())
    pictures = {}
    for k, path in enumerate(images[:6]):
        decoded = cv2.imread(str(path), cv2.IMREAD_COLOR)
        pictures[f"png{k}.png"] = cv2.imencode(".png", decoded)[1].tobytes()
    pictures["png-named.jpg"] = cv2.imencode(".png", sample_photos.make_photo(91, 50, 640, 480))[1].tobytes()
    pictures["truncated.jpg"] = photo(51, 900, 700)[:-20000]
    grey = cv2.cvtColor(sample_photos.make_photo(91, 52, 800, 600), cv2.COLOR_BGR2GRAY)
    pictures["grey.jpg"] = cv2.imencode(".jpg", grey, [cv2.IMWRITE_JPEG_QUALITY, 92])[1].tobytes()
    pictures["progressive.jpg"] = cv2.imencode(".jpg", sample_photos.make_photo(91, 53, 1000, 750),
                                               [cv2.IMWRITE_JPEG_PROGRESSIVE, 1])[1].tobytes()
    return write_photos(root, pictures)


def test_non_jpeg_pieces_go_the_full_way_and_odd_jpegs_keep_the_bound(mixed_files, tmp_path):
    keywords = yolo_recipe(mixup=True)
    auto = epochs(mixed_files, "auto", 2, **keywords)
    full = epochs(mixed_files, "full", 2, **keywords)
    worst, _ = compare(auto, full)
    assert worst >= FULL_PATH_PSNR_DB
    # Only PNGs: every picture decodes whole, so the batches are the same.
    only_png = tmp_path / "png"
    shutil.copytree(mixed_files, only_png)
    for path in (only_png / "images").glob("*.jpg"):
        path.unlink()
    worst, differ = compare(epochs(only_png, "auto", 2, **keywords), epochs(only_png, "full", 2, **keywords))
    assert differ == 0 and worst == math.inf


def test_fitted_batches_do_not_depend_on_threads(photos):
    two = epochs(photos, "auto", 1, threads=2, **yolo_recipe(mixup=True))
    one = epochs(photos, "auto", 1, threads=1, **yolo_recipe(mixup=True))
    worst, differ = compare(one, two)
    assert differ == 0 and worst == math.inf


@pytest.mark.parametrize("keywords", [pytest.param(yolo_recipe(mixup=True), id="yolo-recipe+mixup"),
                                      pytest.param(dict(augment=[("mosaic", {})]), id="mosaic-alone")])
@pytest.mark.parametrize("cache", [None, "ram"])
def test_partners_from_the_pool_and_the_cache_are_fitted_pictures_too(small_photos, keywords, cache):
    # At reduction 1 a fitted picture is the full path's own: a pool or a
    # cache that handed a picture fitted inside another frame than its use
    # needs (or a whole one where a fitted one is drawn) changes a batch.
    recent = dict(partners="recent", partner_pool=3)
    auto = epochs(small_photos, "auto", 2, cache=cache, **recent, **keywords)
    full = epochs(small_photos, "full", 2, **recent, **keywords)
    worst, differ = compare(auto, full)
    assert differ == 0 and worst == math.inf


@pytest.mark.parametrize("partners", [dict(partners="recent", partner_pool=3), dict(partners="dataset")])
def test_the_cache_keeps_fitted_and_whole_loads_of_a_picture_apart(photos, partners):
    # A mosaic that fires half the time: a sample whose mosaic fires, and
    # its pieces, are fitted; a mixup partner whose mosaic does not is
    # whole. The same entry is loaded both ways; the cache must not hand one
    # for the other, in this epoch or the next.
    keywords = dict(augment=[("mosaic", {"p": 0.5}), ("mixup", {"p": 1.0})], **partners)
    plain = epochs(photos, "auto", 2, **keywords)
    for threads in (1, 3):
        cached = epochs(photos, "auto", 2, cache="ram", threads=threads, **keywords)
        worst, differ = compare(cached, plain)
        assert differ == 0 and worst == math.inf, threads
