#!/usr/bin/env python3
"""One epoch of a vintrel detection loader, with a picture of the first batch.

    python3 tools/demo.py [--root DIR] [--out PNG] [--batch-size N] [--seed N]
    python3 tools/demo.py --chain imagenet|yolo [--root DIR] [--out DIR] [--samples N] [--size PX] [--seed N]

Opens a `vintrel.Loader` with centre-point heatmaps over a VOC-layout dataset
(by default the built-in sample dataset in data/sample, generated here when
absent), takes every batch of one epoch from Python under a progress bar with
the rate in images per second, then writes a picture of the first batch:
every image of the batch in a grid, mapped back from the normalised floats to
the photo it was, with its boxes, class names and its centre heatmap laid
over it as a colour map. It prints the picture's path and the epoch's
throughput.

With --chain, it shows instead what each step of a preset's training chain
(vintrel.presets) does: for every prefix of the chain (no step, the first,
the first two, ... all) it makes a loader with the same seed, in list order
(shuffle=False, every pixel decoded: decode="full"), takes its first batch
and writes one picture of its first samples, <out>/<chain>_<k>_<step>.png
(k steps, the last of them named; "none" for k = 0). Each sample draws the
same numbers for the same steps, so picture k + 1 is picture k with step
k + 1 applied. "imagenet" runs over the class folders (class names under
the images), "yolo" over the YOLO layout (boxes and class names drawn).
"""

from __future__ import annotations

import argparse
import math
import sys
import time
from pathlib import Path

import cv2
import numpy as np
from tqdm import tqdm

REPO_ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(Path(__file__).resolve().parent))

import make_sample_data  # noqa: E402  (the generator beside this file)
import vintrel  # noqa: E402

# The loader's normalisation, blue channel first, on the 0..1 scale.
BGR_MEAN = np.array(vintrel.DEFAULT_MEAN, np.float32)
BGR_STD = np.array(vintrel.DEFAULT_STD, np.float32)

# One colour per class index (BGR), cycled for larger indices.
PALETTE = ((255, 64, 0), (0, 200, 255), (255, 0, 200), (0, 255, 128), (255, 255, 0), (128, 128, 255))


def denormalise(image: np.ndarray, mean=BGR_MEAN, std=BGR_STD) -> np.ndarray:
    """A prepared float image (h, w, 3) back to the 8-bit photo in its own
    channel order: (x * std + mean) * 255, the statistics in that order."""
    pixels = (image * np.asarray(std, np.float32) + np.asarray(mean, np.float32)) * 255.0
    return np.clip(np.rint(pixels), 0, 255).astype(np.uint8)


def heat_overlay(photo: np.ndarray, heat: np.ndarray) -> np.ndarray:
    """Lays a centre heatmap (h, w) with values 0..1 over the photo as a colour map.

    The map covers the whole photo (its grid is HEATMAP_DOWNSCALE times
    coarser than the loader's output, whatever the photo's size here). Each
    pixel is blended with the map's colour in proportion to the heat, so cold
    areas keep the photo and peaks show in full colour.
    """
    h, w = photo.shape[:2]
    heat = cv2.resize(np.clip(heat, 0.0, 1.0), (w, h), interpolation=cv2.INTER_LINEAR)
    colour = cv2.applyColorMap(np.rint(heat * 255).astype(np.uint8), cv2.COLORMAP_JET)
    alpha = (0.65 * heat)[:, :, None]
    return np.rint(photo * (1.0 - alpha) + colour * alpha).astype(np.uint8)


def class_name(label: float, class_names: list[str]) -> str:
    index = int(round(label))
    return class_names[index - 1] if 1 <= index <= len(class_names) else str(index)


def draw_boxes(tile: np.ndarray, rows, class_names: list[str]) -> None:
    """Draws box rows [xmin/w, ymin/h, xmax/w, ymax/h, label] onto the tile, in place."""
    h, w = tile.shape[:2]
    for xmin, ymin, xmax, ymax, label in rows:
        p1 = (int(round(xmin * w)), int(round(ymin * h)))
        p2 = (int(round(xmax * w)) - 1, int(round(ymax * h)) - 1)
        colour = PALETTE[(int(round(label)) - 1) % len(PALETTE)]
        cv2.rectangle(tile, p1, p2, colour, 2, cv2.LINE_AA)
        text = class_name(label, class_names)
        (tw, th), base = cv2.getTextSize(text, cv2.FONT_HERSHEY_SIMPLEX, 0.45, 1)
        y = max(p1[1], th + base)
        cv2.rectangle(tile, (p1[0], y - th - base), (p1[0] + tw + 2, y), colour, -1)
        cv2.putText(tile, text, (p1[0] + 1, y - base), cv2.FONT_HERSHEY_SIMPLEX, 0.45, (0, 0, 0), 1, cv2.LINE_AA)


