"""vintrel-viewer, the stand-alone inspection program, run as a user runs it.

The window test starts its own Xvfb server. The fixture dataset repeats one
grey picture with two coloured objects, so every saved batch picture must show
the same two boxes, moved only by the producer's flips and quarter turns.
"""

import os
import re
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import cv2
import numpy as np
import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO_ROOT / "tools"))

import make_sample_data  # noqa: E402

WIDTH, HEIGHT = 400, 300
GREY = 128
# VOC boxes of the fixture image (1-based inclusive) and their BGR colours.
OBJECTS = [("car", (60, 50, 170, 130), (40, 60, 200)), ("dog", (230, 150, 350, 250), (60, 180, 60))]
OUT = 640
TIMEOUT = 180

LINE_PATTERNS = [re.compile(r"get_batch time:\d[\d.e+-]*"), re.compile(r"create_heatmap time:\d[\d.e+-]*"),
                 re.compile(r"i:(\d+)")]


def viewer_path() -> str:
    """The installed program, or the one named by VINTREL_VIEWER (e.g. in a build folder)."""
    candidates = [os.environ.get("VINTREL_VIEWER"), Path(sysconfig.get_path("scripts")) / "vintrel-viewer",
                  shutil.which("vintrel-viewer")]
    for candidate in candidates:
        if candidate and Path(candidate).is_file():
            return str(Path(candidate).resolve())
    pytest.fail("vintrel-viewer is not installed: run pip install .")


def write_dataset(root: Path, entries: int, missing: tuple = ()) -> Path:
    """A VOC tree whose list names `entries` copies of the fixture picture.

    Names in `missing` are listed but have neither image nor annotation.
    """
    devkit = root / "VOCdevkit"
    voc = devkit / "VOC2012"
    for folder in ("JPEGImages", "Annotations", "ImageSets/Main"):
        (voc / folder).mkdir(parents=True, exist_ok=True)
    (devkit / "class.txt").write_text("car\ndog\n")
    image = np.full((HEIGHT, WIDTH, 3), GREY, np.uint8)
    objects_xml = ""
    for name, (x0, y0, x1, y1), colour in OBJECTS:
        image[y0 - 1:y1, x0 - 1:x1] = colour
        objects_xml += (f"<object><name>{name}</name><bndbox><xmin>{x0}</xmin><ymin>{y0}</ymin>"
                        f"<xmax>{x1}</xmax><ymax>{y1}</ymax></bndbox></object>")
    names = [f"img_{i:03d}" for i in range(entries)]
    for name in names:
        if name in missing:
            continue
        cv2.imwrite(str(voc / "JPEGImages" / f"{name}.jpg"), image, [cv2.IMWRITE_JPEG_QUALITY, 98])
        (voc / "Annotations" / f"{name}.xml").write_text(f"<annotation>{objects_xml}</annotation>")
    (voc / "ImageSets/Main/train.txt").write_text("".join(n + "\n" for n in names))
    return root


def run_viewer(args, display=None, cwd=None, timeout=TIMEOUT):
    """Runs the viewer without a display, or with the variables `display` holds."""
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    env.update(display or {})
    return subprocess.run([viewer_path(), *map(str, args)], capture_output=True, text=True, env=env, cwd=cwd,
                          timeout=timeout, stdin=subprocess.DEVNULL)


def batch_lines(stdout: str) -> list:
    """The viewer's per-batch lines, in order (other lines left out)."""
    return [line for line in stdout.splitlines() if any(p.fullmatch(line) for p in LINE_PATTERNS)]


def assert_three_lines_per_batch(stdout: str, batches: int) -> None:
    lines = batch_lines(stdout)
    assert len(lines) == 3 * batches, stdout
    for i in range(batches):
        get, heat, counter = lines[3 * i:3 * i + 3]
        assert LINE_PATTERNS[0].fullmatch(get) and LINE_PATTERNS[1].fullmatch(heat), stdout
        assert counter == f"i:{i}", stdout


# ---- where the boxes must be drawn ---------------------------------------

