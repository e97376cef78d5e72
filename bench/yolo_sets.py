"""The YOLO sections' datasets: the benchmark's photos copied into the YOLO
layout both loaders read,

    ROOT/images/<name>.jpg    hard links to the source pictures (copies
                              across file systems)
    ROOT/labels/<name>.txt    "class cx cy w h" per box, fractions of the
                              picture as decoders deliver it (EXIF
                              orientation applied)
    ROOT/names.txt            the class names, one a line

made from either source set:

- the detection section's VOC sample set (VOCdevkit, ~500 x 375): its VOC
  boxes converted with the sample generator's own conversion
  (tools/make_sample_data.py yolo_line);
- a folder of phone-like photos (tools/make_sample_data.py --photos): the
  generator draws each photo's figures from its seed, so the boxes of its
  ellipses and rectangles are drawn again from the same seed
  (sample_photos.photo_plan) and turned into the frame the photo's EXIF
  orientation shows. Lines are no objects and have no box.
"""

import math
import os
import re
import shutil
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TOOLS = ROOT / "tools"

# The classes of the photos' boxes: the kinds of figure sample_photos draws.
PHOTO_CLASSES = ("ellipse", "rectangle")
# Boxes narrower or lower than this, once clipped to the picture, are left out.
MIN_BOX_SIDE = 2
_STAMP = re.compile(r"photos (\d+) seed (\d+) size (\d+)x(\d+)\s*$")
_PHOTO_NAME = re.compile(r"^.+_(\d+)\.jpg$")


def _tools():
    import sys

    if str(TOOLS) not in sys.path:
        sys.path.insert(0, str(TOOLS))


@dataclass(frozen=True)
class YoloSet:
    """A dataset in the YOLO layout: its folders, names file and image count."""
    root: Path
    count: int

    @property
    def images(self):
        return self.root / "images"

    @property
    def labels(self):
        return self.root / "labels"

    @property
    def names(self):
        return self.root / "names.txt"


# ---- boxes ------------------------------------------------------------------------

def shape_box(shape):
    """(x0, y0, x1, y1) in pixel edges of what cv2 fills for `shape` (a
    sample_photos.Shape), or None for a line. An ellipse's box is the extent
    of its half-axes turned by its angle; a rectangle's holds both corners."""
    cx, cy = shape.centre
    if shape.kind == 0:
        a, b = shape.size
        t = math.radians(shape.angle)
        hx = math.hypot(a * math.cos(t), b * math.sin(t))
        hy = math.hypot(a * math.sin(t), b * math.cos(t))
        return (cx - hx, cy - hy, cx + hx + 1, cy + hy + 1)
    if shape.kind == 1:
        return (cx, cy, cx + shape.size[0] + 1, cy + shape.size[1] + 1)
    return None


def clipped_fractions(box, width, height):
    """`box` (pixel edges) clipped to a width x height picture as (cx, cy,
    w, h) fractions of it, or None when less than MIN_BOX_SIDE remains."""
    x0, y0 = max(0.0, box[0]), max(0.0, box[1])
    x1, y1 = min(float(width), box[2]), min(float(height), box[3])
    if x1 - x0 < MIN_BOX_SIDE or y1 - y0 < MIN_BOX_SIDE:
        return None
    return ((x0 + x1) / (2 * width), (y0 + y1) / (2 * height), (x1 - x0) / width, (y1 - y0) / height)


def oriented(box, orientation):
    """(cx, cy, w, h) fractions of the stored picture -> the same box in the
    picture its EXIF `orientation` shows (None: no tag). The generator writes
    orientations 1, 3, 6 and 8 only; the others raise ValueError."""
    cx, cy, w, h = box
    if orientation in (None, 1):
        return box
    if orientation == 3:  # turned half round
        return (1 - cx, 1 - cy, w, h)
    if orientation == 6:  # shown turned a quarter clockwise: stored (x, y) -> (H - y, x)
        return (1 - cy, cx, h, w)
    if orientation == 8:  # a quarter anticlockwise: stored (x, y) -> (y, W - x)
        return (cy, 1 - cx, h, w)
    raise ValueError(f"EXIF orientation {orientation} is not one the photo generator writes")


