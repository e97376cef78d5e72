"""Shared fixtures: small generated datasets and a queue that every test
leaves empty.

The batch queue is process-wide: a producer that one test starts would hand
its batches to the next test. The autouse fixture ``empty_queue`` drains the
queue (and so waits for every producer the test started) before and after
each test.
"""

import inspect
import json
import os
import subprocess
import sys
import textwrap
import threading
from dataclasses import dataclass, field
from pathlib import Path
from typing import List, Sequence, Tuple

import cv2
import numpy as np
import pytest

import vintrel

CLASSES = ("cat", "dog", "bird")
IMAGE_ROWS, IMAGE_COLS = 24, 32

# A box as (class name, xmin, ymin, xmax, ymax) in pixels.
Box = Tuple[str, int, int, int, int]


def pattern_image(index: int, rows: int = IMAGE_ROWS, cols: int = IMAGE_COLS) -> np.ndarray:
    """An 8-bit BGR image that differs between indices and changes under
    every flip and rotation."""
    r = np.arange(rows, dtype=np.int64)[:, None]
    c = np.arange(cols, dtype=np.int64)[None, :]
    blue = (index * 7 + r * 3) % 256
    green = (index * 13 + c * 5) % 256
    red = (index * 29 + r * c) % 256
    return np.stack(np.broadcast_arrays(blue, green, red), axis=-1).astype(np.uint8)


def voc_xml(boxes: Sequence[Box]) -> str:
    objects = "".join(
        f"<object><name>{name}</name><bndbox><xmin>{x0}</xmin><ymin>{y0}</ymin>"
        f"<xmax>{x1}</xmax><ymax>{y1}</ymax></bndbox></object>\n"
        for name, x0, y0, x1, y1 in boxes
    )
    return (
        "<annotation>\n<filename>x.png</filename>\n"
        f"<size><width>{IMAGE_COLS}</width><height>{IMAGE_ROWS}</height><depth>3</depth></size>\n"
        f"{objects}</annotation>\n"
    )


def default_boxes(index: int) -> List[Box]:
    return [(CLASSES[index % 3], 2 + index % 5, 3, 20, 15 + index % 7), ("dog", 10, 8, 30, 22)]


@dataclass
class Dataset:
    """A dataset on disk: images/<name>.png, annotations/<name>.xml,
    list.txt and classes.txt."""

    root: Path
    names: List[str]
    label_type: "vintrel.LABEL_TYPE"
    boxes: List[List[Box]] = field(default_factory=list)
    labels: List[int] = field(default_factory=list)

    @property
    def image_dir(self) -> str:
        return str(self.root / "images") + "/"

    @property
    def label_dir(self) -> str:
        return str(self.root / "annotations") + "/"

    @property
    def list_file(self) -> str:
        return str(self.root / "list.txt")

    @property
    def class_file(self) -> str:
        return str(self.root / "classes.txt")

    def image_path(self, index: int) -> Path:
        return self.root / "images" / f"{self.names[index]}.png"

    def annotation_path(self, index: int) -> Path:
        return self.root / "annotations" / f"{self.names[index]}.xml"

    def image(self, index: int) -> np.ndarray:
        return cv2.imread(str(self.image_path(index)), cv2.IMREAD_COLOR)

    def loader_args(self, batch_size, out_h=16, out_w=20, heatmap=None, shuffle=False,
                    thread_num=2) -> tuple:
        """The fourteen arguments of vintrel.args_init for this dataset."""
        if heatmap is None:
            heatmap = self.label_type == vintrel.DETECTION
        return (
            batch_size, out_h, out_w, self.image_dir, self.label_dir, self.list_file,
            self.class_file, ".png", self.label_type, ".xml", heatmap, shuffle, thread_num, False,
        )

    def loader(self, batch_size, **options):
        return vintrel.args_init(*self.loader_args(batch_size, **options))

    def loader_source(self, batch_size, **options) -> str:
        """Python source of the args_init call, for scripts run in a subprocess."""
        args = list(self.loader_args(batch_size, **options))
        args[8] = f"vintrel.LABEL_TYPE({int(args[8])})"
        return "vintrel.args_init(" + ", ".join(a if i == 8 else repr(a) for i, a in enumerate(args)) + ")"


