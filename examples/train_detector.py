#!/usr/bin/env python3
"""Train a tiny centre-point detector in PyTorch on batches from vintrel.

PyTorch is not a dependency of vintrel; install it for this example with

    pip install torch==2.13.0

then run (from the repository root, after `bash scripts/demo.sh` or
`pip install .` and `python3 tools/make_sample_data.py`):

    python3 examples/train_detector.py [--root DIR] [--steps N] [--size PX]

Two vintrel.Loader objects work side by side, with the YOLO-style keywords
of vintrel.presets.yolo: a training loader (shuffled; mosaic, random
affine, HSV jitter and horizontal flip; letterboxed RGB pixel / 255) and a
validation loader (unshuffled, unaugmented, letterboxed, every validation
image once per epoch). The validation images
are the list's val.txt when the dataset has one, otherwise every fifth entry
of train.txt, held out from training. Each batch reaches torch without a copy:
the loaders hand over (N, 3, H, W) images and (N, 5, H/4, W/4) targets that
torch.from_numpy wraps as they are.

The targets are the five maps of a centre-point detector on a grid four
times coarser than the image (centre heatmap, x and y offsets of the centre
inside its cell, ln width and ln height in grid cells). The model below is a
small fully convolutional network with stride 4 that predicts the same five
maps; the loss is a focal loss on the centre heatmap and an L1 loss on the
offsets and sizes at the centre cells, divided by the number of boxes. After
every epoch of the training loader (and after the last step) the example
prints the validation loss over the whole validation set.
"""

from __future__ import annotations

import argparse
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
DEFAULT_ROOT = REPO_ROOT / "data" / "sample"
# Every VALIDATION_STRIDE-th entry of train.txt is held out when there is no val.txt.
VALIDATION_STRIDE = 5


class TinyCenterNet(nn.Module):
    """Image (N, 3, H, W) -> five maps (N, 5, H/4, W/4): centre logits, dx, dy, ln w, ln h."""

    def __init__(self, width: int = 32):
        super().__init__()

        def block(cin: int, cout: int, stride: int) -> nn.Sequential:
            return nn.Sequential(nn.Conv2d(cin, cout, 3, stride, 1, bias=False), nn.BatchNorm2d(cout),
                                 nn.ReLU(inplace=True))

        self.body = nn.Sequential(block(3, 16, 2), block(16, width, 2), block(width, width, 1),
                                  block(width, width, 1))
        self.head = nn.Conv2d(width, 5, 1)
        # Start the centre heatmap near 0.01 everywhere, as is usual for focal losses.
        nn.init.constant_(self.head.bias, 0.0)
        with torch.no_grad():
            self.head.bias[0] = -4.6

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return self.head(self.body(x))


def to_tensors(batch):
    """A vintrel.Batch (layout NCHW, with heatmaps) -> (images, target maps, number of boxes).

    torch.from_numpy shares the batch's memory: no stacking and no copy.
    """
    return torch.from_numpy(batch.images), torch.from_numpy(batch.heatmaps), sum(len(b) for b in batch.boxes)


def loss_sums(pred: torch.Tensor, target: torch.Tensor) -> torch.Tensor:
    """(focal, offset, size) summed over the batch, not yet divided by the number of boxes.

    Focal loss on the centre heatmap everywhere; L1 on the offsets and sizes
    at the centre cells only.
    """
    heat = target[:, 0]
    # Centre cells are where the size maps were written (ln(w + 0.0001) is never 0).
    centres = (target[:, 3] != 0) | (target[:, 4] != 0)
    prob = torch.sigmoid(pred[:, 0]).clamp(1e-4, 1 - 1e-4)
    pos = -(torch.log(prob) * (1 - prob) ** 2)[centres].sum()
    neg = -(torch.log(1 - prob) * prob ** 2 * (1 - heat) ** 4)[~centres].sum()
    mask = centres.unsqueeze(1).expand(-1, 2, -1, -1)
    offset = F.l1_loss(pred[:, 1:3][mask], target[:, 1:3][mask], reduction="sum")
    size = F.l1_loss(pred[:, 3:5][mask], target[:, 3:5][mask], reduction="sum")
    return torch.stack((pos + neg, offset, size))


def total_loss(sums: torch.Tensor, num_boxes: int) -> torch.Tensor:
    """The training objective from loss_sums: per box, the size term weighted 0.1."""
    focal, offset, size = sums / max(num_boxes, 1)
    return focal + offset + 0.1 * size


def split_lists(root: Path, folder: Path) -> tuple[Path, Path]:
    """(training list, validation list) of the VOC tree under root.

    With ImageSets/Main/val.txt beside train.txt those two; otherwise train.txt
    split in `folder`: every VALIDATION_STRIDE-th entry validates, the rest train.
    """
    lists = root / "VOCdevkit" / "VOC2012" / "ImageSets" / "Main"
    if (lists / "val.txt").is_file():
        return lists / "train.txt", lists / "val.txt"
    names = [line for line in (lists / "train.txt").read_text().splitlines() if line.strip()]
    held_out = set(range(VALIDATION_STRIDE - 1, len(names), VALIDATION_STRIDE))
    train, val = folder / "train.txt", folder / "val.txt"
    train.write_text("".join(f"{n}\n" for i, n in enumerate(names) if i not in held_out))
    val.write_text("".join(f"{n}\n" for i, n in enumerate(names) if i in held_out))
    return train, val


