"""Photo-sized benchmark images in class folders, coded like phone photographs.

    python3 tools/make_sample_data.py --photos 64 --photo-size 4032x3024 --root DIR

writes DIR/<class>/<class>_<i>.jpg for the five sample classes (image i in
class i mod 5). Each picture has what makes a camera JPEG cost what it
costs to decode: a smooth colour field, hard-edged and anti-aliased shapes,
mid-frequency texture and sensor noise, so every block carries detail (a
JPEG of flat colour decodes several times faster). The coding is a phone's:
4:2:0 chroma, quality 90-95, no restart markers, an EXIF APP1 segment first
with an orientation tag on most images (mostly 1, some 6, 8 and 3, a few
untagged), whose pixels are stored unrotated as a camera stores them.

Image i depends only on the seed, i and the size. make_sample_data.py
(ensure_photos) leaves a folder already holding the set for the same
arguments alone, and builds a new set in a temporary folder moved into
place.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass
from pathlib import Path

import cv2
import numpy as np

# The EXIF orientation of image i: index i mod 8 (None: no EXIF segment).
ORIENTATIONS = (1, 6, 1, 1, 8, 1, 3, None)


def parse_size(text: str) -> tuple[int, int]:
    """'4032x3024' -> (4032, 3024); ValueError for anything else."""
    parts = text.lower().split("x")
    if len(parts) != 2 or not all(p.isdigit() for p in parts):
        raise ValueError(f"photo size must be WIDTHxHEIGHT, not {text!r}")
    w, h = int(parts[0]), int(parts[1])
    if not (16 <= w <= 8192 and 16 <= h <= 8192):
        raise ValueError(f"photo size {text!r}: each side must be 16..8192 pixels")
    return w, h


def exif_app1(orientation: int) -> bytes:
    """An APP1 segment: 'Exif\\0\\0' and a little-endian TIFF header whose IFD0
    holds Make and the orientation (SHORT)."""
    make = b"vintrel\0"
    entries = 2
    ifd_end = 8 + 2 + entries * 12 + 4
    tiff = b"II*\0" + struct.pack("<I", 8) + struct.pack("<H", entries)
    tiff += struct.pack("<HHII", 0x010F, 2, len(make), ifd_end)
    tiff += struct.pack("<HHIHH", 0x0112, 3, 1, orientation, 0)
    tiff += struct.pack("<I", 0) + make
    payload = b"Exif\0\0" + tiff
    return b"\xff\xe1" + struct.pack(">H", len(payload) + 2) + payload


def with_exif(jpeg: bytes, orientation: int | None) -> bytes:
    """`jpeg` with an EXIF APP1 segment right after SOI, as cameras write it."""
    if orientation is None:
        return jpeg
    return jpeg[:2] + exif_app1(orientation) + jpeg[2:]


@dataclass(frozen=True)
class Shape:
    """One figure of a photo, as cv2 draws it: kind 0 an ellipse (centre,
    half-axes `size`, `angle` in degrees), 1 a rectangle from `centre` to
    centre + size, 2 a line from `centre` to `end` of `thickness` pixels;
    blended over the picture with weight `alpha`."""
    kind: int
    colour: tuple
    centre: tuple
    size: tuple
    alpha: float
    angle: float = 0.0
    end: tuple = (0, 0)
    thickness: int = 1


def _draw_shape(rng: np.random.Generator, width: int, height: int, scale: float) -> Shape:
    colour = tuple(int(v) for v in rng.integers(0, 256, size=3))
    centre = (int(rng.integers(0, width)), int(rng.integers(0, height)))
    size = (int(rng.integers(5, 90) * scale), int(rng.integers(5, 90) * scale))
    kind = int(rng.integers(0, 3))
    angle, end, thickness = 0.0, (0, 0), 1
    if kind == 0:
        angle = float(rng.uniform(0, 180))
    elif kind == 2:
        end = (int(rng.integers(0, width)), int(rng.integers(0, height)))
        thickness = max(1, int(rng.integers(1, 8) * scale))
    return Shape(kind, colour, centre, size, float(rng.uniform(0.5, 1.0)), angle, end, thickness)


def photo_plan(seed: int, index: int, width: int, height: int):
    """(generator, colour grid, shapes) of image `index`: the draws made
    before its texture and noise, the generator left where those begin."""
    rng = np.random.default_rng([seed, index, width, height])
    grid = rng.integers(20, 236, size=(4, 5, 3), dtype=np.uint8)
    scale = max(width, height) / 500.0
    shapes = [_draw_shape(rng, width, height, scale) for _ in range(int(rng.integers(25, 45)))]
    return rng, grid, shapes


def paint(img: np.ndarray, shape: Shape) -> np.ndarray:
    """`img` with `shape` blended over it (a new picture)."""
    layer = img.copy()
    if shape.kind == 0:
        cv2.ellipse(layer, shape.centre, shape.size, shape.angle, 0, 360, shape.colour, -1, cv2.LINE_AA)
    elif shape.kind == 1:
        corner = (shape.centre[0] + shape.size[0], shape.centre[1] + shape.size[1])
        cv2.rectangle(layer, shape.centre, corner, shape.colour, -1)
    else:
        cv2.line(layer, shape.centre, shape.end, shape.colour, shape.thickness, cv2.LINE_AA)
    return cv2.addWeighted(img, 1.0 - shape.alpha, layer, shape.alpha, 0.0)


def make_photo(seed: int, index: int, width: int, height: int) -> np.ndarray:
    """A photo-like BGR picture of height x width, from (seed, index) alone."""
    rng, grid, shapes = photo_plan(seed, index, width, height)
    img = cv2.resize(grid, (width, height), interpolation=cv2.INTER_CUBIC)
    for shape in shapes:
        img = paint(img, shape)
    # Mid-frequency texture (foliage, fabric, gravel), then sensor noise.
    cells = (max(2, width // 12), max(2, height // 12))
    texture = rng.integers(-22, 23, size=(cells[1], cells[0], 1), dtype=np.int16)
    texture = cv2.resize(texture, (width, height), interpolation=cv2.INTER_LINEAR)
    noise = rng.integers(-7, 8, size=(height, width, 3), dtype=np.int16)
    noise += texture[:, :, None]
    return cv2.add(img, noise, dtype=cv2.CV_8U)


def encode_photo(img: np.ndarray, quality: int, orientation: int | None) -> bytes:
    params = [cv2.IMWRITE_JPEG_QUALITY, quality, cv2.IMWRITE_JPEG_RST_INTERVAL, 0]
    if hasattr(cv2, "IMWRITE_JPEG_SAMPLING_FACTOR"):
        params += [cv2.IMWRITE_JPEG_SAMPLING_FACTOR, cv2.IMWRITE_JPEG_SAMPLING_FACTOR_420]
    ok, data = cv2.imencode(".jpg", img, params)
    if not ok:
        raise RuntimeError("JPEG encoding failed")
    return with_exif(data.tobytes(), orientation)


def photo_name(classes, index: int) -> tuple[str, str]:
    """(class folder, file name) of image `index`."""
    cls = classes[index % len(classes)]
    return cls, f"{cls}_{index:05d}.jpg"


def stamp_text(count: int, seed: int, size: tuple[int, int]) -> str:
    return f"photos {count} seed {seed} size {size[0]}x{size[1]}\n"


def write_photos(folder: Path, classes, count: int, seed: int, size: tuple[int, int], progress=None) -> None:
    for cls in classes:
        (folder / cls).mkdir(parents=True, exist_ok=True)
    for i in range(count):
        rng = np.random.default_rng([seed, i])
        quality = int(rng.integers(90, 96))
        cls, name = photo_name(classes, i)
        data = encode_photo(make_photo(seed, i, *size), quality, ORIENTATIONS[i % len(ORIENTATIONS)])
        (folder / cls / name).write_bytes(data)
        if progress:
            progress(i + 1, count)