def write_dataset(root: Path, entries: int, label_type, image=pattern_image) -> Dataset:
    (root / "images").mkdir(parents=True)
    (root / "annotations").mkdir()
    names = [f"s{i:03d}" for i in range(entries)]
    data = Dataset(root, names, label_type)
    lines = []
    for i, name in enumerate(names):
        assert cv2.imwrite(str(data.image_path(i)), image(i))
        boxes = default_boxes(i)
        data.boxes.append(boxes)
        data.annotation_path(i).write_text(voc_xml(boxes))
        data.labels.append(i % 7 + 1)
        lines.append(name if label_type == vintrel.DETECTION else f"{name} {i % 7 + 1}")
    (root / "list.txt").write_text("\n".join(lines) + "\n")
    (root / "classes.txt").write_text("\n".join(CLASSES) + "\n")
    return data


@pytest.fixture
def detection_data(tmp_path) -> Dataset:
    """35 detection samples."""
    return write_dataset(tmp_path / "det", 35, vintrel.DETECTION)


@pytest.fixture
def classification_data(tmp_path) -> Dataset:
    """35 classification samples with labels 1..7."""
    return write_dataset(tmp_path / "cls", 35, vintrel.CLASSICATION)


@pytest.fixture
def make_dataset(tmp_path):
    """Builds further datasets: make_dataset(entries, label_type, image=...)."""
    count = [0]

    def build(entries, label_type=vintrel.DETECTION, image=pattern_image):
        count[0] += 1
        return write_dataset(tmp_path / f"data{count[0]}", entries, label_type, image)

    return build


DRAIN_LIMIT_SECONDS = 60


def drain_queue():
    """Takes batches until the pass is over (every producer finished and the
    queue empty). Fails the test instead of hanging when that takes too long."""
    finished = threading.Event()

    def drain():
        take = vintrel.next_batch_detection
        while True:
            try:
                take()
            except StopIteration:
                break
            except vintrel.DataError:
                pass
            except RuntimeError:
                # A batch of the other label type is queued: take it with
                # the other reader.
                take = (vintrel.next_batch_classification if take is vintrel.next_batch_detection
                        else vintrel.next_batch_detection)
        finished.set()

    worker = threading.Thread(target=drain, daemon=True)
    worker.start()
    worker.join(DRAIN_LIMIT_SECONDS)
    if not finished.is_set():
        pytest.fail(f"the batch queue did not drain within {DRAIN_LIMIT_SECONDS} s")


@pytest.fixture(autouse=True)
def empty_queue():
    drain_queue()
    yield
    drain_queue()


@pytest.fixture
def slow_dataset(make_dataset) -> Dataset:
    """16 detection samples of 2000 x 2000 noise: a batch of 8 takes the
    producer well over a second even with every core loading samples, so a
    script can act while it is mid-batch. Four grey levels keep the files
    small (4 MB each) without making them quicker to decode."""
    levels = np.random.default_rng(7).integers(0, 4, (2000, 2000, 3), dtype=np.uint8)
    noise = levels * np.uint8(60)
    return make_dataset(16, image=lambda index: noise)


# Helpers for scripts run in a subprocess.
CHILD_HELPERS = """
import errno, os, signal, sys, threading, time
import vintrel

def take_all():
    outcome = []
    while True:
        try:
            outcome.append(len(vintrel.next_batch_detection().images))
        except vintrel.DataError:
            outcome.append("DataError")
        except StopIteration:
            return outcome
"""


def run_script(source: str, timeout: float = 60) -> subprocess.CompletedProcess:
    """Runs CHILD_HELPERS and `source` in a fresh interpreter, so
    process-wide state and the way the process ends are its own."""
    return subprocess.run(
        [sys.executable, "-c", CHILD_HELPERS + textwrap.dedent(source)],
        capture_output=True, text=True, timeout=timeout,
        env={**os.environ, "PYTHONUNBUFFERED": "1"},
    )


