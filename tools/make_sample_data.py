#!/usr/bin/env python3
"""Generate vintrel's built-in sample dataset: synthetic photos in the VOC layout.

    python3 tools/make_sample_data.py                  # data/sample, 320 images
    python3 tools/make_sample_data.py --root DIR --count 48 --seed 7
    python3 tools/make_sample_data.py --photos 64 --photo-size 4032x3024 --root DIR

Writes under ROOT:

    VOCdevkit/class.txt                              class names, one a line
    VOCdevkit/VOC2012/JPEGImages/<name>.jpg          about 500 x 375, JPEG quality 90
    VOCdevkit/VOC2012/Annotations/<name>.xml         Pascal VOC annotation
    VOCdevkit/VOC2012/ImageSets/Main/train.txt       detection list: one name a line
    VOCdevkit/VOC2012/ImageSets/Main/train_cls.txt   classification list: "name index"

The pictures cost what real photos cost to decode and augment: smooth coloured
backgrounds with soft blobs, texture and sensor-like noise, and objects of five
classes drawn as simple shaded figures, of several sizes, some overlapping and
some cut by the image border. Each box is the tight extent of its figure,
written in VOC's 1-based inclusive pixel coordinates. Person objects carry
head, hand and foot parts with boxes of their own.

The output depends only on --seed and --count (image i is made from the seed
and i alone, so a smaller count yields a prefix of a larger set): the same
arguments give byte-identical files. A dataset already present with the same
arguments is left alone; the set is built in a temporary folder and moved into
place, so an interrupted run never leaves a half-written dataset behind.

The class index of train_cls.txt is the class's line number in class.txt
(from 1, as the box labels), taken from the image's largest object.

Beside VOCdevkit, the same images and labels in the other layouts vintrel
reads, converted from the VOC files:

    coco/instances_train.json       COCO: file_name relative to JPEGImages,
                                    categories 1.. in class.txt order, bbox
                                    [xmin, ymin, xmax - xmin, ymax - ymin]
    yolo/names.txt                  YOLO: class.txt's lines
    yolo/labels/<name>.txt          "class cx cy w h" per object (class from
                                    0), fractions of the image size written
                                    with 10 decimals; images: JPEGImages
    folders/<class>/<name>.jpg      class folders: the train_cls.txt class,
                                    hard links to JPEGImages where possible

Each reads back as exactly the VOC boxes (the integer corners of the XML)
and classes. Each of these folders is stamped and built like VOCdevkit:
kept when present for the same arguments, written anew otherwise, never
replaced when this generator did not make it.

With --photos N, it writes instead N photo-sized pictures coded like phone
photographs into class folders, ROOT/<class>/<class>_<i>.jpg (default ROOT
data/photos-WxH), for the classification benchmark: see sample_photos.py.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import sys
from dataclasses import dataclass, field
from pathlib import Path
from xml.etree import ElementTree

import cv2
import numpy as np

CLASSES = ("person", "car", "dog", "bicycle", "bottle")
DEFAULT_COUNT = 320
DEFAULT_SEED = 2012
JPEG_QUALITY = 90
STAMP_NAME = ".vintrel-sample"
FORMATS = ("coco", "yolo", "folders")
YOLO_DIGITS = 10
REPO_ROOT = Path(__file__).resolve().parent.parent
DEFAULT_ROOT = REPO_ROOT / "data" / "sample"

# Image sizes (width, height) with their weights: mostly VOC's landscape 500 x 375.
SIZES = ((500, 375), (500, 333), (375, 500), (500, 400))
SIZE_WEIGHTS = (0.6, 0.15, 0.15, 0.1)

# Width / height of each class's figure, before a random stretch.
ASPECT = {"person": 0.42, "car": 1.9, "dog": 1.35, "bicycle": 1.6, "bottle": 0.33}
POSES = ("Unspecified", "Frontal", "Left", "Right", "Rear")


@dataclass
class Part:
    name: str
    box: tuple[int, int, int, int]  # 0-based inclusive x0, y0, x1, y1


@dataclass
class Obj:
    name: str
    box: tuple[int, int, int, int]  # 0-based inclusive, clipped to the image
    truncated: int
    difficult: int
    pose: str
    parts: list[Part] = field(default_factory=list)


# ---------------------------------------------------------------- drawing ---

def _colour(rng: np.random.Generator, lo: int = 30, hi: int = 230) -> tuple[int, int, int]:
    return tuple(int(v) for v in rng.integers(lo, hi, size=3))


def _shade(colour, factor: float) -> tuple[int, int, int]:
    return tuple(int(np.clip(c * factor, 0, 255)) for c in colour)


def _smooth_field(rng: np.random.Generator, w: int, h: int, cells: int, channels: int) -> np.ndarray:
    """Random values on a coarse grid, upsampled smoothly to h x w."""
    grid = rng.uniform(0.0, 1.0, size=(cells, cells, channels)).astype(np.float32)
    out = cv2.resize(grid, (w, h), interpolation=cv2.INTER_CUBIC)
    return out.reshape(h, w, channels)


def _background(rng: np.random.Generator, w: int, h: int) -> np.ndarray:
    """A smooth colour gradient with soft blobs, lines and fine texture."""
    base = np.array(_colour(rng, 40, 200), np.float32)
    tint = _smooth_field(rng, w, h, 3, 3) * 120.0 - 60.0
    img = np.clip(base + tint, 0, 255).astype(np.uint8)
    for _ in range(int(rng.integers(4, 9))):  # out-of-focus scenery, half transparent
        centre = (int(rng.integers(0, w)), int(rng.integers(0, h)))
        axes = (int(rng.integers(20, w // 2)), int(rng.integers(15, h // 2)))
        blob = img.copy()
        cv2.ellipse(blob, centre, axes, float(rng.uniform(0, 180)), 0, 360, _colour(rng), -1, cv2.LINE_AA)
        img = cv2.addWeighted(img, 0.45, blob, 0.55, 0.0)
    for _ in range(int(rng.integers(2, 6))):
        p1 = (int(rng.integers(0, w)), int(rng.integers(0, h)))
        p2 = (int(rng.integers(0, w)), int(rng.integers(0, h)))
        cv2.line(img, p1, p2, _colour(rng), int(rng.integers(2, 12)), cv2.LINE_AA)
    img = cv2.GaussianBlur(img, (0, 0), float(rng.uniform(4.0, 9.0)))
    texture = (_smooth_field(rng, w, h, 40, 1) - 0.5) * 40.0
    return np.clip(img.astype(np.float32) + texture, 0, 255).astype(np.uint8)


def _draw_figure(layer: np.ndarray, rng, name: str) -> list[Part]:
    """Draws one figure of class `name` filling the BGRA layer; returns its parts in layer pixels."""
    bh, bw = layer.shape[:2]
    x0, y0, x1, y1 = 0, 0, bw - 1, bh - 1
    c = _colour(rng)
    dark = _shade(c, 0.55)
    aa = cv2.LINE_AA

    def o(colour):  # opaque
        return (*colour, 255)

    if name == "person":
        head_r = max(2, min(bw // 4, bh // 9))
        hx = bw // 2
        cv2.circle(layer, (hx, head_r), head_r, o(_colour(rng, 120, 230)), -1, aa)
        torso_top, torso_bottom = 2 * head_r, int(bh * 0.62)
        cv2.rectangle(layer, (bw // 6, torso_top), (x1 - bw // 6, torso_bottom), o(c), -1)
        arm_y = torso_top + max(1, bh // 20)
        hand_y = torso_top + bh // 4
        cv2.rectangle(layer, (0, arm_y), (bw // 6, hand_y), o(dark), -1)
        cv2.rectangle(layer, (x1 - bw // 6, arm_y), (x1, hand_y), o(dark), -1)
        leg_w = max(1, bw // 5)
        cv2.rectangle(layer, (bw // 5, torso_bottom), (bw // 5 + leg_w, y1), o(dark), -1)
        cv2.rectangle(layer, (x1 - bw // 5 - leg_w, torso_bottom), (x1 - bw // 5, y1), o(dark), -1)
        hand = max(1, bw // 8)
        foot = max(1, bh // 14)
        return [
            Part("head", (hx - head_r, 0, hx + head_r, 2 * head_r)),
            Part("hand", (0, hand_y - hand, bw // 6, hand_y)),
            Part("hand", (x1 - bw // 6, hand_y - hand, x1, hand_y)),
            Part("foot", (bw // 5, y1 - foot, bw // 5 + leg_w, y1)),
        ]
    if name == "car":
        wheel = max(2, min(bh // 5, bw // 5))
        body_top = bh // 3
        cv2.rectangle(layer, (0, body_top), (x1, y1 - wheel), o(c), -1)
        cabin = np.array([[bw // 5, body_top], [bw // 3, 0], [x1 - bw // 4, 0], [x1 - bw // 8, body_top]], np.int32)
        cv2.fillPoly(layer, [cabin], o(_shade(c, 0.85)), aa)
        cv2.rectangle(layer, (bw // 3 + 3, 3), (x1 - bw // 4 - 3, body_top - 2), o((200, 190, 170)), -1)
        for wx in (bw // 4, x1 - bw // 4):
            cv2.circle(layer, (wx, y1 - wheel), wheel, o((25, 25, 25)), -1, aa)
        return []
    if name == "dog":
        head_r = max(2, bh // 5)
        cv2.ellipse(layer, ((bw - head_r) // 2, bh // 2), (max(1, (bw - 2 * head_r) // 2), max(1, bh // 4)),
                    0, 0, 360, o(c), -1, aa)
        cv2.circle(layer, (x1 - head_r, head_r), head_r, o(_shade(c, 1.15)), -1, aa)
        leg_w = max(1, bw // 12)
        for lx in (bw // 6, bw // 3, x1 - bw // 3, x1 - bw // 5):
            cv2.rectangle(layer, (lx, bh // 2), (lx + leg_w, y1), o(dark), -1)
        cv2.line(layer, (bw // 8, bh // 2), (0, bh // 4), o(dark), max(1, bw // 25), aa)
        return []
    if name == "bicycle":
        r = max(2, min(bh // 2 - 1, bw // 4))
        wheels = ((r, y1 - r), (x1 - r, y1 - r))
        rim = max(1, r // 6)
        for centre in wheels:
            cv2.circle(layer, centre, max(1, r - rim // 2), o((30, 30, 30)), rim, aa)
        t = max(1, bw // 40)
        seat = (bw // 2 - bw // 8, bh // 8)
        bar = (x1 - r, 0)
        hub = (bw // 2, y1 - r)
        for p, q in ((wheels[0], seat), (seat, wheels[1]), (wheels[0], hub), (hub, bar), (bar, wheels[1])):
            cv2.line(layer, p, q, o(c), t, aa)
        cv2.rectangle(layer, (seat[0] - bw // 12, 0), (seat[0] + bw // 12, max(1, bh // 16)), o(dark), -1)
        return []
    # bottle
    neck_w = max(1, bw // 3)
    cx = bw // 2
    cv2.rectangle(layer, (cx - neck_w // 2, 0), (cx + neck_w // 2, bh // 4), o(dark), -1)
    cv2.rectangle(layer, (0, bh // 4), (x1, y1), o(c), -1)
    cv2.rectangle(layer, (bw // 5, bh // 2), (x1 - bw // 5, bh * 3 // 4), o(_colour(rng, 150, 250)), -1)
    return []


def _figure(img: np.ndarray, rng, name: str, x0: int, y0: int, bw: int, bh: int) -> list[Part]:
    """Draws one figure into the box (x0, y0, bw, bh) of `img`; returns its parts in image pixels.

    The figure is drawn on a layer of exactly the box's size, so it never
    spills out of its box, and it touches all four sides of it. The box may
    reach beyond the image: the image shows only its visible part.
    """
    layer = np.zeros((bh, bw, 4), np.uint8)
    parts = _draw_figure(layer, rng, name)
    h, w = img.shape[:2]
    ix0, iy0, ix1, iy1 = max(0, x0), max(0, y0), min(w, x0 + bw), min(h, y0 + bh)
    if ix0 < ix1 and iy0 < iy1:
        piece = layer[iy0 - y0:iy1 - y0, ix0 - x0:ix1 - x0].astype(np.float32)
        alpha = piece[:, :, 3:] / 255.0
        target = img[iy0:iy1, ix0:ix1].astype(np.float32)
        img[iy0:iy1, ix0:ix1] = np.rint(target * (1.0 - alpha) + piece[:, :, :3] * alpha).astype(np.uint8)
    return [Part(p.name, (p.box[0] + x0, p.box[1] + y0, p.box[2] + x0, p.box[3] + y0)) for p in parts]


def _place(rng, w: int, h: int, name: str, previous: list[tuple[int, int, int, int]]):
    """Chooses an unclipped box (x0, y0, bw, bh); it may reach beyond the image."""
    scale = float(rng.choice([0.12, 0.2, 0.3, 0.45, 0.65], p=[0.2, 0.25, 0.25, 0.2, 0.1]))
    aspect = ASPECT[name] * float(rng.uniform(0.85, 1.2))
    area = scale * scale * w * h
    bw = max(8, int(round(np.sqrt(area * aspect))))
    bh = max(8, int(round(np.sqrt(area / aspect))))
    bw, bh = min(bw, w - 2), min(bh, h - 2)
    if previous and rng.uniform() < 0.35:  # overlap an earlier object
        px0, py0, px1, py1 = previous[int(rng.integers(0, len(previous)))]
        x0 = int(rng.integers(px0 - bw // 2, px1 - bw // 4 + 1))
        y0 = int(rng.integers(py0 - bh // 2, py1 - bh // 4 + 1))
    elif rng.uniform() < 0.25:  # cut by the image border
        x0 = int(rng.choice([-bw // 3, w - 2 * bw // 3, int(rng.integers(0, w - bw))]))
        y0 = int(rng.choice([-bh // 4, h - 3 * bh // 4, int(rng.integers(0, h - bh))]))
    else:
        x0 = int(rng.integers(0, w - bw))
        y0 = int(rng.integers(0, h - bh))
    return x0, y0, bw, bh


def _clip(box, w: int, h: int):
    x0, y0, x1, y1 = box
    return max(0, x0), max(0, y0), min(w - 1, x1), min(h - 1, y1)


def make_image(seed: int, index: int) -> tuple[np.ndarray, list[Obj]]:
    """Image number `index` of the set made with `seed`, and its objects."""
    rng = np.random.default_rng([seed, index])
    w, h = SIZES[int(rng.choice(len(SIZES), p=SIZE_WEIGHTS))]
    img = _background(rng, w, h)
    objects: list[Obj] = []
    placed: list[tuple[int, int, int, int]] = []
    for _ in range(int(rng.choice([1, 2, 3, 4, 5, 6], p=[0.15, 0.25, 0.25, 0.15, 0.12, 0.08]))):
        name = CLASSES[int(rng.integers(0, len(CLASSES)))]
        x0, y0, bw, bh = _place(rng, w, h, name, placed)
        full = (x0, y0, x0 + bw - 1, y0 + bh - 1)
        box = _clip(full, w, h)
        if box[2] - box[0] < 4 or box[3] - box[1] < 4:
            continue  # hardly anything of it would be visible: leave it out
        parts = _figure(img, rng, name, x0, y0, bw, bh)
        placed.append(box)
        visible_parts = [Part(p.name, _clip(p.box, w, h)) for p in parts
                         if _clip(p.box, w, h) == p.box]
        objects.append(Obj(name, box, int(box != full), int(bw * bh < 900),
                           POSES[int(rng.integers(0, len(POSES)))], visible_parts))
    # Sensor noise over everything, so the JPEG weighs what a photo weighs.
    noise = rng.normal(0.0, 9.0, size=img.shape).astype(np.float32)
    img = np.clip(img.astype(np.float32) + noise, 0, 255).astype(np.uint8)
    return img, objects


# ---------------------------------------------------------------- writing ---

def _bndbox(box, indent: str) -> str:
    x0, y0, x1, y1 = box  # 0-based inclusive -> VOC 1-based inclusive
    return (f"{indent}<bndbox>\n"
            f"{indent}\t<xmin>{x0 + 1}</xmin>\n{indent}\t<ymin>{y0 + 1}</ymin>\n"
            f"{indent}\t<xmax>{x1 + 1}</xmax>\n{indent}\t<ymax>{y1 + 1}</ymax>\n"
            f"{indent}</bndbox>\n")


def annotation_xml(name: str, width: int, height: int, objects: list[Obj]) -> str:
    """The VOC annotation of one image, tab-indented as VOC's own files."""
    out = ["<annotation>\n", "\t<folder>VOC2012</folder>\n", f"\t<filename>{name}.jpg</filename>\n",
           "\t<source>\n", "\t\t<database>The vintrel sample database</database>\n",
           "\t\t<annotation>vintrel sample generator</annotation>\n", "\t\t<image>synthetic</image>\n",
           "\t</source>\n",
           f"\t<size>\n\t\t<width>{width}</width>\n\t\t<height>{height}</height>\n\t\t<depth>3</depth>\n\t</size>\n",
           "\t<segmented>0</segmented>\n"]
    for obj in objects:
        out.append(f"\t<object>\n\t\t<name>{obj.name}</name>\n\t\t<pose>{obj.pose}</pose>\n"
                   f"\t\t<truncated>{obj.truncated}</truncated>\n\t\t<difficult>{obj.difficult}</difficult>\n")
        out.append(_bndbox(obj.box, "\t\t"))
        for part in obj.parts:
            out.append(f"\t\t<part>\n\t\t\t<name>{part.name}</name>\n")
            out.append(_bndbox(part.box, "\t\t\t"))
            out.append("\t\t</part>\n")
        out.append("\t</object>\n")
    out.append("</annotation>\n")
    return "".join(out)


