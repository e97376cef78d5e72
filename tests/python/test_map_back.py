"""Batch.original_boxes maps a sample's own boxes back to its decoded picture
exactly, also when the output is much smaller than the picture.

The delivered boxes are whole output pixels (as fractions of the output):
mapping those back would put each corner up to 1 / scale picture pixels
toward the top left. The pictures here are large photos with boxes at
awkward places, annotated in whole pixels, so the annotation is the truth
that must come back."""

import math
import sys
import warnings
from pathlib import Path

import cv2
import numpy as np
import pytest

import vintrel
from conftest import write_box_labels

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
import sample_photos  # noqa: E402

CLASSES = ("a", "b", "c", "d")
# One box per class as fractions of the oriented picture: two inside, one
# across the left edge of a cover's kept region, one (for landscape
# pictures) left of it altogether.
BOX_FRACTIONS = [(0.0687, 0.1413, 0.5063, 0.5849), (0.6013, 0.2793, 0.9387, 0.9273),
                 (0.0033, 0.3011, 0.2491, 0.4567), (0.0041, 0.6133, 0.1187, 0.7021)]
# name: (stored width, stored height, EXIF orientation); orientation 6 turns
# the stored picture a quarter, so its oriented frame is 1500 x 2000.
PICTURES = {"landscape": (2000, 1500, None), "turned": (2000, 1500, 6), "odd": (1999, 1333, None)}
# Mapping back from the unrounded boxes leaves only double rounding.
EXACT = 1e-6


def oriented_size(width, height, orientation):
    return (height, width) if orientation in (5, 6, 7, 8) else (width, height)


def annotated_boxes(width, height):
    """(class, x0, y0, x1, y1) in whole pixels of a width x height picture."""
    return [(CLASSES[k], int(fx0 * width), int(fy0 * height), int(fx1 * width), int(fy1 * height))
            for k, (fx0, fy0, fx1, fy1) in enumerate(BOX_FRACTIONS)]


