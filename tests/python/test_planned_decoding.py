"""Planned decoding in the fast chain (decode="auto") and random_resized_crop.

The crops a loader really makes are read back from its boxes: every image of
the COCO fixtures carries one box per pixel column and one per pixel row
(each its own class), so the boxes that survive a crop name the window's
columns and rows, and their order in the output tells whether it was
mirrored.
"""

import json
import math
import shutil
import subprocess
import sys
from pathlib import Path

import cv2
import numpy as np
import pytest
from scipy.stats import ks_2samp

import vintrel

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
import sample_photos  # noqa: E402

RRC = ("random_resized_crop", {"scale": (0.25, 1.0)})


# ---- fixtures: photos with a box per pixel column and row ------------------

def write_stripes_coco(folder: Path, pictures):
    """Writes `pictures` (name -> encoded bytes) into folder/images and a COCO
    file whose image k holds a box per column (class c + 1 for column c) and
    per row (class max_width + r + 1). Returns (image_dir, json, max_width,
    oriented sizes by name)."""
    image_dir = folder / "images"
    image_dir.mkdir(parents=True)
    sizes = {}
    for name, data in pictures.items():
        (image_dir / name).write_bytes(data)
        decoded = cv2.imread(str(image_dir / name), cv2.IMREAD_COLOR)
        sizes[name] = (decoded.shape[1], decoded.shape[0])
    max_w = max(w for w, _ in sizes.values())
    max_h = max(h for _, h in sizes.values())
    categories = [{"id": c + 1, "name": f"x{c}"} for c in range(max_w)]
    categories += [{"id": max_w + r + 1, "name": f"y{r}"} for r in range(max_h)]
    images, annotations = [], []
    for image_id, name in enumerate(sorted(pictures), start=1):
        w, h = sizes[name]
        images.append({"id": image_id, "file_name": name, "width": w, "height": h})
        boxes = [(c + 1, [c, 0, 1, h]) for c in range(w)] + [(max_w + r + 1, [0, r, w, 1]) for r in range(h)]
        for category, bbox in boxes:
            annotations.append({"id": len(annotations) + 1, "image_id": image_id, "category_id": category,
                                "bbox": bbox, "area": bbox[2] * bbox[3], "iscrowd": 0})
    path = folder / "stripes.json"
    path.write_text(json.dumps({"images": images, "annotations": annotations, "categories": categories}))
    return str(image_dir), str(path), max_w, sizes


def window_of(boxes: np.ndarray, max_w: int):
    """(left, top, width, height, moves) of the crop whose surviving stripe
    boxes are `boxes` ((k, 5): x0, y0, x1, y1, class); `moves` is
    (transposed, flip rows, flip columns), the flips and quarter turns that
    carry the crop to the output (see arrange)."""
    classes = boxes[:, 4].astype(np.int64)
    columns = boxes[classes <= max_w]
    rows = boxes[classes > max_w]
    cols = columns[:, 4].astype(np.int64) - 1
    rws = rows[:, 4].astype(np.int64) - max_w - 1
    # A window keeps a run of neighbouring columns and rows, in order.
    assert np.array_equal(cols, np.arange(cols[0], cols[0] + len(cols)))
    assert np.array_equal(rws, np.arange(rws[0], rws[0] + len(rws)))

    def travel(stripes):  # where the first and last stripe's centres lie apart
        centre = (stripes[:, 0:2] + stripes[:, 2:4]) / 2
        return centre[-1] - centre[0]

    along_x, along_y = travel(columns), travel(rows)
    transposed = abs(along_x[1]) > abs(along_x[0])  # source columns run down the output
    if transposed:
        moves = (True, bool(along_x[1] < 0), bool(along_y[0] < 0))
    else:
        moves = (False, bool(along_y[1] < 0), bool(along_x[0] < 0))
    return int(cols[0]), int(rws[0]), len(cols), len(rws), moves


def arrange(crop: np.ndarray, moves) -> np.ndarray:
    transposed, flip_rows, flip_cols = moves
    if transposed:
        crop = crop.transpose(1, 0, 2)
    if flip_rows:
        crop = crop[::-1]
    if flip_cols:
        crop = crop[:, ::-1]
    return np.ascontiguousarray(crop)


def photo(index: int, width: int, height: int, orientation=None, quality=92) -> bytes:
    img = sample_photos.make_photo(77, index, width, height)
    return sample_photos.encode_photo(img, quality, orientation)


def coco_loader(data, **options):
    image_dir, json_path, _, _ = data
    kw = dict(batch_size=len(data[3]), shuffle=False, seed=11, threads=2)
    kw.update(options)
    return vintrel.Loader.coco(image_dir, json_path, **kw)