def image_name(index: int) -> str:
    return f"2012_{index + 1:06d}"


def _largest_class(objects: list[Obj]) -> int:
    def area(o: Obj) -> int:
        return (o.box[2] - o.box[0] + 1) * (o.box[3] - o.box[1] + 1)
    return CLASSES.index(max(objects, key=area).name) + 1 if objects else 1


def write_dataset(devkit: Path, count: int, seed: int, progress=None) -> None:
    """Writes the whole set into `devkit` (the VOCdevkit folder, created here)."""
    voc = devkit / "VOC2012"
    images, annotations, lists = voc / "JPEGImages", voc / "Annotations", voc / "ImageSets" / "Main"
    for folder in (images, annotations, lists):
        folder.mkdir(parents=True, exist_ok=True)
    (devkit / "class.txt").write_text("".join(c + "\n" for c in CLASSES))
    det_lines, cls_lines = [], []
    for i in range(count):
        name = image_name(i)
        img, objects = make_image(seed, i)
        ok, jpg = cv2.imencode(".jpg", img, [cv2.IMWRITE_JPEG_QUALITY, JPEG_QUALITY])
        if not ok:
            raise RuntimeError(f"cannot encode {name}.jpg")
        (images / f"{name}.jpg").write_bytes(jpg.tobytes())
        (annotations / f"{name}.xml").write_text(annotation_xml(name, img.shape[1], img.shape[0], objects))
        det_lines.append(name + "\n")
        cls_lines.append(f"{name} {_largest_class(objects)}\n")
        if progress:
            progress(i + 1, count)
    (lists / "train.txt").write_text("".join(det_lines))
    (lists / "train_cls.txt").write_text("".join(cls_lines))


