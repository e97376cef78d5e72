#!/usr/bin/env python3
"""Times parsing a COCO-sized annotation file: vintrel's open_coco (C++, simdjson) against json.load.

    python3 bench/coco_bench.py [--runs 3] [--cache DIR] [--program PATH]
                                [--images 120000] [--annotations 860000]

Generates, once, a COCO detection split of the size of COCO's 2017 train
split (by default 120,000 images, 860,000 annotations, about 450 MB) with the
keys real files carry: images with license, file_name, coco_url, height,
width, date_captured, flickr_url and id; annotations with polygon
segmentations (run-length counts for the crowd ones), area, iscrowd,
image_id, bbox, category_id and id; 80 categories with supercategories. It is
made from a fixed seed and cached in --cache (default build/coco-bench), so
later runs reuse it.

Builds vintrel-bench-coco (bench/coco_parse.cpp) in build/coco-bench/build
unless --program names one, then runs, alternately and each in its own
process, that program (open_coco on the file) and json.load of Python's
standard library, --runs times each, and prints the medians of wall time, CPU
time and peak RSS, the ratio of the two times and whether it meets the target
(C++ time <= 0.25 x json.load's). Both must see the same number of images
and annotations, or the run fails.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

REPO_ROOT = Path(__file__).resolve().parent.parent
TARGET_RATIO = 0.25
SEED = 2017
FORMAT_VERSION = 1  # bump when the generated text changes

JSON_LOAD_SCRIPT = """
import json, resource, sys, time
def cpu():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime
cpu_start, start = cpu(), time.perf_counter()
with open(sys.argv[1], "rb") as f:
    data = json.load(f)
seconds, cpu_seconds = time.perf_counter() - start, cpu() - cpu_start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
print(json.dumps({"seconds": seconds, "cpu_seconds": cpu_seconds, "peak_rss_mb": peak,
                  "images": len(data["images"]), "boxes": len(data["annotations"])}))
