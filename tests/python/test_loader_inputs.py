"""What a loader object takes from the files of a dataset: names that stay
inside its folders, folders that exist, names that are not UTF-8, boxes
inside the image and annotation files of a bounded size. Every format (VOC
list files, COCO, YOLO, class folders) is built small in a temporary folder,
with bytes paths where a name is not UTF-8."""

import json
import os
import warnings
from pathlib import Path

import cv2
import numpy as np
import pytest

import vintrel

ROWS, COLS = 16, 32  # powers of two: a box scaled to the same size stays on its pixels
CLASSES = ("cat", "dog")


def image_bytes(index: int) -> bytes:
    r = np.arange(ROWS)[:, None]
    c = np.arange(COLS)[None, :]
    image = np.stack(np.broadcast_arrays((index * 40 + r) % 256, (c * 7) % 256, (r * c) % 256), axis=-1)
    return cv2.imencode(".png", image.astype(np.uint8))[1].tobytes()


def write(path: bytes, data: bytes) -> None:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)


def voc_annotation(boxes) -> bytes:
    objects = "".join(f"<object><name>{CLASSES[c]}</name><bndbox><xmin>{x0}</xmin><ymin>{y0}</ymin>"
                      f"<xmax>{x1}</xmax><ymax>{y1}</ymax></bndbox></object>" for c, x0, y0, x1, y1 in boxes)
    return f"<annotation>{objects}</annotation>".encode()


def yolo_lines(boxes) -> bytes:
    # Every value is dyadic, so the reader's rounding lands on the corners exactly.
    return "".join(f"{c} {(x0 + x1) / 2 / COLS} {(y0 + y1) / 2 / ROWS} {(x1 - x0) / COLS} {(y1 - y0) / ROWS}\n"
                   for c, x0, y0, x1, y1 in boxes).encode()


class Dataset:
    """A small dataset under `root` (bytes) in one format. `entries` maps a
    stem (bytes) to its boxes (class from 0, x0, y0, x1, y1 in pixels);
    `missing` stems are listed but have no image; `broken` ones have an
    image that does not decode."""

    def __init__(self, root: bytes, fmt: str, entries: dict, missing=(), broken=(), image_dir=b"images"):
        self.root, self.fmt = root, fmt
        self.images = os.path.join(root, image_dir)
        self.labels = os.path.join(root, b"labels")
        os.makedirs(self.images, exist_ok=True)
        os.makedirs(self.labels, exist_ok=True)
        self.stems = list(entries) + list(missing) + list(broken)
        for k, (stem, boxes) in enumerate(entries.items()):
            self.add(stem, image_bytes(k), boxes)
        for stem in broken:
            self.add(stem, b"not an image", [])
        for stem in missing:
            self.add(stem, None, [])
        write(os.path.join(root, b"classes.txt"), "".join(c + "\n" for c in CLASSES).encode())
        if fmt.startswith("voc"):
            list_lines = [s + (b" 1" if fmt == "voc-classification" else b"") for s in self.stems]
            write(os.path.join(root, b"list.txt"), b"".join(line + b"\n" for line in list_lines))
        if fmt == "coco":
            self.write_coco({s: e for s, e in entries.items()}, list(missing) + list(broken))

    def add(self, stem: bytes, data, boxes) -> None:
        if self.fmt == "folders":
            stem_dir, _, _ = stem.rpartition(b"/")
            os.makedirs(os.path.join(self.images, stem_dir), exist_ok=True)
        if data is None:
            return  # a missing sample: neither image nor annotation
        if self.fmt != "coco" or b"/" not in stem:
            write(os.path.join(self.images, stem + b".png"), data)
        if self.fmt == "voc":
            write(os.path.join(self.labels, stem + b".xml"), voc_annotation(boxes))
        if self.fmt == "yolo":
            write(os.path.join(self.labels, stem + b".txt"), yolo_lines(boxes))

    def write_coco(self, entries: dict, others) -> None:
        images, annotations = [], []
        for k, stem in enumerate(list(entries) + others):
            images.append({"id": k + 1, "file_name": os.fsdecode(stem) + ".png"})
            for c, x0, y0, x1, y1 in entries.get(stem, []):
                annotations.append({"image_id": k + 1, "category_id": c + 1, "bbox": [x0, y0, x1 - x0, y1 - y0]})
        categories = [{"id": k + 1, "name": name} for k, name in enumerate(CLASSES)]
        write(os.path.join(self.root, b"coco.json"),
              json.dumps({"images": images, "annotations": annotations, "categories": categories}).encode())

    def loader(self, **kw) -> vintrel.Loader:
        kw = {"batch_size": 2, "size": (ROWS, COLS), "shuffle": False, "augment": False, "drop_last": False,
              "threads": 1, **kw}
        path = os.fsdecode
        if self.fmt.startswith("voc"):
            label_type = vintrel.CLASSIFICATION if self.fmt == "voc-classification" else vintrel.DETECTION
            return vintrel.Loader(path(os.path.join(self.root, b"list.txt")),
                                  path(os.path.join(self.root, b"classes.txt")), path(self.images),
                                  path(self.labels), image_type=".png", label_type=label_type, **kw)
        if self.fmt == "coco":
            return vintrel.Loader.coco(path(self.images), path(os.path.join(self.root, b"coco.json")), **kw)
        if self.fmt == "yolo":
            return vintrel.Loader.yolo(path(self.images), path(self.labels),
                                       path(os.path.join(self.root, b"classes.txt")), **kw)
        return vintrel.Loader.folders(path(self.images), **kw)