def stamp_text(count: int, seed: int) -> str:
    return f"count {count}\nseed {seed}\n"


# ------------------------------------------------ the other dataset layouts ---

@dataclass
class VocImage:
    name: str
    width: int
    height: int
    boxes: list[tuple[str, tuple[int, int, int, int]]]  # class name, VOC xmin ymin xmax ymax


def read_voc(devkit: Path) -> tuple[list[str], list[VocImage], dict[str, int]]:
    """The class names, the images of train.txt with their boxes, and the train_cls.txt class per image.

    Boxes are what the VOC reader takes: the "bndbox" of each object element
    (not of its parts), as integers.
    """
    voc = devkit / "VOC2012"
    classes = (devkit / "class.txt").read_text().splitlines()
    images = []
    for name in (voc / "ImageSets/Main/train.txt").read_text().splitlines():
        root = ElementTree.parse(voc / "Annotations" / f"{name}.xml").getroot()
        size = root.find("size")
        boxes = [(obj.find("name").text,
                  tuple(int(obj.find("bndbox").find(k).text) for k in ("xmin", "ymin", "xmax", "ymax")))
                 for obj in root.findall("object")]
        images.append(VocImage(name, int(size.find("width").text), int(size.find("height").text), boxes))
    labels = dict(line.split(" ") for line in (voc / "ImageSets/Main/train_cls.txt").read_text().splitlines())
    return classes, images, {name: int(index) for name, index in labels.items()}


