"""random_affine through the Loader: each drawn parameter, read back from
where boxes land, follows its documented distribution; the objects' pixels
stay inside their boxes; the step works on every dataset layout; batches
depend on the seed only, resume exactly, and belong to the saved state;
configuration errors name the step, the parameter and the value."""

import math
import sys
from pathlib import Path

import cv2
import numpy as np
import pytest
from scipy.stats import kstest

import vintrel
from conftest import images_and_boxes, open_loader, whole_and_resumed

REPO_ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO_ROOT / "tools"))
import make_sample_data as gen  # noqa: E402

SIDE = 320
CENTRE = SIDE / 2
COPIES = 40
EPOCHS = 30  # 1200 draws
# A large box about the centre (its width gives the scale) and three small
# ones 80 pixels right of, below and above the centre (where their centres
# land gives the angle, the shears and the translation).
OBJECTS = [("cat", 60, 60, 260, 260), ("dog", 230, 150, 250, 170), ("bird", 150, 230, 170, 250),
           ("cat", 150, 70, 170, 90)]
CLASSES = ("cat", "dog", "bird")
# Distinct pure colours, none of which a blend with the ground or the pad gives.
COLOURS = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 0, 255)]


def objects_picture() -> np.ndarray:
    picture = np.full((SIDE, SIDE, 3), 60, np.uint8)
    for (_, x0, y0, x1, y1), colour in zip(OBJECTS, COLOURS):
        if (x1 - x0) < 100:  # the large box is an outline: the small ones lie inside it
            picture[y0:y1, x0:x1] = colour
        else:
            picture[y0:y0 + 4, x0:x1] = picture[y1 - 4:y1, x0:x1] = colour
            picture[y0:y1, x0:x0 + 4] = picture[y0:y1, x1 - 4:x1] = colour
    return picture


def voc_annotation(boxes) -> str:
    objects = "".join(f"<object><name>{n}</name><bndbox><xmin>{a}</xmin><ymin>{b}</ymin><xmax>{c}</xmax>"
                      f"<ymax>{d}</ymax></bndbox></object>" for n, a, b, c, d in boxes)
    return (f"<annotation><size><width>{SIDE}</width><height>{SIDE}</height><depth>3</depth></size>"
            f"{objects}</annotation>")


@pytest.fixture(scope="module")
def objects_data(tmp_path_factory):
    root = tmp_path_factory.mktemp("affine")
    (root / "images").mkdir()
    (root / "annotations").mkdir()
    picture = objects_picture()
    names = [f"o{k:03d}" for k in range(COPIES)]
    for name in names:
        assert cv2.imwrite(str(root / "images" / f"{name}.png"), picture)
        (root / "annotations" / f"{name}.xml").write_text(voc_annotation(OBJECTS))
    (root / "list.txt").write_text("\n".join(names) + "\n")
    (root / "classes.txt").write_text("\n".join(CLASSES) + "\n")
    return root


def objects_loader(root, amounts, **options):
    chosen = dict(label_type=vintrel.DETECTION, image_type=".png", batch_size=20, size=(SIDE, SIDE),
                  dtype="uint8", augment=[("random_affine", amounts)], seed=17, threads=2)
    chosen.update(options)
    return vintrel.Loader(str(root / "list.txt"), str(root / "classes.txt"), str(root / "images") + "/",
                          str(root / "annotations") + "/", **chosen)


def delivered(root, amounts, epochs=EPOCHS):
    """(pictures, boxes as [x0, y0, x1, y1, class] in pixels) of every
    sample over `epochs` epochs."""
    pictures, boxes = [], []
    with objects_loader(root, amounts) as loader:
        for _ in range(epochs):
            for batch in loader:
                pictures.extend(batch.images)
                # Corners back in pixels, then the class.
                boxes.extend(np.rint(b * [SIDE, SIDE, SIDE, SIDE, 1]).astype(np.int64) for b in batch.boxes)
    return pictures, boxes


def centre_of(box):
    # Both edges are truncated: half a pixel low on average.
    return (box[0] + box[2]) / 2 + 0.5, (box[1] + box[3]) / 2 + 0.5


# Each parameter alone, read back from one box: (box index, reading).
READINGS = {
    "degrees": (1, lambda b: math.degrees(math.atan2(CENTRE - centre_of(b)[1], centre_of(b)[0] - CENTRE))),
    "scale": (0, lambda b: (b[2] - b[0]) / 200),
    "shear y": (1, lambda b: math.degrees(math.atan((centre_of(b)[1] - CENTRE) / 80))),
    "shear x": (2, lambda b: math.degrees(math.atan((centre_of(b)[0] - CENTRE) / 80))),
    "translate": (1, lambda b: (centre_of(b)[0] - 80) / SIDE),
}
# One-sample KS at n = 1200: the 0.1 % critical value is 1.95 / sqrt(1200) = 0.056.
KS_LIMIT = 0.056


