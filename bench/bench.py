"""Side-by-side benchmark of vintrel's detection batches.

Measures, on one dataset, detection with heatmaps, batch 16, output
640 x 640, 2 threads and the producer's random augmentation, one epoch per
row (bench/rows.py; every row hands its batches to torch tensors):

1. vintrel.Loader, fast chain (exact=False): batch.images as one array;
2. vintrel.Loader, exact chain (exact=True);
3. the module functions: args_init + start_producer + next_batch_detection,
   each batch's arrays np.stack'ed by the consumer;
4. a ThreadPoolExecutor(2) peer running bench/peer_dataset.py's chain
   (bench/peer_pool.py);
5. a torch DataLoader(num_workers=2) peer over the same dataset class;
6. the decode-and-resize limit: bench/floor.cpp, 2 C++ threads that only
   decode and resize to the output size in 8 bits;
and the Loader's fast chain on 1 thread, against 2.

One run starts every row once, each in its own fresh process, in an order
rotated by one row every run; medians over the runs are reported with the
time to the first batch, CPU ms per image (process CPU time including
children, over images) and peak RSS, then the target ratios and the memory
check of every Loader run. Figures go to bench/results/latest.json,
a bar chart to bench/results/latest.png, each with a timestamped copy.

    python3 bench/bench.py --floor PATH/TO/vintrel-bench-floor [--runs 9] [--rows a,b]

bench/run.sh builds what this needs and then calls it.
"""

import argparse
import json
import os
import platform
import shutil
import subprocess
import sys
from datetime import datetime, timezone
from pathlib import Path

import report
import rows

BENCH_DIR = Path(__file__).resolve().parent
ROOT = BENCH_DIR.parent
DEFAULT_DATA = ROOT / "data" / "sample" / "VOCdevkit"
THREADS = 2
CHILD_TIMEOUT_S = 600
RESULT_PREFIX = "RESULT "
# Python rows: row key -> (epoch in rows.EPOCHS, threads).
PYTHON_ROWS = {"loader_fast": ("loader_fast", THREADS), "loader_exact": ("loader_exact", THREADS),
               "module": ("module", THREADS), "pool": ("pool", THREADS),
               "dataloader": ("dataloader", THREADS), "loader_fast_t1": ("loader_fast", 1)}


# ---- dataset layout -------------------------------------------------------------

def dataset_paths(root):
    root = Path(root)
    voc = root / "VOC2012"
    return {
        "image_dir": str(voc / "JPEGImages"),
        "label_dir": str(voc / "Annotations"),
        "list_file": str(voc / "ImageSets" / "Main" / "train.txt"),
        "class_file": str(root / "class.txt"),
    }


def count_entries(list_file):
    with open(list_file, encoding="utf-8") as f:
        return sum(1 for line in f if line.strip())


def warm_page_cache(paths):
    """Reads every file once so that no row pays for a cold disk."""
    for folder in (paths["image_dir"], paths["label_dir"]):
        for entry in os.scandir(folder):
            with open(entry.path, "rb") as f:
                while f.read(1 << 20):
                    pass


# ---- one row in a child process ---------------------------------------------------

def run_child(args):
    epoch = rows.EPOCHS[args.child]
    result = epoch(dataset_paths(args.data), args.threads, args.seed)
    result["threads"] = args.threads
    print(RESULT_PREFIX + json.dumps(result), flush=True)


def parse_result(stdout, what):
    lines = [l for l in stdout.splitlines() if l.startswith(RESULT_PREFIX)]
    if not lines:
        raise RuntimeError(f"{what} printed no result")
    return json.loads(lines[-1][len(RESULT_PREFIX):])


def run_measurement(name, command):
    """Runs one row in a fresh process; returns its result or an
    {"error": ...} entry so one failure does not lose the other figures."""
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=CHILD_TIMEOUT_S,
                              cwd=ROOT)
    except subprocess.TimeoutExpired:
        return {"error": f"timed out after {CHILD_TIMEOUT_S} s"}
    if done.returncode != 0:
        tail = (done.stderr or done.stdout).strip().splitlines()[-3:]
        return {"error": f"exit status {done.returncode}: " + " | ".join(tail)}
    try:
        return parse_result(done.stdout, name)
    except (RuntimeError, ValueError) as e:
        return {"error": str(e)}


def row_command(args, key, seed):
    if key == "limit":
        paths = dataset_paths(args.data)
        return [str(args.floor), "--list", paths["list_file"], "--images", paths["image_dir"],
                "--suffix", ".jpg", "--threads", str(THREADS), "--width", str(rows.OUT_W),
                "--height", str(rows.OUT_H), "--batch", str(rows.BATCH)]
    epoch, threads = PYTHON_ROWS[key]
    return [sys.executable, str(Path(__file__).resolve()), "--data", str(args.data),
            "--child", epoch, "--threads", str(threads), "--seed", str(seed)]


def rotated(keys, run):
    """The row order of run `run`: shifted by one row each run, so that no
    row always runs first (cold) or right after the same neighbour."""
    shift = run % len(keys)
    return keys[shift:] + keys[:shift]


def run_all(args, keys):
    raw = {key: [] for key in keys}
    for run in range(args.runs):
        # One seed a run, shared by the rows that take one.
        seed = args.seed + run
        for key in rotated(keys, run):
            print(f"bench: run {run + 1}/{args.runs}: {key} ...", flush=True)
            result = run_measurement(key, row_command(args, key, seed))
            result["order"] = rotated(keys, run).index(key) + 1
            raw[key].append(result)
    return raw


