"""The built-in sample dataset generator (tools/make_sample_data.py)."""

import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

import cv2
import numpy as np
import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO_ROOT / "tools"))

import make_sample_data as gen  # noqa: E402


def tree_bytes(devkit: Path) -> dict:
    return {p.relative_to(devkit).as_posix(): p.read_bytes() for p in sorted(devkit.rglob("*")) if p.is_file()}


@pytest.fixture(scope="module")
def dataset(tmp_path_factory) -> Path:
    """40 images with the default seed, made once for the checks of content and layout."""
    return gen.ensure_dataset(tmp_path_factory.mktemp("sample"), count=40, quiet=True)


def read_annotation(path: Path) -> ET.Element:
    return ET.parse(path).getroot()


def box_of(element: ET.Element) -> tuple:
    bnd = element.find("bndbox")
    return tuple(int(bnd.find(k).text) for k in ("xmin", "ymin", "xmax", "ymax"))


class TestDeterminism:
    def test_same_seed_gives_identical_bytes_and_prefixes(self, tmp_path):
        a = tree_bytes(gen.ensure_dataset(tmp_path / "a", count=6, seed=5, quiet=True))
        b = tree_bytes(gen.ensure_dataset(tmp_path / "b", count=6, seed=5, quiet=True))
        assert a == b
        assert len([k for k in a if k.endswith(".jpg")]) == 6
        # Image i depends on the seed and i only: a smaller set is a prefix.
        small = tree_bytes(gen.ensure_dataset(tmp_path / "c", count=3, seed=5, quiet=True))
        for name, data in small.items():
            if name.endswith((".jpg", ".xml")):
                assert a[name] == data, name

    def test_other_seed_gives_other_images(self, tmp_path):
        a = tree_bytes(gen.ensure_dataset(tmp_path / "a", count=2, seed=5, quiet=True))
        b = tree_bytes(gen.ensure_dataset(tmp_path / "b", count=2, seed=6, quiet=True))
        jpgs = [k for k in a if k.endswith(".jpg")]
        assert jpgs and all(a[k] != b[k] for k in jpgs)


class TestLayout:
    def test_lists_and_class_file(self, dataset):
        voc = dataset / "VOC2012"
        assert (dataset / "class.txt").read_text().splitlines() == list(gen.CLASSES)
        names = (voc / "ImageSets/Main/train.txt").read_text().splitlines()
        assert names == [gen.image_name(i) for i in range(40)]
        for name in names:
            assert (voc / "JPEGImages" / f"{name}.jpg").is_file()
            assert (voc / "Annotations" / f"{name}.xml").is_file()
        cls_lines = (voc / "ImageSets/Main/train_cls.txt").read_text().splitlines()
        assert [line.split(" ")[0] for line in cls_lines] == names
        for line in cls_lines:
            name, index = line.split(" ")
            objects = read_annotation(voc / "Annotations" / f"{name}.xml").findall("object")
            areas = [(b[2] - b[0] + 1) * (b[3] - b[1] + 1) for b in map(box_of, objects)]
            largest = objects[int(np.argmax(areas))].find("name").text
            assert int(index) == gen.CLASSES.index(largest) + 1, line

    def test_annotations_are_complete_voc_files(self, dataset):
        voc = dataset / "VOC2012"
        for xml in sorted((voc / "Annotations").glob("*.xml")):
            root = read_annotation(xml)
            assert root.tag == "annotation"
            assert root.find("folder").text == "VOC2012"
            assert root.find("filename").text == xml.stem + ".jpg"
            assert root.find("source/database").text
            assert root.find("segmented").text == "0"
            image = cv2.imread(str(voc / "JPEGImages" / root.find("filename").text))
            h, w = image.shape[:2]
            size = root.find("size")
            assert (int(size.find("width").text), int(size.find("height").text),
                    int(size.find("depth").text)) == (w, h, 3), xml.name
            objects = root.findall("object")
            assert objects, xml.name
            for obj in objects:
                assert obj.find("name").text in gen.CLASSES
                assert obj.find("pose").text in gen.POSES
                assert obj.find("difficult").text in ("0", "1")
                x0, y0, x1, y1 = box_of(obj)
                # VOC's 1-based inclusive pixel coordinates.
                assert 1 <= x0 < x1 <= w and 1 <= y0 < y1 <= h, (xml.name, x0, y0, x1, y1)
                touches = x0 == 1 or y0 == 1 or x1 == w or y1 == h
                if obj.find("truncated").text == "1":
                    assert touches, xml.name
                for part in obj.findall("part"):
                    assert obj.find("name").text == "person"
                    px0, py0, px1, py1 = box_of(part)
                    assert x0 <= px0 <= px1 <= x1 and y0 <= py0 <= py1 <= y1

    def test_set_has_the_variety_a_detector_needs(self, dataset):
        classes, truncated, parts, overlaps, widths = set(), 0, 0, 0, []
        for xml in (dataset / "VOC2012/Annotations").glob("*.xml"):
            objects = read_annotation(xml).findall("object")
            boxes = [box_of(o) for o in objects]
            classes |= {o.find("name").text for o in objects}
            truncated += sum(o.find("truncated").text == "1" for o in objects)
            parts += sum(len(o.findall("part")) > 0 for o in objects)
            widths += [b[2] - b[0] for b in boxes]
            overlaps += any(a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]
                            for i, a in enumerate(boxes) for b in boxes[i + 1:])
        assert classes == set(gen.CLASSES)
        assert truncated >= 3 and parts >= 3 and overlaps >= 3
        assert min(widths) < 40 and max(widths) > 200

    def test_jpegs_weigh_what_photos_weigh(self, dataset):
        sizes = [p.stat().st_size for p in (dataset / "VOC2012/JPEGImages").glob("*.jpg")]
        assert 40_000 < np.median(sizes) < 120_000, sizes
        shapes = {cv2.imread(str(p)).shape for p in (dataset / "VOC2012/JPEGImages").glob("*.jpg")}
        assert (375, 500, 3) in shapes


