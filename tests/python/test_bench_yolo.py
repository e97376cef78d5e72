"""The benchmark's YOLO sections: the labels of their dataset copies land on
the figures as decoders deliver the pictures, both loaders can read the
copies, the CPU count sees running workers, and the sections run end to end
on tiny sets (a subprocess with a timeout). No speed is judged here."""

import importlib.util
import json
import os
import subprocess
import sys
from pathlib import Path

import cv2
import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "tools"))
import sample_photos  # noqa: E402
import yolo_rows  # noqa: E402
import yolo_sets  # noqa: E402
from sample_photos import Shape  # noqa: E402

BENCH = ROOT / "bench" / "bench.py"
RUN_TIMEOUT_S = 900


def bright_extent(picture, threshold=40):
    """(x0, y0, x1, y1) in pixel edges of the pixels brighter than `threshold`."""
    ys, xs = np.nonzero(picture.max(axis=2) > threshold)
    return xs.min(), ys.min(), xs.max() + 1, ys.max() + 1


@pytest.mark.parametrize("shape", [
    Shape(1, (255, 255, 255), (10, 7), (21, 12), 1.0),
    Shape(0, (255, 255, 255), (40, 30), (25, 9), 1.0, angle=0.0),
    Shape(0, (255, 255, 255), (40, 30), (25, 9), 1.0, angle=30.0),
    Shape(0, (255, 255, 255), (40, 30), (25, 9), 1.0, angle=90.0),
    Shape(0, (255, 255, 255), (40, 30), (20, 14), 1.0, angle=143.5),
])
def test_a_figures_box_holds_what_the_generator_paints(shape):
    painted = sample_photos.paint(np.zeros((64, 96, 3), np.uint8), shape)
    box = yolo_sets.shape_box(shape)
    drawn = bright_extent(painted)
    # Anti-aliased edges may reach a pixel further or fall short by one.
    assert np.allclose(box, drawn, atol=1.5), (box, drawn)


def test_a_line_has_no_box():
    assert yolo_sets.shape_box(Shape(2, (255, 255, 255), (3, 3), (5, 5), 1.0, end=(40, 20))) is None


@pytest.mark.parametrize("box, expected", [
    ((10, 5, 30, 25), (20 / 80, 15 / 40, 20 / 80, 20 / 40)),
    ((-6.5, -3, 10, 12), (5 / 80, 6 / 40, 10 / 80, 12 / 40)),        # clipped at the top left
    ((70, 30, 95.5, 44), (75 / 80, 35 / 40, 10 / 80, 10 / 40)),      # at the bottom right
    ((79, 10, 90, 20), None),                                        # one pixel left inside
    ((-9, -9, -1, -1), None),                                        # wholly outside
])
def test_boxes_are_clipped_to_the_picture(box, expected):
    got = yolo_sets.clipped_fractions(box, 80, 40)
    assert (got is None) == (expected is None)
    if expected is not None:
        assert np.allclose(got, expected)


@pytest.mark.parametrize("orientation", [None, 1, 3, 6, 8])
def test_boxes_follow_the_exif_orientation_as_decoders_apply_it(tmp_path, orientation):
    # A white rectangle in the stored pixels of an 80 x 48 picture, written
    # as the generator writes photos, decoded as both loaders decode (cv2
    # turns the picture by its EXIF orientation).
    stored = np.zeros((48, 80, 3), np.uint8)
    stored[6:20, 10:34] = 255
    path = tmp_path / "photo.jpg"
    path.write_bytes(sample_photos.encode_photo(stored, 95, orientation))
    shown = cv2.imread(str(path))
    height, width = shown.shape[:2]
    cx, cy, w, h = yolo_sets.oriented(yolo_sets.clipped_fractions((10, 6, 34, 20), 80, 48), orientation)
    expected = (cx - w / 2) * width, (cy - h / 2) * height, (cx + w / 2) * width, (cy + h / 2) * height
    assert np.allclose(expected, bright_extent(shown, 128), atol=1.01), (expected, bright_extent(shown, 128))