"""

SUPERCATEGORIES = ("person", "vehicle", "outdoor", "animal", "accessory", "sports", "kitchen", "food",
                   "furniture", "electronic", "appliance", "indoor")


# ------------------------------------------------------------- generating ---

def categories() -> list[dict]:
    """80 categories with ids from 1 to 90 and gaps, as COCO numbers them."""
    ids = [i for i in range(1, 91) if i not in (12, 26, 29, 30, 45, 66, 68, 69, 71, 83)]
    return [{"supercategory": SUPERCATEGORIES[k % len(SUPERCATEGORIES)], "id": cid, "name": f"class {cid}"}
            for k, cid in enumerate(ids)]


def polygon_pool(rng: np.random.Generator, size: int = 8192) -> list[str]:
    """Pre-formatted segmentation values: one or two polygons of 5 to 40 points."""
    pool = []
    for _ in range(size):
        parts = []
        for _ in range(1 if rng.uniform() < 0.9 else 2):
            points = rng.uniform(0.0, 640.0, size=2 * int(rng.integers(5, 41)))
            parts.append("[" + ",".join(f"{v:.2f}" for v in points) + "]")
        pool.append("[" + ",".join(parts) + "]")
    return pool


def rle_pool(rng: np.random.Generator, size: int = 256) -> list[str]:
    pool = []
    for _ in range(size):
        counts = rng.integers(0, 5000, size=int(rng.integers(20, 200)))
        pool.append('{"counts":[' + ",".join(map(str, counts)) + '],"size":[480,640]}')
    return pool


def image_lines(rng: np.random.Generator, count: int) -> tuple[list[str], np.ndarray]:
    ids = rng.permutation(np.arange(1, 6 * count, 6))[:count]  # sparse ids in no order
    heights = rng.choice([375, 426, 427, 480, 500, 640], size=count)
    widths = rng.choice([480, 500, 612, 640], size=count)
    lines = []
    for k in range(count):
        i = int(ids[k])
        lines.append(f'{{"license":{k % 8 + 1},"file_name":"{i:012d}.jpg",'
                     f'"coco_url":"http://images.example.org/train2017/{i:012d}.jpg",'
                     f'"height":{heights[k]},"width":{widths[k]},"date_captured":"2013-11-{k % 28 + 1:02d} 02:{k % 60:02d}:36",'
                     f'"flickr_url":"http://farm{k % 9 + 1}.example.com/{k % 9000}/{i}_3f1ad0b2c3_z.jpg","id":{i}}}')
    return lines, ids


def annotation_chunk(rng, first_id, count, image_ids, category_ids, polygons, rles) -> str:
    images = rng.choice(image_ids, size=count)
    cats = rng.choice(category_ids, size=count)
    boxes = rng.uniform(0.0, 1.0, size=(count, 4)) * np.array([500.0, 400.0, 300.0, 250.0])
    crowd = rng.uniform(size=count) < 0.01
    shapes = rng.integers(0, len(polygons), size=count)
    lines = []
    for k in range(count):
        x, y, w, h = boxes[k]
        segmentation = rles[shapes[k] % len(rles)] if crowd[k] else polygons[shapes[k]]
        lines.append(f'{{"segmentation":{segmentation},"area":{w * h * 0.61:.4f},"iscrowd":{int(crowd[k])},'
                     f'"image_id":{images[k]},"bbox":[{x:.2f},{y:.2f},{w:.2f},{h:.2f}],'
                     f'"category_id":{cats[k]},"id":{first_id + k}}}')
    return ",\n".join(lines)


def generate(path: Path, n_images: int, n_annotations: int) -> None:
    rng = np.random.default_rng(SEED)
    cats = categories()
    polygons, rles = polygon_pool(rng), rle_pool(rng)
    images, image_ids = image_lines(rng, n_images)
    tmp = path.with_suffix(".tmp")
    with open(tmp, "w") as out:
        out.write('{"info":{"description":"COCO-sized benchmark split","url":"http://example.org","version":"1.0",'
                  '"year":2017,"contributor":"vintrel bench","date_created":"2017/09/01"},\n"licenses":[')
        out.write(",".join(f'{{"url":"http://example.org/license/{k}","id":{k},"name":"License {k}"}}'
                           for k in range(1, 9)))
        out.write('],\n"images":[\n' + ",\n".join(images) + '\n],\n"annotations":[\n')
        chunk = 20000
        for start in range(0, n_annotations, chunk):
            if start:
                out.write(",\n")
            out.write(annotation_chunk(rng, start + 1, min(chunk, n_annotations - start), image_ids,
                                       [c["id"] for c in cats], polygons, rles))
        out.write('\n],\n"categories":' + json.dumps(cats) + "}\n")
    os.replace(tmp, path)


def ensure_file(cache: Path, n_images: int, n_annotations: int) -> Path:
    cache.mkdir(parents=True, exist_ok=True)
    path = cache / f"instances_{n_images}_{n_annotations}_v{FORMAT_VERSION}.json"
    if not path.is_file():
        start = time.perf_counter()
        print(f"coco bench: generating {path} ...", file=sys.stderr, flush=True)
        generate(path, n_images, n_annotations)
        print(f"coco bench: generated in {time.perf_counter() - start:.1f} s", file=sys.stderr)
    return path


# -------------------------------------------------------------- measuring ---

def build_program(build: Path) -> Path:
    subprocess.run(["cmake", "-S", str(REPO_ROOT), "-B", str(build), "-G", "Ninja", "-DVINTREL_BUILD_BENCH=ON",
                    "-DVINTREL_BUILD_PYTHON=OFF", "-DVINTREL_BUILD_VIEWER=OFF", "-DVINTREL_BUILD_TESTS=OFF",
                    "-DCMAKE_BUILD_TYPE=Release"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build), "--target", "vintrel-bench-coco"], check=True,
                   stdout=subprocess.DEVNULL)
    return build / "bench" / "vintrel-bench-coco"


def run_json(command: list[str]) -> dict:
    done = subprocess.run(command, capture_output=True, text=True, timeout=1800)
    if done.returncode != 0:
        raise SystemExit(f"coco bench: {command[0]} failed ({done.returncode}): {done.stderr.strip()}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def median(runs: list[dict], key: str) -> float:
    return statistics.median(r[key] for r in runs)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--cache", type=Path, default=REPO_ROOT / "build" / "coco-bench")
    parser.add_argument("--program", type=Path, help="a built vintrel-bench-coco (default: build it)")
    parser.add_argument("--images", type=int, default=120_000)
    parser.add_argument("--annotations", type=int, default=860_000)
    args = parser.parse_args(argv)
    path = ensure_file(args.cache, args.images, args.annotations)
    program = args.program or build_program(args.cache / "build")
    cpp, py = [], []
    for _ in range(args.runs):
        # Crowds included, so that the boxes are all the annotations.
        cpp.append(run_json([str(program), str(path), "--include-crowd"]))
        py.append(run_json([sys.executable, "-c", JSON_LOAD_SCRIPT, str(path)]))
    for runs in (cpp, py):
        if {(r["images"], r["boxes"]) for r in runs} != {(args.images, args.annotations)}:
            raise SystemExit(f"coco bench: a parser saw other counts: {runs}")
    size_mb = path.stat().st_size / 1e6
    print(f"COCO annotation file: {size_mb:.1f} MB, {args.images} images, {args.annotations} annotations; "
          f"median of {args.runs} runs, each in its own process")
    print(f"{'parser':<36}{'seconds':>10}{'CPU seconds':>14}{'peak RSS MB':>14}")
    rows = (("vintrel open_coco (C++, simdjson)", cpp),
            (f"json.load (Python {sys.version_info.major}.{sys.version_info.minor})", py))
    for name, runs in rows:
        print(f"{name:<36}{median(runs, 'seconds'):>10.3f}{median(runs, 'cpu_seconds'):>14.3f}"
              f"{median(runs, 'peak_rss_mb'):>14.0f}")
    ratio = median(cpp, "seconds") / median(py, "seconds")
    verdict = "met" if ratio <= TARGET_RATIO else "NOT met"
    # CPU time is the steadier figure on a machine shared with other work.
    print(f"time ratio C++ / json.load: {ratio:.3f} (target <= {TARGET_RATIO}: {verdict}); "
          f"CPU time ratio {median(cpp, 'cpu_seconds') / median(py, 'cpu_seconds'):.3f}; "
          f"RSS ratio {median(cpp, 'peak_rss_mb') / median(py, 'peak_rss_mb'):.3f}")
    print("runs: " + json.dumps({"cpp": cpp, "json_load": py}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