def batch_picture(batch, class_names: list[str], tile_size: int = 320, gap: int = 4) -> np.ndarray:
    """Every image of a detection batch (images (N, H, W, 3), boxes, heatmaps
    (N, 5, h, w) or None) in a grid, with boxes, names and centre heatmap."""
    count = len(batch.images)
    columns = max(1, math.ceil(math.sqrt(count)))
    rows = max(1, math.ceil(count / columns))
    sheet = np.full((rows * (tile_size + gap) + gap, columns * (tile_size + gap) + gap, 3), 32, np.uint8)
    for i, image in enumerate(batch.images):
        tile = cv2.resize(denormalise(image), (tile_size, tile_size), interpolation=cv2.INTER_AREA)
        if batch.heatmaps is not None:
            tile = heat_overlay(tile, batch.heatmaps[i, 0])
        draw_boxes(tile, batch.boxes[i], class_names)
        r, c = divmod(i, columns)
        y, x = gap + r * (tile_size + gap), gap + c * (tile_size + gap)
        sheet[y:y + tile_size, x:x + tile_size] = tile
    return sheet


# ---- --chain: a picture after each step of a preset's chain -----------------

# Each sample's tile in a chain picture, and the caption band above them.
CHAIN_TILE = 256
CAPTION = 28
CHAINS = ("imagenet", "yolo")


def step_name(step) -> str:
    return step if isinstance(step, str) else step[0]


def draw_label(tile: np.ndarray, text: str) -> None:
    """A class name in the tile's top-left corner, on a dark band, in place."""
    (tw, th), base = cv2.getTextSize(text, cv2.FONT_HERSHEY_SIMPLEX, 0.6, 1)
    cv2.rectangle(tile, (0, 0), (tw + 6, th + base + 6), (0, 0, 0), -1)
    cv2.putText(tile, text, (3, th + 3), cv2.FONT_HERSHEY_SIMPLEX, 0.6, (255, 255, 255), 1, cv2.LINE_AA)


def step_picture(batch, keywords: dict, class_names: list[str], caption: str, gap: int = 4) -> np.ndarray:
    """The batch's samples side by side (CHAIN_TILE pixels square each) under
    a caption: boxes and class names for detection, the class name for
    classification."""
    count = len(batch.images)
    sheet = np.full((CAPTION + CHAIN_TILE + gap, count * (CHAIN_TILE + gap) + gap, 3), 32, np.uint8)
    cv2.putText(sheet, caption, (gap, CAPTION - 8), cv2.FONT_HERSHEY_SIMPLEX, 0.6, (255, 255, 255), 1, cv2.LINE_AA)
    for i, image in enumerate(batch.images):
        photo = denormalise(image, keywords["mean"], keywords["std"])
        if keywords["channels"] == "RGB":
            photo = cv2.cvtColor(photo, cv2.COLOR_RGB2BGR)
        tile = cv2.resize(photo, (CHAIN_TILE, CHAIN_TILE), interpolation=cv2.INTER_AREA)
        if batch.boxes is not None:
            draw_boxes(tile, batch.boxes[i], class_names)
        else:
            draw_label(tile, class_name(batch.labels[i], class_names))
        x = gap + i * (CHAIN_TILE + gap)
        sheet[CAPTION:CAPTION + CHAIN_TILE, x:x + CHAIN_TILE] = tile
    return sheet


def open_chain_loader(chain: str, root: Path, keywords: dict) -> vintrel.Loader:
    """A loader over the sample layout the chain's recipe is for."""
    if chain == "imagenet":
        return vintrel.Loader.folders(root / "folders", **keywords)
    return vintrel.Loader.yolo(root / "VOCdevkit" / "VOC2012" / "JPEGImages", root / "yolo" / "labels",
                               root / "yolo" / "names.txt", **keywords)


def chain_pictures(chain: str, root: Path, out: Path, samples: int, size: int | None, seed: int) -> list[Path]:
    """Writes one picture after each prefix of the preset's training chain;
    returns their paths in order."""
    preset = getattr(vintrel.presets, chain)
    keywords = preset(train=True) if size is None else preset(size, train=True)
    steps = list(keywords["augment"])
    keywords.update(shuffle=False, seed=seed, batch_size=samples, decode="full", threads=2)
    out.mkdir(parents=True, exist_ok=True)
    written = []
    for k in range(len(steps) + 1):
        keywords["augment"] = steps[:k]
        with open_chain_loader(chain, root, keywords) as loader:
            batch = next(iter(loader), None)
            class_names = loader.classes
        if batch is None:
            raise ValueError(f"the {chain} sample layout under {root} holds fewer images than {samples}")
        name = step_name(steps[k - 1]) if k else "none"
        caption = f"{chain}: {k} of {len(steps)} steps" + (f", the last {name}" if k else "")
        path = out / f"{chain}_{k}_{name}.png"
        if not cv2.imwrite(str(path), step_picture(batch, keywords, class_names, caption)):
            raise OSError(f"cannot write {path}")
        written.append(path)
    return written