def run_epoch(loader):
    """(batches, DataError messages) of one epoch, warnings recorded."""
    batches, errors = [], []
    with warnings.catch_warnings(record=True):
        warnings.simplefilter("always")
        iterator = iter(loader)
        while True:
            try:
                batches.append(next(iterator))
            except vintrel.DataError as error:
                errors.append(str(error))
            except StopIteration:
                return batches, errors


def bytes_root(tmp_path: Path) -> bytes:
    return os.fsencode(str(tmp_path))


# ---- names that could leave the dataset's folders ---------------------------


ESCAPES = {
    "parent": b"../outside",
    "parent inside a path": b"sub/../../outside",
    "absolute": None,  # the outside image's absolute stem, filled in per test
}


@pytest.mark.parametrize("fmt", ["voc", "voc-classification", "coco"])
@pytest.mark.parametrize("escape", list(ESCAPES))
def test_names_that_could_leave_the_folder_are_bad_samples(tmp_path, fmt, escape):
    root = bytes_root(tmp_path)
    # A readable image and annotation outside the image folder, where the name points.
    write(os.path.join(root, b"outside.png"), image_bytes(9))
    write(os.path.join(root, b"outside.xml"), voc_annotation([(0, 1, 1, 4, 4)]))
    name = ESCAPES[escape] or os.path.join(root, b"outside")
    data = Dataset(root, fmt, {b"a": [(0, 1, 1, 5, 5)], b"b": [(1, 2, 2, 6, 6)]}, missing=[name])
    for folder in (data.images, data.labels):
        os.makedirs(os.path.join(folder, b"sub"))  # so that "sub/../.." resolves
    # Links inside the dataset are followed: the decision is on the name's text.
    os.symlink(os.path.join(root, b"outside.png"), os.path.join(data.images, b"link.png"))
    os.symlink(os.path.join(root, b"outside.xml"), os.path.join(data.labels, b"link.xml"))
    if fmt.startswith("voc"):
        with open(os.path.join(root, b"list.txt"), "ab") as out:
            out.write(b"link" + (b" 1" if fmt == "voc-classification" else b"") + b"\n")
    entry = os.fsdecode(name) + (".png" if fmt == "coco" else "")
    with data.loader(on_error="skip") as loader:
        batches, errors = run_epoch(loader)
        names = [n for b in batches for n in b.names]
        assert errors == []
        label = " 1" if fmt == "voc-classification" else ""
        assert names == ([n + label for n in ("a", "b", "link")] if fmt != "coco" else ["a.png", "b.png"])
        expected_entry = entry + label
        assert [e for e, _ in loader.bad_samples] == [expected_entry]
        problem = loader.bad_samples[0][1]
        assert f'"{entry}"' in problem and "refused: it could name a file outside" in problem, problem
        assert ("absolute" if escape == "absolute" else '".." component') in problem
    with data.loader(on_error="raise") as loader:
        _, errors = run_epoch(loader)
        assert len(errors) == 1 and f'"{entry}"' in errors[0]


