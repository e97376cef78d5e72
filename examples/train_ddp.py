#!/usr/bin/env python3
"""Train the tiny centre-point detector of train_detector.py with
DistributedDataParallel, each rank reading its own share of every epoch.

PyTorch is not a dependency of vintrel; install it for this example with

    pip install torch==2.13.0

then run, from the repository root, two processes on this machine (CPU,
gloo):

    torchrun --nproc_per_node=2 examples/train_ddp.py [--root DIR] [--epochs N] [--steps N]

Across machines, start the same command on every machine with the dataset
on a file system they share (the same path on each):

    torchrun --nnodes=2 --node_rank=R --nproc_per_node=2 \\
        --master_addr=HOST0 --master_port=29500 examples/train_ddp.py --root /shared/sample

Each rank makes one vintrel.Loader(rank=RANK, world_size=WORLD_SIZE) with
the same seed: every rank shuffles an epoch to the same order and takes
every WORLD_SIZE-th sample of it, so the ranks' shares are disjoint, of
equal length (the last entries repeat the first ones when the list does not
divide evenly) and new every epoch after loader.set_epoch(epoch). Every
rank gets the same number of batches, which DistributedDataParallel needs:
its gradient all-reduce waits for every rank at every step.

When --root holds no dataset, local rank 0 makes the synthetic sample set
there (tools/make_sample_data.py) while the other ranks wait.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path

try:
    import torch
    import torch.distributed as dist
    from torch.nn.parallel import DistributedDataParallel
except ImportError:
    sys.exit("this example needs PyTorch: pip install torch==2.13.0")

import vintrel

REPO_ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO_ROOT / "tools"))
sys.path.insert(0, str(REPO_ROOT / "examples"))

import make_sample_data  # noqa: E402
from train_detector import TinyCenterNet, loss_sums, to_tensors, total_loss  # noqa: E402


def ensure_data(root: Path) -> None:
    """Local rank 0 makes the sample set if it is missing; everyone waits for it."""
    if int(os.environ.get("LOCAL_RANK", "0")) == 0 and not (root / "VOCdevkit").is_dir():
        print(f"making the sample data set in {root}", flush=True)
        make_sample_data.ensure_dataset(root, quiet=True)
    dist.barrier()


def make_loader(root: Path, args, rank: int, world_size: int) -> vintrel.Loader:
    """This rank's training loader: its share of each shuffled, augmented epoch."""
    devkit = root / "VOCdevkit"
    voc = devkit / "VOC2012"
    return vintrel.Loader(voc / "ImageSets" / "Main" / "train.txt", devkit / "class.txt", voc / "JPEGImages",
                          voc / "Annotations", label_type=vintrel.DETECTION, image_type=".jpg",
                          batch_size=args.batch_size, size=(args.size, args.size), heatmap=True, layout="NCHW",
                          seed=args.seed, threads=args.threads, rank=rank, world_size=world_size)


def train(model, loader, args, rank: int) -> list[float]:
    """--steps steps of each of --epochs epochs; rank 0 prints its losses."""
    optimiser = torch.optim.Adam(model.parameters(), lr=args.lr)
    losses = []
    for epoch in range(args.epochs):
        # A new order for the epoch, the same on every rank.
        loader.set_epoch(epoch)
        # zip asks range first: after the last step the epoch is left as it is.
        for step, batch in zip(range(1, args.steps + 1), loader):
            images, targets, boxes = to_tensors(batch)
            loss = total_loss(loss_sums(model(images), targets), boxes)
            optimiser.zero_grad()
            loss.backward()  # DistributedDataParallel averages the gradients of all ranks
            optimiser.step()
            losses.append(loss.item())
            if rank == 0:
                print(f"epoch {epoch} step {step:3d}  loss {losses[-1]:.4f}", flush=True)
    return losses


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", type=Path, default=make_sample_data.DEFAULT_ROOT,
                        help="dataset root holding VOCdevkit/ (made when missing)")
    parser.add_argument("--epochs", type=int, default=2)
    parser.add_argument("--steps", type=int, default=5, help="training steps per epoch, at most the rank's batches")
    parser.add_argument("--batch-size", type=int, default=8, help="per rank")
    parser.add_argument("--size", type=int, default=128, help="input height and width, a multiple of 4")
    parser.add_argument("--lr", type=float, default=2e-3)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--threads", type=int, default=1, help="loading threads per rank")
    args = parser.parse_args(argv)
    if args.size % 4 != 0 or args.steps < 1 or args.epochs < 1:
        print("--size must be a multiple of 4, --steps and --epochs at least 1", file=sys.stderr)
        return 2

    # torchrun sets RANK, WORLD_SIZE and the rendezvous address.
    dist.init_process_group("gloo")
    rank, world_size = dist.get_rank(), dist.get_world_size()
    # Two ranks share the cores: one compute thread each.
    torch.set_num_threads(1)
    try:
        ensure_data(args.root)
        torch.manual_seed(args.seed)  # DistributedDataParallel also copies rank 0's weights to all
        model = DistributedDataParallel(TinyCenterNet())
        start = time.perf_counter()
        with make_loader(args.root, args, rank, world_size) as loader:
            if rank == 0:
                print(f"{world_size} ranks, {len(loader)} batches of {args.batch_size} per rank and epoch",
                      flush=True)
            if len(loader) == 0:
                print("the dataset holds too few images for one batch per rank", file=sys.stderr)
                return 1
            losses = train(model, loader, args, rank)
        if rank == 0:
            print(f"{len(losses)} steps per rank in {time.perf_counter() - start:.1f} s; "
                  f"loss {losses[0]:.4f} -> {losses[-1]:.4f}")
        return 0
    finally:
        dist.destroy_process_group()


if __name__ == "__main__":
    sys.exit(main())