def assert_no_crash_report(result: subprocess.CompletedProcess) -> None:
    for text in ("terminate called", "Fatal Python error", "Segmentation fault", "Aborted"):
        assert text not in result.stderr, result.stderr


# ---- loader objects (vintrel.Loader) -------------------------------------------

OUT_H, OUT_W = 16, 20  # heatmap grid 4 x 5


def loader_options(data, **options) -> dict:
    """The Loader keywords for a conftest dataset: small output, fixed seed."""
    chosen = dict(label_type=data.label_type, image_type=".png", batch_size=4, size=(OUT_H, OUT_W), seed=5,
                  threads=2)
    chosen.update(options)
    return chosen


def open_loader(data, list_file=None, **options):
    return vintrel.Loader(list_file or data.list_file, data.class_file, data.image_dir, data.label_dir,
                          **loader_options(data, **options))


def images_and_boxes(loader):
    """Every batch of an epoch as (images, boxes), copied."""
    return [(b.images.copy(), [x.copy() for x in b.boxes or []]) for b in loader]


def whole_and_resumed(data, **options):
    """(a whole epoch, the epoch resumed on one thread from the state after
    two batches), each as images_and_boxes gives it."""
    with open_loader(data, **options) as whole:
        batches = images_and_boxes(whole)
    with open_loader(data, **options) as first:
        iterator = iter(first)
        next(iterator), next(iterator)
        state = first.state_dict()
    with open_loader(data, **{**options, "threads": 1}) as resumed:
        resumed.load_state_dict(state)
        return batches, images_and_boxes(resumed)


def loader_source(data, list_file=None, **options) -> str:
    """Python source of the same Loader call, for scripts run in a subprocess."""
    chosen = loader_options(data, **options)
    label_type = f"vintrel.LABEL_TYPE({int(chosen.pop('label_type'))})"
    paths = ", ".join(repr(p) for p in (list_file or data.list_file, data.class_file, data.image_dir,
                                         data.label_dir))
    return f"vintrel.Loader({paths}, label_type={label_type}, **{chosen!r})"


def batch_digest(batch):
    """SHA-256 over a batch's names, arrays (with shape and type), boxes and labels."""
    import hashlib
    import numpy as np

    digest = hashlib.sha256(repr((list(batch.names), batch.epoch, batch.index)).encode())
    arrays = [batch.images, batch.heatmaps, batch.labels] + list(batch.boxes or [])
    for array in arrays:
        if array is None:
            digest.update(b"None")
            continue
        digest.update(repr((array.shape, str(array.dtype))).encode())
        digest.update(np.ascontiguousarray(array).tobytes())
    return digest.hexdigest()


def epoch_digests(iterator):
    """(names, digest) of every batch an iterator hands out."""
    return [(list(batch.names), batch_digest(batch)) for batch in iterator]


def task_count() -> int:
    """Native threads of this process."""
    return len(os.listdir("/proc/self/task"))


# Prepended to Loader scripts run in a subprocess (after CHILD_HELPERS).
LOADER_CHILD_HELPERS = "import json\n" + inspect.getsource(batch_digest) + inspect.getsource(epoch_digests) + \
    inspect.getsource(task_count)


def run_loader_script(source: str, timeout: float = 120):
    return run_script(LOADER_CHILD_HELPERS + inspect.cleandoc(source) + "\n", timeout=timeout)


def result_line(result, tag: str):
    """The JSON after `tag` on the script's output line that starts with it."""
    assert result.returncode == 0, result.stderr
    line = next(l for l in result.stdout.splitlines() if l.startswith(tag + " "))
    return json.loads(line[len(tag) + 1:])


# ---- the sample data's layouts (tools/make_sample_data.py) ---------------------

def sample_layouts(folder: Path, count: int) -> Path:
    """The sample photos (JPEG) in every layout under `folder`: VOCdevkit,
    coco, yolo and folders."""
    sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
    import make_sample_data

    return Path(make_sample_data.ensure_dataset(folder, count=count, quiet=True)).parent