def progress_bar(total_batches: int, batch_size: int) -> tqdm:
    """A bar over the epoch's images on stderr, with the rate in images per second.

    Off a terminal (a log, a pipe) it redraws at most every 10 s, so a log
    gets a few lines instead of one per batch; its last state is always written.
    """
    live = sys.stderr.isatty()
    return tqdm(total=total_batches * batch_size, desc="epoch", unit=" images", file=sys.stderr,
                mininterval=0.1 if live else 10.0, dynamic_ncols=live)


def run_epoch(loader, bar: tqdm):
    """Takes every batch of one epoch; returns (first batch, images, batches, bad batches)."""
    first, images, batches, bad = None, 0, 0, 0
    epoch = iter(loader)
    while True:
        try:
            batch = next(epoch)
        except StopIteration:
            break
        except vintrel.DataError as exc:  # a bad batch: the epoch goes on with the next one
            bad += 1
            bar.write(f"bad batch skipped: {exc}", file=sys.stderr)
            continue
        if first is None:
            first = batch
        batches += 1
        images += len(batch)
        bar.set_postfix_str(f"{batches}/{len(epoch)} batches", refresh=False)
        bar.update(len(batch))
    return first, images, batches, bad


def make_loader(root: Path, batch_size: int, size: int, threads: int, seed: int | None) -> vintrel.Loader:
    """The demo's detection loader over the VOC tree under root: shuffled, the
    producer's augmentations, heatmaps."""
    devkit = root / "VOCdevkit"
    voc = devkit / "VOC2012"
    return vintrel.Loader(voc / "ImageSets" / "Main" / "train.txt", devkit / "class.txt", voc / "JPEGImages",
                          voc / "Annotations", label_type=vintrel.DETECTION, batch_size=batch_size,
                          size=(size, size), heatmap=True, shuffle=True, augment=True, seed=seed,
                          threads=threads)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", type=Path, default=None,
                        help="dataset root holding VOCdevkit/ (default: the sample dataset in data/sample)")
    parser.add_argument("--out", type=Path, default=None,
                        help="picture of the first batch (default: out/first_batch.png); with --chain the folder "
                             "of the pictures (default: out/)")
    parser.add_argument("--batch-size", type=int, default=16)
    parser.add_argument("--size", type=int, default=None,
                        help="output height and width (default 640; with --chain the preset's)")
    parser.add_argument("--threads", type=int, default=4, help="worker threads of the loader (default 4)")
    parser.add_argument("--seed", type=int, default=None, help="loader seed (default: a random one; 0 with --chain)")
    parser.add_argument("--chain", choices=CHAINS, default=None,
                        help="a picture after each step of this preset's training chain instead of an epoch")
    parser.add_argument("--samples", type=int, default=4, help="samples in each --chain picture (default 4)")
    args = parser.parse_args(argv)

    root = args.root
    if root is None:
        root = make_sample_data.DEFAULT_ROOT
        make_sample_data.ensure_dataset(root)

    if args.chain:
        if args.samples < 1:
            print("--samples must be at least 1", file=sys.stderr)
            return 2
        try:
            paths = chain_pictures(args.chain, root, args.out or REPO_ROOT / "out", args.samples, args.size,
                                   0 if args.seed is None else args.seed)
        except (ValueError, TypeError, OSError) as error:
            print(f"--chain {args.chain}: {error}", file=sys.stderr)
            return 1
        for path in paths:
            print(f"step picture: {path}")
        return 0
    args.out = args.out or REPO_ROOT / "out" / "first_batch.png"
    args.size = args.size or 640

    with make_loader(root, args.batch_size, args.size, args.threads, args.seed) as loader:
        start = time.perf_counter()
        with progress_bar(len(loader), args.batch_size) as bar:
            first, images, batches, bad = run_epoch(loader, bar)
        seconds = time.perf_counter() - start
        class_names = loader.classes

    if first is None:
        print("no batch came out of the epoch: the dataset holds fewer images than one batch", file=sys.stderr)
        return 1
    args.out.parent.mkdir(parents=True, exist_ok=True)
    if not cv2.imwrite(str(args.out), batch_picture(first, class_names)):
        print(f"cannot write {args.out}", file=sys.stderr)
        return 1
    print(f"first batch picture: {args.out}")
    print(f"pass: {images} images in {batches} batches ({bad} skipped) in {seconds:.2f} s: "
          f"{images / seconds:.1f} images/s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
