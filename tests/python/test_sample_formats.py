"""The COCO, YOLO and class-folder layouts of the sample dataset (tools/make_sample_data.py)."""

import json
import math
import os
import shutil
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

import cv2
import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO_ROOT / "tools"))

import make_sample_data as gen  # noqa: E402

IMAGE_EXTENSIONS = {"bmp", "dib", "jpeg", "jpg", "jpe", "png", "webp", "pbm", "pgm", "ppm", "pxm", "pnm",
                    "sr", "ras", "tiff", "tif"}


def tree_bytes(folder: Path) -> dict:
    return {p.relative_to(folder).as_posix(): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


@pytest.fixture(scope="module")
def root(tmp_path_factory) -> Path:
    """40 images with the default seed and their other layouts, made once."""
    root = tmp_path_factory.mktemp("sample")
    gen.ensure_dataset(root, count=40, quiet=True)
    return root


def voc_boxes(root: Path, name: str) -> list:
    """(class name, xmin, ymin, xmax, ymax) of each object, as the VOC reader takes them."""
    xml = ET.parse(root / "VOCdevkit/VOC2012/Annotations" / f"{name}.xml").getroot()
    return [(o.find("name").text, *(int(o.find("bndbox").find(k).text) for k in ("xmin", "ymin", "xmax", "ymax")))
            for o in xml.findall("object")]


def names(root: Path) -> list:
    return (root / "VOCdevkit/VOC2012/ImageSets/Main/train.txt").read_text().splitlines()


def lround(value: float) -> int:
    """C's lround: to the nearest integer, halves away from zero (Python's round goes to even).

    The part after truncation is exact; adding 0.5 first would round
    0.49999999999999994 up.
    """
    whole = math.trunc(value)
    rest = value - whole
    return whole + 1 if rest >= 0.5 else whole - 1 if rest <= -0.5 else whole


def test_lround_reference_rounds_halves_away_from_zero():
    values = (0.5, 1.5, 2.5, -0.5, -2.5, 2.4999, -1.2, 0.49999999999999994, -0.49999999999999994)
    assert [lround(v) for v in values] == [1, 2, 3, -1, -3, 2, -1, 0, 0]


def test_coco_boxes_are_the_voc_boxes(root):
    coco = json.loads((root / "coco/instances_train.json").read_text())
    classes = (root / "VOCdevkit/class.txt").read_text().splitlines()
    # Categories by id are the classes in class.txt order.
    categories = sorted(coco["categories"], key=lambda c: c["id"])
    assert [c["name"] for c in categories] == classes
    by_id = {c["id"]: c["name"] for c in categories}
    images = sorted(coco["images"], key=lambda i: i["id"])
    assert [i["file_name"] for i in images] == [n + ".jpg" for n in names(root)]
    boxes = {i["id"]: [] for i in images}
    for a in coco["annotations"]:
        x, y, w, h = a["bbox"]
        assert w >= 0 and h >= 0 and a["iscrowd"] == 0
        # The reader's corners: x, y, x + w, y + h truncated toward zero.
        boxes[a["image_id"]].append((by_id[a["category_id"]], *(math.trunc(v) for v in (x, y, x + w, y + h))))
    for image in images:
        name = image["file_name"][:-4]
        assert boxes[image["id"]] == voc_boxes(root, name), name
        decoded = cv2.imread(str(root / "VOCdevkit/VOC2012/JPEGImages" / image["file_name"]))
        assert (image["width"], image["height"]) == (decoded.shape[1], decoded.shape[0])


def yolo_corners(line: str, classes: list, width: int, height: int) -> tuple:
    """(class name, x0, y0, x1, y1) of a label line, by the reader's formula in double precision."""
    fields = line.split(" ")
    assert len(fields) == 5, line
    cx, cy, w, h = (float(f) for f in fields[1:])
    return (classes[int(fields[0])], lround((cx - w / 2) * width), lround((cy - h / 2) * height),
            lround((cx + w / 2) * width), lround((cy + h / 2) * height))


def test_yolo_lines_round_back_to_the_voc_boxes(root):
    jpegs = root / "VOCdevkit/VOC2012/JPEGImages"
    # The YOLO reader lists the image folder: it must hold exactly the list's images.
    listed = sorted(p.name for p in jpegs.iterdir() if p.suffix[1:].lower() in IMAGE_EXTENSIONS)
    assert listed == sorted(n + ".jpg" for n in names(root))
    classes = (root / "yolo/names.txt").read_text().splitlines()
    assert classes == (root / "VOCdevkit/class.txt").read_text().splitlines()
    checked = coarse_misses = 0
    for name in names(root):
        height, width = cv2.imread(str(jpegs / f"{name}.jpg")).shape[:2]  # the decoded size
        lines = (root / "yolo/labels" / f"{name}.txt").read_text().splitlines()
        assert all(len(f.split(".")[1]) == gen.YOLO_DIGITS for line in lines for f in line.split(" ")[1:])
        voc = voc_boxes(root, name)
        assert [yolo_corners(line, classes, width, height) for line in lines] == voc, name
        checked += len(lines)
        # The same check finds the boxes that 2 decimals would move.
        for class_name, *box in voc:
            coarse = gen.yolo_line(classes.index(class_name), box, width, height, digits=2).rstrip("\n")
            coarse_misses += yolo_corners(coarse, classes, width, height) != (class_name, *box)
    assert checked > 40
    assert coarse_misses > 0


def test_class_folders_hold_each_image_under_its_train_cls_class(root):
    classes = (root / "VOCdevkit/class.txt").read_text().splitlines()
    jpegs = root / "VOCdevkit/VOC2012/JPEGImages"
    expected = {}
    for line in (root / "VOCdevkit/VOC2012/ImageSets/Main/train_cls.txt").read_text().splitlines():
        name, index = line.split(" ")
        expected[f"{name}.jpg"] = classes[int(index) - 1]
    found = {}
    for folder in sorted(p for p in (root / "folders").iterdir() if p.is_dir()):
        assert folder.name in classes
        for image in folder.iterdir():
            found[image.name] = folder.name
            assert image.read_bytes() == (jpegs / image.name).read_bytes()
            # A hard link on this file system (the test folder and the set share it).
            assert os.stat(image).st_ino == os.stat(jpegs / image.name).st_ino
    assert found == expected
    assert sorted(p.name for p in (root / "folders").iterdir() if p.is_dir()) == sorted(classes)


def test_layouts_are_byte_identical_for_the_same_arguments(tmp_path):
    def layouts(root: Path) -> dict:
        gen.ensure_dataset(root, count=4, seed=5, quiet=True)
        return {kind: tree_bytes(root / kind) for kind in gen.FORMATS}

    a, b = layouts(tmp_path / "a"), layouts(tmp_path / "b")
    assert a == b
    assert set(a["yolo"]) == {".vintrel-sample", "names.txt"} | {f"labels/{gen.image_name(i)}.txt" for i in range(4)}
    assert len([k for k in a["folders"] if k.endswith(".jpg")]) == 4


class TestEnsureFormats:
    def test_layouts_missing_beside_a_present_set_are_made(self, tmp_path):
        devkit = gen.ensure_dataset(tmp_path, count=2, seed=1, quiet=True)
        jpg = devkit / "VOC2012/JPEGImages" / f"{gen.image_name(0)}.jpg"
        jpg_time = jpg.stat().st_mtime_ns
        for kind in gen.FORMATS:
            shutil.rmtree(tmp_path / kind)
        gen.ensure_dataset(tmp_path, count=2, seed=1, quiet=True)
        assert jpg.stat().st_mtime_ns == jpg_time  # the VOC set was kept
        assert (tmp_path / "coco/instances_train.json").is_file()
        assert (tmp_path / "yolo/labels" / f"{gen.image_name(1)}.txt").is_file()
        assert len(list((tmp_path / "folders").rglob("*.jpg"))) == 2

    def test_present_layouts_are_kept_and_a_new_set_rewrites_them(self, tmp_path):
        gen.ensure_dataset(tmp_path, count=2, seed=1, quiet=True)
        coco = tmp_path / "coco/instances_train.json"
        coco.write_text("changed")
        gen.ensure_dataset(tmp_path, count=2, seed=1, quiet=True)
        assert coco.read_text() == "changed"
        gen.ensure_dataset(tmp_path, count=3, seed=1, quiet=True)
        assert len(json.loads(coco.read_text())["images"]) == 3
        assert len(list((tmp_path / "yolo/labels").iterdir())) == 3
        assert len(list((tmp_path / "folders").rglob("*.jpg"))) == 3
        assert not list(tmp_path.glob(".*.tmp-*"))

    def test_foreign_layout_folder_is_never_replaced(self, tmp_path):
        (tmp_path / "yolo").mkdir()
        (tmp_path / "yolo" / "mine.txt").write_text("keep")
        with pytest.raises(FileExistsError, match="not made by this generator"):
            gen.ensure_dataset(tmp_path, count=1, quiet=True)
        assert (tmp_path / "yolo" / "mine.txt").read_text() == "keep"
