"""Side-by-side benchmark of vintrel's batches against peers and limits, in
sections, each on its own dataset.

Detection (bench/rows.py): detection with heatmaps, batch 16, output
640 x 640, 2 threads and the producer's random augmentation, one epoch per
row (every row hands its batches to torch tensors):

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

Classification (bench/classify_rows.py), once on 12 MP (4032 x 3024) and
once on ~500 x 375 phone-like photos in class folders: batch 64, output
224 x 224 (NCHW), 2 threads, random resized crop + horizontal flip +
normalise:

1. vintrel.Loader.folders with classify_rows.LOADER_CHAIN;
2. the expert's ThreadPoolExecutor(2) peer with cv2: crop drawn from the
   JPEG header, decode at the largest IMREAD_REDUCED_COLOR_2/4/8 that keeps
   the crop at least 224 px (bench/classify_peers.py);
3. a torch DataLoader(num_workers=2) peer running the chain as torchvision
   runs it on PIL images, written out because torchvision's PyPI wheel does
   not load beside the CPU torch here (bench/classify_peers.py);
4. the planned-decode limit: bench/planned_limit.cpp, 2 C++ threads that
   only read the header, draw the crop, decode its region at the chosen
   reduction and resize to 224 x 224 in 8 bits.

YOLO (bench/yolo_rows.py), once on the detection set's ~500 x 375 pictures
and once on the 12 MP photos, each copied into the YOLO layout
(bench/yolo_sets.py): the YOLO family's recipe, batch 16, 640 x 640, NCHW,
2 threads or workers:

1. vintrel.Loader.yolo with vintrel.presets.yolo(640), uint8;
2. the same in float32;
3. the YOLO family's own training loader (ultralytics, uint8);
4. and 5. rows 1 and 3 with cache="ram", timed over epochs 2 and 3.

One run starts every row of every section once, each in its own fresh
process, in an order rotated by one row every run; medians over the runs are
reported with the time to the first batch, CPU ms per image (process CPU
time including children, over images) and peak RSS, then the target ratios
and the memory check of every Loader run. Figures go to
bench/results/latest.json, a bar chart (one panel per section) to
bench/results/latest.png, each with a timestamped copy.

    python3 bench/bench.py --floor PATH/TO/vintrel-bench-floor \
        --planned-limit PATH/TO/vintrel-bench-planned-limit [--runs 9] [--rows a,b]
        [--sections detection,photos_12mp,photos_small,yolo_small,yolo_12mp]

bench/run.sh builds what this needs, makes the datasets and then calls it.
"""

import argparse
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from datetime import datetime, timezone
from pathlib import Path

import classify_rows
import report
import rows
import yolo_rows
import yolo_sets
from classify_peers import folder_samples

BENCH_DIR = Path(__file__).resolve().parent
ROOT = BENCH_DIR.parent
DEFAULT_DATA = ROOT / "data" / "sample" / "VOCdevkit"
DEFAULT_PHOTOS = ROOT / "data" / "photos-4032x3024"
DEFAULT_SMALL_PHOTOS = ROOT / "data" / "photos-500x375"
THREADS = 2
CHILD_TIMEOUT_S = 600
RESULT_PREFIX = "RESULT "
# Detection's Python rows: row key -> (epoch in rows.EPOCHS, threads).
PYTHON_ROWS = {"loader_fast": ("loader_fast", THREADS), "loader_exact": ("loader_exact", THREADS),
               "module": ("module", THREADS), "pool": ("pool", THREADS),
               "dataloader": ("dataloader", THREADS), "loader_fast_t1": ("loader_fast", 1)}
# The classification sections' Python rows: row key -> epoch in classify_rows.EPOCHS.
CLASSIFY_EPOCHS = {"loader": "classify_loader", "pool": "classify_pool",
                   "dataloader": "classify_dataloader"}
CHILD_EPOCHS = sorted(set(rows.EPOCHS) | set(classify_rows.EPOCHS) | set(yolo_rows.EPOCHS))
# Names for several sections at once in --sections.
SECTION_GROUPS = {"yolo": ("yolo_small", "yolo_12mp")}
YOLO_PEER_ROWS = ("ultralytics", "ultralytics_ram")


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


def warm_page_cache(files):
    """Reads every file once so that no row pays for a cold disk."""
    for path in files:
        with open(path, "rb") as f:
            while f.read(1 << 20):
                pass


def detection_files(paths):
    return [e.path for folder in (paths["image_dir"], paths["label_dir"])
            for e in os.scandir(folder)]


# ---- one row in a child process ---------------------------------------------------

