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


def one_run(root, decode, size, threads, epochs, batch_size, options=None):
    """(images/s, CPU ms per image, seconds to the first batch) of `epochs`
    over `root`; `options`: the loader's chain keywords (default: the crop
    and flip above at size x size)."""
    start_wall = time.perf_counter()
    start_cpu = time.process_time()
    first = None
    images = 0
    chain = options or dict(size=(size, size), augment=["random_resized_crop", "random_horizontal_flip"])
    loader = vintrel.Loader.folders(root, **dict(chain, batch_size=batch_size, threads=threads, seed=7,
                                                 decode=decode, drop_last=False))
    with loader:
        for _ in range(epochs):
            for batch in loader:
                if first is None:
                    first = time.perf_counter() - start_wall
                images += batch.images.shape[0]
    wall = time.perf_counter() - start_wall
    cpu = time.process_time() - start_cpu
    return images / wall, 1000 * cpu / images, first


def arguments(argv, doc, epochs):
    """The options of this script and of its kind (bench/planned_chains.py)."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--root", required=True)
    parser.add_argument("--size", type=int, default=224)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--epochs", type=int, default=epochs)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--batch-size", type=int, default=16)
    args = parser.parse_args(argv)
    print(f"vintrel {vintrel.__file__}; {os.cpu_count()} CPUs; load {os.getloadavg()[0]:.2f}")
    return args


def measure(args, cases):
    """Runs every case {label: (decode, loader options or None)} args.runs
    times, printing each run and the medians; returns {label: (images/s,
    CPU ms per image)} medians."""
    results = {}
    for run in range(args.runs):
        for label, (decode, options) in cases.items():
            rate, cpu_ms, first = one_run(args.root, decode, args.size, args.threads, args.epochs, args.batch_size,
                                          options)
            results.setdefault(label, []).append((rate, cpu_ms))
            print(f"run {run} {label:11s}  {rate:7.1f} images/s  {cpu_ms:7.1f} CPU ms/image  "
                  f"first batch {1000 * first:6.0f} ms", flush=True)
    return print_medians(results)


def print_medians(results):
    """Prints each label's median images/s and CPU ms per image of `results`
    (label -> [(images/s, CPU ms per image, ...) per run]), the ratio of
    "auto" to "full" when both ran, and the load average; returns {label:
    (images/s, CPU ms per image)} medians."""
    medians = {label: (statistics.median(r[0] for r in rows), statistics.median(r[1] for r in rows))
               for label, rows in results.items()}
    for label, (rate, cpu_ms) in medians.items():
        print(f"median {label:11s}  {rate:7.1f} images/s  {cpu_ms:7.1f} CPU ms/image")
    if "auto" in medians and "full" in medians:
        print(f"auto / full: {medians['auto'][0] / medians['full'][0]:.2f} x images/s, "
              f"{medians['full'][1] / medians['auto'][1]:.2f} x less CPU per image")
    print(f"load after: {os.getloadavg()[0]:.2f}")
    return medians


def main(argv=None):
    args = arguments(argv, __doc__, epochs=2)
    medians = measure(args, {"decode=auto": ("auto", None), "decode=full": ("full", None)})
    auto, full = medians["decode=auto"], medians["decode=full"]
    print(f"auto / full: {auto[0] / full[0]:.2f} x images/s, {full[1] / auto[1]:.2f} x less CPU per image")
    return 0


if __name__ == "__main__":
    sys.exit(main())
