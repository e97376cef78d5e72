"""examples/train_detector.py and examples/train_classifier.py: a training and
a validation Loader side by side feeding torch, with the keywords of
vintrel.presets."""

import math
import re
import subprocess
import sys
from argparse import Namespace
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("torch")  # the example's own dependency; scripts/setup.sh installs it

REPO_ROOT = Path(__file__).resolve().parents[2]
EXAMPLE = REPO_ROOT / "examples" / "train_detector.py"
sys.path.insert(0, str(REPO_ROOT / "tools"))
sys.path.insert(0, str(EXAMPLE.parent))

import make_sample_data  # noqa: E402
import train_classifier  # noqa: E402
import train_detector  # noqa: E402
from conftest import skip_unless_built  # noqa: E402

pytestmark = pytest.mark.slow  # the examples train small models in subprocesses: scripts/test.sh runs them

# What the examples' recipes need beyond the loaders of every build.
YOLO_RECIPE = dict(keywords=("resize", "pad_value"), steps=("mosaic", "random_affine", "random_hsv"))
IMAGENET_VALIDATION = dict(keywords=("resize", "crop_fraction"))

STEP = re.compile(r"step +(\d+)  loss +([\d.]+)  \(focal [\d.]+, offset [\d.]+, size [\d.]+\)")
EPOCH = re.compile(r"epoch (\d+): (\d+) steps, mean training loss ([\d.]+), validation loss ([\d.]+) \((\d+) images\)")


@pytest.fixture(scope="module")
def sample_root(tmp_path_factory):
    """40 sample images: 32 train (four batches of 8), every fifth (8) validates."""
    root = tmp_path_factory.mktemp("sample")
    make_sample_data.ensure_dataset(root, count=40, quiet=True)
    return root


def listed(path: Path) -> list:
    return path.read_text().split()


def run_example(*args, timeout=600):
    return subprocess.run([sys.executable, str(EXAMPLE), *map(str, args)], capture_output=True, text=True,
                          timeout=timeout)


def test_validation_entries_are_held_out_of_training(sample_root, tmp_path):
    everything = listed(sample_root / "VOCdevkit/VOC2012/ImageSets/Main/train.txt")
    train, val = (listed(p) for p in train_detector.split_lists(sample_root, tmp_path))
    assert val == everything[4::5]
    assert train == [name for i, name in enumerate(everything) if i % 5 != 4]


def test_a_val_list_beside_train_is_used_as_it_is(sample_root, tmp_path):
    root = tmp_path / "root"
    lists = root / "VOCdevkit/VOC2012/ImageSets/Main"
    lists.mkdir(parents=True)
    (lists / "train.txt").write_text("a\nb\n")
    (lists / "val.txt").write_text("c\n")
    assert train_detector.split_lists(root, tmp_path) == (lists / "train.txt", lists / "val.txt")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["root"]  # nothing written


def test_loaders_hand_batches_to_torch_without_a_copy(sample_root, tmp_path):
    skip_unless_built(**YOLO_RECIPE)
    args = Namespace(batch_size=8, size=64, seed=5)
    train_list, val_list = train_detector.split_lists(sample_root, tmp_path)
    train, val = train_detector.make_loaders(sample_root, train_list, val_list, args)
    with train, val:
        seen = []
        for batch in val:
            images, targets, boxes = train_detector.to_tensors(batch)
            assert images.shape == (len(batch), 3, 64, 64) and targets.shape == (len(batch), 5, 16, 16)
            # The tensors are the batch's own memory.
            assert images.data_ptr() == batch.images.ctypes.data
            assert targets.data_ptr() == batch.heatmaps.ctypes.data
            assert boxes == sum(len(b) for b in batch.boxes) > 0
            seen += batch.names
        # The validation loader walks its list in order, unaugmented: the
        # same images every epoch.
        assert seen == listed(val_list)
        first = np.concatenate([b.images for b in val])
        again = np.concatenate([b.images for b in val])
        assert np.array_equal(again, first)
        trained = [name for batch in train for name in batch.names]
        assert sorted(trained) == sorted(listed(train_list)) and trained != listed(train_list)


def test_training_reports_a_validation_loss_per_epoch(sample_root):
    skip_unless_built(**YOLO_RECIPE)
    run = run_example("--root", sample_root, "--steps", 10, "--batch-size", 8, "--size", 64)
    assert run.returncode == 0, run.stdout + run.stderr
    steps = [int(m.group(1)) for m in STEP.finditer(run.stdout)]
    assert steps == list(range(1, 11)), run.stdout
    epochs = [m.groups() for m in EPOCH.finditer(run.stdout)]
    # Four training batches an epoch: 4 + 4 + 2 steps, each epoch validated over all 8 held-out images.
    assert [(int(e), int(n), int(images)) for e, n, _, _, images in epochs] == [(1, 4, 8), (2, 4, 8), (3, 2, 8)]
    val_losses = [float(v) for _, _, _, v, _ in epochs]
    assert all(math.isfinite(v) and v > 0 for v in val_losses), run.stdout
    assert "10 steps in" in run.stdout
    # The model learns from the batches: the last epoch's training loss is
    # well below the first's. (Ten steps on 32 images say little about the
    # held-out ones, so the validation loss is only checked to be a loss.)
    train_means = [float(t) for _, _, t, _, _ in epochs]
    assert train_means[-1] < 0.9 * train_means[0], run.stdout


