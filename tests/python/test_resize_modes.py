"""resize="letterbox" and "cover", pad_value, crop_fraction and the
per-sample mapping arrays (original_sizes, scales, offsets).

The pictures are drawn here: a smooth background with filled rectangles
exactly where their annotations say, written as JPEG in the VOC, COCO, YOLO
and class-folder layouts, so the references below are computed from the
definitions with NumPy and OpenCV and the objects can be found again in the
batches."""

import math
from pathlib import Path

import cv2
import numpy as np
import pytest

import vintrel
from conftest import batch_digest, write_box_labels

# (width, height) of the pictures: wide, tall, odd sides, one the output's
# aspect. Each shrinks to SIZE by less than 2, so a planned sample is decoded
# at full size and resized by the full path's operations (the resampling at
# a reduction is held to its own bound in test_planned_decoding.py).
PICTURE_SIZES = [(240, 160), (180, 260), (251, 129), (224, 280), (203, 151), (160, 310)]
CLASSES = ("red", "green")
COLOURS = {"red": (0, 0, 255), "green": (0, 255, 0)}
SIZE = (160, 128)  # (height, width): the output's aspect is the fourth picture's


def drawn_objects(index, width, height):
    """Two boxes (class, x0, y0, x1, y1) inside the picture, apart."""
    return [("red", width // 8 + index, height // 6, width // 2 - 3, height // 2),
            ("green", width // 2 + 5, height // 2 + 4 + index, width - width // 7, height - height // 9)]


def drawn_picture(index, width, height):
    y, x = np.mgrid[0:height, 0:width]
    background = np.stack([60 + x * 40 // width, 70 + y * 40 // height, 60 + (x + y) * 20 // (width + height)], axis=-1)
    picture = background.astype(np.uint8)
    for name, x0, y0, x1, y1 in drawn_objects(index, width, height):
        picture[y0:y1, x0:x1] = COLOURS[name]
    return picture


@pytest.fixture(scope="module")
def drawn(tmp_path_factory):
    """The drawn pictures in every layout; returns the folder and, per entry
    name, (width, height, objects)."""
    root = tmp_path_factory.mktemp("drawn")
    images = root / "images"
    for folder in ("images", "folders/red", "folders/green"):
        (root / folder).mkdir(parents=True)
    truth = {}
    for k, (w, h) in enumerate(PICTURE_SIZES):
        name = f"d{k}"
        picture = drawn_picture(k, w, h)
        # 4:4:4, so the objects' colours do not bleed into their neighbours.
        assert cv2.imwrite(str(images / f"{name}.jpg"), picture,
                           [cv2.IMWRITE_JPEG_QUALITY, 97, cv2.IMWRITE_JPEG_SAMPLING_FACTOR, 0x111111])
        assert cv2.imwrite(str(root / "folders" / CLASSES[k % 2] / f"{name}.jpg"), picture)
        objects = drawn_objects(k, w, h)
        truth[name] = (w, h, objects)
    write_box_labels(root, CLASSES, truth)
    return root, truth


def open_drawn(drawn, form, **keywords):
    root, _ = drawn
    options = dict(batch_size=len(PICTURE_SIZES), size=SIZE, shuffle=False, seed=7, augment=False)
    options.update(keywords)
    if form == "voc":
        return vintrel.Loader(root / "list.txt", root / "classes.txt", root / "images", root / "voc", **options)
    if form == "coco":
        return vintrel.Loader.coco(root / "images", root / "coco.json", **options)
    if form == "yolo":
        return vintrel.Loader.yolo(root / "images", root / "yolo", root / "classes.txt", **options)
    return vintrel.Loader.folders(root / "folders", **options)


def first_batch(drawn, form, **keywords):
    with open_drawn(drawn, form, **keywords) as loader:
        return next(iter(loader))


def entry_of(name):
    """The drawn entry's stem, whatever the layout calls it."""
    return Path(name).stem


# ---- the definitions, written out --------------------------------------------

def letterbox_geometry(w, h, out_w, out_h):
    r = min(out_w / w, out_h / h)
    nw, nh = max(1, round(w * r)), max(1, round(h * r))
    return (0, 0, w, h), ((out_w - nw) // 2, (out_h - nh) // 2, nw, nh)


def cover_geometry(w, h, out_w, out_h, crop_fraction):
    r = max(out_w / w, out_h / h) / crop_fraction
    rw, rh = min(w, max(1, round(out_w / r))), min(h, max(1, round(out_h / r)))
    return ((w - rw) // 2, (h - rh) // 2, rw, rh), (0, 0, out_w, out_h)


def reference(picture, mode, out_w, out_h, pad, crop_fraction=1.0):
    """(expected 8-bit BGR output, mask of the pad) from the definitions."""
    h, w = picture.shape[:2]
    if mode == "letterbox":
        (x, y, rw, rh), (ix, iy, iw, ih) = letterbox_geometry(w, h, out_w, out_h)
    else:
        (x, y, rw, rh), (ix, iy, iw, ih) = cover_geometry(w, h, out_w, out_h, crop_fraction)
    out = np.empty((out_h, out_w, 3), np.uint8)
    out[:] = pad
    out[iy:iy + ih, ix:ix + iw] = cv2.resize(picture[y:y + rh, x:x + rw], (iw, ih), interpolation=cv2.INTER_LINEAR)
    pad_mask = np.ones((out_h, out_w), bool)
    pad_mask[iy:iy + ih, ix:ix + iw] = False
    return out, pad_mask


def as_levels(images, channels="BGR"):
    """Normalised NHWC images back to 0..255 in the batch's channel order."""
    mean = np.array(vintrel.DEFAULT_MEAN, np.float64)
    std = np.array(vintrel.DEFAULT_STD, np.float64)
    if channels == "RGB":
        mean, std = mean[::-1], std[::-1]
    return (images.astype(np.float64) * std + mean) * 255.0


# ---- pixels against the definitions -----------------------------------------

@pytest.mark.parametrize("mode,options", [
    pytest.param("letterbox", dict(pad_value=114), id="letterbox"),
    pytest.param("letterbox", dict(pad_value=(0, 128, 255), channels="RGB"), id="letterbox-rgb-pad"),
    pytest.param("cover", dict(), id="cover"),
    pytest.param("cover", dict(crop_fraction=0.875), id="cover-0.875"),
])
@pytest.mark.parametrize("decode", ["auto", "full"])
@pytest.mark.parametrize("dtype", ["uint8", "float32"])
def test_pictures_follow_the_definitions(drawn, mode, options, decode, dtype):
    batch = first_batch(drawn, "coco", resize=mode, decode=decode, dtype=dtype, **options)
    root, _ = drawn
    channels = options.get("channels", "BGR")
    pad = np.array(options.get("pad_value", 114), np.float64) * np.ones(3)
    worst = 0.0
    for k, name in enumerate(batch.names):
        picture = cv2.imread(str(root / "images" / name), cv2.IMREAD_COLOR)
        if channels == "RGB":
            picture = np.ascontiguousarray(picture[:, :, ::-1])
        expected, pad_mask = reference(picture, mode, SIZE[1], SIZE[0], pad, options.get("crop_fraction", 1.0))
        got = batch.images[k].astype(np.float64) if dtype == "uint8" else as_levels(batch.images[k], channels)
        # The pad is exactly pad_value (to float rounding once normalised).
        assert np.abs(got[pad_mask] - pad).max(initial=0) <= (0 if dtype == "uint8" else 1e-3), name
        worst = max(worst, np.abs(got[~pad_mask] - expected[~pad_mask]).max())
    if mode == "letterbox":
        assert any(batch.offsets[:, 0] > 0) and any(batch.offsets[:, 1] > 0)  # both kinds of pad were seen
    # One 8-bit level for the fast chain's rounding, one for float rounding.
    assert worst <= 2.0, worst


def test_same_aspect_letterbox_and_cover_are_the_stretch(drawn):
    # The fourth picture has the output's aspect: no pad, nothing cut.
    batches = {mode: first_batch(drawn, "coco", resize=mode) for mode in ("stretch", "letterbox", "cover")}
    for mode in ("letterbox", "cover"):
        np.testing.assert_array_equal(batches[mode].images[3], batches["stretch"].images[3])
        np.testing.assert_array_equal(batches[mode].boxes[3], batches["stretch"].boxes[3])
        assert not np.array_equal(batches[mode].images[0], batches["stretch"].images[0])


# ---- boxes follow the content; the arrays map them back ----------------------

def object_pixels(image, colour):
    """Mask of the pixels of `colour` (8-bit BGR) in a uint8 output."""
    return np.abs(image.astype(np.int64) - np.array(colour)).max(axis=-1) <= 40


@pytest.mark.parametrize("mode,options", [
    pytest.param("letterbox", {}, id="letterbox"),
    pytest.param("cover", {}, id="cover"),
    pytest.param("cover", dict(crop_fraction=0.6), id="cover-0.6"),
])
@pytest.mark.parametrize("form", ["voc", "coco", "yolo"])
def test_boxes_follow_the_objects_and_map_back(drawn, form, mode, options):
    _, truth = drawn
    batch = first_batch(drawn, form, resize=mode, dtype="uint8", **options)
    out_h, out_w = SIZE
    mapped_back = 0
    for k, name in enumerate(batch.names):
        w, h, objects = truth[entry_of(name)]
        np.testing.assert_array_equal(batch.original_sizes[k], (h, w))
        boxes = batch.boxes[k]
        for row in boxes:
            colour = COLOURS[CLASSES[int(row[4]) - 1]]
            pixels = object_pixels(batch.images[k], colour)
            x0, y0, x1, y1 = row[0] * out_w, row[1] * out_h, row[2] * out_w, row[3] * out_h
            ys, xs = np.nonzero(pixels)
            # Every pixel of the object lies in its box (slack for the
            # resize's blend of the edge pixels: one picture pixel) ...
            sx, sy = 1 + batch.scales[k]
            assert xs.min() >= x0 - sx and xs.max() + 1 <= x1 + sx, (name, row)
            assert ys.min() >= y0 - sy and ys.max() + 1 <= y1 + sy, (name, row)
            # ... and the box is full of it.
            inside = pixels[int(math.ceil(y0)) + 1:int(y1) - 1, int(math.ceil(x0)) + 1:int(x1) - 1]
            assert inside.mean() > 0.95, (name, row)
        # Mapped back, each box is its annotation (cut to the kept region
        # under cover): one output pixel is 1 / scale picture pixels, and a
        # box corner is truncated to a whole output pixel.
        back = batch.original_boxes(k)
        slack = 1.0 / batch.scales[k] + 1.0
        for row in back:
            c, ax0, ay0, ax1, ay1 = next(o for o in objects if CLASSES.index(o[0]) + 1 == int(row[4]))
            if mode == "cover":
                (rx, ry, rw, rh), _ = cover_geometry(w, h, out_w, out_h, options.get("crop_fraction", 1.0))
                ax0, ax1 = np.clip([ax0, ax1], rx, rx + rw)
                ay0, ay1 = np.clip([ay0, ay1], ry, ry + rh)
            assert np.all(np.abs(row[[0, 2]] - (ax0, ax1)) <= slack[0]), (name, row, (ax0, ay0, ax1, ay1))
            assert np.all(np.abs(row[[1, 3]] - (ay0, ay1)) <= slack[1]), (name, row, (ax0, ay0, ax1, ay1))
            mapped_back += 1
    assert mapped_back >= len(PICTURE_SIZES)  # boxes were there to map


@pytest.mark.parametrize("mode", ["stretch", "letterbox", "cover"])
def test_the_arrays_are_the_documented_mapping(drawn, mode):
    out_h, out_w = SIZE
    for form in ("voc", "folders"):
        batch = first_batch(drawn, form, resize=mode, crop_fraction=0.875 if mode == "cover" else 1.0)
        assert batch.original_sizes.shape == (len(batch), 2) and batch.original_sizes.dtype == np.int64
        assert batch.scales.shape == batch.offsets.shape == (len(batch), 2)
        for k, (h, w) in enumerate(batch.original_sizes):
            if mode == "stretch":
                region, inner = (0, 0, w, h), (0, 0, out_w, out_h)
            elif mode == "letterbox":
                region, inner = letterbox_geometry(w, h, out_w, out_h)
            else:
                region, inner = cover_geometry(w, h, out_w, out_h, 0.875)
            scale = (inner[2] / region[2], inner[3] / region[3])
            np.testing.assert_allclose(batch.scales[k], scale, rtol=1e-12)
            np.testing.assert_allclose(batch.offsets[k], (inner[0] - region[0] * scale[0],
                                                          inner[1] - region[1] * scale[1]), atol=1e-9)
        if form == "folders":
            assert batch.labels is not None and batch.boxes is None
            with pytest.raises(ValueError, match="classification"):
                batch.original_boxes(0)
            # Rows of its own are mapped all the same.
            corner = batch.original_boxes(0, [[0.0, 0.0, 1.0, 1.0, 9.0]])
            np.testing.assert_allclose(corner[0, :4], [-batch.offsets[0, 0] / batch.scales[0, 0],
                                                       -batch.offsets[0, 1] / batch.scales[0, 1],
                                                       (out_w - batch.offsets[0, 0]) / batch.scales[0, 0],
                                                       (out_h - batch.offsets[0, 1]) / batch.scales[0, 1]])
            assert corner[0, 4] == 9.0


def test_original_boxes_refuses_what_it_cannot_map(drawn):
    batch = first_batch(drawn, "voc", resize="letterbox")
    with pytest.raises(IndexError):
        batch.original_boxes(len(batch))
    np.testing.assert_array_equal(batch.original_boxes(-1), batch.original_boxes(len(batch) - 1))
    with pytest.raises(ValueError, match="four"):
        batch.original_boxes(0, [[0.1, 0.2, 0.3]])
    before = batch.boxes[0].copy()
    batch.original_boxes(0)
    np.testing.assert_array_equal(batch.boxes[0], before)  # a copy is mapped, not the batch's boxes


def test_the_arrays_stay_with_their_samples_when_samples_are_left_out(drawn, tmp_path):
    # A broken picture among them: under skip the slots close up and every
    # array must move with its sample; under replace the next good entry's
    # own geometry takes the slot.
    root, truth = drawn
    images = tmp_path / "images"
    images.mkdir()
    for name in truth:
        (images / f"{name}.jpg").write_bytes((root / "images" / f"{name}.jpg").read_bytes())
    (images / "d1.jpg").write_bytes(b"\xff\xd8 not a picture")
    for policy in ("skip", "replace"):
        with vintrel.Loader(root / "list.txt", root / "classes.txt", images, root / "voc", batch_size=4,
                            size=SIZE, shuffle=False, seed=7, augment=False, resize="letterbox",
                            on_error=policy, drop_last=False) as loader:
            import warnings
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", vintrel.DataWarning)
                batches = list(loader)
        seen = []
        for batch in batches:
            assert len(batch.original_sizes) == len(batch.scales) == len(batch.names) == len(batch)
            for k, name in enumerate(batch.names):
                w, h, _ = truth[entry_of(name)]
                np.testing.assert_array_equal(batch.original_sizes[k], (h, w), err_msg=policy)
                (_, _, _, _), (ix, iy, iw, ih) = letterbox_geometry(w, h, SIZE[1], SIZE[0])
                np.testing.assert_allclose(batch.offsets[k], (ix, iy), err_msg=policy)
                seen.append(entry_of(name))
        assert "d1" not in seen and len(seen) >= len(truth) - 1


# ---- keywords: errors, defaults, state ---------------------------------------

@pytest.mark.parametrize("options,error,words", [
    (dict(resize="fit"), ValueError, ["resize", '"fit"']),
    (dict(resize="Letterbox"), ValueError, ["resize", '"Letterbox"']),
    (dict(resize=None), TypeError, ["resize"]),
    (dict(resize="letterbox", pad_value=256), ValueError, ["pad_value", "256"]),
    (dict(resize="letterbox", pad_value=-1), ValueError, ["pad_value", "-1"]),
    (dict(resize="letterbox", pad_value=12.5), ValueError, ["pad_value", "12.5"]),
    (dict(resize="letterbox", pad_value=(1, 2)), ValueError, ["pad_value", "2 numbers"]),
    (dict(resize="letterbox", pad_value=(1, 2, 3, 4)), ValueError, ["pad_value", "4 numbers"]),
    (dict(resize="letterbox", pad_value="114"), TypeError, ["pad_value", "str"]),
    (dict(resize="letterbox", pad_value=(1, "2", 3)), TypeError, ["pad_value[1]", "str"]),
    (dict(resize="letterbox", pad_value=True), TypeError, ["pad_value", "bool"]),
    (dict(resize="letterbox", pad_value=float("nan")), ValueError, ["pad_value", "nan"]),
    (dict(resize="cover", crop_fraction=0), ValueError, ["crop_fraction", "0"]),
    (dict(resize="cover", crop_fraction=1.5), ValueError, ["crop_fraction", "1.5"]),
    (dict(resize="cover", crop_fraction=-0.5), ValueError, ["crop_fraction", "-0.5"]),
    (dict(resize="cover", crop_fraction=float("nan")), ValueError, ["crop_fraction", "nan"]),
    (dict(resize="cover", crop_fraction=float("inf")), ValueError, ["crop_fraction", "inf"]),
    (dict(resize="cover", crop_fraction="0.875"), TypeError, ["crop_fraction", "str"]),
    (dict(resize="letterbox", exact=True), ValueError, ["exact", "letterbox"]),
    (dict(resize="cover", exact=True), ValueError, ["exact", "cover"]),
    (dict(crop_fraction=0.875), ValueError, ["crop_fraction", "cover", "stretch"]),
    (dict(resize="letterbox", crop_fraction=0.875), ValueError, ["crop_fraction", "letterbox"]),
])
def test_bad_resize_options_are_refused(drawn, options, error, words):
    with pytest.raises(error) as raised:
        open_drawn(drawn, "voc", **options)
    for word in words:
        assert word in str(raised.value), (word, str(raised.value))


def test_numpy_numbers_and_one_or_three_levels_are_taken(drawn):
    one = first_batch(drawn, "voc", resize="letterbox", pad_value=np.uint8(9), dtype="uint8")
    three = first_batch(drawn, "voc", resize="letterbox", pad_value=[9, 9.0, np.int64(9)], dtype="uint8")
    assert batch_digest(one) == batch_digest(three)
    for array in (np.array(9), np.array([9, 9, 9])):  # a 0-d array is one number
        assert batch_digest(first_batch(drawn, "voc", resize="letterbox", pad_value=array, dtype="uint8")) == \
            batch_digest(one)
    assert one.images[0, 0, 0].tolist() == [9, 9, 9]  # the first picture is wide: its pad is on top
    half = first_batch(drawn, "voc", resize="cover", crop_fraction=np.float32(0.5))
    assert len(half) == len(PICTURE_SIZES)


def test_resize_options_belong_to_the_saved_state(drawn):
    options = dict(resize="letterbox", pad_value=(1, 2, 3))
    with open_drawn(drawn, "voc", **options) as loader:
        state = loader.state_dict()
        first = next(iter(loader))
    assert (state["config"]["resize"], state["config"]["pad_value"]) == ("letterbox", "1,2,3")
    with open_drawn(drawn, "voc", **options) as same:
        same.load_state_dict(state)
        assert batch_digest(next(iter(same))) == batch_digest(first)
    others = [(dict(resize="stretch"), "resize"), (dict(resize="letterbox", pad_value=4), "pad_value"),
              (dict(resize="cover", crop_fraction=0.5), "resize")]
    for other_options, key in others:
        with open_drawn(drawn, "voc", **other_options) as other:
            with pytest.raises(ValueError, match=f"{key}: the state has"):
                other.load_state_dict(state)
    # A state saved before these keywords existed lacks them: refused by name.
    old = dict(state, config={k: v for k, v in state["config"].items()
                              if k not in ("resize", "pad_value", "crop_fraction")})
    with open_drawn(drawn, "voc", **options) as loader:
        with pytest.raises(ValueError, match="resize: the state has '?\\(missing\\)"):
            loader.load_state_dict(old)
    with open_drawn(drawn, "voc", resize="cover", crop_fraction=0.5) as cover:
        assert cover.state_dict()["config"]["crop_fraction"] == "0.5"


def test_stretch_batches_carry_the_arrays_and_keep_their_digest(drawn):
    # resize="stretch" given is the default: the same batches, bit for bit.
    default = first_batch(drawn, "coco", augment=True)
    given = first_batch(drawn, "coco", augment=True, resize="stretch", pad_value=114, crop_fraction=1)
    assert batch_digest(default) == batch_digest(given)
    np.testing.assert_array_equal(default.offsets, np.zeros((len(default), 2)))
