"""The benchmark's figures from the runs of every row: medians, the target
ratios, the memory check of every Loader run, and the printed table, per
section (detection; classification on 12 MP and on ~500 x 375 photos; the
YOLO recipe on ~500 x 375 and on 12 MP photos).
"""

import re
import statistics
from dataclasses import dataclass

MB = 1e6
RSS_ALLOWANCE = 300 * MB


@dataclass(frozen=True)
class Section:
    """One section of the benchmark: its rows (key, table label, chart
    label) in table and chart order, the images/s ratios (label, numerator
    row, denominator row, target or None), and the Loader rows whose peak
    RSS is checked against the budget."""
    key: str
    title: str
    rows: tuple
    ratios: tuple
    loader_rows: tuple


DETECTION = Section(
    "detection", "detection with heatmaps",
    rows=(
        ("loader_fast", "1 Loader, fast chain (exact=False)", "Loader, fast chain"),
        ("loader_exact", "2 Loader, exact chain (exact=True)", "Loader, exact chain"),
        ("module", "3 module functions + np.stack", "module functions"),
        ("pool", "4 peer: ThreadPoolExecutor(2), cv2+NumPy", "ThreadPool peer"),
        ("dataloader", "5 peer: torch DataLoader, 2 workers", "DataLoader peer"),
        ("limit", "6 limit: C++ decode + 8-bit resize", "decode+resize limit"),
        ("loader_fast_t1", "  Loader, fast chain, threads=1", "Loader fast, 1 thread"),
    ),
    ratios=(
        ("Loader fast / ThreadPool peer", "loader_fast", "pool", 2.0),
        ("Loader fast / decode-resize limit", "loader_fast", "limit", 0.6),
        ("Loader exact / ThreadPool peer", "loader_exact", "pool", None),
        ("Loader exact / DataLoader peer", "loader_exact", "dataloader", None),
        ("Loader exact / module functions", "loader_exact", "module", None),
        ("Loader fast / Loader exact", "loader_fast", "loader_exact", None),
        ("Loader fast, threads 2 / threads 1", "loader_fast", "loader_fast_t1", None),
    ),
    loader_rows=("loader_fast", "loader_exact", "loader_fast_t1"))

CLASSIFY_ROWS = (
    ("loader", "1 Loader.folders, fast chain", "Loader"),
    ("pool", "2 peer: ThreadPoolExecutor(2), cv2 reduced", "ThreadPool peer"),
    ("dataloader", "3 peer: torch DataLoader, 2 workers, PIL", "DataLoader peer (PIL)"),
    ("limit", "4 limit: C++ planned decode + 8-bit resize", "planned-decode limit"),
)


def classify_ratios(over_pool, over_dataloader, over_limit):
    return (
        ("Loader / ThreadPool peer", "loader", "pool", over_pool),
        ("Loader / DataLoader peer", "loader", "dataloader", over_dataloader),
        ("Loader / planned-decode limit", "loader", "limit", over_limit),
        ("ThreadPool peer / DataLoader peer", "pool", "dataloader", None),
    )


PHOTOS_12MP = Section("photos_12mp", "classification on 12 MP photos", CLASSIFY_ROWS,
                      classify_ratios(1.5, 6.0, 0.7), ("loader",))
PHOTOS_SMALL = Section("photos_small", "classification on ~500 x 375 photos", CLASSIFY_ROWS,
                       classify_ratios(2.0, 3.0, 0.7), ("loader",))
YOLO_ROWS = (
    ("yolo_u8", "1 Loader.yolo, uint8", "Loader uint8"),
    ("yolo_f32", "2 Loader.yolo, float32", "Loader float32"),
    ("ultralytics", "3 peer: ultralytics loader, uint8", "ultralytics (peer)"),
    ("yolo_u8_ram", "4 Loader.yolo, uint8, cache='ram' (ep 2-3)", "Loader uint8, cache"),
    ("ultralytics_ram", "5 peer: ultralytics, cache='ram' (ep 2-3)", "ultralytics, cache"),
)


def yolo_ratios(over_peer):
    return (
        ("Loader uint8 / ultralytics", "yolo_u8", "ultralytics", over_peer),
        ("Loader uint8, cache / ultralytics, cache", "yolo_u8_ram", "ultralytics_ram", 2.0),
        ("Loader float32 / ultralytics", "yolo_f32", "ultralytics", None),
        ("Loader float32 / Loader uint8", "yolo_f32", "yolo_u8", None),
        ("Loader uint8, cache / no cache", "yolo_u8_ram", "yolo_u8", None),
        ("ultralytics, cache / no cache", "ultralytics_ram", "ultralytics", None),
    )