def run_child(args):
    if args.child in classify_rows.EPOCHS:
        result = classify_rows.EPOCHS[args.child](args.data, args.threads, args.seed)
    elif args.child in yolo_rows.EPOCHS:
        result = yolo_rows.EPOCHS[args.child](args.data, args.threads, args.seed)
    else:
        result = rows.EPOCHS[args.child](dataset_paths(args.data), args.threads, args.seed)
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


def row_command(args, section, key, seed):
    """The command of row `key` of section `section` (a SectionRun)."""
    data = section.data
    if section.key == "detection":
        if key == "limit":
            paths = dataset_paths(data)
            return [str(args.floor), "--list", paths["list_file"], "--images", paths["image_dir"],
                    "--suffix", ".jpg", "--threads", str(THREADS), "--width", str(rows.OUT_W),
                    "--height", str(rows.OUT_H), "--batch", str(rows.BATCH)]
        epoch, threads = PYTHON_ROWS[key]
    elif section.key in YOLO_SECTIONS:
        epoch, threads = key, THREADS
    else:
        if key == "limit":
            return [str(args.planned_limit), "--list", str(section.list_file), "--images",
                    str(data), "--suffix", "", "--threads", str(THREADS),
                    "--width", str(classify_rows.OUT_W), "--height", str(classify_rows.OUT_H),
                    "--batch", str(classify_rows.BATCH), "--seed", str(seed)]
        epoch, threads = CLASSIFY_EPOCHS[key], THREADS
    return [sys.executable, str(Path(__file__).resolve()), "--data", str(data),
            "--child", epoch, "--threads", str(threads), "--seed", str(seed)]


def rotated(keys, run):
    """The row order of run `run`: shifted by one row each run, so that no
    row always runs first (cold) or right after the same neighbour."""
    shift = run % len(keys)
    return keys[shift:] + keys[:shift]


def run_all(args, sections):
    """Every run: each section's rows in the run's rotated order. Returns
    {section key: {row key: [result of each run]}}."""
    raw = {section.key: {key: [] for key in section.keys} for section in sections}
    for run in range(args.runs):
        # One seed a run, shared by the rows that take one.
        seed = args.seed + run
        for section in sections:
            order = rotated(section.keys, run)
            for key in order:
                print(f"bench: run {run + 1}/{args.runs}: {section.key} {key} ...", flush=True)
                result = run_measurement(key, row_command(args, section, key, seed))
                if "skipped" in result:
                    print(f"bench: {section.key} {key} skipped: {result['skipped']}", flush=True)
                result["order"] = order.index(key) + 1
                raw[section.key][key].append(result)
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


def chart_panels(result):
    """(panel title, rows) per section for chart.draw_chart."""
    panels = []
    for section_key, part in result["sections"].items():
        section, cfg = report.SECTIONS[section_key], part["config"]
        out = []
        for key, _, label in section.rows:
            if key in part["runs"]:
                runs = [r["images_per_second"] for r in report.ok_runs(part["runs"][key])]
                out.append((key, label, runs, part["medians"][key]["images_per_second"]))
        title = (f"{cfg['title']}: batch {cfg['batch']}, {cfg['out_w']}x{cfg['out_h']}, "
                 f"{cfg['entries']} images")
        if cfg.get("note"):
            title += f" (Loader chain: {cfg['loader_chain']})"
        panels.append((title, out))
    return panels


def write_results(result, out_dir):
    """latest.json and latest.png plus timestamped copies; returns their paths."""
    import chart  # OpenCV: loaded here so that no row process pays for it

    out_dir.mkdir(parents=True, exist_ok=True)
    stamp = result["timestamp"].replace(":", "").replace("-", "")
    latest_json = out_dir / "latest.json"
    latest_json.write_text(json.dumps(result, indent=2) + "\n")
    cfg, mach = result["config"], result["machine"]
    notes = [f"{cfg['threads']} threads; medians of {cfg['runs']} runs; {result['timestamp']}",
             f"commit {(mach.get('commit') or 'unknown')[:12]}"
             f"{' with local changes' if mach.get('local_changes') else ''}; "
             f"{mach['cores']} cores, load average before {mach['load_before'].split()[0]}, "
             f"after {mach['load_after'].split()[0]}"]
    latest_png = chart.draw_chart(chart_panels(result), "vintrel benchmark: images/s per row",
                                  notes, out_dir / "latest.png")
    shutil.copyfile(latest_json, out_dir / f"{stamp}.json")
    shutil.copyfile(latest_png, out_dir / f"{stamp}.png")
    return latest_json, latest_png