def label_line(class_index, box):
    return f"{class_index} " + " ".join(f"{v:.6f}" for v in box) + "\n"


def photo_label_lines(seed, index, size):
    """The label lines of photo `index` of a set made with `seed` at `size`
    (width, height): one per ellipse or rectangle that shows at least
    MIN_BOX_SIDE pixels each way, in the frame its orientation shows."""
    _tools()
    import sample_photos

    width, height = size
    _, _, shapes = sample_photos.photo_plan(seed, index, width, height)
    orientation = sample_photos.ORIENTATIONS[index % len(sample_photos.ORIENTATIONS)]
    lines = []
    for shape in shapes:
        box = shape_box(shape)
        fractions = None if box is None else clipped_fractions(box, width, height)
        if fractions is not None:
            lines.append(label_line(shape.kind, oriented(fractions, orientation)))
    return lines


# ---- the copies ---------------------------------------------------------------------

def link_or_copy(source, target):
    try:
        os.link(source, target)
    except OSError:  # another file system, or one without hard links
        shutil.copyfile(source, target)


def _new_layout(target, names):
    target = Path(target)
    (target / "images").mkdir(parents=True)
    (target / "labels").mkdir()
    (target / "names.txt").write_text("".join(n + "\n" for n in names))
    return target


def copy_voc(devkit, target):
    """The VOC set in `devkit` (VOC2012/JPEGImages, Annotations, train.txt)
    in the YOLO layout at `target` (made here); returns its YoloSet."""
    _tools()
    import make_sample_data

    classes, images, _ = make_sample_data.read_voc(Path(devkit))
    target = _new_layout(target, classes)
    jpegs = Path(devkit) / "VOC2012" / "JPEGImages"
    for image in images:
        link_or_copy(jpegs / f"{image.name}.jpg", target / "images" / f"{image.name}.jpg")
        lines = [make_sample_data.yolo_line(classes.index(name), box, image.width, image.height)
                 for name, box in image.boxes]
        (target / "labels" / f"{image.name}.txt").write_text("".join(lines))
    return YoloSet(target, len(images))


def photo_stamp(root):
    """(count, seed, (width, height)) of the photo set at `root`, from the
    generator's stamp; ValueError when it has none."""
    _tools()
    import make_sample_data

    stamp = Path(root) / make_sample_data.STAMP_NAME
    match = _STAMP.match(stamp.read_text()) if stamp.is_file() else None
    if not match:
        raise ValueError(f"{root} is no photo set of tools/make_sample_data.py --photos "
                         f"(no photo stamp {stamp.name}): its boxes cannot be drawn again")
    count, seed, width, height = (int(g) for g in match.groups())
    return count, seed, (width, height)


def copy_photos(root, target):
    """The photo set at `root` (class folders of the generator) in the YOLO
    layout at `target` (made here), boxes drawn again from its seed; returns
    its YoloSet. ValueError for a folder the generator did not make."""
    _, seed, size = photo_stamp(root)
    target = _new_layout(target, PHOTO_CLASSES)
    count = 0
    for path in sorted(Path(root).glob("*/*.jpg")):
        match = _PHOTO_NAME.match(path.name)
        if not match:
            raise ValueError(f"{path}: not a photo name of the generator (<class>_<index>.jpg)")
        link_or_copy(path, target / "images" / path.name)
        lines = photo_label_lines(seed, int(match.group(1)), size)
        (target / "labels" / f"{path.stem}.txt").write_text("".join(lines))
        count += 1
    if count == 0:
        raise ValueError(f"no photos in the class folders of {root}")
    return YoloSet(target, count)