# The cache rows keep every picture: the batch budget is not theirs.
YOLO_SMALL = Section("yolo_small", "YOLO recipe on ~500 x 375 photos", YOLO_ROWS, yolo_ratios(2.0),
                     ("yolo_u8", "yolo_f32"))
YOLO_12MP = Section("yolo_12mp", "YOLO recipe on 12 MP photos", YOLO_ROWS, yolo_ratios(3.0),
                    ("yolo_u8", "yolo_f32"))
SECTIONS = {s.key: s for s in (DETECTION, PHOTOS_12MP, PHOTOS_SMALL, YOLO_SMALL, YOLO_12MP)}


def measured(run):
    """Whether a run has figures: neither failed nor skipped."""
    return "error" not in run and "skipped" not in run


def ok_runs(runs):
    return [r for r in runs if measured(r)]


def median_of(runs, value):
    values = [value(r) for r in ok_runs(runs)]
    return statistics.median(values) if values else None


def row_medians(runs):
    return {
        "images_per_second": median_of(runs, lambda r: r["images_per_second"]),
        "first_batch_ms": median_of(runs, lambda r: r["first_batch_seconds"] * 1e3),
        "cpu_ms_per_image": median_of(runs, lambda r: r["cpu_seconds"] * 1e3 / r["images"]),
        "peak_rss_bytes": median_of(runs, lambda r: r["peak_rss_bytes"]),
        "ok_runs": len(ok_runs(runs)),
    }


def rss_budget(batch_bytes, prefetch):
    return (prefetch + 2) * batch_bytes + RSS_ALLOWANCE


def rss_check(runs, prefetch):
    """Peak RSS of every run of one Loader row against its budget; the worst
    run by peak / budget, and how many runs stayed within."""
    checked = []
    for i, r in enumerate(runs):
        if not measured(r):
            continue
        budget = rss_budget(r["batch_bytes"], prefetch)
        checked.append({"run": i + 1, "peak_rss_bytes": r["peak_rss_bytes"],
                        "budget_bytes": budget, "ratio": r["peak_rss_bytes"] / budget})
    if not checked:
        return None
    worst = max(checked, key=lambda c: c["ratio"])
    return {"worst": worst, "runs_checked": len(checked),
            "runs_within": sum(c["ratio"] <= 1.0 for c in checked), "every_run": checked}


def summarise(raw, prefetch, section):
    """(medians, ratios, memory) of one section's runs."""
    medians = {key: row_medians(raw[key]) for key, _, _ in section.rows if key in raw}
    ratios = []
    for label, top, bottom, target in section.ratios:
        a = medians.get(top, {}).get("images_per_second")
        b = medians.get(bottom, {}).get("images_per_second")
        value = a / b if a is not None and b else None
        met = None if value is None or target is None else value >= target
        ratios.append({"label": label, "rows": [top, bottom], "value": value, "target": target,
                       "met": met})
    memory = {key: rss_check(raw[key], prefetch) for key in section.loader_rows if key in raw}
    return medians, ratios, memory


# ---- the table --------------------------------------------------------------------

def fmt(value, pattern):
    """format(value, pattern), or "n/a" padded to the pattern's width."""
    if value is None:
        width = re.match(r"\d*", pattern).group()
        return format("n/a", ">" + width)
    return format(value, pattern)


def scaled(value, factor):
    return None if value is None else value * factor


def verdict(met):
    return {True: "met", False: "MISSED", None: ""}[met]


def layouts_agree(raw):
    """Whether every Python row handed the consumer the same shapes and dtypes."""
    layouts = {key: next((r["layout"] for r in ok_runs(runs) if "layout" in r), None)
               for key, runs in raw.items() if key != "limit"}
    seen = {k: v for k, v in layouts.items() if v is not None}
    if not seen:
        return "not compared (no row finished)"
    first_key, first = next(iter(seen.items()))
    differ = [k for k, v in seen.items() if v != first]
    missing = sorted(set(layouts) - set(seen))
    if differ:
        text = f"DIFFER from {first_key} {first}: " + ", ".join(f"{k} {seen[k]}" for k in differ)
    else:
        text = f"same shapes and dtypes in every row: {first}"
    if missing:
        text += f"\n  (not compared: {', '.join(missing)})"
    return text