@pytest.fixture(scope="module")
def photos(tmp_path_factory):
    """The pictures as JPEG in the VOC, COCO and YOLO layouts, a list with a
    broken picture first, and the truth: entry -> (width, height, boxes) in
    the oriented frame."""
    root = tmp_path_factory.mktemp("large")
    (root / "images").mkdir()
    truth = {}
    for index, (name, (width, height, orientation)) in enumerate(PICTURES.items()):
        y, x = np.mgrid[0:height, 0:width]
        picture = np.stack([x * 255 // width, y * 255 // height, (x + y) % 256], axis=-1).astype(np.uint8)
        ok, data = cv2.imencode(".jpg", picture, [cv2.IMWRITE_JPEG_QUALITY, 85])
        assert ok
        (root / "images" / f"{name}.jpg").write_bytes(sample_photos.with_exif(data.tobytes(), orientation))
        w, h = oriented_size(width, height, orientation)
        boxes = annotated_boxes(w, h)
        truth[name] = (w, h, boxes)
    write_box_labels(root, CLASSES, truth)
    # A broken picture ahead of the good ones, in a folder of its own: its
    # slot closes up or is refilled.
    (root / "with_broken").mkdir()
    for name in PICTURES:
        (root / "with_broken" / f"{name}.jpg").write_bytes((root / "images" / f"{name}.jpg").read_bytes())
    (root / "with_broken" / "broken.jpg").write_bytes(b"\xff\xd8 not a picture")
    (root / "voc" / "broken.xml").write_text((root / "voc" / "landscape.xml").read_text())
    (root / "with_broken.txt").write_text("broken\n" + "".join(f"{name}\n" for name in PICTURES))
    return root, truth


def open_loader(photos, form="voc", broken=False, **keywords):
    root, _ = photos
    options = dict(batch_size=len(PICTURES), shuffle=False, seed=3, augment=False, threads=2)
    options.update(keywords)
    if form == "coco":
        return vintrel.Loader.coco(root / "images", root / "coco.json", **options)
    if form == "yolo":
        return vintrel.Loader.yolo(root / "images", root / "yolo", root / "classes.txt", **options)
    if broken:
        return vintrel.Loader(root / "with_broken.txt", root / "classes.txt", root / "with_broken", root / "voc",
                              **options)
    return vintrel.Loader(root / "list.txt", root / "classes.txt", root / "images", root / "voc", **options)


def expected_boxes(width, height, boxes, size, resize, crop_fraction):
    """class -> the annotated box as the output shows it: under cover cut to
    the kept region (the centred round(W / r) x round(H / r) pixels), and
    left out when nothing of it is visible."""
    out_h, out_w = size
    left, top, right, bottom = 0, 0, width, height
    if resize == "cover":
        r = max(out_w / width, out_h / height) / crop_fraction
        # Halves round up (Python's round() would round 1312.5, met below, to even).
        rw, rh = (min(side, max(1, math.floor(out / r + 0.5))) for side, out in ((width, out_w), (height, out_h)))
        left, top = (width - rw) // 2, (height - rh) // 2
        right, bottom = left + rw, top + rh
    shown = {}
    for c, x0, y0, x1, y1 in boxes:
        x0, x1 = np.clip([x0, x1], left, right)
        y0, y1 = np.clip([y0, y1], top, bottom)
        if x1 > x0 and y1 > y0:
            shown[CLASSES.index(c) + 1] = np.array([x0, y0, x1, y1], np.float64)
    return shown


def worst_error(batch, truth, size, resize, crop_fraction=1.0):
    """The largest distance, in picture pixels, of a mapped-back corner from
    its annotation over the batch; checks that the same boxes came back."""
    worst = 0.0
    for k, name in enumerate(batch.names):
        width, height, boxes = truth[Path(name).stem]
        np.testing.assert_array_equal(batch.original_sizes[k], (height, width))
        expected = expected_boxes(width, height, boxes, size, resize, crop_fraction)
        back = batch.original_boxes(k)
        assert sorted(int(c) for c in back[:, 4]) == sorted(expected), (name, back)
        for row in back:
            worst = max(worst, float(np.abs(row[:4] - expected[int(row[4])]).max()))
    return worst


@pytest.mark.parametrize("size", [(320, 320), (640, 640), (288, 512)], ids=["320", "640", "288x512"])
@pytest.mark.parametrize("resize,crop_fraction", [("stretch", 1.0), ("letterbox", 1.0), ("cover", 1.0),
                                                  ("cover", 0.875)],
                         ids=["stretch", "letterbox", "cover", "cover-0.875"])
@pytest.mark.parametrize("decode", ["auto", "full"])
def test_own_boxes_map_back_to_the_annotation(photos, size, resize, crop_fraction, decode):
    _, truth = photos
    extra = dict(crop_fraction=crop_fraction) if resize == "cover" else {}
    with open_loader(photos, size=size, resize=resize, decode=decode, **extra) as loader:
        batch = next(iter(loader))
    assert len(batch) == len(PICTURES)
    worst = worst_error(batch, truth, size, resize, crop_fraction)
    assert worst <= EXACT, f"mapped-back corners are up to {worst:.3f} picture pixels off"


@pytest.mark.parametrize("form", ["coco", "yolo"])
@pytest.mark.parametrize("resize", ["stretch", "letterbox", "cover"])
def test_every_box_format_maps_back_exactly(photos, form, resize):
    _, truth = photos
    with open_loader(photos, form=form, size=(320, 320), resize=resize) as loader:
        batch = next(iter(loader))
    assert len(batch) == len(PICTURES)
    assert worst_error(batch, truth, (320, 320), resize) <= EXACT


@pytest.mark.parametrize("policy", ["skip", "replace"])
def test_exact_boxes_stay_with_their_samples_when_samples_are_left_out(photos, policy):
    # The broken picture is first: under skip every later slot moves down,
    # under replace another entry's sample takes its slot.
    _, truth = photos
    with open_loader(photos, broken=True, batch_size=2, size=(320, 320), resize="letterbox",
                     on_error=policy, drop_last=False) as loader:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", vintrel.DataWarning)
            batches = list(loader)
    names = [Path(n).stem for b in batches for n in b.names]
    assert "broken" not in names and set(names) == set(PICTURES)
    for batch in batches:
        assert worst_error(batch, truth, (320, 320), "letterbox") <= EXACT, policy


def test_exact_boxes_survive_a_resume(photos):
    _, truth = photos
    options = dict(batch_size=1, size=(320, 320), resize="cover")
    with open_loader(photos, **options) as loader:
        iterator = iter(loader)
        next(iterator)
        state = loader.state_dict()
    with open_loader(photos, **options) as restored:
        restored.load_state_dict(state)
        rest = list(restored)
    assert len(rest) == len(PICTURES) - 1
    for batch in rest:
        assert worst_error(batch, truth, (320, 320), "cover") <= EXACT


def test_given_rows_are_mapped_as_given(photos):
    # Rows handed in (a model's predictions) are mapped as they are: the
    # sample's delivered boxes, given back, come out whole output pixels
    # mapped, short of the annotation by less than one output pixel.
    _, truth = photos
    with open_loader(photos, size=(320, 320), resize="stretch") as loader:
        batch = next(iter(loader))
    for k, name in enumerate(batch.names):
        given = batch.original_boxes(k, batch.boxes[k])
        own = batch.original_boxes(k)
        np.testing.assert_array_equal(given[:, 4], own[:, 4])
        pixel = np.tile(1.0 / batch.scales[k], 2)
        shortfall = own[:, :4] - given[:, :4]
        # float32 fractions carry about 1e-4 picture pixels of rounding here.
        assert np.all(shortfall >= -1e-3) and np.all(shortfall < pixel + 1e-3), (name, shortfall)
        assert shortfall.max() > 0.5, name  # the given rows were not replaced by the sample's own
    assert batch.boxes[0].dtype == np.float32  # the delivered boxes are as they were