def make_loaders(root: Path, train_list: Path, val_list: Path, args) -> tuple[vintrel.Loader, vintrel.Loader]:
    """The training loader (presets.yolo, train=True: shuffled, mosaic,
    affine, HSV and flip) and the validation loader (train=False: in list
    order, unaugmented, a last short batch kept); both letterboxed."""
    devkit = root / "VOCdevkit"
    voc = devkit / "VOC2012"
    common = dict(label_type=vintrel.DETECTION, batch_size=args.batch_size, heatmap=True, layout="NCHW", threads=2,
                  on_error="skip")
    paths = (devkit / "class.txt", voc / "JPEGImages", voc / "Annotations")
    train = vintrel.Loader(train_list, *paths, seed=args.seed, **common, **vintrel.presets.yolo(args.size, train=True))
    try:
        val = vintrel.Loader(val_list, *paths, **common, **vintrel.presets.yolo(args.size, train=False))
    except BaseException:
        train.close()
        raise
    return train, val


def validate(model: nn.Module, loader: vintrel.Loader) -> tuple[float, int]:
    """(loss per box over the whole validation epoch, images seen)."""
    model.eval()
    sums, boxes, images = torch.zeros(3), 0, 0
    with torch.no_grad():
        for batch in loader:
            inputs, targets, count = to_tensors(batch)
            sums += loss_sums(model(inputs), targets)
            boxes += count
            images += len(batch)
    model.train()
    return total_loss(sums, boxes).item(), images


def train_epoch(model, optimiser, loader, first_step: int, last_step: int) -> list[float]:
    """Training steps over one epoch of `loader`, numbered from first_step,
    stopping after last_step; returns their losses."""
    losses = []
    for step, batch in zip(range(first_step, last_step + 1), loader):
        images, targets, boxes = to_tensors(batch)
        sums = loss_sums(model(images), targets)
        loss = total_loss(sums, boxes)
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()
        losses.append(loss.item())
        focal, offset, size = (sums / max(boxes, 1)).tolist()
        print(f"step {step:3d}  loss {losses[-1]:8.4f}  (focal {focal:.4f}, offset {offset:.4f}, size {size:.4f})",
              flush=True)
    return losses


def train(model, train_loader, val_loader, steps: int, lr: float) -> int:
    """Runs `steps` training steps, epoch after epoch, validating after each."""
    optimiser = torch.optim.Adam(model.parameters(), lr=lr)
    start = time.perf_counter()
    train_losses, val_losses, epoch = [], [], 0
    while len(train_losses) < steps:
        epoch += 1
        losses = train_epoch(model, optimiser, train_loader, len(train_losses) + 1, steps)
        train_losses += losses
        val_loss, images = validate(model, val_loader)
        val_losses.append(val_loss)
        print(f"epoch {epoch}: {len(losses)} steps, mean training loss {sum(losses) / len(losses):.4f}, "
              f"validation loss {val_loss:.4f} ({images} images)", flush=True)
    print(f"{steps} steps in {time.perf_counter() - start:.1f} s; training loss {train_losses[0]:.4f} -> "
          f"{train_losses[-1]:.4f}; validation loss {val_losses[0]:.4f} -> {val_losses[-1]:.4f}")
    return 0


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", type=Path, default=DEFAULT_ROOT, help="dataset root holding VOCdevkit/")
    parser.add_argument("--steps", type=int, default=64,
                        help="training steps in all (default 64: two epochs of the sample data)")
    parser.add_argument("--batch-size", type=int, default=8)
    parser.add_argument("--size", type=int, default=256, help="input height and width, a multiple of 4")
    parser.add_argument("--lr", type=float, default=2e-3)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args(argv)
    if not (args.root / "VOCdevkit").is_dir():
        print(f"no dataset in {args.root}: run python3 tools/make_sample_data.py first", file=sys.stderr)
        return 1
    if args.steps < 1 or args.size % 4 != 0:
        print("--steps must be at least 1 and --size a multiple of 4", file=sys.stderr)
        return 2

    torch.manual_seed(args.seed)
    with tempfile.TemporaryDirectory(prefix="vintrel-lists-") as folder:
        train_list, val_list = split_lists(args.root, Path(folder))
        try:
            train_loader, val_loader = make_loaders(args.root, train_list, val_list, args)
        except (ValueError, TypeError) as error:
            print(f"cannot make the loaders: {error}", file=sys.stderr)
            return 2
        with train_loader, val_loader:
            if len(train_loader) == 0 or len(val_loader) == 0:
                print("the dataset holds too few images for one training batch and one validation image",
                      file=sys.stderr)
                return 1
            return train(TinyCenterNet(), train_loader, val_loader, args.steps, args.lr)


if __name__ == "__main__":
    sys.exit(main())