@pytest.mark.parametrize("count, args, status, message", [
    (3, [], 1, "too few images"),
    (40, ["--steps", 0], 2, "--steps must be at least 1"),
    (40, ["--size", 62], 2, "a multiple of 4"),
])
def test_unusable_settings_fail_with_a_message(tmp_path, count, args, status, message):
    if not args:  # only this one gets as far as the loaders
        skip_unless_built(**YOLO_RECIPE)
    make_sample_data.ensure_dataset(tmp_path, count=count, quiet=True)
    run = run_example("--root", tmp_path, *args, timeout=120)
    assert run.returncode == status and message in run.stderr, run.stdout + run.stderr


def test_missing_dataset_is_named(tmp_path):
    run = run_example("--root", tmp_path / "nowhere", timeout=120)
    assert run.returncode == 1
    assert f"no dataset in {tmp_path / 'nowhere'}" in run.stderr


# ---- examples/train_classifier.py ----------------------------------------------

CLASSIFIER = REPO_ROOT / "examples" / "train_classifier.py"
CLASSIFIER_EPOCH = re.compile(r"epoch (\d+): (\d+) steps, mean training loss ([\d.]+), validation loss ([\d.]+), "
                              r"accuracy ([\d.]+) \((\d+) images\)")


def run_classifier(*args, timeout=600):
    return subprocess.run([sys.executable, str(CLASSIFIER), *map(str, args)], capture_output=True, text=True,
                          timeout=timeout)


def images_by_class(root: Path) -> dict:
    return {c.name: sorted(p.name for p in c.iterdir()) for c in root.iterdir() if c.is_dir()}


def test_every_fifth_image_of_each_class_validates(sample_root, tmp_path):
    folders = sample_root / "folders"
    train, val = train_classifier.split_folders(folders, tmp_path)
    everything, trained, held = images_by_class(folders), images_by_class(train), images_by_class(val)
    assert sorted(everything) == sorted(trained) == sorted(held)  # the same classes, so the same numbers
    for cls, names in everything.items():
        assert held[cls] == names[4::5]
        assert trained[cls] == [n for i, n in enumerate(names) if i % 5 != 4]
        # Links to the images, not copies.
        assert all((val / cls / n).resolve() == (folders / cls / n).resolve() for n in held[cls])


def test_train_and_val_folders_are_used_as_they_are(tmp_path):
    for split in ("train", "val"):
        (tmp_path / "root" / split / "a").mkdir(parents=True)
    assert train_classifier.split_folders(tmp_path / "root", tmp_path / "work") == (tmp_path / "root/train",
                                                                                  tmp_path / "root/val")
    assert not (tmp_path / "work").exists()


def test_training_loader_feeds_torch_the_recipes_batches(sample_root, tmp_path):
    args = Namespace(batch_size=8, size=64, seed=5)
    train, _ = train_classifier.split_folders(sample_root / "folders", tmp_path)
    with train_classifier.training_loader(train, args) as loader:
        assert loader.state_dict()["config"]["channels"] == "RGB"
        batch = next(iter(loader))
        images, targets = train_classifier.to_tensors(batch)
        assert images.shape == (8, 3, 64, 64) and images.data_ptr() == batch.images.ctypes.data
        assert targets.tolist() == [label - 1 for label in batch.labels.tolist()]
        assert 0 <= min(targets.tolist()) and max(targets.tolist()) < len(loader.classes)
        model = train_classifier.TinyClassifier(len(loader.classes))
        optimiser = train_classifier.torch.optim.Adam(model.parameters(), lr=1e-3)
        losses = train_classifier.train_epoch(model, optimiser, loader, 1, 3)
    assert len(losses) == 3 and all(math.isfinite(x) and x > 0 for x in losses)


def test_classifier_reports_a_validation_loss_and_accuracy_per_epoch(sample_root, tmp_path):
    skip_unless_built(**IMAGENET_VALIDATION)
    _, val = train_classifier.split_folders(sample_root / "folders", tmp_path)
    held_out = sum(len(v) for v in images_by_class(val).values())
    run = run_classifier("--root", sample_root / "folders", "--steps", 6, "--batch-size", 8, "--size", 64)
    assert run.returncode == 0, run.stdout + run.stderr
    steps = [int(m.group(1)) for m in re.finditer(r"step +(\d+)  loss ([\d.]+)", run.stdout)]
    assert steps == list(range(1, 7)), run.stdout
    epochs = [m.groups() for m in CLASSIFIER_EPOCH.finditer(run.stdout)]
    assert epochs and sum(int(e[1]) for e in epochs) == 6, run.stdout
    for _, _, _, loss, accuracy, images in epochs:
        assert math.isfinite(float(loss)) and 0 <= float(accuracy) <= 1 and int(images) == held_out
    assert "6 steps in" in run.stdout


@pytest.mark.parametrize("count, args, status, message", [
    (40, ["--batch-size", 64], 1, "too few images"),
    (3, [], 2, "cannot make the loaders: class-folder root"),  # nothing left to validate with
    (40, ["--steps", 0], 2, "--steps and --batch-size must be at least 1"),
    (40, ["--batch-size", 0], 2, "--steps and --batch-size must be at least 1"),
    (40, ["--size", 0], 2, "cannot make the loaders: presets.imagenet: size must be from 1"),
])
def test_classifier_settings_it_cannot_use_fail_with_a_message(tmp_path, count, args, status, message):
    if "--size" not in args and 0 not in args:  # these get as far as the validation loader
        skip_unless_built(**IMAGENET_VALIDATION)
    make_sample_data.ensure_dataset(tmp_path, count=count, quiet=True)
    run = run_classifier("--root", tmp_path / "folders", *args, timeout=120)
    assert run.returncode == status and message in run.stderr, run.stdout + run.stderr


def test_classifier_names_a_root_without_class_folders(tmp_path):
    run = run_classifier("--root", tmp_path / "nowhere", timeout=120)
    assert run.returncode == 1
    assert f"no class folders in {tmp_path / 'nowhere'}" in run.stderr
