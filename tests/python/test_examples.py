"""examples/train_detector.py: a training and a validation Loader side by side feeding torch."""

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
import train_detector  # noqa: E402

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
    make_sample_data.ensure_dataset(tmp_path, count=count, quiet=True)
    run = run_example("--root", tmp_path, *args, timeout=120)
    assert run.returncode == status and message in run.stderr, run.stdout + run.stderr


def test_missing_dataset_is_named(tmp_path):
    run = run_example("--root", tmp_path / "nowhere", timeout=120)
    assert run.returncode == 1
    assert f"no dataset in {tmp_path / 'nowhere'}" in run.stderr
