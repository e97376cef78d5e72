"""Side-by-side benchmark of vintrel's detection batches.

Measures, on one dataset and in one run, detection with heatmaps, batch 16,
output 640 x 640, 2 worker threads:

- vintrel: args_init + start_producer + next_batch_detection until
  StopIteration; every batch is handed to torch as a training step would:
  images np.stack'ed into one (16, 640, 640, 3) array then torch.from_numpy,
  heatmaps likewise into (16, 5, 160, 160, 1), box rows one tensor per sample;
- the peer: torch DataLoader(num_workers=2, batch_size=16) over
  bench/peer_dataset.py, which does the same work with cv2 and NumPy and
  collates to the same tensors;
- the work floor: bench/floor.cpp (decode, normalise, resize only, 2 threads);
- hand-over cost: one next_batch_detection while batches are already queued,
  against a NumPy copy of the same number of bytes;
- peak RSS of the vintrel pass, and thread_num 1 against 2.

Every measured configuration runs in its own fresh subprocess; each appears
once per run, the runs interleave the configurations, and medians are
reported. Figures go to bench/results/latest.json and a timestamped copy.

    python3 bench/bench.py --floor PATH/TO/vintrel-bench-floor [--runs 3]

bench/run.sh builds and installs what this needs and then calls it.
"""

import argparse
import json
import os
import platform
import resource
import statistics
import subprocess
import sys
import time
from datetime import datetime, timezone
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
ROOT = BENCH_DIR.parent
DEFAULT_DATA = ROOT / "data" / "sample" / "VOCdevkit"

BATCH = 16
OUT_W = OUT_H = 640
THREADS = 2
CHILD_TIMEOUT_S = 900
RESULT_PREFIX = "RESULT "
MB = 1e6


# ---- dataset layout ---------------------------------------------------------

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
    """Reads every file once so that no configuration pays for a cold disk."""
    for folder in (paths["image_dir"], paths["label_dir"]):
        for entry in os.scandir(folder):
            with open(entry.path, "rb") as f:
                while f.read(1 << 20):
                    pass


# ---- measurements inside a child process ------------------------------------

def max_rss_bytes(who=resource.RUSAGE_SELF):
    return resource.getrusage(who).ru_maxrss * 1024  # Linux reports KiB


def cpu_seconds(who=resource.RUSAGE_SELF):
    usage = resource.getrusage(who)
    return usage.ru_utime + usage.ru_stime


def shape_of(tensor):
    return {"shape": list(tensor.shape), "dtype": str(tensor.dtype).replace("torch.", "")}


def vintrel_to_torch(batch, np, torch):
    """What a training step does with a vintrel batch: one image tensor, one
    heatmap tensor, one box tensor per sample."""
    images = torch.from_numpy(np.stack(batch.images))
    heatmaps = torch.from_numpy(np.stack([np.stack(maps) for maps in batch.heatmap_labels]))
    boxes = [torch.tensor(rows, dtype=torch.float32).reshape(-1, 5) for rows in batch.box_labels]
    return images, boxes, heatmaps


def describe_batch(images, boxes, heatmaps):
    return {"images": shape_of(images), "heatmaps": shape_of(heatmaps),
            "boxes": {"count": len(boxes), "dtype": str(boxes[0].dtype).replace("torch.", ""),
                      "row_width": int(boxes[0].shape[1])}}


def make_vintrel_loader(vintrel, paths, threads):
    return vintrel.args_init(BATCH, OUT_H, OUT_W, paths["image_dir"], paths["label_dir"] + "/",
                             paths["list_file"], paths["class_file"], ".jpg",
                             vintrel.DETECTION, "xml", True, False, threads, False)


