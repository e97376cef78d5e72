"""Writes the seed corpus of the image-header fuzzer into a folder: small
images of every format whose header the loader reads, in several layouts
(kept out of the repository because they are binary)."""

import sys
from pathlib import Path

import cv2
import numpy as np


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
    }
    count = 0
    for name, image in images.items():
        for extension, params in formats.items():
            if image.dtype != np.uint8 and extension != ".png":
                continue  # only PNG keeps 16 bits; the others would warn and convert
            ok, encoded = cv2.imencode(extension, image, params)
            if ok:
                (out / f"{name}{extension}").write_bytes(encoded.tobytes())
                count += 1
    lossless_webp = cv2.imencode(".webp", images["bgr"], [cv2.IMWRITE_WEBP_QUALITY, 101])[1]
    (out / "lossless.webp").write_bytes(lossless_webp.tobytes())
    progressive = cv2.imencode(".jpg", images["bgr"], [cv2.IMWRITE_JPEG_PROGRESSIVE, 1])[1]
    (out / "progressive.jpg").write_bytes(progressive.tobytes())
    print(f"make_image_seeds: {count + 2} images in {out}")


if __name__ == "__main__":
    main(sys.argv[1])