def _json_array(items: list[str]) -> str:
    return "[\n" + ",\n".join(items) + "\n]"


def coco_json(classes: list[str], images: list[VocImage]) -> str:
    """The COCO annotation file of the set: one image per line, one annotation per line."""
    category = {name: k + 1 for k, name in enumerate(classes)}
    image_lines, annotation_lines = [], []
    for image_id, image in enumerate(images, start=1):
        image_lines.append(json.dumps({"id": image_id, "file_name": f"{image.name}.jpg", "width": image.width,
                                       "height": image.height, "license": 1}))
        for name, (x0, y0, x1, y1) in image.boxes:
            annotation_lines.append(json.dumps({
                "id": len(annotation_lines) + 1, "image_id": image_id, "category_id": category[name],
                "bbox": [x0, y0, x1 - x0, y1 - y0], "area": (x1 - x0) * (y1 - y0), "iscrowd": 0,
                "segmentation": [[x0, y0, x1, y0, x1, y1, x0, y1]]}))
    categories = [json.dumps({"id": k + 1, "name": name, "supercategory": "object"}) for k, name in enumerate(classes)]
    info = json.dumps({"description": "The vintrel sample database", "version": "1.0", "year": 2012})
    licenses = json.dumps([{"id": 1, "name": "synthetic", "url": ""}])
    return (f'{{"info": {info},\n"licenses": {licenses},\n"images": {_json_array(image_lines)},\n'
            f'"annotations": {_json_array(annotation_lines)},\n"categories": {_json_array(categories)}}}\n')