def placements(box):
    """The box (x0, y0, x1, y1 in fixture pixels) under each of the eight flips
    and quarter turns, scaled to the 640 x 640 output."""
    x0, y0, x1, y1 = box
    w, h = WIDTH, HEIGHT
    same = [(x0, y0, x1, y1), (w - x1, y0, w - x0, y1), (x0, h - y1, x1, h - y0), (w - x1, h - y1, w - x0, h - y0)]
    turned = [(h - y1, x0, h - y0, x1), (y0, w - x1, y1, w - x0), (y0, x0, y1, x1), (h - y1, w - x1, h - y0, w - x0)]
    out = [(a * OUT / w, b * OUT / h, c * OUT / w, d * OUT / h) for a, b, c, d in same]
    out += [(a * OUT / h, b * OUT / w, c * OUT / h, d * OUT / w) for a, b, c, d in turned]
    return out


def outline_found(blue: np.ndarray, box, slack: int = 4) -> bool:
    """True when at least 90 % of the points along each side of the box have a
    drawn blue pixel within `slack` pixels across that side."""
    x0, y0, x1, y1 = (int(round(v)) for v in box)
    sides = []
    for x in (x0, x1 - 1):
        band = blue[y0 + 8:y1 - 8, max(0, x - slack):x + slack + 1]
        sides.append(band.any(axis=1))
    for y in (y0, y1 - 1):
        band = blue[max(0, y - slack):y + slack + 1, x0 + 8:x1 - 8]
        sides.append(band.any(axis=0))
    return all(side.size > 0 and side.mean() >= 0.9 for side in sides)


def check_saved_picture(path: Path) -> None:
    picture = cv2.imread(str(path))
    assert picture is not None and picture.shape == (OUT, OUT, 3), path
    blue = (picture[:, :, 0] == 255) & (picture[:, :, 1] == 0) & (picture[:, :, 2] == 0)
    # The chain turns and flips the whole batch the same way, so one placement
    # must fit both boxes.
    fits = [k for k in range(8) if all(outline_found(blue, placements(b)[k]) for _, b, _ in OBJECTS)]
    assert len(fits) == 1, f"{path.name}: placements of the labelled boxes matching the outlines: {fits}"
    for (_, box, colour) in OBJECTS:
        x0, y0, x1, y1 = (int(v) for v in placements(box)[fits[0]])
        inside = picture[y0 + 10:y1 - 10, x0 + 10:x1 - 10]
        assert not blue[y0 + 10:y1 - 10, x0 + 10:x1 - 10].any(), path.name
        # The photo came back with its channel order: the car stays red, the dog green.
        b, g, r = inside.reshape(-1, 3).mean(axis=0)
        strongest = int(np.argmax(colour))
        assert [b, g, r][strongest] > max(np.delete([b, g, r], strongest)) + 40, (path.name, b, g, r)
    # The grey background comes back grey: the mean and std of the producer
    # were undone channel by channel (brightness moves all channels alike).
    for corner in (picture[:16, :16], picture[-16:, -16:], picture[:16, -16:], picture[-16:, :16]):
        b, g, r = corner.reshape(-1, 3).mean(axis=0)
        assert abs(b - g) < 4 and abs(g - r) < 4 and 30 < g < 225, (path.name, b, g, r)


# ---- tests ----------------------------------------------------------------