@dataclass
class SectionRun:
    """One section as this run measures it: its row keys, its dataset, the
    image list of the classification limit, and its configuration."""
    key: str
    keys: list
    data: Path
    config: dict
    list_file: Path = None


def selected(text, known, what):
    """The names of comma-separated `text` (all of `known` when empty), in
    `known`'s order; exits naming any unknown one."""
    if not text:
        return list(known)
    chosen = text.split(",")
    unknown = sorted(set(chosen) - set(known))
    if unknown:
        sys.exit(f"bench: unknown {what} {unknown}; {what} are {list(known)}")
    return [k for k in known if k in chosen]


def detection_run(args, keys):
    paths = dataset_paths(args.data)
    for key in ("image_dir", "label_dir", "list_file", "class_file"):
        if not Path(paths[key]).exists():
            sys.exit(f"bench: dataset incomplete, missing {paths[key]}")
    warm_page_cache(detection_files(paths))
    config = {"title": report.DETECTION.title, "batch": rows.BATCH, "out_w": rows.OUT_W,
              "out_h": rows.OUT_H, "augmentation": "the producer's random augmentation",
              "dataset": str(args.data), "entries": count_entries(paths["list_file"]),
              "rows": keys}
    return SectionRun("detection", keys, args.data, config)


def classification_run(section, root, keys, scratch):
    """The run of a photo section; writes its limit program's list into `scratch`."""
    if not Path(root).is_dir():
        sys.exit(f"bench: photo folder {root} missing (tools/make_sample_data.py --photos N "
                 "--photo-size WxH makes it; bench/run.sh does)")
    try:
        files = [path for path, _ in folder_samples(root)]
    except (OSError, ValueError) as e:
        sys.exit(f"bench: {e}")
    if len(files) < classify_rows.BATCH:
        # No row could hand over a batch: every one would fail alike.
        sys.exit(f"bench: {root} holds {len(files)} JPEG images, fewer than one batch of "
                 f"{classify_rows.BATCH}")
    warm_page_cache(files)
    list_file = Path(scratch) / f"{section.key}.txt"
    list_file.write_text("".join(str(Path(p).relative_to(root)) + "\n" for p in files))
    chain = classify_rows.LOADER_CHAIN
    config = {"title": section.title, "batch": classify_rows.BATCH,
              "out_w": classify_rows.OUT_W, "out_h": classify_rows.OUT_H,
              "augmentation": "random resized crop + horizontal flip + normalise",
              "loader_chain": chain, "dataset": str(root), "entries": len(files), "rows": keys}
    if chain != "random_resized_crop":
        config["note"] = (f"NOTE: the Loader row runs the chain '{chain}' "
                          f"({classify_rows.CHAINS[chain]}), not the peers' random resized crop")
    return SectionRun(section.key, keys, Path(root), config, list_file)


YOLO_SECTIONS = ("yolo_small", "yolo_12mp")
YOLO_AUGMENTATION = ("mosaic, random affine (translate 0.1, scale 0.5), HSV (0.015, 0.7, 0.4), "
                     "horizontal flip 0.5, letterbox")


def yolo_run(section, args, keys, scratch):
    """The run of a YOLO section: its source set copied into the YOLO
    layout in `scratch`, and the peer's label cache made once."""
    target = Path(scratch) / section.key
    try:
        if section.key == "yolo_small":
            paths = dataset_paths(args.data)
            if not Path(paths["list_file"]).is_file():
                sys.exit(f"bench: dataset incomplete, missing {paths['list_file']}")
            source, copy = args.data, yolo_sets.copy_voc(args.data, target)
        else:
            if not Path(args.photos).is_dir():
                sys.exit(f"bench: photo folder {args.photos} missing (tools/make_sample_data.py "
                         "--photos N --photo-size WxH makes it; bench/run.sh does)")
            source, copy = args.photos, yolo_sets.copy_photos(args.photos, target)
    except (OSError, ValueError) as e:
        sys.exit(f"bench: {e}")
    if copy.count < yolo_rows.BATCH:
        sys.exit(f"bench: {source} holds {copy.count} images, fewer than one batch of "
                 f"{yolo_rows.BATCH}")
    warm_page_cache(p.path for p in os.scandir(copy.images))
    config = {"title": section.title, "batch": yolo_rows.BATCH, "out_w": yolo_rows.SIZE,
              "out_h": yolo_rows.SIZE, "augmentation": YOLO_AUGMENTATION,
              "dataset": f"{source} in the YOLO layout", "entries": copy.count, "rows": keys}
    if any(k in YOLO_PEER_ROWS for k in keys):
        command = [sys.executable, str(Path(__file__).resolve()), "--data", str(copy.root),
                   "--child", "yolo_prime", "--seed", str(args.seed)]
        primed = run_measurement("yolo_prime", command)
        if "error" in primed:
            print(f"bench: {section.key}: the peer's dataset could not be built ({primed['error']})",
                  flush=True)
    return SectionRun(section.key, keys, copy.root, config)