def test_coco_file_names_with_dots_that_stay_inside_are_read(tmp_path):
    root = bytes_root(tmp_path)
    data = Dataset(root, "coco", {b"..a": [(0, 1, 1, 5, 5)], b"sub/./b": [], b"c..": []})
    os.makedirs(os.path.join(data.images, b"sub"))
    write(os.path.join(data.images, b"sub/b.png"), image_bytes(1))
    write(os.path.join(data.images, b"c...png"), image_bytes(2))
    with data.loader(on_error="raise") as loader:
        batches, errors = run_epoch(loader)
    assert errors == [] and [n for b in batches for n in b.names] == ["..a.png", "sub/./b.png", "c...png"]


# ---- folders that are missing ------------------------------------------------


FOLDER_CASES = {
    # format: (the folder made missing, words of the message)
    "voc image folder": ("voc", "images", "image folder"),
    "voc annotation folder": ("voc", "labels", "annotation folder"),
    "voc-classification image folder": ("voc-classification", "images", "image folder"),
    "coco image folder": ("coco", "images", "COCO image folder"),
    "yolo image folder": ("yolo", "images", "YOLO image folder"),
    "yolo label folder": ("yolo", "labels", "YOLO label folder"),
    "class-folder root": ("folders", "images", "class-folder root"),
}


@pytest.mark.parametrize("case", list(FOLDER_CASES))
@pytest.mark.parametrize("kind", ["missing", "a file"])
def test_a_missing_folder_is_refused_at_construction(tmp_path, case, kind):
    fmt, folder, words = FOLDER_CASES[case]
    root = bytes_root(tmp_path)
    stems = {b"c/a": [(0, 1, 1, 5, 5)]} if fmt == "folders" else {b"a": [(0, 1, 1, 5, 5)]}
    data = Dataset(root, fmt, stems)
    path = os.path.join(root, folder.encode())
    os.rename(path, path + b".moved")
    if kind == "a file":
        write(path, b"")
    with pytest.raises(FileNotFoundError) as raised:
        data.loader()
    message = str(raised.value)
    assert words in message and os.fsdecode(path) in message
    assert ("no such directory" if kind == "missing" else "not a directory") in message


def test_a_classification_list_needs_no_annotation_folder(tmp_path):
    data = Dataset(bytes_root(tmp_path), "voc-classification", {b"a": [], b"b": []})
    os.rmdir(data.labels)
    with data.loader() as loader:
        assert [n for b in run_epoch(loader)[0] for n in b.names] == ["a 1", "b 1"]


# ---- names that are not UTF-8 ----------------------------------------------------


NOT_UTF8 = {
    # format: (good stems, the bad sample's stem, its kind, delivered name of a stem)
    "voc": ([b"a", b"b\xff", b"c", b"d\xfe\xfd"], b"z\xfe", "missing", lambda s: s),
    "yolo": ([b"a", b"b\xff", b"c", b"d\xfe\xfd"], b"z\xfe", "broken", lambda s: s + b".png"),
    "folders": ([b"c\xffat/a", b"c\xffat/b\xff", b"c\xffat/c", b"c\xffat/d\xfe"], b"c\xffat/z\xfe", "broken",
                lambda s: s + b".png"),
    # JSON names are Unicode: here the image folder's name is not UTF-8.
    "coco": ([b"a", b"b", b"c", b"d"], b"z", "missing", lambda s: s + b".png"),
}