@pytest.mark.slow  # many draws for a statistical test
@pytest.mark.parametrize("reading,amounts,right", [
    pytest.param("degrees", {"degrees": 30}, (-30, 30), id="angle"),
    pytest.param("scale", {"scale": 0.4}, (0.6, 1.4), id="scale"),
    pytest.param("shear x", {"shear": 12}, (-12, 12), id="shear-x"),
    pytest.param("shear y", {"shear": 12}, (-12, 12), id="shear-y"),
    pytest.param("translate", {"translate": 0.2}, (0.3, 0.7), id="translate"),
])
def test_each_parameter_follows_its_documented_distribution(objects_data, reading, amounts, right):
    chosen = {"degrees": 0, "translate": 0, "scale": 0, "shear": 0, **amounts}
    _, boxes = delivered(objects_data, chosen)
    index, read = READINGS[reading]
    values = np.array([read(b[index]) for b in boxes])
    assert len(values) == COPIES * EPOCHS
    # A box truncated to whole pixels reads within a hair of its value.
    width = right[1] - right[0]
    assert values.min() >= right[0] - 0.02 * width and values.max() <= right[1] + 0.02 * width
    against_right = kstest(values, "uniform", args=(right[0], width)).statistic
    middle = (right[0] + right[1]) / 2
    against_half = kstest(values, "uniform", args=(middle - width / 4, width / 2)).statistic
    print(f"{reading}: KS {against_right:.3f}, half the range {against_half:.3f}")
    assert against_right < KS_LIMIT and against_half > KS_LIMIT


def test_the_objects_pixels_stay_inside_their_boxes(objects_data):
    pictures, boxes = delivered(objects_data, {"degrees": 40, "translate": 0.2, "scale": 0.5, "shear": 8},
                                epochs=3)
    colours = np.array(COLOURS, np.uint8)
    kept = 0
    for picture, sample_boxes in zip(pictures, boxes):
        # Boxes keep their order; the class and the colour name each object.
        for k, colour in enumerate(colours):
            ys, xs = np.nonzero((picture == colour).all(axis=2))
            matching = [b for b in sample_boxes if b[4] == CLASSES.index(OBJECTS[k][0]) + 1]
            if not len(xs):
                continue
            # Some box of the object's class holds every pixel of its colour
            # (corners map to pixel positions: the right and bottom edges count).
            assert any(xs.min() >= b[0] and xs.max() <= b[2] and ys.min() >= b[1] and ys.max() <= b[3]
                       for b in matching), (k, sample_boxes, xs.min(), xs.max(), ys.min(), ys.max())
            kept += 1
    assert kept > len(pictures)


def test_all_amounts_zero_leave_batches_as_they_were(objects_data):
    neutral = {"degrees": 0, "translate": 0, "scale": 0, "shear": 0}
    with objects_loader(objects_data, neutral, shuffle=False) as affine:
        with objects_loader(objects_data, neutral, augment=False, shuffle=False) as plain:
            for a, b in zip(affine, plain):
                assert np.array_equal(a.images, b.images)
                assert all(np.array_equal(x, y) for x, y in zip(a.boxes, b.boxes))


# ---- every layout ----------------------------------------------------------------

@pytest.fixture(scope="module")
def sample(tmp_path_factory) -> Path:
    return Path(gen.ensure_dataset(tmp_path_factory.mktemp("formats"), count=24, quiet=True)).parent


AFFINE = [("random_affine", {"degrees": 10, "translate": 0.1, "scale": 0.5, "shear": 2}), "random_horizontal_flip"]


def test_voc_coco_yolo_and_full_decoding_give_identical_batches(sample):
    voc, images = sample / "VOCdevkit", str(sample / "VOCdevkit" / "VOC2012" / "JPEGImages")
    options = dict(batch_size=6, size=(96, 128), heatmap=True, seed=3, threads=2)
    loaders = [
        vintrel.Loader(str(voc / "VOC2012/ImageSets/Main/train.txt"), str(voc / "class.txt"), images,
                       str(voc / "VOC2012/Annotations"), augment=AFFINE, **options),
        vintrel.Loader.coco(images, sample / "coco" / "instances_train.json", augment=AFFINE, **options),
        vintrel.Loader.yolo(images, sample / "yolo" / "labels", sample / "yolo" / "names.txt", augment=AFFINE,
                            **options),
    ]
    # The step needs the whole picture: a chain with it is never planned, so
    # decoding in full changes nothing.
    loaders.append(vintrel.Loader.coco(images, sample / "coco" / "instances_train.json", augment=AFFINE,
                                       decode="full", **options))
    plain = vintrel.Loader.yolo(images, sample / "yolo" / "labels", sample / "yolo" / "names.txt",
                                augment=AFFINE[1:], **options)
    epochs = [list(loader) for loader in loaders + [plain]]
    for loader in loaders + [plain]:
        loader.close()
    moved = 0
    for *batches, unmoved in zip(*epochs):
        reference = batches[0]
        for other in batches[1:]:
            np.testing.assert_array_equal(other.images, reference.images)
            np.testing.assert_array_equal(other.heatmaps, reference.heatmaps)
            for mine, theirs in zip(other.boxes, reference.boxes):
                np.testing.assert_array_equal(mine, theirs)
        moved += sum(a.shape != b.shape or not np.array_equal(a, b) for a, b in zip(reference.boxes, unmoved.boxes))
    assert moved > 0