def check_programs(args, runs):
    needs = {"detection": ("--floor", args.floor)}
    for run in runs:
        flag, program = needs.get(run.key, ("--planned-limit", args.planned_limit))
        if "limit" in run.keys and not Path(program or "").is_file():
            sys.exit(f"bench: limit program for {run.key} not found ({flag} {program}; "
                     "bench/run.sh builds it)")


def run_parent(args):
    sections_text = ",".join(",".join(SECTION_GROUPS.get(k, (k,))) for k in
                             (args.sections or "").split(",") if k)
    section_keys = selected(sections_text, report.SECTIONS, "sections")
    all_rows = list(dict.fromkeys(key for s in report.SECTIONS.values() for key, _, _ in s.rows))
    chosen_rows = selected(args.rows, all_rows, "rows")
    roots = {"photos_12mp": args.photos, "photos_small": args.small_photos}
    with tempfile.TemporaryDirectory(prefix="vintrel-bench-") as scratch:
        runs = []
        for key in section_keys:
            section = report.SECTIONS[key]
            keys = [k for k, _, _ in section.rows if k in chosen_rows]
            if not keys:
                continue
            if key == "detection":
                runs.append(detection_run(args, keys))
            elif key in YOLO_SECTIONS:
                runs.append(yolo_run(section, args, keys, scratch))
            else:
                runs.append(classification_run(section, roots[key], keys, scratch))
        if not runs:
            sys.exit("bench: no row of the chosen sections was chosen")
        check_programs(args, runs)
        machine = machine_info()
        machine["load_before"] = load_average()
        raw = run_all(args, runs)
        machine["load_after"] = load_average()
    sections = {}
    for run in runs:
        medians, ratios, memory = report.summarise(raw[run.key], rows.PREFETCH,
                                                   report.SECTIONS[run.key])
        sections[run.key] = {"config": run.config, "medians": medians, "ratios": ratios,
                             "memory": memory, "runs": raw[run.key]}
    result = {
        "timestamp": datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
        "config": {"threads": THREADS, "prefetch": rows.PREFETCH, "runs": args.runs,
                   "first_seed": args.seed},
        "machine": machine, "sections": sections,
    }
    print()
    print(report.table(result))
    print()
    json_path, png_path = write_results(result, args.out)
    print(f"bench: figures written to {json_path} and {png_path} (with timestamped copies)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=9, help="runs of every row (medians)")
    parser.add_argument("--data", type=Path, default=DEFAULT_DATA,
                        help="detection and yolo_small: the VOCdevkit folder")
    parser.add_argument("--photos", type=Path, default=DEFAULT_PHOTOS,
                        help="classification and yolo_12mp: the 12 MP photos in class folders")
    parser.add_argument("--small-photos", type=Path, default=DEFAULT_SMALL_PHOTOS,
                        help="classification: the ~500 x 375 photos in class folders")
    parser.add_argument("--floor", type=Path, help="the built vintrel-bench-floor program")
    parser.add_argument("--planned-limit", type=Path,
                        help="the built vintrel-bench-planned-limit program")
    parser.add_argument("--sections", help="comma-separated sections to run (default: all): "
                        + ",".join(report.SECTIONS) + "; yolo names both YOLO sections")
    parser.add_argument("--out", type=Path, default=BENCH_DIR / "results", help="results folder")
    parser.add_argument("--rows", help="comma-separated rows to run in every chosen section "
                        "(default: all): " + ",".join(dict.fromkeys(
                            key for s in report.SECTIONS.values() for key, _, _ in s.rows)))
    parser.add_argument("--seed", type=int, default=1234, help="seed of the first run")
    parser.add_argument("--child", choices=CHILD_EPOCHS, help=argparse.SUPPRESS)
    parser.add_argument("--threads", type=int, default=THREADS, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    if args.seed < 0:
        # The rows' generators (NumPy's, the limit programs') take none below 0.
        parser.error("--seed must be at least 0")
    if args.child:
        run_child(args)
    else:
        run_parent(args)


if __name__ == "__main__":
    main()
