"""How much CPU OpenCV's own worker threads add to a Loader, and what they
buy: one detection epoch (heatmaps, 640 x 640, the producer's augmentation)
per fresh process, for threads=1 and threads=2, with OpenCV's thread count
as the module sets it while batches are prepared (one: OpenCV's loops run
on the loader's threads), or widened again to the machine's cores through
the library the module links (cv::setNumThreads, called through ctypes once
the first batch is in, which overrides the module's setting for the rest of
the run, as a build without it would run). Prints images/s, CPU seconds and
CPU ms per image (the process's user + system time), and the threads the
process had at the end. Medians of --runs runs.

    python3 bench/opencv_threads.py [--data data/sample/VOCdevkit] [--runs 3]

The module measured is the one `import vintrel` finds (set PYTHONPATH to a
build). Not a test: figures on a shared machine spread; compare medians.
"""

import argparse
import ctypes
import json
import os
import statistics
import subprocess
import sys
import time

CHILD = r"""
import ctypes, json, os, resource, sys, time
threads, opencv = int(sys.argv[1]), sys.argv[2]
root = sys.argv[3]
import vintrel
core = ctypes.CDLL("libopencv_core.so.406", mode=ctypes.RTLD_GLOBAL)
def cpu():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime
start_wall, start_cpu = time.perf_counter(), cpu()
images = 0
with vintrel.Loader(root + "/VOC2012/ImageSets/Main/train.txt", root + "/class.txt", root + "/VOC2012/JPEGImages",
                    root + "/VOC2012/Annotations", batch_size=16, size=(640, 640), heatmap=True, seed=7,
                    threads=threads, prefetch=5) as loader:
    for epoch in range(2):
        for batch in loader:
            images += len(batch.names)
            if opencv == "wide" and images == len(batch.names):
                core._ZN2cv13setNumThreadsEi(ctypes.c_int(os.cpu_count()))
    live = len(os.listdir("/proc/self/task"))
wall, used = time.perf_counter() - start_wall, cpu() - start_cpu
print(json.dumps({"images": images, "wall": wall, "cpu": used, "threads_seen": live}))
"""


def one_run(threads, opencv, root):
    out = subprocess.run([sys.executable, "-c", CHILD, str(threads), opencv, root], check=True,
                         capture_output=True, text=True, timeout=600)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--data", default="data/sample/VOCdevkit")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    configs = [(t, o) for t in (1, 2) for o in ("module", "wide")]
    results = {c: [] for c in configs}
    print(f"load average before: {os.getloadavg()[0]:.2f}")
    for _ in range(args.runs):
        for config in configs:  # interleaved, so drifting load hits every row alike
            results[config].append(one_run(*config, args.data))
    print(f"load average after: {os.getloadavg()[0]:.2f}")
    print(f"{'loader threads':>14} {'OpenCV threads':>15} {'images/s':>9} {'CPU s':>7} {'CPU ms/img':>11} "
          f"{'threads seen':>13}   per run (images/s)")
    for (threads, opencv), runs in results.items():
        rate = statistics.median(r["images"] / r["wall"] for r in runs)
        cpu = statistics.median(r["cpu"] for r in runs)
        per_image = statistics.median(1000 * r["cpu"] / r["images"] for r in runs)
        seen = max(r["threads_seen"] for r in runs)
        per_run = " ".join(f"{r['images'] / r['wall']:.0f}" for r in runs)
        label = "1 (module)" if opencv == "module" else f"{os.cpu_count()} (widened)"
        print(f"{threads:>14} {label:>15} {rate:>9.1f} {cpu:>7.2f} {per_image:>11.2f} {seen:>13}   {per_run}")


if __name__ == "__main__":
    main()
