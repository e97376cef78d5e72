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


def make_photo(seed: int, index: int, width: int, height: int) -> np.ndarray:
    """A photo-like BGR picture of height x width, from (seed, index) alone."""
    rng = np.random.default_rng([seed, index, width, height])
    grid = rng.integers(20, 236, size=(4, 5, 3), dtype=np.uint8)
    img = cv2.resize(grid, (width, height), interpolation=cv2.INTER_CUBIC)
    scale = max(width, height) / 500.0
    for _ in range(int(rng.integers(25, 45))):
        colour = tuple(int(v) for v in rng.integers(0, 256, size=3))
        centre = (int(rng.integers(0, width)), int(rng.integers(0, height)))
        size = (int(rng.integers(5, 90) * scale), int(rng.integers(5, 90) * scale))
        layer = img.copy()
        kind = int(rng.integers(0, 3))
        if kind == 0:
            cv2.ellipse(layer, centre, size, float(rng.uniform(0, 180)), 0, 360, colour, -1, cv2.LINE_AA)
        elif kind == 1:
            cv2.rectangle(layer, centre, (centre[0] + size[0], centre[1] + size[1]), colour, -1)
        else:
            end = (int(rng.integers(0, width)), int(rng.integers(0, height)))
            cv2.line(layer, centre, end, colour, max(1, int(rng.integers(1, 8) * scale)), cv2.LINE_AA)
        alpha = float(rng.uniform(0.5, 1.0))
        img = cv2.addWeighted(img, 1.0 - alpha, layer, alpha, 0.0)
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
