"""The benchmark's machinery runs end to end on tiny datasets: every section
starts its rows in their own processes, reads their results, writes the
JSON, the table and the chart, and keeps the other figures when a row fails.
Nothing here judges a speed: the figures of such small sets mean nothing.

Each run is a subprocess with a timeout (rows fork loaders and workers)."""

import json
import subprocess
import sys
from pathlib import Path

import cv2
import pytest

ROOT = Path(__file__).resolve().parents[2]
BENCH = ROOT / "bench" / "bench.py"
sys.path.insert(0, str(ROOT / "tools"))
import sample_photos  # noqa: E402

pytestmark = pytest.mark.slow  # benchmark-peer checks: scripts/test.sh runs them

RUN_TIMEOUT_S = 900
PHOTO_CLASSES = ("cat", "dog")
SECTIONS = ("detection", "photos_12mp", "photos_small")


def built(name):
    """A benchmark program built in any build folder of this tree, or None."""
    found = sorted(ROOT.glob(f"build/*/bench/{name}"))
    return found[0] if found else None


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    """16 detection samples (one batch of 16) and 64 small photos (one batch
    of 64), the photos standing in for both photo sections."""
    root = tmp_path_factory.mktemp("bench-data")
    done = subprocess.run([sys.executable, str(ROOT / "tools" / "make_sample_data.py"),
                           "--root", str(root / "sample"), "--count", "16", "--quiet"],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    sample_photos.write_photos(root / "photos", PHOTO_CLASSES, 64, 5, (120, 90))
    return root


def run_bench(data, out, *arguments):
    command = [sys.executable, str(BENCH), "--runs", "1", "--data", str(data / "sample" / "VOCdevkit"),
               "--photos", str(data / "photos"), "--small-photos", str(data / "photos"),
               "--out", str(out), *arguments]
    return subprocess.run(command, capture_output=True, text=True, timeout=RUN_TIMEOUT_S, cwd=ROOT)


def test_every_section_runs_and_reports(data, tmp_path):
    pytest.importorskip("torch")
    pytest.importorskip("PIL")
    floor, planned = built("vintrel-bench-floor"), built("vintrel-bench-planned-limit")
    rows = ["loader_fast", "loader", "pool", "dataloader"]
    programs = []
    if floor and planned:
        rows.append("limit")
        programs = ["--floor", str(floor), "--planned-limit", str(planned)]
    done = run_bench(data, tmp_path, "--rows", ",".join(rows), *programs)
    assert done.returncode == 0, done.stderr[-2000:]

    result = json.loads((tmp_path / "latest.json").read_text())
    assert list(result["sections"]) == list(SECTIONS)
    for name, part in result["sections"].items():
        expected = [r for r in rows if r != ("loader_fast" if name != "detection" else "loader")]
        assert list(part["runs"]) == expected, name
        for row, runs in part["runs"].items():
            assert len(runs) == 1 and "error" not in runs[0], (name, row, runs)
            assert runs[0]["images"] == part["config"]["entries"] // part["config"]["batch"] * \
                part["config"]["batch"], (name, row)
            median = part["medians"][row]
            assert median["images_per_second"] > 0 and median["first_batch_ms"] > 0, (name, row)
            assert median["cpu_ms_per_image"] > 0 and median["peak_rss_bytes"] > 0, (name, row)
        for ratio in part["ratios"]:
            both = all(r in part["runs"] for r in ratio["rows"])
            assert (ratio["value"] is not None) == both, (name, ratio)
            if ratio["target"] is not None and both:
                assert ratio["met"] == (ratio["value"] >= ratio["target"])
        loader = "loader_fast" if name == "detection" else "loader"
        assert part["memory"][loader]["runs_checked"] == 1, name
    photos = result["sections"]["photos_small"]
    assert photos["config"]["entries"] == 64 and photos["config"]["batch"] == 64
    layouts = {tuple(runs[0]["layout"]["images"]["shape"]) for row, runs in photos["runs"].items()
               if row != "limit"}
    assert layouts == {(64, 3, 224, 224)}

    for heading in ("== detection with heatmaps", "== classification on 12 MP photos",
                    "== classification on ~500 x 375 photos", "Loader / DataLoader peer",
                    "Loader fast / ThreadPool peer"):
        assert heading in done.stdout
    assert "failed measurements" not in done.stdout
    chart = cv2.imread(str(tmp_path / "latest.png"))
    assert chart is not None and chart.shape[1] == 1100
    assert chart.shape[0] > 3 * 150  # a panel per section


def test_a_failing_row_keeps_the_others(data, tmp_path):
    # A limit program that fails: its row is an error, the Loader's figures
    # and the JSON remain, and the ratios that need the limit are left out.
    failing = tmp_path / "failing-limit"
    failing.write_text("#!/bin/sh\necho 'cannot decode anything' >&2\nexit 3\n")
    failing.chmod(0o755)
    done = run_bench(data, tmp_path / "out", "--sections", "photos_small", "--rows", "loader,limit",
                     "--planned-limit", str(failing))
    assert done.returncode == 0, done.stderr[-2000:]
    part = json.loads((tmp_path / "out" / "latest.json").read_text())["sections"]["photos_small"]
    assert "exit status 3" in part["runs"]["limit"][0]["error"]
    assert "cannot decode anything" in part["runs"]["limit"][0]["error"]
    assert part["medians"]["loader"]["images_per_second"] > 0
    assert part["medians"]["limit"]["images_per_second"] is None
    by_label = {r["label"]: r for r in part["ratios"]}
    assert by_label["Loader / planned-decode limit"]["value"] is None
    assert by_label["Loader / planned-decode limit"]["met"] is None
    assert "failed measurements" in done.stdout and "limit run 1" in done.stdout


@pytest.mark.parametrize("arguments, message", [
    (["--sections", "photos_huge"], "unknown sections ['photos_huge']"),
    (["--rows", "loader,teleport"], "unknown rows ['teleport']"),
    (["--sections", "photos_small", "--rows", "loader_exact"], "no row of the chosen sections"),
    (["--sections", "photos_small", "--rows", "limit"], "limit program for photos_small not found"),
    (["--sections", "photos_small", "--small-photos", "/nonexistent/photos"],
     "photo folder /nonexistent/photos missing"),
    (["--seed", "-1"], "--seed must be at least 0"),
])
def test_bad_choices_are_refused_before_any_row_runs(data, tmp_path, arguments, message):
    done = run_bench(data, tmp_path, *arguments)
    assert done.returncode != 0
    assert message in done.stderr
    assert "bench: run " not in done.stdout
    assert not (tmp_path / "latest.json").exists()


@pytest.mark.parametrize("photos, message", [
    (0, "no JPEG images in class folders"),
    (10, "holds 10 JPEG images, fewer than one batch of 64"),
])
def test_photo_folders_without_a_batch_are_refused(data, tmp_path, photos, message):
    folder = tmp_path / "photos"
    (folder / "cat").mkdir(parents=True)
    (folder / "cat" / "readme.txt").write_text("no picture here")
    if photos:
        sample_photos.write_photos(folder, PHOTO_CLASSES, photos, 5, (40, 30))
    done = run_bench(data, tmp_path / "out", "--sections", "photos_small", "--rows", "loader",
                     "--small-photos", str(folder))
    assert done.returncode != 0
    assert message in done.stderr and "Traceback" not in done.stderr
    assert "bench: run " not in done.stdout
