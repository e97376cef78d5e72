"""The steps that combine a sample with others of its dataset: mosaic and
mixup. Checked on small synthetic detection sets whose objects are filled
rectangles drawn exactly where their boxes say, each in a colour of its
own, written in the VOC, COCO and YOLO layouts."""

import json
import warnings
from pathlib import Path

import cv2
import numpy as np
import pytest

import vintrel
from conftest import CLASSES, assert_no_crash_report, epoch_digests, result_line, run_loader_script

OUT_H, OUT_W = 48, 64
# Pictures of the output size, twice it, and wide or tall shapes: every
# mosaic scale is 1, 1/2 or 1/4, and bilinear shrinking by 2 or 4 averages
# two source pixels, so objects at coordinates that are multiples of 4 keep
# their exact colour and sharp edges. The flat shape (scaled to 64 x 12)
# leaves the canvas's pad showing.
SHAPES = [(OUT_H, OUT_W), (2 * OUT_H, 2 * OUT_W), (OUT_H, 2 * OUT_W), (2 * OUT_H, OUT_W), (OUT_H, 4 * OUT_W)]


def object_colour(j: int):
    """The BGR colour of object j: unique, never grey, never black."""
    return (255, 20 + 4 * j, 250 - 4 * j)


def write_objects(root: Path, count: int, shapes=SHAPES, broken=(), background=(0, 0, 0)) -> dict:
    """`count` pictures with two objects each (object j has class j % 3),
    in the VOC, COCO and YOLO layouts; entries in `broken` are not images."""
    rng = np.random.default_rng(0)
    images = root / "images"
    for folder in ("images", "voc", "yolo"):
        (root / folder).mkdir(parents=True)
    names, coco_images, coco_objects = [], [], []
    for i in range(count):
        h, w = shapes[i % len(shapes)]
        name = f"p{i:03d}"
        names.append(name)
        picture = np.zeros((h, w, 3), np.uint8)
        picture[:] = background
        boxes = []
        for k, (left, top) in enumerate([(0, 0), (w // 2, h // 2)]):
            j = 2 * i + k
            x0 = left + 4 + 4 * int(rng.integers(0, 2))
            y0 = top + 4 + 4 * int(rng.integers(0, 2))
            x1 = x0 + 4 * int(rng.integers(2, (w // 2 - (x0 - left) - 4) // 4 + 1))
            y1 = y0 + 4 * int(rng.integers(2, (h // 2 - (y0 - top) - 4) // 4 + 1))
            picture[y0:y1, x0:x1] = object_colour(j)
            boxes.append((j % 3, x0, y0, x1, y1))
        path = images / f"{name}.png"
        if i in broken:
            path.write_bytes(b"not a picture")
        else:
            assert cv2.imwrite(str(path), picture)
        objects = "".join(f"<object><name>{CLASSES[c]}</name><bndbox><xmin>{x0}</xmin><ymin>{y0}</ymin>"
                          f"<xmax>{x1}</xmax><ymax>{y1}</ymax></bndbox></object>" for c, x0, y0, x1, y1 in boxes)
        (root / "voc" / f"{name}.xml").write_text(
            f"<annotation><size><width>{w}</width><height>{h}</height><depth>3</depth></size>{objects}</annotation>")
        (root / "yolo" / f"{name}.txt").write_text("".join(
            f"{c} {(x0 + x1) / 2 / w:.9f} {(y0 + y1) / 2 / h:.9f} {(x1 - x0) / w:.9f} {(y1 - y0) / h:.9f}\n"
            for c, x0, y0, x1, y1 in boxes))
        coco_images.append({"id": i + 1, "file_name": f"{name}.png", "width": w, "height": h})
        coco_objects += [{"id": len(coco_objects) + 1 + n, "image_id": i + 1, "category_id": c + 1, "iscrowd": 0,
                          "bbox": [x0, y0, x1 - x0, y1 - y0], "area": (x1 - x0) * (y1 - y0)}
                         for n, (c, x0, y0, x1, y1) in enumerate(boxes)]
    (root / "list.txt").write_text("\n".join(names) + "\n")
    (root / "classes.txt").write_text("\n".join(CLASSES) + "\n")
    (root / "coco.json").write_text(json.dumps({
        "images": coco_images, "annotations": coco_objects,
        "categories": [{"id": k + 1, "name": n} for k, n in enumerate(CLASSES)]}))
    return {"root": root, "names": names}


def open_layout(data: dict, layout: str, **keywords):
    root = data["root"]
    options = dict(batch_size=4, size=(OUT_H, OUT_W), seed=21, dtype="uint8", threads=2, shuffle=True)
    options.update(keywords)
    if layout == "voc":
        return vintrel.Loader(root / "list.txt", root / "classes.txt", root / "images", root / "voc",
                              image_type=".png", **options)
    if layout == "coco":
        return vintrel.Loader.coco(root / "images", root / "coco.json", **options)
    return vintrel.Loader.yolo(root / "images", root / "yolo", root / "classes.txt", **options)


def pixel_boxes(batch, k):
    """Sample k's boxes in output pixels (x0, y0, x1, y1) with their class."""
    scaled = batch.boxes[k] * np.array([OUT_W, OUT_H, OUT_W, OUT_H, 1], np.float32)
    return [(int(round(b[0])), int(round(b[1])), int(round(b[2])), int(round(b[3])), int(b[4])) for b in scaled]


def colour_parts(image, count):
    """Every connected part of each object colour present: (x0, y0, x1, y1, class)."""
    parts = []
    for j in range(count * 2):
        mask = np.all(image == np.array(object_colour(j), np.uint8), axis=-1).astype(np.uint8)
        if not mask.any():
            continue
        n, _, stats, _ = cv2.connectedComponentsWithStats(mask, connectivity=4)
        for x, y, w, h, area in stats[1:n]:
            assert area == w * h, f"object {j} is not a filled rectangle: {w} x {h}, {area} pixels"
            parts.append((int(x), int(y), int(x + w), int(y + h), j % 3 + 1))
    return sorted(parts)


@pytest.fixture(scope="module")
def objects(tmp_path_factory):
    return write_objects(tmp_path_factory.mktemp("objects"), 24)


@pytest.mark.parametrize("layout", ["voc", "coco", "yolo"])
def test_mosaic_boxes_are_exactly_the_visible_objects(objects, layout):
    # Scales 1 and 1/2 keep every object a sharp rectangle of its colour:
    # each visible part of an object must be one reported box of its class,
    # and every box one visible part.
    with open_layout(objects, layout, augment=[("mosaic", {"p": 1.0})]) as loader:
        batches = list(loader)
    assert len(batches) == 6
    pad_seen = False
    for batch in batches:
        assert batch.images.shape == (4, OUT_H, OUT_W, 3)
        for k in range(4):
            image = batch.images[k]
            assert sorted(pixel_boxes(batch, k)) == colour_parts(image, 24), (layout, batch.names[k])
            pad_seen |= bool(np.all(image == 114, axis=-1).any())
    assert pad_seen  # the canvas's pad shows where no picture reaches


@pytest.mark.parametrize("layout", ["voc", "coco", "yolo"])
def test_mixup_keeps_the_boxes_of_both_pictures(objects, layout):
    # On black backgrounds a blended pixel is dark only where neither
    # picture has an object: every lit pixel lies in a box, every box is lit.
    same_size = write_objects(objects["root"] / f"same-{layout}", 12, shapes=[(OUT_H, OUT_W)])
    with open_layout(same_size, layout, augment=[("mixup", {"p": 1.0, "alpha": 8.0})]) as loader:
        batches = list(loader)
    samples = full_colour = 0
    for batch in batches:
        for k in range(len(batch.names)):
            image, boxes = batch.images[k], pixel_boxes(batch, k)
            assert len(boxes) == 4  # two objects of the sample, two of its partner
            covered = np.zeros(image.shape[:2], bool)
            for x0, y0, x1, y1, _ in boxes:
                covered[y0:y1, x0:x1] = True
                assert image[y0:y1, x0:x1].max() > 0
            assert not image[~covered].any(), batch.names[k]
            # Blended: an object keeps its full colour only where the partner
            # (the same entry, now and then) has it too.
            samples += 1
            full_colour += any(np.all(image == object_colour(j), axis=-1).any() for j in range(24))
    assert samples == 12 and full_colour < samples / 2


def test_mosaic_then_mixup_boxes_stay_on_their_objects(objects):
    # Both pictures of the mixup are mosaics of the output size: the blend
    # needs no resizing, and where a picture shows an object of colour c
    # the blend is r c + (1 - r) (what the other shows).
    with open_layout(objects, "coco", augment=[("mosaic", {}), ("mixup", {"p": 1.0})]) as loader:
        batches = list(loader)
    for batch in batches:
        for k in range(4):
            image = batch.images[k].astype(int)
            covered = np.zeros(image.shape[:2], bool)
            for x0, y0, x1, y1, _ in pixel_boxes(batch, k):
                covered[y0:y1, x0:x1] = True
            # Outside every box both pictures show black or the pad (114):
            # grey levels, all three channels alike.
            outside = image[~covered]
            assert (outside.max(axis=1) - outside.min(axis=1) <= 1).all(), batch.names[k]


def blend_weights(root: Path, alpha: float, p: float = 1.0, epochs: int = 6):
    """The weights of the mixups of a set of one-colour pictures: half of them
    (255, 0, 0), half (0, 255, 0). A sample's weight r is its own colour's
    share: out = r * own + (1 - r) * partner. Only mixups with a partner of
    the other colour show their weight."""
    if not (root / "images").exists():
        (root / "images").mkdir(parents=True)
        for i in range(160):
            picture = np.zeros((8, 8, 3), np.uint8)
            picture[:, :, i % 2] = 255
            cv2.imwrite(str(root / "images" / f"p{i:03d}.png"), picture)
        (root / "coco.json").write_text(json.dumps({
            "images": [{"id": i + 1, "file_name": f"p{i:03d}.png", "width": 8, "height": 8} for i in range(160)],
            "annotations": [{"id": i + 1, "image_id": i + 1, "category_id": 1, "iscrowd": 0, "bbox": [0, 0, 8, 8],
                             "area": 64} for i in range(160)],
            "categories": [{"id": 1, "name": "cat"}]}))
    data = {"root": root}
    weights, unchanged = [], 0
    with open_layout(data, "coco", size=(8, 8), batch_size=16, augment=[("mixup", {"p": p, "alpha": alpha})]) as loader:
        for _ in range(epochs):
            for batch in loader:
                for name, image in zip(batch.names, batch.images):
                    own = int(name[1:4]) % 2
                    pixel = image[4, 4].astype(float)
                    assert np.all(image == image[4, 4])  # still one colour
                    if pixel[1 - own] == 0:
                        unchanged += 1
                        continue
                    weights.append(pixel[own] / 255)
    return np.array(weights), unchanged


@pytest.mark.slow  # many draws for a statistical test
@pytest.mark.parametrize("alpha", [32.0, 2.0])
def test_mixup_weights_follow_beta(tmp_path, alpha):
    from scipy import stats

    weights, _ = blend_weights(tmp_path / "colours", alpha)
    assert len(weights) > 300
    variance = 1 / (4 * (2 * alpha + 1))
    assert abs(weights.mean() - 0.5) < 5 * np.sqrt(variance / len(weights))
    assert abs(weights.var() / variance - 1) < 0.25
    # The rounding to 8 bits moves each weight by at most 1/510.
    assert stats.kstest(weights, stats.beta(alpha, alpha).cdf).pvalue > 1e-3


@pytest.mark.slow  # many draws for a statistical test
def test_mixup_fires_with_its_probability(tmp_path):
    weights, unchanged = blend_weights(tmp_path / "colours", 32.0, p=0.3, epochs=5)
    # A sample changes when it fires and its partner has the other colour
    # (half the entries): 0.15 of 800 samples, give or take 5 sigma.
    assert len(weights) + unchanged == 800
    assert abs(len(weights) - 120) < 5 * np.sqrt(800 * 0.15 * 0.85)


@pytest.fixture(scope="module")
def broken(tmp_path_factory):
    return write_objects(tmp_path_factory.mktemp("broken"), 16, broken=(5,))


@pytest.mark.parametrize("policy", ["raise", "skip", "replace"])
def test_a_bad_partner_is_replaced_and_recorded(broken, policy):
    # Rank 0 of 2 takes the even entries: the broken p005 is no primary of
    # it, so every problem comes from a partner (each sample of a p=1 mosaic
    # draws three from all 16 entries).
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        with open_layout(broken, "voc", on_error=policy, augment=[("mosaic", {})], shuffle=False, rank=0,
                         world_size=2) as loader:
            batches = [list(loader) for _ in range(3)]
            bad = loader.bad_samples
    assert [len(epoch) for epoch in batches] == [2, 2, 2]
    assert all(len(batch.names) == 4 for epoch in batches for batch in epoch)
    assert bad and {entry for entry, _ in bad} == {"p005"}
    assert all("p005.png" in problem and "mosaic or mixup" in problem for _, problem in bad)
    assert len(warned) == len(bad) and all(w.category is vintrel.DataWarning for w in warned)
    if policy == "replace":
        assert len(bad) == 1  # known bad from then on: never loaded again
    else:
        assert len(bad) > 1  # found again by later batches


def test_a_bad_partner_counts_toward_max_bad(broken):
    root = broken["root"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vintrel.DataWarning)
        # p005 is no primary of rank 0 (see above): only as a partner.
        with open_layout(broken, "voc", augment=[("mosaic", {})], on_error="skip", max_bad=0, shuffle=False,
                         rank=0, world_size=2) as loader:
            with pytest.raises(vintrel.DataError, match="max_bad = 0"):
                for _ in range(3):
                    list(loader)


def test_a_bad_partner_gives_way_to_the_next_good_entry(tmp_path):
    # Entries 1 and 2 are broken; rank 0 of 3 prepares entry 0 alone. Its
    # partners drawn as 1 or 2 become the next good entry, cyclic: entry 0
    # itself. So the mosaic shows entry 0's objects (0 and 1) only.
    data = write_objects(tmp_path / "three", 3, shapes=[(OUT_H, OUT_W)], broken=(1, 2))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vintrel.DataWarning)
        with open_layout(data, "coco", batch_size=1, on_error="replace", shuffle=False, rank=0, world_size=3,
                         augment=[("mosaic", {})]) as loader:
            shown = set()
            for _ in range(4):
                for batch in loader:
                    for j in range(6):
                        if np.all(batch.images[0] == np.array(object_colour(j), np.uint8), axis=-1).any():
                            shown.add(j)
            bad = sorted(entry for entry, _ in loader.bad_samples)
    assert shown and shown <= {0, 1}
    assert bad and set(bad) <= {"p001.png", "p002.png"} and len(bad) == len(set(bad))


@pytest.mark.parametrize("chain", [[("mosaic", {})], [("mosaic", {}), ("mixup", {"p": 0.5})]],
                         ids=["mosaic", "mosaic+mixup"])
def test_batches_do_not_depend_on_threads_and_resume_bit_for_bit(broken, chain):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vintrel.DataWarning)
        runs = {}
        for threads in (1, 2):
            with open_layout(broken, "coco", augment=chain, threads=threads, on_error="replace",
                             dtype="float32") as loader:
                runs[threads] = [epoch_digests(loader) for _ in range(2)]
        assert runs[1] == runs[2]
        with open_layout(broken, "coco", augment=chain, on_error="replace", dtype="float32") as loader:
            iterator = iter(loader)
            next(iterator)
            state = loader.state_dict()
        with open_layout(broken, "coco", augment=chain, on_error="replace", dtype="float32") as resumed:
            resumed.load_state_dict(state)
            assert epoch_digests(resumed) == runs[1][0][1:]
            assert epoch_digests(resumed) == runs[1][1]


def test_ranks_share_out_the_primaries(objects):
    names = []
    for rank in (0, 1):
        with open_layout(objects, "yolo", augment=[("mosaic", {}), ("mixup", {"p": 1.0})], rank=rank,
                         world_size=2) as loader:
            names.append([name for batch in loader for name in batch.names])
    assert len(names[0]) == len(names[1]) == 12
    assert not set(names[0]) & set(names[1])
    assert set(names[0]) | set(names[1]) == {f"p{i:03d}.png" for i in range(24)}


@pytest.mark.parametrize("step", ["mosaic", "mixup"])
def test_combining_steps_are_refused_for_classification_and_the_exact_chain(tmp_path, objects, step):
    for name in ("a", "b"):
        (tmp_path / "folders" / name).mkdir(parents=True)
        cv2.imwrite(str(tmp_path / "folders" / name / "x.png"), np.zeros((8, 8, 3), np.uint8))
    with pytest.raises(ValueError, match=f"step {step} .*detection dataset"):
        vintrel.Loader.folders(tmp_path / "folders", augment=[(step, {})])
    with pytest.raises(ValueError, match=f"step {step} runs only in the fast chain"):
        open_layout(objects, "voc", augment=[(step, {})], exact=True, dtype="float32")
    with pytest.raises(ValueError, match=f"step {step}: p = 1.5"):
        open_layout(objects, "voc", augment=[(step, {"p": 1.5})])



def affine_parts(image, count):
    """The parts of pure object colour a bilinear warp leaves that must lie
    in a box: (x0, y0, x1, y1, class) of each connected part at least 3
    pixels wide and high that does not touch the output's edge. (A part at
    the edge may belong to a box the 2-pixel or 10 % rule dropped; a thinner
    one may be where two objects' edges blend into a third colour.)"""
    parts = []
    height, width = image.shape[:2]
    for j in range(count * 2):
        mask = np.all(image == np.array(object_colour(j), np.uint8), axis=-1).astype(np.uint8)
        n, _, stats, _ = cv2.connectedComponentsWithStats(mask, connectivity=8)
        for x, y, w, h, _ in stats[1:n]:
            if min(w, h) >= 3 and x > 0 and y > 0 and x + w < width and y + h < height:
                parts.append((int(x), int(y), int(x + w), int(y + h), j % 3 + 1))
    return parts


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_mosaic_then_random_affine_keeps_objects_inside_their_boxes(objects, seed):
    # The affine takes the mosaic's whole canvas and cuts it to the output
    # size: every part of an object that survives lies in a box of its class.
    chain = [("mosaic", {}), ("random_affine", {"degrees": 20, "translate": 0.1, "scale": 0.5, "shear": 5})]
    checked = 0
    with open_layout(objects, "voc", augment=chain, resize="letterbox", seed=seed) as loader:
        for batch in loader:
            assert batch.images.shape == (4, OUT_H, OUT_W, 3)
            for k in range(4):
                boxes = pixel_boxes(batch, k)
                for x0, y0, x1, y1, c in affine_parts(batch.images[k], 24):
                    assert any(c == d and a - 1 <= x0 and x1 <= b + 1 and e - 1 <= y0 and y1 <= f + 1
                               for a, e, b, f, d in boxes), (batch.names[k], (x0, y0, x1, y1, c), boxes)
                    checked += 1
    assert checked > 20


def test_the_training_chain_keeps_boxes_inside_the_output(objects):
    chain = [("mosaic", {}), ("random_affine", {}), ("mixup", {"p": 1.0}), ("random_hsv", {}),
             "random_horizontal_flip"]
    boxes_seen = 0
    with open_layout(objects, "yolo", augment=chain, resize="letterbox") as loader:
        for batch in loader:
            assert batch.images.shape == (4, OUT_H, OUT_W, 3)
            for k in range(4):
                boxes = batch.boxes[k]
                assert ((boxes[:, :4] >= 0) & (boxes[:, :4] <= 1)).all()
                assert (boxes[:, 2] > boxes[:, 0]).all() and (boxes[:, 3] > boxes[:, 1]).all()
                boxes_seen += len(boxes)
    assert boxes_seen > 0


@pytest.mark.parametrize("chain", [
    [("mosaic", {})],
    [("random_affine", {"degrees": 0, "translate": 0, "scale": 0.9, "shear": 0})],
], ids=["mosaic-canvas", "affine-border"])
def test_pad_value_fills_what_no_picture_covers(objects, chain):
    # Given in the output's channel order (RGB here), as letterbox's pad is.
    pad = np.array((10, 20, 30), np.uint8)
    with open_layout(objects, "coco", augment=chain, pad_value=tuple(int(v) for v in pad), channels="RGB") as loader:
        images = np.concatenate([batch.images for batch in loader])
    filled = np.all(images == pad, axis=-1)
    assert filled.any()
    assert not np.all(images == 114, axis=-1).any()


def test_mosaic_alone_cuts_what_a_still_affine_would(objects):
    # Without an affine the canvas's centre is kept: the pixels an affine of
    # no rotation, scale, shear or translation gives (even output sides).
    still = ("random_affine", {"degrees": 0, "translate": 0, "scale": 0, "shear": 0})
    with open_layout(objects, "voc", augment=[("mosaic", {})]) as alone, \
            open_layout(objects, "voc", augment=[("mosaic", {}), still]) as cut:
        pairs = list(zip(alone, cut))
    assert len(pairs) == 6
    for a, b in pairs:
        assert np.array_equal(a.images, b.images)
    # The drawn centre decides where the four pictures meet: the pad's
    # share differs from sample to sample.
    shares = {float(np.all(a.images[k] == 114, axis=-1).mean()) for a, _ in pairs for k in range(4)}
    assert len(shares) > 8


# ---- how many pictures one sample loads -----------------------------------------

MOSAIC, MIXUP = ("mosaic", {}), ("mixup", {"p": 1.0})
REFUSED = ("the chain would load up to {} pictures for one sample, more than the 16 a loader allows: the partners "
           "of mosaic and mixup run the chain's steps before them, so each mosaic multiplies the pictures a sample "
           "loads by 4 and each mixup (p above 0) by 2")


def yolo_with_mixup(p: float) -> list:
    """presets.yolo's chain with the mixup its documentation says to insert
    after random_affine (its partner is a mosaic itself: 4 + 4 loads)."""
    chain = list(vintrel.presets.yolo()["augment"])
    chain.insert(2, ("mixup", {"p": p}))
    return chain


# (chain, the pictures one sample would load when refused; None when accepted)
LOAD_CASES = [
    pytest.param([MOSAIC], None, id="mosaic"),
    pytest.param([MOSAIC] * 2, None, id="2-mosaics"),
    pytest.param([MOSAIC] * 3, 64, id="3-mosaics"),
    pytest.param([MOSAIC] * 7, 16384, id="7-mosaics"),
    pytest.param([MIXUP] * 4, None, id="4-mixups"),
    pytest.param([MIXUP] * 5, 32, id="5-mixups"),
    pytest.param(yolo_with_mixup(0.1), None, id="yolo+mixup"),
    pytest.param([MOSAIC, MIXUP, MIXUP], None, id="mosaic-2-mixups"),
    pytest.param([MOSAIC, ("random_affine", {}), MOSAIC, MIXUP], 32, id="2-mosaics-mixup"),
    # p = 0 never draws a partner; any p above 0 may.
    pytest.param([("mosaic", {"p": 0.0})] * 5 + [MOSAIC] * 2 + [("mixup", {"p": 0.0})], None, id="p0-not-counted"),
    pytest.param([("mixup", {"p": 1e-6})] * 5, 32, id="tiny-p-counted"),
]


@pytest.mark.parametrize("chain, pictures", LOAD_CASES)
def test_a_chain_whose_sample_would_load_more_than_16_pictures_is_refused(objects, chain, pictures):
    # The constructor and set_augment refuse the same chains with the same
    # message (set_augment keeping the chain it had), and take the others.
    if pictures is None:
        with open_layout(objects, "coco", augment=chain) as loader:
            assert len(next(iter(loader)).names) == 4
        with open_layout(objects, "coco", augment=[MOSAIC]) as loader:
            loader.set_augment(chain)
            assert loader.state_dict()["config"]["augment"].count("(") == len(chain)
        return
    with pytest.raises(ValueError) as raised:
        open_layout(objects, "coco", augment=chain)
    assert str(raised.value) == REFUSED.format(pictures)
    with open_layout(objects, "coco", augment=[MOSAIC]) as loader:
        before = loader.state_dict()["config"]["augment"]
        with pytest.raises(ValueError) as raised:
            loader.set_augment(chain)
        assert str(raised.value) == REFUSED.format(pictures)
        assert loader.state_dict()["config"]["augment"] == before == "mosaic(p=1)"


def test_a_saved_state_whose_chain_would_load_too_many_pictures_is_refused(objects):
    with open_layout(objects, "coco", augment=[MOSAIC]) as loader:
        state = loader.state_dict()
        state["config"]["augment"] = ",".join(["mosaic(p=1)"] * 3)
        with pytest.raises(ValueError) as raised:
            loader.load_state_dict(state)
        assert str(raised.value) == 'the state\'s config["augment"]: ' + REFUSED.format(64)
        assert loader.state_dict()["config"]["augment"] == "mosaic(p=1)"


# Two epochs of presets.yolo(size=64) with mixup after random_affine
# over write_objects' 24 pictures: recorded before loaders bounded the
# pictures a sample loads, which keeps every accepted chain's batches.
YOLO_MIXUP_DIGESTS = {
    0.1: "9c4611531bab7969b0746dc7b2ff6c35a25a1276b4310c3da5f2c3bd4ac96e2f",
    1.0: "0a06351120007fe38a99e78a4d49c83c242ac5f9da8c42a1462e21f2f23f9010",
}


@pytest.mark.parametrize("p", sorted(YOLO_MIXUP_DIGESTS))
def test_the_yolo_chain_with_mixup_keeps_its_batches(objects, p):
    import hashlib

    keywords = {**vintrel.presets.yolo(size=64), "augment": yolo_with_mixup(p)}
    with open_layout(objects, "yolo", seed=3, dtype="float32", **keywords) as loader:
        digests = [epoch_digests(loader) for _ in range(2)]
    assert [len(epoch) for epoch in digests] == [6, 6]
    assert hashlib.sha256(repr(digests).encode()).hexdigest() == YOLO_MIXUP_DIGESTS[p]


# ---- a stop ends a sample between its partners' loads ---------------------------

# Each load of these pictures and its six colour jitters takes seconds: the
# sample of two mosaics (16 loads, the most a chain may load) takes over a
# minute. The loader is stopped a few seconds into it, one of three ways;
# the script must end well within its time-out, which only a stop between
# partner loads allows.
STOP_SCRIPT = """
import gc, threading, time
from pathlib import Path
import vintrel

root = Path({root!r})
chain = [("color_jitter", {{"brightness": 0.4, "hue": 0.1}})] * 6 + [("mosaic", {{}}), ("mosaic", {{}})]
loader = vintrel.Loader.coco(root / "images", root / "coco.json", batch_size=1, size=(64, 64), threads=1,
                             prefetch=1, augment=chain)
ends = []
iterator = iter(loader)
taker = None
if {how!r} == "close":
    def take():
        try:
            next(iterator)
            ends.append("a batch")
        except StopIteration:
            ends.append("stopped")
    taker = threading.Thread(target=take)
    taker.start()
time.sleep(3)  # the sample is being prepared: its first batch cannot be ready
started = time.monotonic()
if {how!r} == "close":
    loader.close()
    taker.join()
elif {how!r} == "new epoch":
    iterator = iter(loader)  # ends the running epoch, then starts another
    loader.close()
else:
    del iterator, loader
    gc.collect()
print("STOPPED", json.dumps({{"seconds": time.monotonic() - started, "ends": ends}}))
"""


@pytest.fixture(scope="module")
def big_pictures(tmp_path_factory):
    root = tmp_path_factory.mktemp("big")
    (root / "images").mkdir()
    rng = np.random.default_rng(0)
    images = []
    for i in range(4):
        picture = rng.integers(0, 256, (2400, 3200, 3), dtype=np.uint8)
        assert cv2.imwrite(str(root / "images" / f"b{i}.jpg"), picture, [cv2.IMWRITE_JPEG_QUALITY, 90])
        images.append({"id": i + 1, "file_name": f"b{i}.jpg", "width": 3200, "height": 2400})
    (root / "coco.json").write_text(json.dumps({
        "images": images,
        "annotations": [{"id": i + 1, "image_id": i + 1, "category_id": 1, "iscrowd": 0, "bbox": [100, 100, 800, 600],
                         "area": 480000} for i in range(4)],
        "categories": [{"id": 1, "name": "cat"}]}))
    return root


@pytest.mark.parametrize("how", ["close", "new epoch", "collected"])
def test_a_stop_ends_a_sample_between_its_partner_loads(big_pictures, how):
    result = run_loader_script(STOP_SCRIPT.format(root=str(big_pictures), how=how), timeout=30)
    assert_no_crash_report(result)
    stopped = result_line(result, "STOPPED")
    # The taker waiting in next() ends as at the end of an epoch: the
    # abandoned sample is no batch.
    assert stopped["ends"] == (["stopped"] if how == "close" else [])