def not_utf8_dataset(tmp_path: Path, fmt: str) -> tuple:
    good, bad, kind, delivered = NOT_UTF8[fmt]
    entries = {stem: [(0, 1, 1, 5, 5)] for stem in good}
    data = Dataset(bytes_root(tmp_path), fmt, entries, image_dir=b"im\xffages",
                   **{kind: [bad]})
    return data, [os.fsdecode(delivered(s)) for s in good], os.fsdecode(delivered(bad))


@pytest.mark.parametrize("fmt", list(NOT_UTF8))
@pytest.mark.parametrize("policy", ["raise", "skip", "replace"])
def test_names_that_are_not_utf8_reach_python_as_fsdecode_gives_them(tmp_path, fmt, policy):
    data, good, bad = not_utf8_dataset(tmp_path, fmt)
    with data.loader(on_error=policy) as loader:
        if fmt == "folders":
            assert loader.classes == ["c\udcffat"]
        batches, errors = run_epoch(loader)
        names = [n for b in batches for n in b.names]
        # The bad sample is alone in the last batch: the good ones all arrive.
        assert names == good + ([good[0]] if policy == "replace" else [])
        if policy == "raise":
            assert len(errors) == 1 and "\\xff" in errors[0], errors  # the folder's name, escaped
            assert loader.bad_samples == []
            return
        assert errors == []
        assert [entry for entry, _ in loader.bad_samples] == [bad]
        assert "\\xff" in loader.bad_samples[0][1]
        # A checkpoint holds them through JSON and gives them back.
        state = json.loads(json.dumps(loader.state_dict()))
        with data.loader(on_error=policy) as restored:
            restored.load_state_dict(state)
            assert restored.bad_samples == loader.bad_samples
            assert json.loads(json.dumps(restored.state_dict())) == state


@pytest.mark.parametrize("fmt", list(NOT_UTF8))
def test_a_state_saved_mid_epoch_resumes_with_the_same_names(tmp_path, fmt):
    data, good, _ = not_utf8_dataset(tmp_path, fmt)
    with data.loader(on_error="skip", shuffle=True, seed=3) as loader:
        with warnings.catch_warnings(record=True):
            warnings.simplefilter("always")
            iterator = iter(loader)
            next(iterator)
            state = json.loads(json.dumps(loader.state_dict()))
            rest = [list(b.names) for b in iterator]
    with data.loader(on_error="skip", shuffle=True, seed=3) as restored:
        restored.load_state_dict(state)
        assert [list(b.names) for b in run_epoch(restored)[0]] == rest
    assert sum(len(names) for names in rest) > 0


# ---- boxes inside the image --------------------------------------------------


# (class, x0, y0, x1, y1) as the file says it, and what is delivered in pixels
# of the 32 x 16 image with corners as edges (COCO, YOLO) and as inclusive
# pixel columns (VOC), None when the box is dropped.
BOX_CASES = [
    ((0, 2, 3, 10, 8), (2, 3, 10, 8), (2, 3, 10, 8)),
    ((1, 20, 4, 40, 12), (20, 4, 32, 12), (20, 4, 32, 12)),  # past the right edge
    ((0, -6, -2, 6, 6), (0, 0, 6, 6), (0, 0, 6, 6)),  # past the top left corner
    ((1, -20, 2, -12, 6), None, None),  # wholly left
    ((0, 36, 2, 44, 6), None, None),  # wholly right
    ((1, 2, 18, 10, 22), None, None),  # wholly below
    ((0, 4, 16, 12, 20), None, (4, 16, 12, 16)),  # from the last row (VOC numbers from 1) down
    ((1, 5, 5, 5, 9), None, (5, 5, 5, 9)),  # one column: a pixel wide in VOC, nothing with edges
]