def batches(data, epochs, **options):
    with coco_loader(data, **options) as loader:
        out = []
        for _ in range(epochs):
            out.extend(iter(loader))
        return out


def psnr(a: np.ndarray, b: np.ndarray) -> float:
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return math.inf if mse == 0 else 10 * math.log10(255.0 ** 2 / mse)


def as_levels(images: np.ndarray) -> np.ndarray:
    """Batch images (NHWC, normalised with the defaults) back to 0..255 BGR."""
    mean = np.array(vintrel.DEFAULT_MEAN, np.float64)
    std = np.array(vintrel.DEFAULT_STD, np.float64)
    return (images.astype(np.float64) * std + mean) * 255.0


@pytest.fixture(scope="module")
def oriented_photos(tmp_path_factory):
    """One 1200 x 900 photo per EXIF orientation (1..8), 4:2:0, quality 92."""
    folder = tmp_path_factory.mktemp("oriented")
    pictures = {f"o{o}.jpg": photo(o, 1200, 900, orientation=o) for o in range(1, 9)}
    return write_stripes_coco(folder, pictures)


@pytest.fixture(scope="module")
def small_photos(tmp_path_factory):
    """Photos small enough that every plan decodes at reduction 1."""
    folder = tmp_path_factory.mktemp("small")
    pictures = {f"s{k}.jpg": photo(20 + k, 400, 300, orientation=[None, 6, 3][k % 3]) for k in range(6)}
    return write_stripes_coco(folder, pictures)


# ---- the plan: same crops, flips and boxes; pixels within a bound -----------

CHAINS = [
    pytest.param([RRC, "random_horizontal_flip"], id="crop+hflip"),
    pytest.param([RRC, "random_flip", "random_vertical_flip"], id="crop+flips"),
    pytest.param(["random_resized_crop"], id="default-crop"),
    pytest.param(["random_flip"], id="no-crop"),
    pytest.param([RRC, "random_rotate_90", "random_horizontal_flip", "random_rotate_90"], id="crop+turns"),
]

# Planned output against the reference (imread, the crop, the flips, INTER_AREA
# to the output) on the photo-like pictures. The full path's bilinear resize
# scores 30.5 .. 37 dB against the same reference (it aliases); the planned
# samples measured 36.0 .. 46.6 dB at reductions 2 .. 8.
PLANNED_PSNR_DB = 32.0
# Planned output against decode="full"'s own output, which aliases: the
# 4x2 and 2x4 photos below measured 30.4 dB at worst, and 8.2 dB while the
# column crop garbled them.
FULL_PATH_PSNR_DB = 27.0


@pytest.mark.parametrize("augment", CHAINS)
def test_planned_samples_keep_the_full_decodes_crops_and_boxes(oriented_photos, augment):
    # Every EXIF orientation, several epochs of draws: decode="auto" must draw
    # the same windows and flips and deliver the same boxes as decode="full",
    # and its pixels must be the window of the full decode within the bound.
    size = (128, 112)
    auto = batches(oriented_photos, 3, size=size, augment=augment, decode="auto")
    full = batches(oriented_photos, 3, size=size, augment=augment, decode="full")
    image_dir, _, max_w, sizes = oriented_photos
    worst, differs = math.inf, False
    for a, f in zip(auto, full):
        assert a.names == f.names
        for k, name in enumerate(a.names):
            np.testing.assert_array_equal(a.boxes[k], f.boxes[k], err_msg=name)
            left, top, w, h, moves = window_of(a.boxes[k], max_w)
            whole = cv2.imread(str(Path(image_dir) / name), cv2.IMREAD_COLOR)
            crop = arrange(whole[top:top + h, left:left + w], moves)
            reference = cv2.resize(crop, (size[1], size[0]), interpolation=cv2.INTER_AREA)
            worst = min(worst, psnr(as_levels(a.images[k]), reference))
            differs |= not np.array_equal(a.images[k], f.images[k])
    print(f"worst PSNR of a planned sample against the reference: {worst:.1f} dB")
    assert worst >= PLANNED_PSNR_DB
    # 1200 x 900 pictures shrunk to 128 x 112 decode at a reduction: a path
    # of its own, not the full decode again.
    assert differs