def test_an_orientation_the_generator_never_writes_is_refused():
    with pytest.raises(ValueError, match="EXIF orientation 5"):
        yolo_sets.oriented((0.5, 0.5, 0.1, 0.1), 5)


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    """A 16-image VOC sample set and 16 stamped photos of 160 x 120."""
    root = tmp_path_factory.mktemp("yolo-sources")
    for args in (["--root", str(root / "sample"), "--count", "16"],
                 ["--photos", "16", "--photo-size", "160x120", "--root", str(root / "photos")]):
        done = subprocess.run([sys.executable, str(ROOT / "tools" / "make_sample_data.py"), "--quiet", *args],
                              capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
    return root


@pytest.mark.parametrize("kind", ["voc", "photos"])
def test_the_copies_read_back_in_the_loader_with_every_box(sources, tmp_path, kind):
    vintrel = pytest.importorskip("vintrel")
    if kind == "voc":
        copy = yolo_sets.copy_voc(sources / "sample" / "VOCdevkit", tmp_path / "copy")
    else:
        copy = yolo_sets.copy_photos(sources / "photos", tmp_path / "copy")
    assert copy.count == 16
    images = sorted(p.stem for p in copy.images.iterdir())
    assert images == sorted(p.stem for p in copy.labels.iterdir())
    lines = {stem: (copy.labels / f"{stem}.txt").read_text().splitlines() for stem in images}
    assert sum(len(v) for v in lines.values()) >= 16
    for stem, rows in lines.items():
        for row in rows:
            fields = row.split()
            assert len(fields) == 5 and 0 <= int(fields[0]) < len(copy.names.read_text().splitlines())
            assert all(0.0 <= float(v) <= 1.0 for v in fields[1:]), (stem, row)
    loader = vintrel.Loader.yolo(str(copy.images), str(copy.labels), str(copy.names), batch_size=16,
                                 size=(64, 64), augment=False, shuffle=False, on_error="raise")
    batch = next(iter(loader))
    loader.close()
    assert sum(len(b) for b in batch.boxes) > 0
    assert sorted(len(b) for b in batch.boxes) == sorted(len(v) for v in lines.values())


def test_a_folder_without_the_photo_stamp_is_refused(tmp_path):
    sample_photos.write_photos(tmp_path / "photos", ("cat",), 2, 5, (40, 30))
    with pytest.raises(ValueError, match="no photo set"):
        yolo_sets.copy_photos(tmp_path / "photos", tmp_path / "copy")


def test_running_workers_cpu_time_is_counted():
    # A child that burns CPU, says how much, then waits: its time is seen
    # while it runs, before anything joins it.
    burn = ("import time\nt = time.process_time()\nwhile time.process_time() - t < 0.3: pass\n"
            "print(time.process_time(), flush=True)\ntime.sleep(60)\n")
    with subprocess.Popen([sys.executable, "-c", burn], stdout=subprocess.PIPE, text=True) as child:
        try:
            own = float(child.stdout.readline())
            seen = yolo_rows.live_children_cpu_seconds()
            assert own - 0.05 <= seen <= own + 0.5, (own, seen)
        finally:
            child.kill()
    # Reaped, it is no longer a running child.
    assert yolo_rows.live_children_cpu_seconds() < 0.05


def test_a_cache_keyword_the_loader_refuses_skips_its_row():
    assert "takes no cache keyword" in yolo_rows.cache_refused(
        TypeError("Loader() got an unexpected keyword argument 'cache'"))
    assert yolo_rows.cache_refused(TypeError("size must be a tuple")) is None
    assert yolo_rows.cache_refused(ValueError("cache must be 'ram', got 'disk'")) is None


def loader_takes_cache():
    vintrel = pytest.importorskip("vintrel")
    try:
        vintrel.Loader.yolo("/nonexistent", "/nonexistent", "/nonexistent", cache="ram")
    except TypeError as error:
        return "cache" not in str(error)
    except (OSError, ValueError):
        return True
    return True


@pytest.mark.slow
def test_the_yolo_sections_run_and_report(sources, tmp_path):
    pytest.importorskip("torch")
    # Found, not imported: an import here would write its settings into the home folder.
    peer = importlib.util.find_spec("ultralytics") is not None
    rows = ["yolo_u8", "yolo_f32", "yolo_u8_ram"] + (["ultralytics", "ultralytics_ram"] if peer else [])
    home = tmp_path / "home"
    home.mkdir()
    before = subprocess.run(["git", "status", "--porcelain"], capture_output=True, text=True, cwd=ROOT).stdout
    done = subprocess.run(
        [sys.executable, str(BENCH), "--runs", "1", "--sections", "yolo", "--rows", ",".join(rows),
         "--data", str(sources / "sample" / "VOCdevkit"), "--photos", str(sources / "photos"),
         "--out", str(tmp_path / "out")],
        capture_output=True, text=True, timeout=RUN_TIMEOUT_S, cwd=ROOT,
        env=dict(os.environ, HOME=str(home), XDG_CONFIG_HOME=str(home / ".config")))
    assert done.returncode == 0, done.stderr[-2000:]
    result = json.loads((tmp_path / "out" / "latest.json").read_text())
    assert list(result["sections"]) == ["yolo_small", "yolo_12mp"]
    cached = loader_takes_cache()
    for name, part in result["sections"].items():
        assert part["config"]["entries"] == 16
        for row in rows:
            run = part["runs"][row][0]
            if row == "yolo_u8_ram" and not cached:
                assert "takes no cache keyword" in run["skipped"], run
                continue
            assert "error" not in run and "skipped" not in run, (name, row, run)
            assert run["layout"]["images"]["shape"] == [16, 3, 640, 640]
            assert run["images_dtype"] == ("float32" if row == "yolo_f32" else "uint8")
            assert run["images"] == (32 if row.endswith("_ram") else 16), (name, row)
        if peer:
            by_label = {r["label"]: r for r in part["ratios"]}
            assert by_label["Loader uint8 / ultralytics"]["value"] > 0
    assert ("skipped rows" in done.stdout) == (not cached)
    assert "== YOLO recipe on 12 MP photos" in done.stdout and "failed measurements" not in done.stdout
    # The peer kept its settings out of the home folder and the repository.
    assert not (home / ".config").exists()
    after = subprocess.run(["git", "status", "--porcelain"], capture_output=True, text=True, cwd=ROOT).stdout
    assert after == before