def yolo_line(class_index: int, box: tuple[int, int, int, int], width: int, height: int,
              digits: int = YOLO_DIGITS) -> str:
    """The YOLO line of `box`: round((cx -/+ w/2) * size) gives back its integer corners."""
    x0, y0, x1, y1 = box
    values = ((x0 + x1) / (2 * width), (y0 + y1) / (2 * height), (x1 - x0) / width, (y1 - y0) / height)
    return f"{class_index} " + " ".join(f"{v:.{digits}f}" for v in values) + "\n"


def _link_or_copy(source: Path, target: Path) -> None:
    try:
        os.link(source, target)
    except OSError:  # another file system, or one without hard links
        shutil.copyfile(source, target)


def write_format(kind: str, folder: Path, devkit: Path) -> None:
    """Writes the layout `kind` (one of FORMATS) of the set in `devkit` into `folder` (created here)."""
    classes, images, labels = read_voc(devkit)
    if kind == "coco":
        folder.mkdir(parents=True)
        (folder / "instances_train.json").write_text(coco_json(classes, images))
    elif kind == "yolo":
        (folder / "labels").mkdir(parents=True)
        (folder / "names.txt").write_text("".join(c + "\n" for c in classes))
        for image in images:
            lines = [yolo_line(classes.index(name), box, image.width, image.height) for name, box in image.boxes]
            (folder / "labels" / f"{image.name}.txt").write_text("".join(lines))
    else:
        jpegs = devkit / "VOC2012" / "JPEGImages"
        for name in classes:
            (folder / name).mkdir(parents=True)
        for image in images:
            _link_or_copy(jpegs / f"{image.name}.jpg", folder / classes[labels[image.name] - 1] / f"{image.name}.jpg")