@pytest.mark.parametrize("augment,size", [
    pytest.param(["random_horizontal_flip", "random_vertical_flip"], (300, 400), id="no-crop-same-size"),
    pytest.param([RRC, "random_flip"], (224, 224), id="crop-upscaled"),
    pytest.param([("random_resized_crop", {"scale": (0.9, 1.0)}), "random_horizontal_flip"], (200, 200),
                 id="crop-shrunk-by-less-than-2"),
    pytest.param([RRC, "random_brightness", "random_rotate_90", "random_brightness"], (160, 224),
                 id="crop-brightness-turns"),
])
def test_plans_at_reduction_1_give_the_full_paths_bytes(small_photos, augment, size):
    # A region decoded at full size and shrunk by at most 2 runs the full
    # path's own operations: the batches are equal bit for bit.
    auto = batches(small_photos, 2, size=size, augment=augment, decode="auto")
    full = batches(small_photos, 2, size=size, augment=augment, decode="full")
    for a, f in zip(auto, full):
        np.testing.assert_array_equal(a.images, f.images)
        for x, y in zip(a.boxes, f.boxes):
            np.testing.assert_array_equal(x, y)


# ---- the blur and the colour steps in the plan ------------------------------

JITTER = ("color_jitter", {"brightness": 0.4, "contrast": 0.4, "saturation": 0.4, "hue": 0.1})
IMAGENET_JITTER = ("color_jitter", {"brightness": 0.4, "contrast": 0.4, "saturation": 0.4})
HSV = ("random_hsv", {"h": 0.015, "s": 0.7, "v": 0.4})


@pytest.mark.parametrize("augment,size,resize", [
    pytest.param([RRC, "random_horizontal_flip", JITTER], (224, 224), "stretch", id="crop-flip-jitter"),
    pytest.param([JITTER, "random_rotate_90", HSV, "random_brightness", IMAGENET_JITTER], (300, 400), "stretch",
                 id="jitter-turn-hsv-brightness-jitter"),
    pytest.param(True, (224, 224), "stretch", id="default-chain"),
    pytest.param([("random_blur", 12), "random_flip", HSV], (208, 256), "letterbox", id="wide-blur-letterbox"),
    pytest.param([RRC, "random_rotate_90", JITTER], (200, 160), "cover", id="crop-turn-jitter-cover"),
])
def test_blur_and_colour_plans_at_reduction_1_give_the_full_paths_bytes(small_photos, augment, size, resize):
    # The blur and the colour steps run on the decoded region before the
    # resize, in step order with the moves, as on the full path: at full
    # size and a shrink below 2 (400 x 300 and 300 x 400 photos), the same
    # bytes (cover's contrast takes the whole region's mean, as the full
    # path's does).
    options = dict(size=size, augment=augment, resize=resize, dtype="uint8")
    auto = batches(small_photos, 2, decode="auto", **options)
    full = batches(small_photos, 2, decode="full", **options)
    for a, f in zip(auto, full):
        np.testing.assert_array_equal(a.images, f.images)
        for x, y in zip(a.boxes, f.boxes):
            np.testing.assert_array_equal(x, y)


@pytest.mark.parametrize("augment,bare", [
    pytest.param([RRC, "random_horizontal_flip", IMAGENET_JITTER], [RRC, "random_horizontal_flip"],
                 id="imagenet-chain"),
    pytest.param([RRC, "random_rotate_90", "random_flip", HSV, JITTER], [RRC, "random_rotate_90", "random_flip"],
                 id="crop-turn-flip-hsv-jitter"),
    # A blur of largest size 1 draws as one of 7 does and never blurs.
    pytest.param(True, [("random_blur", 1), "random_rotate_90", "random_horizontal_flip", "random_vertical_flip",
                        "random_flip"], id="default-chain"),
])
def test_blur_and_colour_plans_stay_near_the_full_decode(oriented_photos, augment, bare):
    # At DCT reductions, every EXIF orientation: the same boxes as
    # decode="full" and pixels within the bound the planned resample keeps
    # against it. The steps must show: the same windows and moves (the same
    # boxes) decoded fully without the blur and colour steps score far
    # lower.
    size = (128, 112)
    auto = batches(oriented_photos, 2, size=size, augment=augment, decode="auto")
    full = batches(oriented_photos, 2, size=size, augment=augment, decode="full")
    without = batches(oriented_photos, 2, size=size, augment=bare, decode="full")
    worst, near, apart = math.inf, [], []
    for a, f, w in zip(auto, full, without):
        assert a.names == f.names
        for k, name in enumerate(a.names):
            np.testing.assert_array_equal(a.boxes[k], f.boxes[k], err_msg=name)
            np.testing.assert_array_equal(a.boxes[k], w.boxes[k], err_msg=name)
            score = psnr(as_levels(a.images[k]), as_levels(f.images[k]))
            worst = min(worst, score)
            near.append(score)
            apart.append(psnr(as_levels(a.images[k]), as_levels(w.images[k])))
    print(f"planned against decode='full': worst {worst:.1f} dB, mean {np.mean(near):.1f} dB; "
          f"{np.mean(apart):.1f} dB against the chain without its blur and colour steps")
    assert worst >= FULL_PATH_PSNR_DB
    assert np.mean(apart) < np.mean(near) - 3.0