def open_sample_loader(sample: Path, constructor: str, **keywords):
    """A loader over the sample_layouts() dataset by `constructor`: "Loader"
    (VOC), "coco", "yolo", "folders" or "shards" (the VOC dataset packed)."""
    voc = sample / "VOCdevkit"
    images = voc / "VOC2012" / "JPEGImages"
    if constructor == "Loader":
        return vintrel.Loader(voc / "VOC2012/ImageSets/Main/train.txt", voc / "class.txt", images,
                              voc / "VOC2012/Annotations", **keywords)
    if constructor == "coco":
        return vintrel.Loader.coco(images, sample / "coco" / "instances_train.json", **keywords)
    if constructor == "yolo":
        return vintrel.Loader.yolo(images, sample / "yolo" / "labels", sample / "yolo" / "names.txt", **keywords)
    if constructor == "shards":
        return vintrel.Loader.shards(packed_sample(sample), **keywords)
    return vintrel.Loader.folders(sample / "folders", **keywords)


def packed_sample(sample: Path) -> Path:
    """The manifest of the sample_layouts() VOC dataset packed into shards
    under sample/shards (packed on the first call)."""
    manifest = sample / "shards" / "manifest.json"
    if not manifest.exists():
        with open_sample_loader(sample, "Loader", augment=False, shuffle=False) as source:
            vintrel.pack(source, sample / "shards", shard_bytes=1 << 20, progress=False)
    return manifest


# ---- what this build has -------------------------------------------------------

def skip_unless_built(keywords=(), steps=()):
    """Skips the calling test when the module lacks one of the Loader
    `keywords` or chain `steps` it needs (the presets name some that come
    with later builds), naming every one it lacks."""
    known = {row[0] for row in vintrel._keywords()}
    missing = [f"keyword {k}" for k in keywords if k not in known]
    missing += [f"step {s}" for s in steps if s not in vintrel.STEPS]
    if missing:
        pytest.skip("this build of vintrel has no " + ", ".join(missing))


def write_box_labels(root: Path, classes, truth) -> None:
    """The labels of `truth` (entry name -> (width, height, boxes), boxes
    (class name, x0, y0, x1, y1) in whole pixels, images `<name>.jpg`) in
    the VOC (root/voc), YOLO (root/yolo) and COCO (root/coco.json) layouts,
    with root/classes.txt and root/list.txt in the entries' order."""
    import json
    classes = list(classes)
    for folder in ("voc", "yolo"):
        (root / folder).mkdir(parents=True, exist_ok=True)
    coco = {"images": [], "annotations": [], "categories": [{"id": k + 1, "name": c} for k, c in enumerate(classes)]}
    for index, (name, (w, h, boxes)) in enumerate(truth.items()):
        (root / "voc" / f"{name}.xml").write_text("<annotation>" + "".join(
            f"<object><name>{c}</name><bndbox><xmin>{x0}</xmin><ymin>{y0}</ymin><xmax>{x1}</xmax>"
            f"<ymax>{y1}</ymax></bndbox></object>" for c, x0, y0, x1, y1 in boxes) + "</annotation>")
        (root / "yolo" / f"{name}.txt").write_text("".join(
            f"{classes.index(c)} {(x0 + x1) / 2 / w:.9f} {(y0 + y1) / 2 / h:.9f} {(x1 - x0) / w:.9f} "
            f"{(y1 - y0) / h:.9f}\n" for c, x0, y0, x1, y1 in boxes))
        coco["images"].append({"id": index + 1, "file_name": f"{name}.jpg", "width": w, "height": h})
        for c, x0, y0, x1, y1 in boxes:
            coco["annotations"].append({"id": len(coco["annotations"]) + 1, "image_id": index + 1,
                                        "category_id": classes.index(c) + 1, "bbox": [x0, y0, x1 - x0, y1 - y0],
                                        "area": (x1 - x0) * (y1 - y0), "iscrowd": 0})
    (root / "coco.json").write_text(json.dumps(coco))
    (root / "classes.txt").write_text("".join(c + "\n" for c in classes))
    (root / "list.txt").write_text("".join(f"{name}\n" for name in truth))
