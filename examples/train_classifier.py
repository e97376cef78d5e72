#!/usr/bin/env python3
"""Train a tiny image classifier in PyTorch on class folders read by vintrel.

PyTorch is not a dependency of vintrel; install it for this example with

    pip install torch==2.13.0

then run (from the repository root, after `bash scripts/demo.sh` or
`pip install .` and `python3 tools/make_sample_data.py`):

    python3 examples/train_classifier.py [--root DIR] [--steps N] [--size PX]

The loaders follow the ImageNet recipe of vintrel.presets.imagenet: the
training loader crops a random window of each image (random_resized_crop),
mirrors half of them and jitters brightness, contrast and saturation, in a
new order every epoch; the validation loader scales each image to cover
size / 0.875 and takes its centre, in list order, every image once. Both
give RGB images normalised with the ImageNet statistics, here as (N, 3, H, W)
arrays that torch.from_numpy wraps without a copy, and the class of each
image (1, 2, ... in the sorted order of the folders).

ROOT holds one folder per class. With ROOT/train and ROOT/val those two
are the splits; otherwise every fifth image of each class (in sorted order)
is held out for validation, linked into a temporary folder beside the rest.
After every epoch of the training loader (and after the last step) the
example prints the loss and the accuracy over the whole validation set.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
import tempfile
import time
from pathlib import Path

try:
    import torch
    import torch.nn.functional as F
    from torch import nn
except ImportError:
    sys.exit("this example needs PyTorch: pip install torch==2.13.0")

import vintrel

REPO_ROOT = Path(__file__).resolve().parent.parent
DEFAULT_ROOT = REPO_ROOT / "data" / "sample" / "folders"
# Every VALIDATION_STRIDE-th image of a class is held out when there is no ROOT/val.
VALIDATION_STRIDE = 5


class TinyClassifier(nn.Module):
    """Image (N, 3, H, W) -> class logits (N, classes): four strided
    convolutions, global average pooling, one linear layer."""

    def __init__(self, classes: int, width: int = 32):
        super().__init__()

        def block(cin: int, cout: int) -> nn.Sequential:
            return nn.Sequential(nn.Conv2d(cin, cout, 3, 2, 1, bias=False), nn.BatchNorm2d(cout), nn.ReLU(inplace=True))

        self.body = nn.Sequential(block(3, 16), block(16, width), block(width, width), block(width, width))
        self.head = nn.Linear(width, classes)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return self.head(self.body(x).mean(dim=(2, 3)))


def class_folders(root: Path) -> list[Path]:
    return sorted(p for p in root.iterdir() if p.is_dir())


def split_folders(root: Path, folder: Path) -> tuple[Path, Path]:
    """(training root, validation root) of the class folders under root.

    With root/train and root/val those two; otherwise two trees of links in
    `folder`, each class's every VALIDATION_STRIDE-th image in val, the rest
    in train (the same class folders in both, so the class numbers agree).
    """
    if (root / "train").is_dir() and (root / "val").is_dir():
        return root / "train", root / "val"
    train, val = folder / "train", folder / "val"
    for cls in class_folders(root):
        for split in (train, val):
            (split / cls.name).mkdir(parents=True)
        images = sorted(p for p in cls.iterdir() if p.is_file())
        for i, image in enumerate(images):
            split = val if i % VALIDATION_STRIDE == VALIDATION_STRIDE - 1 else train
            os.symlink(image.resolve(), split / cls.name / image.name)
    return train, val


def loader_keywords(args) -> dict:
    """What both loaders share besides the recipe."""
    return dict(batch_size=args.batch_size, layout="NCHW", threads=2, on_error="skip")


def training_loader(root: Path, args) -> vintrel.Loader:
    """presets.imagenet(train=True): shuffled, augmented, whole batches."""
    return vintrel.Loader.folders(root, seed=args.seed, **loader_keywords(args),
                                  **vintrel.presets.imagenet(args.size, train=True))


def validation_loader(root: Path, args) -> vintrel.Loader:
    """presets.imagenet(train=False): every image once, centre crops, a last short batch kept."""
    return vintrel.Loader.folders(root, **loader_keywords(args), **vintrel.presets.imagenet(args.size, train=False))


def to_tensors(batch) -> tuple[torch.Tensor, torch.Tensor]:
    """A vintrel.Batch (layout NCHW) -> (images, class indices from 0); the
    images are the batch's own memory."""
    return torch.from_numpy(batch.images), torch.from_numpy(batch.labels) - 1