def write_in_place(target: Path, write, stamp: str) -> None:
    """Runs write(folder) on a temporary folder beside `target`, stamps it with
    `stamp` and moves it into place, replacing `target`: an interrupted run
    never leaves a half-written folder behind."""
    tmp = target.parent / f".{target.name}.tmp-{os.getpid()}"
    shutil.rmtree(tmp, ignore_errors=True)
    try:
        write(tmp)
        (tmp / STAMP_NAME).write_text(stamp)
        if target.exists():
            shutil.rmtree(target)
        os.replace(tmp, target)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def ensure_format(root: Path, kind: str, devkit: Path, stamp: str, rebuild: bool) -> Path:
    """Makes sure ROOT/<kind> holds the layout of the set in `devkit`; returns its path.

    Written anew when its stamp differs from `stamp` or `rebuild` is set; a
    folder this generator did not write raises FileExistsError.
    """
    target = root / kind
    if target.exists():
        if not (target / STAMP_NAME).is_file():
            raise FileExistsError(f"{target} exists and was not made by this generator; not touching it")
        if (target / STAMP_NAME).read_text() == stamp and not rebuild:
            return target
    write_in_place(target, lambda tmp: write_format(kind, tmp, devkit), stamp)
    return target


def ensure_dataset(root: Path = DEFAULT_ROOT, count: int = DEFAULT_COUNT, seed: int = DEFAULT_SEED,
                   force: bool = False, quiet: bool = False) -> Path:
    """Makes sure ROOT/VOCdevkit holds the set for (count, seed), and ROOT/coco, ROOT/yolo
    and ROOT/folders its other layouts; returns the VOCdevkit path.

    A VOCdevkit (or layout) folder that this generator did not write is never
    replaced: that raises FileExistsError.
    """
    root = Path(root)
    devkit = root / "VOCdevkit"
    stamp = devkit / STAMP_NAME
    if devkit.exists():
        if not stamp.is_file():
            raise FileExistsError(f"{devkit} exists and was not made by this generator; not touching it")
        if stamp.read_text() == stamp_text(count, seed) and not force:
            for kind in FORMATS:
                ensure_format(root, kind, devkit, stamp_text(count, seed), rebuild=False)
            return devkit
    root.mkdir(parents=True, exist_ok=True)
    live = sys.stderr.isatty()

    def report(done: int, total: int) -> None:
        if quiet or not (done == total or (live and done % 10 == 0)):
            return
        end = "\n" if done == total else ""
        print(f"\rsample dataset: {done}/{total} images", end=end, file=sys.stderr, flush=True)

    write_in_place(devkit, lambda tmp: write_dataset(tmp, count, seed, report), stamp_text(count, seed))
    # A new VOCdevkit: the layouts made from the old one (and linked to its
    # images) are made again.
    for kind in FORMATS:
        ensure_format(root, kind, devkit, stamp_text(count, seed), rebuild=True)
    return devkit


