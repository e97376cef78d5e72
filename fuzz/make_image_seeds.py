"""Writes the seed corpus of the image-header fuzzer into a folder: small
images of every format whose header the loader reads, in several layouts,
and the cases the header check exists for: a JPEG frame header behind
thousands of padding segments, PNM headers with comments, and images whose
content is another format than their name says (kept out of the repository
because they are binary)."""

import struct
import sys
from pathlib import Path

import cv2
import numpy as np


def encode(extension: str, image: np.ndarray, params=()) -> bytes:
    ok, encoded = cv2.imencode(extension, image, list(params))
    assert ok, extension
    return encoded.tobytes()


def padded_jpeg(jpeg: bytes, comments: int) -> bytes:
    """`jpeg` with `comments` empty comment segments after its start of
    image: the frame header comes only after all of them."""
    return jpeg[:2] + b"\xff\xfe\x00\x02" * comments + jpeg[2:]


def frame_behind_padding(width: int, height: int, comments: int) -> bytes:
    """Start of image, empty comments and a frame header declaring the size."""
    frame = bytes([8]) + struct.pack(">HH", height, width) + bytes([3, 1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1])
    return b"\xff\xd8" + b"\xff\xfe\x00\x02" * comments + b"\xff\xc0" + struct.pack(">H", len(frame) + 2) + frame


def main(folder: str) -> None:
    out = Path(folder)
    out.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(7)
    images = {
        "bgr": rng.integers(0, 256, (9, 13, 3), dtype=np.uint8),
        "gray": rng.integers(0, 256, (5, 3), dtype=np.uint8),
        "bgra": rng.integers(0, 256, (4, 6, 4), dtype=np.uint8),
        "deep": rng.integers(0, 65536, (3, 7), dtype=np.uint16),
    }
    formats = {
        ".png": [], ".jpg": [cv2.IMWRITE_JPEG_QUALITY, 60],
        ".bmp": [], ".webp": [cv2.IMWRITE_WEBP_QUALITY, 80],
        ".tif": [], ".ppm": [], ".ras": [],
    }
    seeds = {}
    for name, image in images.items():
        for extension, params in formats.items():
            if image.dtype != np.uint8 and extension not in (".png", ".tif"):
                continue  # only PNG and TIFF keep 16 bits; the others would warn and convert
            if extension == ".ppm" and image.ndim == 3 and image.shape[2] != 3:
                continue
            if extension == ".ppm" and image.ndim == 2:
                extension = ".pgm"
            seeds[f"{name}{extension}"] = encode(extension, image, params)
    bgr = images["bgr"]
    seeds["lossless.webp"] = encode(".webp", bgr, [cv2.IMWRITE_WEBP_QUALITY, 101])
    seeds["progressive.jpg"] = encode(".jpg", bgr, [cv2.IMWRITE_JPEG_PROGRESSIVE, 1])
    seeds["ascii.ppm"] = encode(".ppm", bgr, [cv2.IMWRITE_PXM_BINARY, 0])
    seeds["bits.pbm"] = encode(".pbm", images["gray"])
    seeds["comments.ppm"] = b"P6 #size follows\n13\r#height\n9\n255\n" + bgr.tobytes()
    # Padding: a decodable JPEG behind 3000 empty comments, and a frame header
    # declaring 12000 x 12000 behind 4000 (scripts/fuzz.sh keeps inputs within
    # 16 KiB).
    seeds["padded.jpg"] = padded_jpeg(encode(".jpg", bgr), 3000)
    seeds["padded_frame_12000.jpg"] = frame_behind_padding(12000, 12000, 4000)
    # Content, not name: a TIFF and a PNM saved under a JPEG name.
    seeds["tiff_named.jpg"] = encode(".tif", bgr)
    seeds["ppm_named.jpg"] = encode(".ppm", bgr)
    for name, data in seeds.items():
        (out / name).write_bytes(data)
    print(f"make_image_seeds: {len(seeds)} images in {out}")


if __name__ == "__main__":
    main(sys.argv[1])