def test_the_imagenet_training_preset_plans(tmp_path):
    # Its chain ends with color_jitter: planned, it decodes 1200 x 900
    # photos at a reduction (other bytes than decode="full"), within the
    # bound of the full decode.
    for k in range(4):
        folder = tmp_path / ("cat" if k % 2 else "dog")
        folder.mkdir(exist_ok=True)
        (folder / f"p{k}.jpg").write_bytes(photo(30 + k, 1200, 900, orientation=[None, 6][k % 2]))
    images = {}
    for decode in ("auto", "full"):
        options = dict(vintrel.presets.imagenet(96), batch_size=4, seed=5, threads=2, decode=decode)
        with vintrel.Loader.folders(str(tmp_path), **options) as loader:
            images[decode] = np.concatenate([batch.images for _ in range(3) for batch in loader])
    assert not np.array_equal(images["auto"], images["full"])
    # Normalised with the preset's statistics: back to levels.
    std = np.array(vintrel.presets.imagenet(96)["std"]) * 255
    worst = min(psnr(a * std, f * std) for a, f in zip(images["auto"], images["full"]))
    print(f"worst PSNR of a planned imagenet(96) sample against decode='full': {worst:.1f} dB")
    assert worst >= FULL_PATH_PSNR_DB


def test_a_png_is_decoded_fully_with_the_same_draws(tmp_path):
    pictures = {}
    for k in range(4):
        ok, data = cv2.imencode(".png", sample_photos.make_photo(5, k, 160, 120))
        pictures[f"p{k}.png"] = data.tobytes()
    data = write_stripes_coco(tmp_path, pictures)
    options = dict(size=(48, 64), augment=[RRC, "random_flip"])
    for a, f in zip(batches(data, 3, decode="auto", **options), batches(data, 3, decode="full", **options)):
        np.testing.assert_array_equal(a.images, f.images)
        for x, y in zip(a.boxes, f.boxes):
            np.testing.assert_array_equal(x, y)


# ---- the window's distribution -------------------------------------------