# ---- the parent: machine, results, chart --------------------------------------------

def module_info():
    """Where the measured vintrel module comes from and whether it has Loader."""
    probe = "import vintrel; print(vintrel.__file__); print(hasattr(vintrel, 'Loader'))"
    done = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, cwd=ROOT)
    if done.returncode != 0:
        return {"module": "not importable", "has_loader": False}
    path, has_loader = done.stdout.split()
    return {"module": path, "has_loader": has_loader == "True"}


def machine_info():
    import numpy

    info = {"cores": os.cpu_count(), "python": platform.python_version(),
            "numpy": numpy.__version__, "platform": platform.platform()}
    for name in ("cv2", "torch"):
        try:
            info[name] = __import__(name).__version__
        except ImportError:
            info[name] = None
    info.update(module_info())
    info.update(source_state())
    return info


def source_state():
    """The commit measured and whether the tree had local changes; None
    outside a git checkout."""
    def git(*args):
        done = subprocess.run(["git", *args], capture_output=True, text=True, cwd=ROOT)
        return done.stdout.strip() if done.returncode == 0 else None

    commit = git("rev-parse", "HEAD")
    if commit is None:
        return {"commit": None, "local_changes": None}
    return {"commit": commit, "local_changes": bool(git("status", "--porcelain", "-uno"))}


def load_average():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def chart_rows(result):
    out = []
    for key, _, label in report.ROWS:
        if key in result["runs"]:
            runs = [r["images_per_second"] for r in report.ok_runs(result["runs"][key])]
            out.append((key, label, runs, result["medians"][key]["images_per_second"]))
    return out


def write_results(result, out_dir):
    """latest.json and latest.png plus timestamped copies; returns their paths."""
    import chart  # OpenCV: loaded here so that no row process pays for it

    out_dir.mkdir(parents=True, exist_ok=True)
    stamp = result["timestamp"].replace(":", "").replace("-", "")
    latest_json = out_dir / "latest.json"
    latest_json.write_text(json.dumps(result, indent=2) + "\n")
    cfg, mach = result["config"], result["machine"]
    notes = [f"detection + heatmaps, batch {cfg['batch']}, {cfg['out_w']}x{cfg['out_h']}, "
             f"{cfg['threads']} threads; {cfg['entries']} images; medians of {cfg['runs']} runs; "
             f"{result['timestamp']}",
             f"commit {(mach.get('commit') or 'unknown')[:12]}"
             f"{' with local changes' if mach.get('local_changes') else ''}; "
             f"{mach['cores']} cores, load average before {mach['load_before'].split()[0]}, "
             f"after {mach['load_after'].split()[0]}"]
    latest_png = chart.draw_chart(chart_rows(result), "vintrel benchmark: images/s per row",
                                  notes, out_dir / "latest.png")
    shutil.copyfile(latest_json, out_dir / f"{stamp}.json")
    shutil.copyfile(latest_png, out_dir / f"{stamp}.png")
    return latest_json, latest_png


def selected_rows(args):
    keys = [key for key, _, _ in report.ROWS]
    if not args.rows:
        return keys
    chosen = args.rows.split(",")
    unknown = sorted(set(chosen) - set(keys))
    if unknown:
        sys.exit(f"bench: unknown rows {unknown}; rows are {keys}")
    return [key for key in keys if key in chosen]


def run_parent(args):
    paths = dataset_paths(args.data)
    for key in ("image_dir", "label_dir", "list_file", "class_file"):
        if not Path(paths[key]).exists():
            sys.exit(f"bench: dataset incomplete, missing {paths[key]}")
    keys = selected_rows(args)
    if "limit" in keys and not Path(args.floor or "").is_file():
        sys.exit(f"bench: limit program not found at {args.floor} (bench/run.sh builds it)")
    entries = count_entries(paths["list_file"])
    warm_page_cache(paths)
    machine = machine_info()
    machine["load_before"] = load_average()
    raw = run_all(args, keys)
    machine["load_after"] = load_average()
    medians, ratios, memory = report.summarise(raw, rows.PREFETCH)
    result = {
        "timestamp": datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
        "config": {"batch": rows.BATCH, "out_w": rows.OUT_W, "out_h": rows.OUT_H,
                   "threads": THREADS, "prefetch": rows.PREFETCH, "runs": args.runs,
                   "dataset": str(args.data), "entries": entries, "rows": keys,
                   "first_seed": args.seed},
        "machine": machine, "medians": medians, "ratios": ratios, "memory": memory, "runs": raw,
    }
    print()
    print(report.table(result))
    print()
    json_path, png_path = write_results(result, args.out)
    print(f"bench: figures written to {json_path} and {png_path} (with timestamped copies)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=9, help="runs of every row (medians)")
    parser.add_argument("--data", type=Path, default=DEFAULT_DATA, help="VOCdevkit folder")
    parser.add_argument("--floor", type=Path, help="the built vintrel-bench-floor program")
    parser.add_argument("--out", type=Path, default=BENCH_DIR / "results", help="results folder")
    parser.add_argument("--rows", help="comma-separated rows to run (default: all): "
                        + ",".join(key for key, _, _ in report.ROWS))
    parser.add_argument("--seed", type=int, default=1234, help="seed of the first run")
    parser.add_argument("--child", choices=sorted(rows.EPOCHS), help=argparse.SUPPRESS)
    parser.add_argument("--threads", type=int, default=THREADS, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    if args.child:
        run_child(args)
    else:
        run_parent(args)


if __name__ == "__main__":
    main()