def test_class_folders_change_pictures_and_keep_labels(sample):
    options = dict(batch_size=8, size=(64, 64), shuffle=False, dtype="uint8", seed=4)
    with vintrel.Loader.folders(sample / "folders", augment=[AFFINE[0]], **options) as affine:
        with vintrel.Loader.folders(sample / "folders", **options) as plain:
            pairs = list(zip(affine, plain))
    assert pairs
    for a, b in pairs:
        assert a.boxes is None and np.array_equal(a.labels, b.labels) and a.names == b.names
        assert not np.array_equal(a.images, b.images)
        # The pad shows where the warp uncovered the border.
        assert (a.images == 114).all(axis=-1).any()


# ---- determinism, resume, state ------------------------------------------------------

CHAIN = [("random_affine", {"degrees": 20, "translate": 0.2, "scale": 0.5, "shear": 5}), "random_horizontal_flip"]


def same_batches(one, two):
    return len(one) == len(two) and all(
        np.array_equal(a, b) and len(x) == len(y) and all(np.array_equal(p, q) for p, q in zip(x, y))
        for (a, x), (b, y) in zip(one, two))


def test_batches_depend_on_the_seed_not_on_threads(detection_data):
    def run(threads, seed=5):
        with open_loader(detection_data, augment=CHAIN, threads=threads, seed=seed, dtype="uint8") as loader:
            return images_and_boxes(loader)

    one, two, other = run(1), run(2), run(2, seed=6)
    assert same_batches(one, two)
    assert not same_batches(one, other)


def test_a_resumed_epoch_gives_the_same_batches(detection_data):
    batches, rest = whole_and_resumed(detection_data, augment=CHAIN, dtype="uint8")
    assert len(rest) == len(batches) - 2
    assert same_batches(rest, batches[2:])


def test_the_amounts_belong_to_the_saved_state(detection_data):
    defaults = {"degrees": 0.0, "translate": 0.1, "scale": 0.5, "shear": 0.0}
    with open_loader(detection_data, augment=[("random_affine", defaults)]) as given:
        with open_loader(detection_data, augment=["random_affine"]) as bare:
            assert given.state_dict()["config"] == bare.state_dict()["config"]
            state = bare.state_dict()
    # A negative zero draws as zero does: the same configuration.
    with open_loader(detection_data, augment=[("random_affine", {"degrees": -0.0, "shear": -0.0})]) as signed:
        assert signed.state_dict()["config"] == state["config"]
    # The chain is state: a loader of other amounts takes the saved ones.
    with open_loader(detection_data, augment=[("random_affine", {"shear": 1})]) as other:
        assert other.state_dict()["config"]["augment"] != state["config"]["augment"]
        other.load_state_dict(state)
        assert other.state_dict()["config"]["augment"] == state["config"]["augment"]


# ---- configuration ------------------------------------------------------------------

@pytest.mark.parametrize("augment,error,words", [
    ([("random_affine", {"degree": 10})], ValueError, ["random_affine", '"degree"', '"degrees"']),
    ([("random_affine", {"degrees": 181})], ValueError, ["random_affine", "degrees", "181", "180"]),
    ([("random_affine", {"degrees": -1})], ValueError, ["random_affine", "degrees", "-1"]),
    ([("random_affine", {"translate": 0.6})], ValueError, ["random_affine", "translate", "0.6", "0.5"]),
    ([("random_affine", {"scale": 1.0})], ValueError, ["random_affine", "scale", "1", "below 1"]),
    ([("random_affine", {"shear": 90})], ValueError, ["random_affine", "shear", "90", "below 90"]),
    ([("random_affine", {"shear": float("nan")})], ValueError, ["random_affine", "shear", "nan"]),
    ([("random_affine", {"scale": float("inf")})], ValueError, ["random_affine", "scale", "inf"]),
    ([("random_affine", 0.5)], ValueError, ["random_affine", "mapping", "degrees"]),
    ([("random_affine", {"degrees": "10"})], TypeError, ["random_affine", "degrees", "number"]),
])
def test_bad_affine_parameters_are_refused(detection_data, augment, error, words):
    with pytest.raises(error) as raised:
        open_loader(detection_data, augment=augment)
    for word in words:
        assert word in str(raised.value), (word, str(raised.value))


@pytest.mark.parametrize("augment", [["random_affine"], [("random_affine", {"degrees": 5})]])
def test_the_exact_chain_refuses_it(detection_data, augment):
    with pytest.raises(ValueError, match="random_affine.*fast chain"):
        open_loader(detection_data, augment=augment, exact=True)