def reference_windows(rng, count, width, height, scale, ratio, log_uniform=True, fallback=True):
    """The documented sampler (or a deliberately wrong one) in numpy."""
    out = []
    area = width * height
    for _ in range(count):
        for _ in range(10):
            target = area * rng.uniform(*scale)
            if log_uniform:
                aspect = math.exp(rng.uniform(math.log(ratio[0]), math.log(ratio[1])))
            else:
                aspect = rng.uniform(*ratio)
            w = int(round(math.sqrt(target * aspect)))
            h = int(round(math.sqrt(target / aspect)))
            if 0 < w <= width and 0 < h <= height:
                out.append((int(rng.integers(0, width - w + 1)), int(rng.integers(0, height - h + 1)), w, h))
                break
        else:
            w, h = width, height
            if fallback:
                if width / height < ratio[0]:
                    h = int(round(width / ratio[0]))
                elif width / height > ratio[1]:
                    w = int(round(height * ratio[1]))
            out.append(((width - w) // 2, (height - h) // 2, w, h))
    return np.array(out, np.float64)


def window_statistics(windows: np.ndarray, width: int, height: int):
    left, top, w, h = windows.T
    return {"area share": w * h / (width * height), "log aspect": np.log(w / h),
            "centre x": (left + w / 2) / width, "centre y": (top + h / 2) / height}


# Two-sample KS at n = m = 2400: the 0.1 % critical value is
# 1.95 * sqrt(2 / 2400) = 0.056.
KS_LIMIT = 0.056


@pytest.mark.slow  # many draws for a statistical test
@pytest.mark.parametrize("scale,ratio,wrong", [
    pytest.param((0.08, 1.0), (3 / 4, 4 / 3), dict(log_uniform=False), id="defaults"),
    pytest.param((0.25, 1.0), (0.5, 2.0), dict(log_uniform=False), id="wide-ratio"),
    # On 64 x 48 about half the windows fall back to the clamped centre crop.
    pytest.param((0.6, 1.0), (1.8, 3.0), dict(fallback=False), id="often-fallback"),
])
def test_random_resized_crop_follows_the_documented_distribution(tmp_path, scale, ratio, wrong):
    width, height = 64, 48
    picture = photo(3, width, height)
    copies = 100
    data = write_stripes_coco(tmp_path, {f"c{k:03d}.jpg": picture for k in range(copies)})
    step = ("random_resized_crop", {"scale": scale, "ratio": ratio})
    seen = []
    with coco_loader(data, size=(32, 32), augment=[step], seed=1234) as loader:
        for _ in range(24):
            for batch in loader:
                seen.extend(window_of(b, data[2])[:4] for b in batch.boxes)
    seen = np.array(seen, np.float64)
    rng = np.random.default_rng(99)
    right = window_statistics(reference_windows(rng, len(seen), width, height, scale, ratio), width, height)
    off = window_statistics(reference_windows(rng, len(seen), width, height, scale, ratio, **wrong), width, height)
    observed = window_statistics(seen, width, height)
    report = {}
    for key in observed:
        report[key] = (ks_2samp(observed[key], right[key]).statistic, ks_2samp(observed[key], off[key]).statistic)
    print({k: f"{a:.3f} / wrong {b:.3f}" for k, (a, b) in report.items()})
    for key, (against_reference, _) in report.items():
        assert against_reference < KS_LIMIT, (key, against_reference)
    # The test can tell: the same check fails the deliberately wrong sampler
    # (with these seeds 0.081 at the defaults, where the log-uniform and the
    # uniform ratio differ least; 0.17 and 0.41 in the other cases).
    assert max(b for _, b in report.values()) > KS_LIMIT


# ---- files the plan meets ------------------------------------------------

def test_damaged_jpegs_fare_as_with_the_full_decode(tmp_path):
    good = photo(1, 640, 480)
    # Cut at 60 %: libjpeg fills the missing rows and warns; still a sample.
    truncated = good[: int(len(good) * 0.6)]
    # The scan names Huffman tables 3, which no segment defines: the header
    # reads, and libjpeg gives up when the scan starts.
    sos = good.index(b"\xff\xda")
    scrambled = good[: sos + 6] + b"\x33" + good[sos + 7:]
    ok, grey = cv2.imencode(".jpg", cv2.cvtColor(sample_photos.make_photo(8, 2, 640, 480), cv2.COLOR_BGR2GRAY))
    pictures = {"a_truncated.jpg": truncated, "b_scrambled.jpg": scrambled, "c_grey.jpg": grey.tobytes()}
    data = write_stripes_coco(tmp_path, {"a_truncated.jpg": good, "b_scrambled.jpg": good,
                                         "c_grey.jpg": grey.tobytes()})
    for name, content in pictures.items():
        (Path(data[0]) / name).write_bytes(content)
    outcome = {}
    for decode in ("auto", "full"):
        with coco_loader(data, batch_size=1, size=(96, 128), augment=[RRC], decode=decode,
                         on_error="skip") as loader:
            with pytest.warns(vintrel.DataWarning) as warned:
                delivered = [name for batch in loader for name in batch.names]
        outcome[decode] = (delivered, [str(w.message) for w in warned])
    for decode, (delivered, warnings) in outcome.items():
        assert delivered == ["a_truncated.jpg", "c_grey.jpg"], decode
        assert len(warnings) == 1 and "b_scrambled.jpg" in warnings[0], (decode, warnings)
    print(outcome["auto"][1])


# ---- sampling layouts libjpeg crops wrong at a reduction --------------------

@pytest.fixture(scope="module")
def jpeg_writer(tmp_path_factory):
    """write(bgr, sampling, *options) -> JPEG bytes, by the C++ helper
    jpeg_writer.cpp beside this file, compiled here with the compiler and
    libjpeg the module is built with: OpenCV's and Pillow's encoders cannot
    set luma factors such as 4x2."""
    compiler = shutil.which("c++") or shutil.which("g++")
    assert compiler, "a C++ compiler builds the test's JPEG writer"
    folder = tmp_path_factory.mktemp("writer")
    exe = folder / "jpeg_writer"
    source = Path(__file__).with_name("jpeg_writer.cpp")
    subprocess.run([compiler, "-O1", "-o", str(exe), str(source), "-ljpeg"], check=True, timeout=300)

    def write(bgr: np.ndarray, sampling: str, *options: str) -> bytes:
        ppm, out = folder / "in.ppm", folder / "out.jpg"
        header = b"P6 %d %d 255\n" % (bgr.shape[1], bgr.shape[0])
        ppm.write_bytes(header + cv2.cvtColor(bgr, cv2.COLOR_BGR2RGB).tobytes())
        subprocess.run([str(exe), str(ppm), str(out), sampling, "92", *options], check=True, timeout=60)
        return out.read_bytes()

    return write


def luma_sampling(jpeg: bytes) -> tuple[int, int]:
    """(h, v) sampling factors of the first component in the frame header."""
    for marker in (b"\xff\xc0", b"\xff\xc2", b"\xff\xc9", b"\xff\xca"):
        at = jpeg.find(marker)
        if at >= 0:
            return jpeg[at + 11] >> 4, jpeg[at + 11] & 0x0F
    raise AssertionError("no frame header")


@pytest.fixture(scope="module")
def luma_4x2_photos(tmp_path_factory, jpeg_writer):
    """1200 x 900 photos with 4x2 and 2x4 luma over 1x1 chroma, baseline and
    progressive, some turned by their EXIF orientation."""
    pictures = {}
    for sampling in ("4x2", "2x4"):
        for k, (orientation, options) in enumerate([(None, ()), (6, ()), (3, ("progressive",))]):
            img = sample_photos.make_photo(77, 60 + k, 1200, 900)
            jpeg = jpeg_writer(img, f"{sampling},1x1,1x1", *options)
            assert luma_sampling(jpeg) == (int(sampling[0]), int(sampling[2]))
            pictures[f"l{sampling}_{k}.jpg"] = sample_photos.with_exif(jpeg, orientation)
    return write_stripes_coco(tmp_path_factory.mktemp("luma"), pictures)


def planned_reduction(window, output) -> int:
    """The DCT reduction the plan decodes a window (w, h) at for `output`
    (w, h): the largest of 8, 4, 2 it leaves at least the output's size."""
    for r in (8, 4, 2):
        if window[0] >= output[0] * r and window[1] >= output[1] * r:
            return r
    return 1


def test_4x2_and_2x4_luma_plans_give_the_full_decodes_pixels_every_run(luma_4x2_photos):
    # Windows 2 to 8 times the output decode at reductions 2 and 4, where
    # libjpeg-turbo 2.1's column crop garbles these layouts (8.2 dB against
    # the reference, and different bytes with other threads, while it was
    # used): the planned samples must score as a 4:2:0 photo's do, and be
    # the same bytes whatever the run and the threads.
    size = (160, 160)
    options = dict(size=size, augment=[RRC, "random_horizontal_flip"], decode="auto")
    auto = batches(luma_4x2_photos, 3, threads=2, **options)
    full = batches(luma_4x2_photos, 3, threads=2, size=size, augment=options["augment"], decode="full")
    image_dir, _, max_w, sizes = luma_4x2_photos
    worst, worst_full, reduced = math.inf, math.inf, 0
    for a, f in zip(auto, full):
        assert a.names == f.names
        for k, name in enumerate(a.names):
            np.testing.assert_array_equal(a.boxes[k], f.boxes[k], err_msg=name)
            left, top, w, h, moves = window_of(a.boxes[k], max_w)
            whole = cv2.imread(str(Path(image_dir) / name), cv2.IMREAD_COLOR)
            reference = cv2.resize(arrange(whole[top:top + h, left:left + w], moves), (size[1], size[0]),
                                   interpolation=cv2.INTER_AREA)
            worst = min(worst, psnr(as_levels(a.images[k]), reference))
            worst_full = min(worst_full, psnr(as_levels(a.images[k]), as_levels(f.images[k])))
            reduced += planned_reduction((w, h), (size[1], size[0])) in (2, 4) and w < sizes[name][0]
    print(f"worst PSNR of a planned 4x2/2x4 sample: {worst:.1f} dB against the reference, "
          f"{worst_full:.1f} dB against decode='full'; {reduced} of {len(auto) * len(auto[0].names)} "
          "decoded a band at reduction 2 or 4")
    assert reduced >= 10
    assert worst >= PLANNED_PSNR_DB
    assert worst_full >= FULL_PATH_PSNR_DB
    for threads in (1, 3, 2):
        again = batches(luma_4x2_photos, 3, threads=threads, **options)
        for a, b in zip(auto, again):
            np.testing.assert_array_equal(a.images, b.images, err_msg=f"threads={threads}")


# ---- configuration -----------------------------------------------------------

def list_loader(data, **options):
    return vintrel.Loader(data.list_file, data.class_file, data.image_dir, data.label_dir,
                          label_type=vintrel.CLASSIFICATION, image_type=".png", batch_size=4, seed=3, **options)


@pytest.mark.parametrize("augment,error,words", [
    ([("random_resized_crop", {"scale": (0.2, 1.0), "size": (1, 2), "zoom": (1, 2)})], ValueError,
     ['"size"', '"zoom"']),
    ([("random_resized_crop", {"scale": (0.0, 1.0)})], ValueError, ["scale", "0 < low"]),
    ([("random_resized_crop", {"scale": (0.6, 0.2)})], ValueError, ["scale (0.6, 0.2)"]),
    ([("random_resized_crop", {"scale": (0.5, 1.5)})], ValueError, ["scale", "<= 1"]),
    ([("random_resized_crop", {"ratio": (float("nan"), 1.0)})], ValueError, ["ratio", "nan"]),
    ([("random_resized_crop", {"ratio": (1.0, float("inf"))})], ValueError, ["ratio", "inf"]),
    ([("random_resized_crop", {"ratio": (-1.0, 1.0)})], ValueError, ["ratio"]),
    ([("random_resized_crop", 0.5)], ValueError, ["random_resized_crop", "mapping"]),
    ([("random_blur", {"scale": (0.2, 1.0)})], ValueError, ["random_blur", "no mapping"]),
    ([("random_resized_crop", {"scale": 0.5})], TypeError, ["scale", "pair"]),
    ([("random_resized_crop", {"scale": (0.5, "1")})], TypeError, ["scale[1]", "number"]),
    ([("random_resized_crop", {1: (0.5, 1.0)})], TypeError, ["key", "str"]),
])
def test_bad_crop_parameters_are_refused(classification_data, augment, error, words):
    with pytest.raises(error) as raised:
        list_loader(classification_data, augment=augment)
    for word in words:
        assert word in str(raised.value), (word, str(raised.value))


@pytest.mark.parametrize("options,error,words", [
    (dict(augment=["random_resized_crop"], exact=True), ValueError, ["random_resized_crop", "exact"]),
    (dict(decode="partial"), ValueError, ["decode", '"partial"']),
    (dict(decode="AUTO"), ValueError, ["decode", '"AUTO"']),
    (dict(decode=None), TypeError, ["decode"]),
])
def test_bad_loader_options_are_refused(classification_data, options, error, words):
    with pytest.raises(error) as raised:
        list_loader(classification_data, **options)
    for word in words:
        assert word in str(raised.value), (word, str(raised.value))


def test_crop_parameters_and_decode_belong_to_the_saved_state(classification_data):
    crop = ("random_resized_crop", {"scale": (0.3, 1.0), "ratio": (0.5, 2.0)})
    with list_loader(classification_data, augment=[crop], decode="auto") as loader:
        state = loader.state_dict()
    assert state["config"]["decode"] == "auto"
    with list_loader(classification_data, augment=[crop], decode="auto") as same:
        same.load_state_dict(state)
    with list_loader(classification_data, augment=[crop], decode="full") as other:
        with pytest.raises(ValueError, match="decode"):
            other.load_state_dict(state)
    # The crop's parameters are part of the chain, which is state: a loader
    # with other ones takes the saved crop.
    other_crop = ("random_resized_crop", {"scale": (0.3, 1.0), "ratio": (0.5, 2.5)})
    with list_loader(classification_data, augment=[other_crop], decode="auto") as other:
        other.load_state_dict(state)
        assert other.state_dict()["config"]["augment"] == state["config"]["augment"]


def test_the_bare_name_takes_the_documented_defaults(classification_data):
    with list_loader(classification_data, augment=["random_resized_crop"]) as bare:
        defaults = dict(scale=(0.08, 1.0), ratio=(3 / 4, 4 / 3))
        with list_loader(classification_data, augment=[("random_resized_crop", defaults)]) as given:
            assert bare.state_dict()["config"] == given.state_dict()["config"]


# ---- the other detection formats -----------------------------------------

@pytest.mark.parametrize("form", ["yolo", "voc"])
def test_yolo_and_voc_boxes_follow_the_plan(tmp_path, form):
    # YOLO's fractions become pixels of the whole picture (not of the small
    # decoded output), VOC's inclusive corners are clipped to it: the same
    # boxes as the full decode, on pictures decoded at a reduction.
    names = [f"p{k}" for k in range(6)]
    (tmp_path / "img").mkdir()
    (tmp_path / "lab").mkdir()
    for k, name in enumerate(names):
        (tmp_path / "img" / f"{name}.jpg").write_bytes(photo(50 + k, 640, 480, orientation=[None, 6, 8][k % 3]))
        boxes = [(10 + 40 * k, 20, 300 + 20 * k, 200 + 30 * k), (0, 0, 640, 480), (600, 400, 700, 500), (5, 5, 5, 90)]
        w, h = (480, 640) if k % 3 else (640, 480)
        if form == "yolo":
            lines = [f"{j % 2} {(x0 + x1) / 2 / w:.6f} {(y0 + y1) / 2 / h:.6f} {(x1 - x0) / w:.6f} {(y1 - y0) / h:.6f}"
                     for j, (x0, y0, x1, y1) in enumerate(boxes)]
            (tmp_path / "lab" / f"{name}.txt").write_text("\n".join(lines) + "\n")
        else:
            objects = "".join(f"<object><name>{['cat', 'dog'][j % 2]}</name><bndbox><xmin>{x0}</xmin>"
                              f"<ymin>{y0}</ymin><xmax>{x1}</xmax><ymax>{y1}</ymax></bndbox></object>"
                              for j, (x0, y0, x1, y1) in enumerate(boxes))
            (tmp_path / "lab" / f"{name}.xml").write_text(f"<annotation>{objects}</annotation>")
    (tmp_path / "names.txt").write_text("cat\ndog\n")
    (tmp_path / "list.txt").write_text("\n".join(names) + "\n")

    def make(decode):
        options = dict(batch_size=6, size=(96, 128), seed=4, shuffle=False, decode=decode,
                       augment=[RRC, "random_flip", "random_rotate_90"])
        if form == "yolo":
            return vintrel.Loader.yolo(str(tmp_path / "img"), str(tmp_path / "lab"), str(tmp_path / "names.txt"),
                                       **options)
        return vintrel.Loader(str(tmp_path / "list.txt"), str(tmp_path / "names.txt"), str(tmp_path / "img"),
                              str(tmp_path / "lab"), **options)

    with make("auto") as auto, make("full") as full:
        kept = 0
        for _ in range(4):
            for a, f in zip(auto, full):
                assert a.names == f.names
                assert not np.array_equal(a.images, f.images)
                for x, y in zip(a.boxes, f.boxes):
                    np.testing.assert_array_equal(x, y)
                    kept += len(x)
    assert kept > 24  # crops keep boxes to compare


def test_planned_batches_do_not_depend_on_threads_or_layout(oriented_photos):
    options = dict(size=(96, 128), augment=[RRC, "random_rotate_90", "random_brightness"], decode="auto")
    reference = batches(oriented_photos, 2, threads=2, layout="NHWC", **options)
    for threads, layout in [(1, "NHWC"), (5, "NCHW")]:
        other = batches(oriented_photos, 2, threads=threads, layout=layout, **options)
        for r, o in zip(reference, other):
            images = o.images if layout == "NHWC" else o.images.transpose(0, 2, 3, 1)
            np.testing.assert_array_equal(r.images, images)


# ---- letterbox and cover in the plan ------------------------------------------

def fitted_geometry(mode, w, h, out_w, out_h, crop_fraction):
    """(inner x, y, width, height) of the output the picture fills."""
    if mode == "cover":
        return 0, 0, out_w, out_h
    r = min(out_w / w, out_h / h)
    nw, nh = max(1, round(w * r)), max(1, round(h * r))
    return (out_w - nw) // 2, (out_h - nh) // 2, nw, nh


@pytest.mark.parametrize("mode,crop_fraction", [("letterbox", 1.0), ("cover", 1.0), ("cover", 0.7)])
def test_planned_letterbox_and_cover_keep_the_full_paths_geometry(oriented_photos, mode, crop_fraction):
    # Every EXIF orientation, crops, flips and quarter turns: decode="auto"
    # plans the fit with the draws (decoding only what cover shows, and
    # padding letterbox after the moves) and must give decode="full"'s boxes
    # and mapping arrays; its pad is exactly pad_value and its picture the
    # shown window resampled (reference: INTER_AREA of the full decode).
    size = (128, 112)
    options = dict(size=size, augment=[RRC, "random_flip", "random_rotate_90"], resize=mode, dtype="uint8",
                   **({"pad_value": (1, 2, 3)} if mode == "letterbox" else {"crop_fraction": crop_fraction}))
    auto = batches(oriented_photos, 2, decode="auto", **options)
    full = batches(oriented_photos, 2, decode="full", **options)
    image_dir, _, max_w, _ = oriented_photos
    worst, padded = math.inf, 0
    for a, f in zip(auto, full):
        assert a.names == f.names
        np.testing.assert_array_equal(a.original_sizes, f.original_sizes)
        np.testing.assert_array_equal(a.scales, f.scales)
        np.testing.assert_array_equal(a.offsets, f.offsets)
        for k, name in enumerate(a.names):
            np.testing.assert_array_equal(a.boxes[k], f.boxes[k], err_msg=name)
            left, top, w, h, moves = window_of(a.boxes[k], max_w)
            whole = cv2.imread(str(Path(image_dir) / name), cv2.IMREAD_COLOR)
            shown = arrange(whole[top:top + h, left:left + w], moves)
            x, y, iw, ih = fitted_geometry(mode, shown.shape[1], shown.shape[0], size[1], size[0], crop_fraction)
            expected = cv2.resize(shown, (iw, ih), interpolation=cv2.INTER_AREA)
            worst = min(worst, psnr(a.images[k][y:y + ih, x:x + iw], expected))
            pad = np.ones(size, bool)
            pad[y:y + ih, x:x + iw] = False
            assert np.all(a.images[k][pad] == (1, 2, 3)), name
            padded += pad.any()
    print(f"worst PSNR of a planned {mode} sample against the reference: {worst:.1f} dB")
    assert worst >= PLANNED_PSNR_DB
    assert padded > 0 or mode == "cover"