@pytest.mark.parametrize("name", gen.CLASSES)
@pytest.mark.parametrize("size", [(8, 8), (12, 30), (40, 21), (90, 160), (300, 40)])
def test_figure_fills_exactly_its_box(name, size):
    bw, bh = size
    img = np.zeros((400, 400, 3), np.uint8)
    gen._figure(img, np.random.default_rng(1), name, 50, 60, bw, bh)
    ys, xs = np.nonzero(img.max(axis=2))
    assert (xs.min(), ys.min(), xs.max(), ys.max()) == (50, 60, 50 + bw - 1, 60 + bh - 1)


def test_figure_cut_by_the_border_shows_its_visible_part():
    img = np.zeros((100, 100, 3), np.uint8)
    gen._figure(img, np.random.default_rng(2), "bottle", -20, 70, 40, 50)
    ys, xs = np.nonzero(img.max(axis=2))
    assert (xs.min(), ys.min(), xs.max(), ys.max()) == (0, 70, 19, 99)


class TestEnsureDataset:
    def test_present_set_is_kept_and_other_arguments_rewrite_it(self, tmp_path):
        devkit = gen.ensure_dataset(tmp_path, count=2, seed=1, quiet=True)
        jpg = devkit / "VOC2012/JPEGImages" / f"{gen.image_name(0)}.jpg"
        original = jpg.read_bytes()
        jpg.write_bytes(b"changed")  # a kept set is not looked at again
        gen.ensure_dataset(tmp_path, count=2, seed=1, quiet=True)
        assert jpg.read_bytes() == b"changed"
        gen.ensure_dataset(tmp_path, count=3, seed=1, quiet=True)
        assert jpg.read_bytes() == original
        assert len((devkit / "VOC2012/ImageSets/Main/train.txt").read_text().splitlines()) == 3
        assert not list(tmp_path.glob(".VOCdevkit.tmp-*"))

    def test_foreign_devkit_is_never_replaced(self, tmp_path):
        (tmp_path / "VOCdevkit").mkdir()
        (tmp_path / "VOCdevkit" / "mine.txt").write_text("keep")
        with pytest.raises(FileExistsError, match="not made by this generator"):
            gen.ensure_dataset(tmp_path, count=1, quiet=True)
        assert (tmp_path / "VOCdevkit" / "mine.txt").read_text() == "keep"

    def test_command_line(self, tmp_path):
        run = subprocess.run([sys.executable, str(REPO_ROOT / "tools/make_sample_data.py"), "--root",
                              str(tmp_path), "--count", "2"], capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, run.stderr
        assert f"sample dataset: {tmp_path / 'VOCdevkit'}" in run.stdout
        assert (tmp_path / "VOCdevkit/VOC2012/ImageSets/Main/train.txt").read_text().count("\n") == 2
        bad = subprocess.run([sys.executable, str(REPO_ROOT / "tools/make_sample_data.py"), "--count", "0"],
                             capture_output=True, text=True, timeout=60)
        assert bad.returncode == 2 and "--count" in bad.stderr