@pytest.fixture(scope="module")
def xvfb(tmp_path_factory):
    """A private X server; yields the environment variables that reach it."""
    exe = shutil.which("Xvfb")
    if exe is None:
        pytest.skip("Xvfb is not installed (bash scripts/setup.sh installs it)")
    read_fd, write_fd = os.pipe()
    server = subprocess.Popen([exe, "-displayfd", str(write_fd), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                              pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as pipe:
        number = pipe.readline().strip()  # written once the server accepts clients
    if not number:
        server.kill()
        server.wait()
        pytest.fail("Xvfb did not start")
    runtime = tmp_path_factory.mktemp("xdg-runtime")
    runtime.chmod(0o700)  # the window toolkit wants a private runtime folder
    yield {"DISPLAY": f":{number}", "XDG_RUNTIME_DIR": str(runtime)}
    server.terminate()
    server.wait(timeout=10)


def test_window_run_shows_every_batch_and_saves_boxes_on_the_objects(tmp_path, xvfb):
    root = write_dataset(tmp_path / "data", entries=40)  # two batches; 8 entries left over
    saved = tmp_path / "saved"
    run = run_viewer([root, "--delay", "1", "--save", saved], display=xvfb)
    assert run.returncode == 0, run.stdout + run.stderr
    assert_three_lines_per_batch(run.stdout, 2)
    assert sorted(p.name for p in saved.iterdir()) == ["batch_0000.png", "batch_0001.png"]
    for path in sorted(saved.iterdir()):
        check_saved_picture(path)


def test_without_display_it_only_saves(tmp_path):
    root = write_dataset(tmp_path / "data", entries=16)
    run = run_viewer([root, "--save", tmp_path / "saved"])
    assert run.returncode == 0, run.stdout + run.stderr
    assert_three_lines_per_batch(run.stdout, 1)
    check_saved_picture(tmp_path / "saved" / "batch_0000.png")


def test_without_display_or_save_it_says_so_and_fails(tmp_path):
    run = run_viewer([write_dataset(tmp_path, entries=16)])
    assert run.returncode != 0
    assert "no display" in run.stdout and "--save" in run.stdout
    assert batch_lines(run.stdout) == []


def test_bad_batch_is_reported_and_skipped(tmp_path):
    # One of three batches holds an entry without files; the other two are shown.
    root = write_dataset(tmp_path / "data", entries=48, missing=("img_017",))
    run = run_viewer([root, "--save", tmp_path / "saved"])
    assert run.returncode == 0, run.stdout + run.stderr
    assert_three_lines_per_batch(run.stdout, 2)
    skipped = [line for line in run.stdout.splitlines() if line.startswith("bad batch skipped: ")]
    assert len(skipped) == 1 and "img_017" in run.stdout, run.stdout


def test_built_in_dataset_is_found_in_the_working_directory(tmp_path):
    make_sample_data.ensure_dataset(tmp_path / "data" / "sample", count=20, quiet=True)
    run = run_viewer(["--save", "saved"], cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
    assert_three_lines_per_batch(run.stdout, 1)
    assert (tmp_path / "saved" / "batch_0000.png").is_file()


@pytest.mark.parametrize("args, prepare", [
    ([], None),
    (["--save", "saved"], None),
    (["--delay", "5"], lambda cwd: (cwd / "data" / "sample").mkdir(parents=True)),  # a sample folder, no VOCdevkit
], ids=["nothing", "save", "empty-sample-folder"])
def test_without_root_or_sample_dataset_it_says_how_to_make_one(tmp_path, args, prepare):
    # The source tree the viewer was built from holds data/sample; the viewer
    # must neither read it nor run a script from it.
    if prepare:
        prepare(tmp_path)
    before = sorted(tmp_path.rglob("*"))
    run = run_viewer(args, cwd=tmp_path, timeout=60)
    assert run.returncode == 2, run.stdout + run.stderr
    assert "python3 tools/make_sample_data.py" in run.stdout and "vintrel-viewer ROOT" in run.stdout
    assert "creating the sample dataset" not in run.stdout and batch_lines(run.stdout) == []
    assert sorted(tmp_path.rglob("*")) == before  # nothing made, not even the --save folder


@pytest.mark.parametrize("args, message", [
    (["--delay"], "--delay needs a value"),
    (["--delay", "soon"], "--delay needs a whole number"),
    (["--delay", "0"], "--delay needs a whole number"),
    (["--save", ""], "--save needs a folder"),
    (["--fast"], "unknown option '--fast'"),
    (["one", "two"], "only one dataset root"),
])
def test_bad_arguments_print_usage(args, message):
    run = run_viewer(args)
    assert run.returncode == 2
    assert message in run.stdout and "usage: vintrel-viewer" in run.stdout


def test_missing_dataset_is_named(tmp_path):
    run = run_viewer([tmp_path / "nowhere", "--save", tmp_path / "saved"])
    assert run.returncode == 1
    assert "nowhere/VOCdevkit/VOC2012/ImageSets/Main/train.txt" in run.stdout
    assert batch_lines(run.stdout) == []
