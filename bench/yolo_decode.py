"""Images/s of the YOLO recipe (presets.yolo) with decode="auto" against
decode="full", and where the time goes (loader.stats()).

    python3 bench/yolo_decode.py --yolo IMAGES LABELS NAMES [--size 640] [--threads 2] [--epochs 1] [--runs 3]
    python3 bench/yolo_decode.py --photos DIR [...]

--yolo takes a YOLO layout (the sample set's: data/sample/VOCdevkit/VOC2012/
JPEGImages, data/sample/yolo/labels, data/sample/yolo/names.txt). --photos
takes class folders of photos (python3 tools/make_sample_data.py --photos N
--photo-size 4032x3024 --root DIR) and lays them out for YOLO in
DIR-yolo: the photos hard-linked (or copied) into one folder, each with
six boxes drawn from its index. Batch 16, uint8, NCHW. Prints per mode and
run images/s and CPU ms per image (process CPU time over images), then the
stages' CPU ms per sample of the last run (read, decode, steps: a
partner's load and decode count in its sample's steps, write), then the
medians. Measures and prints only; the module measured is the one
`import vintrel` finds (PYTHONPATH may point at a build folder).
"""

import argparse
import os
import shutil
import sys
import time
from pathlib import Path

import numpy as np

import vintrel
from decode_modes import print_medians

STAGES = ("read", "decode", "steps", "write")


def yolo_layout(photos: Path) -> tuple[Path, Path, Path]:
    """photos' class folders as a YOLO layout beside them (made once)."""
    root = photos.parent / (photos.name + "-yolo")
    images, labels, names = root / "images", root / "labels", root / "names.txt"
    if names.exists():
        return images, labels, names
    work = root.with_name(root.name + ".partial")
    shutil.rmtree(work, ignore_errors=True)
    (work / "images").mkdir(parents=True)
    (work / "labels").mkdir()
    files = sorted(p for p in photos.rglob("*.jpg"))
    if not files:
        sys.exit(f"yolo_decode: no .jpg under {photos}")
    for index, path in enumerate(files):
        target = work / "images" / path.name
        try:
            os.link(path, target)
        except OSError:
            shutil.copyfile(path, target)
        rng = np.random.default_rng(index)
        lines = []
        for k in range(6):
            w, h = rng.uniform(0.05, 0.5, size=2)
            cx, cy = rng.uniform(w / 2, 1 - w / 2), rng.uniform(h / 2, 1 - h / 2)
            lines.append(f"{k % 3} {cx:.6f} {cy:.6f} {w:.6f} {h:.6f}\n")
        (work / "labels" / (path.stem + ".txt")).write_text("".join(lines))
    (work / "names.txt").write_text("a\nb\nc\n")
    work.rename(root)
    return images, labels, names


def one_run(paths, decode, size, threads, epochs, batch_size):
    images_dir, labels, names = paths
    keywords = vintrel.presets.yolo(size)
    # uint8 batches are the pictures before normalisation: no statistics.
    del keywords["mean"], keywords["std"]
    start_wall = time.perf_counter()
    start_cpu = time.process_time()
    images = 0
    loader = vintrel.Loader.yolo(str(images_dir), str(labels), str(names), batch_size=batch_size, threads=threads,
                                 dtype="uint8", layout="NCHW", decode=decode, seed=7, **keywords)
    with loader:
        for _ in range(epochs):
            for batch in loader:
                images += batch.images.shape[0]
        stats = loader.stats()["total"]
    wall = time.perf_counter() - start_wall
    cpu = time.process_time() - start_cpu
    return images / wall, 1000 * cpu / images, stats


def stage_text(stats) -> str:
    parts = []
    for name in STAGES:
        figures = stats[name]
        samples = max(1, figures["samples"])
        parts.append(f"{name} {1000 * figures['cpu_seconds'] / samples:6.1f}")
    return "  ".join(parts) + "  CPU ms per sample"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--yolo", nargs=3, metavar=("IMAGES", "LABELS", "NAMES"))
    source.add_argument("--photos")
    parser.add_argument("--size", type=int, default=640)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--epochs", type=int, default=1)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--batch-size", type=int, default=16)
    parser.add_argument("--modes", default="auto,full")
    args = parser.parse_args(argv)
    paths = tuple(Path(p) for p in args.yolo) if args.yolo else yolo_layout(Path(args.photos).resolve())
    count = sum(1 for _ in paths[0].iterdir())
    print(f"vintrel {vintrel.__file__}; {os.cpu_count()} CPUs; load {os.getloadavg()[0]:.2f}; "
          f"{count} images in {paths[0]}")
    modes = args.modes.split(",")
    results = {}
    last = {}
    for run in range(args.runs):
        for decode in modes:
            rate, cpu_ms, stats = one_run(paths, decode, args.size, args.threads, args.epochs, args.batch_size)
            results.setdefault(decode, []).append((rate, cpu_ms))
            last[decode] = stats
            print(f"run {run} decode={decode:4s}  {rate:7.1f} images/s  {cpu_ms:7.1f} CPU ms/image", flush=True)
    for decode in modes:
        print(f"stages decode={decode:4s}  {stage_text(last[decode])}")
    print_medians(results)
    return 0


if __name__ == "__main__":
    sys.exit(main())