def validate(model: nn.Module, loader: vintrel.Loader) -> tuple[float, float, int]:
    """(mean loss, accuracy, images) over the whole validation epoch."""
    model.eval()
    loss, correct, images = 0.0, 0, 0
    with torch.no_grad():
        for batch in loader:
            inputs, targets = to_tensors(batch)
            logits = model(inputs)
            loss += F.cross_entropy(logits, targets, reduction="sum").item()
            correct += (logits.argmax(dim=1) == targets).sum().item()
            images += len(batch)
    model.train()
    return loss / max(images, 1), correct / max(images, 1), images


def train_epoch(model, optimiser, loader, first_step: int, last_step: int) -> list[float]:
    """Training steps over one epoch of `loader`, numbered from first_step,
    stopping after last_step; returns their losses."""
    losses = []
    for step, batch in zip(range(first_step, last_step + 1), loader):
        inputs, targets = to_tensors(batch)
        loss = F.cross_entropy(model(inputs), targets)
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()
        losses.append(loss.item())
        print(f"step {step:3d}  loss {losses[-1]:.4f}", flush=True)
    return losses


def train(model, train_loader, val_loader, steps: int, lr: float) -> int:
    """Runs `steps` training steps, epoch after epoch, validating after each."""
    optimiser = torch.optim.Adam(model.parameters(), lr=lr)
    start = time.perf_counter()
    losses, epoch = [], 0
    while len(losses) < steps:
        epoch += 1
        taken = train_epoch(model, optimiser, train_loader, len(losses) + 1, steps)
        losses += taken
        val_loss, accuracy, images = validate(model, val_loader)
        print(f"epoch {epoch}: {len(taken)} steps, mean training loss {sum(taken) / len(taken):.4f}, "
              f"validation loss {val_loss:.4f}, accuracy {accuracy:.3f} ({images} images)", flush=True)
    print(f"{steps} steps in {time.perf_counter() - start:.1f} s; training loss {losses[0]:.4f} -> {losses[-1]:.4f}")
    return 0


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", type=Path, default=DEFAULT_ROOT,
                        help="one folder per class, or train/ and val/ of them (default: the sample data's)")
    parser.add_argument("--steps", type=int, default=60, help="training steps in all (default 60)")
    parser.add_argument("--batch-size", type=int, default=16)
    parser.add_argument("--size", type=int, default=96, help="input height and width (default 96)")
    parser.add_argument("--lr", type=float, default=3e-3)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args(argv)
    if not args.root.is_dir() or not class_folders(args.root):
        print(f"no class folders in {args.root}: run python3 tools/make_sample_data.py first", file=sys.stderr)
        return 1
    if args.steps < 1 or args.batch_size < 1:
        print("--steps and --batch-size must be at least 1", file=sys.stderr)
        return 2

    torch.manual_seed(args.seed)
    with tempfile.TemporaryDirectory(prefix="vintrel-split-") as folder, contextlib.ExitStack() as loaders:
        train_root, val_root = split_folders(args.root, Path(folder))
        try:
            train_loader = loaders.enter_context(training_loader(train_root, args))
            val_loader = loaders.enter_context(validation_loader(val_root, args))
        except (ValueError, TypeError) as error:
            print(f"cannot make the loaders: {error}", file=sys.stderr)
            return 2
        if len(train_loader) == 0 or len(val_loader) == 0:
            print("the dataset holds too few images for one training batch and one validation image", file=sys.stderr)
            return 1
        return train(TinyClassifier(len(train_loader.classes)), train_loader, val_loader, args.steps, args.lr)

if __name__ == "__main__":
    sys.exit(main())
