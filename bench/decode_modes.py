"""CPU time per image of the classification chain (random_resized_crop +
random_horizontal_flip) with decode="auto" against decode="full".

    python3 bench/decode_modes.py --root DIR [--size 224] [--threads 2] [--epochs 2] [--runs 3]

DIR holds class folders of photos (python3 tools/make_sample_data.py --photos N
--root DIR). Prints, per mode and run, images/s, CPU ms per image (process CPU
time over images) and the time to the first batch; then the medians and the
ratio. Measures and prints only.
"""

import argparse
import os
import statistics
import sys
import time

import vintrel


def one_run(root, decode, size, threads, epochs, batch_size):
    start_wall = time.perf_counter()
    start_cpu = time.process_time()
    first = None
    images = 0
    loader = vintrel.Loader.folders(root, batch_size=batch_size, size=(size, size), threads=threads, seed=7,
                                    augment=["random_resized_crop", "random_horizontal_flip"], decode=decode,
                                    drop_last=False)
    with loader:
        for _ in range(epochs):
            for batch in loader:
                if first is None:
                    first = time.perf_counter() - start_wall
                images += batch.images.shape[0]
    wall = time.perf_counter() - start_wall
    cpu = time.process_time() - start_cpu
    return images / wall, 1000 * cpu / images, first


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True)
    parser.add_argument("--size", type=int, default=224)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--epochs", type=int, default=2)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--batch-size", type=int, default=16)
    args = parser.parse_args(argv)
    print(f"vintrel {vintrel.__file__}; {os.cpu_count()} CPUs; load {os.getloadavg()[0]:.2f}")
    results = {}
    for run in range(args.runs):
        for decode in ("auto", "full"):
            rate, cpu_ms, first = one_run(args.root, decode, args.size, args.threads, args.epochs, args.batch_size)
            results.setdefault(decode, []).append((rate, cpu_ms, first))
            print(f"run {run} decode={decode:4s}  {rate:7.1f} images/s  {cpu_ms:7.1f} CPU ms/image  "
                  f"first batch {1000 * first:6.0f} ms", flush=True)
    print_medians(results)
    return 0


def print_medians(results):
    """Prints each mode's median images/s and CPU ms per image of `results`
    (mode -> [(images/s, CPU ms per image, ...) per run]), their ratio when
    both modes ran, and the load average."""
    medians = {d: (statistics.median(r[0] for r in rows), statistics.median(r[1] for r in rows))
               for d, rows in results.items()}
    for decode, (rate, cpu_ms) in medians.items():
        print(f"median decode={decode:4s}  {rate:7.1f} images/s  {cpu_ms:7.1f} CPU ms/image")
    if "auto" in medians and "full" in medians:
        print(f"auto / full: {medians['auto'][0] / medians['full'][0]:.2f} x images/s, "
              f"{medians['full'][1] / medians['auto'][1]:.2f} x less CPU per image")
    print(f"load after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    sys.exit(main())
