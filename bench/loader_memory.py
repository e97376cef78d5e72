"""What the loader's memory policy costs and buys, in two fresh processes:

1. a trainer that rebuilds its loader every epoch: --loaders loaders made,
   iterated for --batches batches and closed in turn; the resident memory
   (RSS) after each close, and at the end after malloc_trim(0);
2. one loader over two epochs: minor page faults and CPU milliseconds per
   image, the figures the policy's comment quotes.

    python3 bench/loader_memory.py [--data data/sample/VOCdevkit] [--loaders 30] [--batches 10] [--threads 2]

The module measured is the one `import vintrel` finds (set PYTHONPATH to a
build). Prints figures; asserts nothing.
"""

import argparse
import json
import subprocess
import sys

COMMON = r"""
import ctypes, gc, json, resource, sys, time
import vintrel
root, threads = sys.argv[1], int(sys.argv[-1])
def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() / 2**20
def loader(**keywords):
    return vintrel.Loader(root + "/VOC2012/ImageSets/Main/train.txt", root + "/class.txt",
                          root + "/VOC2012/JPEGImages", root + "/VOC2012/Annotations", batch_size=16,
                          size=(640, 640), heatmap=True, seed=7, threads=threads, prefetch=5, **keywords)
"""

REBUILT = COMMON + r"""
count, batches = int(sys.argv[2]), int(sys.argv[3])
start = rss_mb()
closed, gone = [], []
for k in range(count):
    with loader() as l:
        for i, batch in enumerate(l):
            if i + 1 == batches:
                break
        del batch
    closed.append(rss_mb())
    del l
    gc.collect()
    gone.append(rss_mb())
ctypes.CDLL("libc.so.6").malloc_trim(0)
print(json.dumps({"start": start, "closed": closed, "gone": gone, "trimmed": rss_mb()}))
"""

STEADY = COMMON + r"""
def usage():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_minflt, u.ru_utime + u.ru_stime
with loader() as l:
    for batch in l:  # a first epoch warms the caches and the heap
        pass
    faults, cpu = usage()
    images = 0
    for _ in range(2):
        for batch in l:
            images += len(batch.names)
    faults2, cpu2 = usage()
print(json.dumps({"images": images, "faults": (faults2 - faults) / images, "cpu_ms": 1000 * (cpu2 - cpu) / images}))
"""


def run(script, *args):
    out = subprocess.run([sys.executable, "-c", script, *map(str, args)], check=True, capture_output=True,
                         text=True, timeout=1200)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--data", default="data/sample/VOCdevkit")
    parser.add_argument("--loaders", type=int, default=30)
    parser.add_argument("--batches", type=int, default=10)
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()
    rebuilt = run(REBUILT, args.data, args.loaders, args.batches, args.threads)
    gone = rebuilt["gone"]
    print(f"{args.loaders} loaders of {args.threads} threads made, iterated for {args.batches} batches, closed and dropped in turn:")
    print(f"  RSS before the first: {rebuilt['start']:.0f} MB")
    print("  RSS after each close (MB): " + " ".join(f"{mb:.0f}" for mb in rebuilt["closed"]))
    print("  RSS once each loader is gone (MB): " + " ".join(f"{mb:.0f}" for mb in gone))
    print(f"  growth after the last: {gone[-1] - rebuilt['start']:+.0f} MB, largest {max(gone):.0f} MB, "
          f"after malloc_trim(0): {rebuilt['trimmed']:.0f} MB")
    steady = run(STEADY, args.data, args.threads)
    print(f"one loader, two epochs after a first: {steady['faults']:.0f} minor page faults and "
          f"{steady['cpu_ms']:.2f} CPU ms per image ({steady['images']} images)")


if __name__ == "__main__":
    main()