@pytest.mark.parametrize("fmt", ["voc", "coco", "yolo"])
@pytest.mark.parametrize("exact", [True, False], ids=["exact", "fast"])
def test_boxes_are_clipped_to_the_image_and_invisible_ones_dropped(tmp_path, fmt, exact):
    data = Dataset(bytes_root(tmp_path), fmt, {b"a": [c[0] for c in BOX_CASES]})
    with data.loader(exact=exact) as loader:
        (batch,), errors = run_epoch(loader)
    assert errors == []
    wanted = [(*pixels, case[0][0] + 1) for case in BOX_CASES
              for pixels in [case[2] if fmt == "voc" else case[1]] if pixels is not None]
    expected = np.array([(x0 / COLS, y0 / ROWS, x1 / COLS, y1 / ROWS, label) for x0, y0, x1, y1, label in wanted],
                        dtype=np.float32)
    np.testing.assert_array_equal(batch.boxes[0], expected)


@pytest.mark.parametrize("fmt", ["voc", "coco", "yolo"])
@pytest.mark.parametrize("exact", [True, False], ids=["exact", "fast"])
def test_every_delivered_box_lies_in_the_image_under_the_random_chain(tmp_path, fmt, exact):
    boxes = [c[0] for c in BOX_CASES] + [(0, -40, -40, 80, 80), (1, 30, 14, 40, 30)]
    data = Dataset(bytes_root(tmp_path), fmt, {bytes([97 + k]): boxes for k in range(6)})
    delivered = 0
    with data.loader(augment=True, exact=exact, seed=5, size=(24, 40), heatmap=True) as loader:
        for _ in range(8):
            batches, errors = run_epoch(loader)
            assert errors == []
            for array in (a for b in batches for a in b.boxes):
                delivered += len(array)
                assert np.all((array[:, :4] >= 0) & (array[:, :4] <= 1)), array
                assert np.all(array[:, 0] <= array[:, 2]) and np.all(array[:, 1] <= array[:, 3]), array
                assert np.all(np.isfinite(array)), array
    assert delivered > 0


# ---- annotation files of a bounded size ----------------------------------------


def sparse(path: bytes, head: bytes, size: int) -> None:
    write(path, head)
    os.truncate(path, size)  # a hole: a few KB on disk


@pytest.mark.parametrize("fmt", ["voc", "yolo"])
def test_an_oversized_annotation_file_is_a_bad_sample_naming_size_and_bound(tmp_path, fmt):
    data = Dataset(bytes_root(tmp_path), fmt, {b"a": [(0, 1, 1, 5, 5)], b"b": [(1, 2, 2, 6, 6)]})
    head = voc_annotation([(0, 1, 1, 5, 5)]) if fmt == "voc" else yolo_lines([(0, 1, 1, 5, 5)])
    label = os.path.join(data.labels, b"b" + (b".xml" if fmt == "voc" else b".txt"))
    sparse(label, head, 256 << 20)
    with data.loader(on_error="skip") as loader:
        batches, _ = run_epoch(loader)
        assert [n for b in batches for n in b.names] == ["a" if fmt == "voc" else "a.png"]
        ((entry, problem),) = loader.bad_samples
    assert entry == ("b" if fmt == "voc" else "b.png")
    assert os.fsdecode(label) in problem and "268435456 bytes" in problem and "67108864 bytes" in problem, problem
    # A file at the bound is read (its NUL bytes are then a syntax problem
    # for YOLO; the XML parser stops at the first).
    sparse(label, head, 64 << 20)
    with data.loader(on_error="skip") as loader:
        run_epoch(loader)
        assert not any("bound" in problem for _, problem in loader.bad_samples), loader.bad_samples