def ensure_photos(root: Path, count: int, seed: int, size: tuple[int, int], force: bool = False,
                  quiet: bool = False) -> Path:
    """Makes sure ROOT holds the phone-like photos for (count, seed, size) in
    class folders (sample_photos.py); returns ROOT. A non-empty ROOT this
    generator did not write raises FileExistsError."""
    import sample_photos  # beside this file

    root = Path(root)
    stamp = sample_photos.stamp_text(count, seed, size)
    if root.exists() and any(root.iterdir()):
        if not (root / STAMP_NAME).is_file():
            raise FileExistsError(f"{root} holds files this generator did not write; not touching it")
        if (root / STAMP_NAME).read_text() == stamp and not force:
            return root
    root.parent.mkdir(parents=True, exist_ok=True)

    def report(done: int, total: int) -> None:
        if not quiet and (done == total or (sys.stderr.isatty() and done % 4 == 0)):
            print(f"\rphotos: {done}/{total}", end="\n" if done == total else "", file=sys.stderr, flush=True)

    write_in_place(root, lambda tmp: sample_photos.write_photos(tmp, CLASSES, count, seed, size, report), stamp)
    return root


def photos_job(parser: argparse.ArgumentParser, args):
    """What --photos asks for: (label, function making it)."""
    import sample_photos  # beside this file

    if args.photos < 1:
        parser.error("--photos must be at least 1")
    try:
        size = sample_photos.parse_size(args.photo_size)
    except ValueError as exc:
        parser.error(str(exc))
    root = args.root if args.root != DEFAULT_ROOT else REPO_ROOT / "data" / f"photos-{size[0]}x{size[1]}"
    return "photos", lambda: ensure_photos(root, args.photos, args.seed, size, args.force, args.quiet)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", type=Path, default=DEFAULT_ROOT,
                        help="dataset root; VOCdevkit/ is made inside it (default: data/sample of the repository)")
    parser.add_argument("--count", type=int, default=DEFAULT_COUNT, help="number of images (default 320)")
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED, help="generator seed (default 2012)")
    parser.add_argument("--force", action="store_true", help="write the set again even when it is present")
    parser.add_argument("--quiet", action="store_true", help="print nothing but errors")
    parser.add_argument("--photos", type=int, default=None, metavar="N",
                        help="write N phone-like photos in class folders instead of the sample dataset")
    parser.add_argument("--photo-size", default="4032x3024", metavar="WxH",
                        help="size of the --photos pictures (default 4032x3024)")
    args = parser.parse_args(argv)
    if args.count < 1:
        parser.error("--count must be at least 1")
    if args.photos is not None:
        label, make = photos_job(parser, args)
    else:
        label, make = "sample dataset", lambda: ensure_dataset(args.root, args.count, args.seed, args.force, args.quiet)
    try:
        made = make()
    except FileExistsError as exc:
        print(f"make_sample_data: {exc}", file=sys.stderr)
        return 1
    if not args.quiet:
        print(f"{label}: {made}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