def header(result):
    """The lines about the whole run: what was run, the machine, the module."""
    cfg, mach = result["config"], result["machine"]
    lines = [
        f"vintrel benchmark: {cfg['threads']} threads; medians of {cfg['runs']} runs, each row "
        "in its own process, row order rotated every run",
        f"machine: {mach['cores']} cores; load average before {mach['load_before']}, "
        f"after {mach['load_after']}",
        f"module: {mach['module']} (Loader {'present' if mach['has_loader'] else 'ABSENT'})",
    ]
    if mach.get("commit"):
        dirty = " with local changes" if mach["local_changes"] else ""
        lines.append(f"source: commit {mach['commit'][:12]}{dirty}")
    return lines


def section_header(part):
    cfg = part["config"]
    lines = [f"== {cfg['title']}: batch {cfg['batch']}, {cfg['out_w']}x{cfg['out_h']}, "
             f"{cfg['augmentation']}",
             f"dataset {cfg['dataset']} ({cfg['entries']} images, {cfg['entries'] // cfg['batch']} "
             "batches an epoch)"]
    if cfg.get("note"):
        lines.append(cfg["note"])
    return lines


def row_lines(section, part):
    m, raw = part["medians"], part["runs"]
    lines = [f"{'row':44} {'images/s':>9} {'first ms':>9} {'CPU ms/img':>11} "
             f"{'peak RSS MB':>12}   per run (images/s)"]
    for key, label, _ in section.rows:
        if key not in m:
            continue
        row = m[key]
        each = " ".join(fmt(r["images_per_second"], ".1f") if measured(r)
                        else "skip" if "skipped" in r else "ERR" for r in raw[key])
        lines.append(f"{label:44} {fmt(row['images_per_second'], '9.1f')} "
                     f"{fmt(row['first_batch_ms'], '9.1f')} "
                     f"{fmt(row['cpu_ms_per_image'], '11.2f')} "
                     f"{fmt(scaled(row['peak_rss_bytes'], 1 / MB), '12.1f')}   {each}")
    return lines


def ratio_lines(part):
    lines = [f"ratios of this run's medians (images/s){'':6} {'value':>7} {'target':>8}"]
    for r in part["ratios"]:
        target = "" if r["target"] is None else f">= {r['target']:g}"
        lines.append(f"  {r['label']:44} {fmt(r['value'], '7.2f')} {target:>8}  {verdict(r['met'])}")
    return lines


def memory_lines(section, part, prefetch):
    lines = [f"peak RSS (whole process) of every Loader run against "
             f"(prefetch {prefetch} + 2) x batch bytes + {RSS_ALLOWANCE / MB:.0f} MB"]
    for key, label, _ in section.rows:
        if key not in part["memory"]:
            continue
        check = part["memory"][key]
        if check is None:
            lines.append(f"  {label.strip():42} n/a (no run finished)")
            continue
        w = check["worst"]
        within = check["runs_within"] == check["runs_checked"]
        lines.append(f"  {label.strip():42} worst run {w['run']}: {w['peak_rss_bytes'] / MB:.1f} MB"
                     f" of {w['budget_bytes'] / MB:.1f} MB = {w['ratio']:.2f}; "
                     f"{check['runs_within']}/{check['runs_checked']} runs within"
                     f"  {verdict(within)}")
    return lines


def error_lines(raw):
    errors = [(k, i, r["error"]) for k, runs in raw.items() for i, r in enumerate(runs)
              if "error" in r]
    # A row skips for a reason of the module, the same in every run.
    skipped = {k: r["skipped"] for k, runs in raw.items() for r in runs if "skipped" in r}
    lines = []
    if skipped:
        lines += ["", "skipped rows"] + [f"  {k}: {reason}" for k, reason in skipped.items()]
    if errors:
        # The last line of the error is the exception; the JSON keeps the tail.
        lines += ["", "failed measurements"] + [f"  {k} run {i + 1}: {e.split(' | ')[-1]}"
                                                for k, i, e in errors]
    return lines


def table(result):
    lines = header(result)
    for key, part in result["sections"].items():
        section = SECTIONS[key]
        lines += [""] + section_header(part) + [""] + row_lines(section, part) + [""]
        lines += ["output layout of the Python rows:", "  " + layouts_agree(part["runs"]), ""]
        lines += ratio_lines(part) + [""]
        lines += memory_lines(section, part, result["config"]["prefetch"])
        lines += error_lines(part["runs"])
    return "\n".join(lines)