def child_vintrel(paths, threads):
    import numpy as np
    import torch
    import vintrel

    baseline = max_rss_bytes()
    loader = make_vintrel_loader(vintrel, paths, threads)
    layout = None
    images_done = 0
    batch_bytes = 0
    cpu_start = cpu_seconds()
    start = time.perf_counter()
    last = start
    vintrel.start_producer(loader)
    while True:
        try:
            batch = vintrel.next_batch_detection()
        except StopIteration:
            break
        images, boxes, heatmaps = vintrel_to_torch(batch, np, torch)
        images_done += images.shape[0]
        last = time.perf_counter()
        if layout is None:
            layout = describe_batch(images, boxes, heatmaps)
            batch_bytes = images.numel() * 4 + heatmaps.numel() * 4
        del batch, images, boxes, heatmaps
    seconds = last - start
    return {"images": images_done, "seconds": seconds,
            "images_per_second": images_done / seconds if seconds > 0 else 0.0,
            "cpu_seconds": cpu_seconds() - cpu_start,
            "peak_rss_bytes": max_rss_bytes() - baseline, "baseline_rss_bytes": baseline,
            "batch_bytes": batch_bytes, "layout": layout, "thread_num": threads}


def child_peer(paths, workers):
    import torch  # noqa: F401  (the DataLoader below needs it)

    sys.path.insert(0, str(BENCH_DIR))
    import peer_dataset

    baseline = max_rss_bytes()
    dataset = peer_dataset.PeerDataset(paths["image_dir"], paths["label_dir"], paths["list_file"],
                                       paths["class_file"], OUT_W, OUT_H, ".jpg",
                                       seed=time.time_ns())
    loader = peer_dataset.make_loader(dataset, batch_size=BATCH, num_workers=workers)
    layout = None
    images_done = 0
    cpu_start = cpu_seconds() + cpu_seconds(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    last = start
    batches = iter(loader)  # forks the workers: part of every pass's cost
    for images, boxes, heatmaps in batches:
        images_done += images.shape[0]
        last = time.perf_counter()
        if layout is None:
            layout = describe_batch(images, boxes, heatmaps)
        del images, boxes, heatmaps
    del batches  # joins the workers, so their CPU time is counted below
    seconds = last - start
    return {"images": images_done, "seconds": seconds,
            "images_per_second": images_done / seconds if seconds > 0 else 0.0,
            "cpu_seconds": cpu_seconds() + cpu_seconds(resource.RUSAGE_CHILDREN) - cpu_start,
            "peak_rss_bytes": max_rss_bytes() - baseline,
            "worker_peak_rss_bytes": max_rss_bytes(resource.RUSAGE_CHILDREN),
            "layout": layout, "num_workers": workers}


def wait_until_idle(limit_s=120.0, slice_s=0.2, quiet_slices=3):
    """Sleeps until this process has used (almost) no CPU for a while: the
    producer is then blocked on a full queue or done."""
    deadline = time.monotonic() + limit_s
    quiet = 0
    before = time.process_time()
    while quiet < quiet_slices:
        if time.monotonic() > deadline:
            raise TimeoutError(f"the producer did not go idle within {limit_s} s")
        time.sleep(slice_s)
        now = time.process_time()
        quiet = quiet + 1 if now - before < 0.05 * slice_s else 0
        before = now


def median_time(fn, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def child_handover(paths, threads, calls):
    import numpy as np
    import vintrel

    loader = make_vintrel_loader(vintrel, paths, threads)
    vintrel.start_producer(loader)
    times = []
    batch_bytes = 0
    for _ in range(calls):
        wait_until_idle()
        start = time.perf_counter()
        try:
            batch = vintrel.next_batch_detection()
        except StopIteration:
            break
        times.append(time.perf_counter() - start)
        batch_bytes = (sum(a.nbytes for a in batch.images)
                       + sum(a.nbytes for maps in batch.heatmap_labels for a in maps))
        del batch
    if not times:
        raise RuntimeError("no batch arrived for the hand-over measurement")
    wait_until_idle()
    source = np.ones(batch_bytes // 4, dtype=np.float32)
    target = np.zeros_like(source)
    copy_s = median_time(lambda: source.copy(), 9)
    copyto_s = median_time(lambda: np.copyto(target, source), 9)
    return {"handover_seconds": statistics.median(times), "handover_all_seconds": times,
            "batch_bytes": batch_bytes, "copy_seconds": copy_s, "copyto_seconds": copyto_s}


def run_child(args):
    paths = dataset_paths(args.data)
    if args.child == "vintrel":
        result = child_vintrel(paths, args.threads)
    elif args.child == "peer":
        result = child_peer(paths, args.threads)
    else:
        result = child_handover(paths, args.threads, args.calls)
    print(RESULT_PREFIX + json.dumps(result), flush=True)


# ---- the parent: runs, medians, table -----------------------------------------

def parse_result(stdout, what):
    lines = [l for l in stdout.splitlines() if l.startswith(RESULT_PREFIX)]
    if not lines:
        raise RuntimeError(f"{what} printed no result")
    return json.loads(lines[-1][len(RESULT_PREFIX):])


def run_measurement(name, command):
    """Runs one configuration in a fresh process; returns its result or an
    {"error": ...} entry so one failure does not lose the other figures."""
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=CHILD_TIMEOUT_S,
                              cwd=ROOT)
    except subprocess.TimeoutExpired:
        return {"error": f"timed out after {CHILD_TIMEOUT_S} s"}
    if done.returncode != 0:
        tail = (done.stderr or done.stdout).strip().splitlines()[-5:]
        return {"error": f"exit status {done.returncode}: " + " | ".join(tail)}
    try:
        return parse_result(done.stdout, name)
    except (RuntimeError, ValueError) as e:
        return {"error": str(e)}


def configurations(args):
    me = [sys.executable, str(Path(__file__).resolve()), "--data", str(args.data)]
    paths = dataset_paths(args.data)
    return {
        "vintrel_t2": me + ["--child", "vintrel", "--threads", str(THREADS)],
        "vintrel_t1": me + ["--child", "vintrel", "--threads", "1"],
        "peer": me + ["--child", "peer", "--threads", str(THREADS)],
        "floor": [str(args.floor), "--list", paths["list_file"], "--images", paths["image_dir"],
                  "--suffix", ".jpg", "--threads", str(THREADS), "--width", str(OUT_W),
                  "--height", str(OUT_H)],
        "handover": me + ["--child", "handover", "--threads", str(THREADS),
                          "--calls", str(args.calls)],
    }


def median_of(results, key):
    values = [r[key] for r in results if "error" not in r and key in r]
    return statistics.median(values) if values else None


def summarise(raw):
    m = {
        "vintrel_t2_ips": median_of(raw["vintrel_t2"], "images_per_second"),
        "vintrel_t1_ips": median_of(raw["vintrel_t1"], "images_per_second"),
        "peer_ips": median_of(raw["peer"], "images_per_second"),
        "floor_ips": median_of(raw["floor"], "images_per_second"),
        "vintrel_t2_cpu_s": median_of(raw["vintrel_t2"], "cpu_seconds"),
        "vintrel_t1_cpu_s": median_of(raw["vintrel_t1"], "cpu_seconds"),
        "peer_cpu_s": median_of(raw["peer"], "cpu_seconds"),
        "floor_cpu_s": median_of(raw["floor"], "cpu_seconds"),
        "handover_s": median_of(raw["handover"], "handover_seconds"),
        "copy_s": median_of(raw["handover"], "copy_seconds"),
        "copyto_s": median_of(raw["handover"], "copyto_seconds"),
        "handover_batch_bytes": median_of(raw["handover"], "batch_bytes"),
        "peak_rss_bytes": median_of(raw["vintrel_t2"], "peak_rss_bytes"),
        "peer_peak_rss_bytes": median_of(raw["peer"], "peak_rss_bytes"),
        "peer_worker_peak_rss_bytes": median_of(raw["peer"], "worker_peak_rss_bytes"),
        "batch_bytes": median_of(raw["vintrel_t2"], "batch_bytes"),
    }
    batch_bytes = m["batch_bytes"] or m["handover_batch_bytes"]
    m["rss_budget_bytes"] = 7 * batch_bytes + 300 * MB if batch_bytes else None

    def ratio(a, b):
        return m[a] / m[b] if m[a] is not None and m[b] else None

    ratios = {
        "vintrel_over_peer": ratio("vintrel_t2_ips", "peer_ips"),
        "vintrel_over_floor": ratio("vintrel_t2_ips", "floor_ips"),
        "handover_over_copy": ratio("handover_s", "copy_s"),
        "handover_over_copyto": ratio("handover_s", "copyto_s"),
        "thread2_over_thread1": ratio("vintrel_t2_ips", "vintrel_t1_ips"),
        "peak_rss_over_budget": ratio("peak_rss_bytes", "rss_budget_bytes"),
    }
    return m, ratios


def scaled(value, factor):
    return None if value is None else value * factor


def fmt(value, fmt_spec, unit=""):
    return "n/a" if value is None else format(value, fmt_spec) + unit


def per_image_ms(cpu_s, raw_runs):
    images = median_of(raw_runs, "images")
    return cpu_s * 1000 / images if cpu_s is not None and images else None


def layouts_agree(raw):
    ours = next((r["layout"] for r in raw["vintrel_t2"] if "layout" in r), None)
    theirs = next((r["layout"] for r in raw["peer"] if "layout" in r), None)
    if ours is None or theirs is None:
        return "not compared (a pass failed)"
    return "same shapes and dtypes" if ours == theirs else f"DIFFER: vintrel {ours} / peer {theirs}"


def table(report):
    m, r, raw = report["medians"], report["ratios"], report["runs"]
    rows = [
        ("vintrel, thread_num 2", "vintrel_t2_ips", "vintrel_t2_cpu_s", "vintrel_t2"),
        ("vintrel, thread_num 1", "vintrel_t1_ips", "vintrel_t1_cpu_s", "vintrel_t1"),
        ("peer: DataLoader, 2 workers", "peer_ips", "peer_cpu_s", "peer"),
        ("floor: decode+normalise+resize, 2 thr", "floor_ips", "floor_cpu_s", "floor"),
    ]
    out = []
    cfg = report["config"]
    out.append(f"vintrel benchmark: detection with heatmaps, batch {cfg['batch']}, "
               f"{cfg['out_w']}x{cfg['out_h']}, {cfg['threads']} worker threads")
    out.append(f"dataset {cfg['dataset']} ({cfg['entries']} images, "
               f"{cfg['entries'] // cfg['batch']} batches a pass); medians of {cfg['runs']} runs")
    mach = report["machine"]
    out.append(f"machine: {mach['cores']} cores; load average before {mach['load_before']}, "
               f"after {mach['load_after']}")
    if mach.get("commit"):
        dirty = " with local changes" if mach["local_changes"] else ""
        out.append(f"source: commit {mach['commit'][:12]}{dirty}")
    out.append("hand-over to torch: np.stack of the images (and heatmaps), then torch.from_numpy")
    out.append("")
    out.append(f"{'configuration':40} {'images/s':>9} {'CPU ms/img':>11}   per run (images/s)")
    for label, ips, cpu, key in rows:
        each = " ".join(fmt(x.get("images_per_second"), ".1f") if "error" not in x else "ERR"
                        for x in raw[key])
        out.append(f"{label:40} {fmt(m[ips], '9.1f')} "
                   f"{fmt(per_image_ms(m[cpu], raw[key]), '11.2f')}   {each}")
    out.append("")
    out.append(f"{'hand-over: one next_batch_detection':40} {fmt(scaled(m['handover_s'], 1e3), '9.2f', ' ms')}"
               f"   ({fmt(scaled(m['handover_batch_bytes'], 1 / MB), '.1f', ' MB')} a batch, queue full)")
    out.append(f"{'NumPy copy of as many bytes: arr.copy()':40} {fmt(scaled(m['copy_s'], 1e3), '9.2f', ' ms')}"
               f"   np.copyto into a ready buffer: {fmt(scaled(m['copyto_s'], 1e3), '.2f', ' ms')}")
    out.append(f"{'peak RSS over a vintrel pass (t2)':40} {fmt(scaled(m['peak_rss_bytes'], 1 / MB), '9.1f', ' MB')}"
               f"   budget 7 x {fmt(scaled(m['batch_bytes'], 1 / MB), '.1f')} MB + 300 MB"
               f" = {fmt(scaled(m['rss_budget_bytes'], 1 / MB), '.1f', ' MB')}")
    out.append(f"{'peak RSS, peer main process':40} {fmt(scaled(m['peer_peak_rss_bytes'], 1 / MB), '9.1f', ' MB')}"
               f"   largest worker (whole RSS): {fmt(scaled(m['peer_worker_peak_rss_bytes'], 1 / MB), '.1f', ' MB')}")
    out.append(f"output layout, vintrel against peer: {layouts_agree(raw)}")
    out.append("")
    out.append("ratios")
    for label, key in [("vintrel / peer (images/s)", "vintrel_over_peer"),
                       ("vintrel / floor (images/s)", "vintrel_over_floor"),
                       ("hand-over / arr.copy()", "handover_over_copy"),
                       ("hand-over / np.copyto", "handover_over_copyto"),
                       ("thread_num 2 / thread_num 1 (images/s)", "thread2_over_thread1"),
                       ("peak RSS / (7 x batch + 300 MB)", "peak_rss_over_budget")]:
        out.append(f"  {label:40} {fmt(r[key], '7.2f')}")
    errors = [(k, i, x["error"]) for k, runs in raw.items() for i, x in enumerate(runs) if "error" in x]
    if errors:
        out.append("")
        out.append("failed measurements")
        for key, i, err in errors:
            out.append(f"  {key} run {i + 1}: {err}")
    return "\n".join(out)


def machine_info():
    import numpy

    info = {"cores": os.cpu_count(), "python": platform.python_version(),
            "numpy": numpy.__version__, "platform": platform.platform()}
    for name in ("cv2", "torch"):
        try:
            info[name] = __import__(name).__version__
        except ImportError:
            info[name] = None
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


def write_results(report, out_dir):
    out_dir.mkdir(parents=True, exist_ok=True)
    text = json.dumps(report, indent=2) + "\n"
    stamp = report["timestamp"].replace(":", "").replace("-", "")
    (out_dir / f"{stamp}.json").write_text(text)
    (out_dir / "latest.json").write_text(text)
    return out_dir / "latest.json"


def run_parent(args):
    paths = dataset_paths(args.data)
    for key in ("image_dir", "label_dir", "list_file", "class_file"):
        if not Path(paths[key]).exists():
            sys.exit(f"bench: dataset incomplete, missing {paths[key]}")
    if not Path(args.floor).is_file():
        sys.exit(f"bench: floor program not found at {args.floor} (bench/run.sh builds it)")
    entries = count_entries(paths["list_file"])
    warm_page_cache(paths)
    machine = machine_info()
    machine.update(source_state())
    machine["load_before"] = load_average()
    commands = configurations(args)
    raw = {name: [] for name in commands}
    for run in range(args.runs):
        for name, command in commands.items():
            print(f"bench: run {run + 1}/{args.runs}: {name} ...", flush=True)
            raw[name].append(run_measurement(name, command))
    machine["load_after"] = load_average()
    medians, ratios = summarise(raw)
    report = {
        "timestamp": datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
        "config": {"batch": BATCH, "out_w": OUT_W, "out_h": OUT_H, "threads": THREADS,
                   "runs": args.runs, "dataset": str(args.data), "entries": entries,
                   "handover": "np.stack(images) and np.stack(heatmaps), then torch.from_numpy",
                   "handover_calls": args.calls},
        "machine": machine, "medians": medians, "ratios": ratios, "runs": raw,
    }
    print()
    print(table(report))
    print()
    print(f"bench: figures written to {write_results(report, args.out)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=3, help="runs of every configuration (medians)")
    parser.add_argument("--data", type=Path, default=DEFAULT_DATA, help="VOCdevkit folder")
    parser.add_argument("--floor", type=Path, help="the built vintrel-bench-floor program")
    parser.add_argument("--out", type=Path, default=BENCH_DIR / "results", help="results folder")
    parser.add_argument("--calls", type=int, default=10,
                        help="timed next_batch_detection calls for the hand-over cost")
    parser.add_argument("--child", choices=["vintrel", "peer", "handover"], help=argparse.SUPPRESS)
    parser.add_argument("--threads", type=int, default=THREADS, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.runs < 1 or args.calls < 1:
        parser.error("--runs and --calls must be at least 1")
    if args.child:
        run_child(args)
    elif args.floor is None:
        parser.error("--floor is required (bench/run.sh passes it)")
    else:
        run_parent(args)


if __name__ == "__main__":
    main()
