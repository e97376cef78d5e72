#!/usr/bin/env python3
"""Train a tiny centre-point detector in PyTorch on batches from vintrel.

PyTorch is not a dependency of vintrel; install it for this example with

    pip install torch==2.13.0

then run (from the repository root, after `bash scripts/demo.sh` or
`pip install .` and `python3 tools/make_sample_data.py`):

    python3 examples/train_detector.py [--root DIR] [--steps N] [--size PX]

vintrel's producer prepares each batch on native threads: decoded, augmented,
normalised images plus the five target maps of a centre-point detector on a
grid four times coarser than the image (centre heatmap, x and y offsets of the
centre inside its cell, ln width and ln height in grid cells). The model below
is a small fully convolutional network with stride 4 that predicts the same
five maps; the loss is a focal loss on the centre heatmap and an L1 loss on
the offsets and sizes at the centre cells, normalised by the number of boxes.
When a pass over the dataset ends (StopIteration), a new producer starts the
next pass.
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import numpy as np

try:
    import torch
    import torch.nn.functional as F
    from torch import nn
except ImportError:
    sys.exit("this example needs PyTorch: pip install torch==2.13.0")

import vintrel

REPO_ROOT = Path(__file__).resolve().parent.parent
DEFAULT_ROOT = REPO_ROOT / "data" / "sample"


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


def to_tensors(record):
    """A vintrel detection record -> (images NCHW, target maps N5HW, boxes per sample)."""
    images = torch.from_numpy(np.stack(record.images)).permute(0, 3, 1, 2).contiguous()
    maps = np.stack([np.concatenate(sample_maps, axis=2) for sample_maps in record.heatmap_labels])
    targets = torch.from_numpy(maps).permute(0, 3, 1, 2).contiguous()
    boxes = [torch.tensor(rows, dtype=torch.float32).reshape(-1, 5) for rows in record.box_labels]
    return images, targets, boxes


def detection_loss(pred: torch.Tensor, target: torch.Tensor, num_boxes: int):
    """Focal loss on the centre heatmap plus L1 on offsets and sizes at the centre cells."""
    heat = target[:, 0]
    # Centre cells are where the size maps were written (ln(w + 0.0001) is never 0).
    centres = (target[:, 3] != 0) | (target[:, 4] != 0)
    prob = torch.sigmoid(pred[:, 0]).clamp(1e-4, 1 - 1e-4)
    pos = -(torch.log(prob) * (1 - prob) ** 2)[centres].sum()
    neg = -(torch.log(1 - prob) * prob ** 2 * (1 - heat) ** 4)[~centres].sum()
    norm = max(num_boxes, 1)
    focal = (pos + neg) / norm
    mask = centres.unsqueeze(1).expand(-1, 2, -1, -1)
    offset = F.l1_loss(pred[:, 1:3][mask], target[:, 1:3][mask], reduction="sum") / norm
    size = F.l1_loss(pred[:, 3:5][mask], target[:, 3:5][mask], reduction="sum") / norm
    return focal + offset + 0.1 * size, (focal.item(), offset.item(), size.item())


def make_loader(root: Path, batch_size: int, size: int, seed: int):
    devkit = root / "VOCdevkit"
    voc = devkit / "VOC2012"
    loader = vintrel.args_init(batch_size, size, size, str(voc / "JPEGImages") + "/",
                               str(voc / "Annotations") + "/", str(voc / "ImageSets" / "Main" / "train.txt"),
                               str(devkit / "class.txt"), ".jpg", vintrel.DETECTION, "xml",
                               True, True, 2, False)
    loader.set_seed(seed)
    return loader


def batches(loader):
    """Detection records for ever, one producer pass after another."""
    while True:
        vintrel.start_producer(loader)
        while True:
            try:
                yield vintrel.next_batch_detection()
            except StopIteration:
                break
            except vintrel.DataError as exc:
                print(f"bad batch skipped: {exc}", file=sys.stderr)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", type=Path, default=DEFAULT_ROOT, help="dataset root holding VOCdevkit/")
    parser.add_argument("--steps", type=int, default=30)
    parser.add_argument("--batch-size", type=int, default=8)
    parser.add_argument("--size", type=int, default=256, help="input height and width, a multiple of 4")
    parser.add_argument("--lr", type=float, default=2e-3)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args(argv)
    if not (args.root / "VOCdevkit").is_dir():
        print(f"no dataset in {args.root}: run python3 tools/make_sample_data.py first", file=sys.stderr)
        return 1

    torch.manual_seed(args.seed)
    model = TinyCenterNet()
    optimiser = torch.optim.Adam(model.parameters(), lr=args.lr)
    loader = make_loader(args.root, args.batch_size, args.size, args.seed)
    start = time.perf_counter()
    first = last = None
    for step, record in zip(range(1, args.steps + 1), batches(loader)):
        images, targets, boxes = to_tensors(record)
        loss, (focal, offset, size) = detection_loss(model(images), targets, sum(len(b) for b in boxes))
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()
        first = loss.item() if first is None else first
        last = loss.item()
        print(f"step {step:3d}  loss {last:8.4f}  (focal {focal:.4f}, offset {offset:.4f}, size {size:.4f})",
              flush=True)
    if first is None:
        print("the dataset holds fewer images than one batch", file=sys.stderr)
        return 1
    print(f"{args.steps} steps in {time.perf_counter() - start:.1f} s; loss {first:.4f} -> {last:.4f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
