"""One rank of the sharding check that test_distributed.py starts under
torchrun (CPU, gloo, loopback).

    torchrun --standalone --nproc_per_node=N distributed_worker.py CONFIG_JSON

CONFIG_JSON names the dataset (list_file, class_file, image_dir, label_dir)
and the Loader keywords (options). Every rank runs two epochs of its own
Loader(rank=..., world_size=...), then one more epoch 0 from a second loader
with the same seed, and gathers the names it was given. Rank 0 checks the
ranks' shares and prints one line: "RESULT " and JSON with each check and
the names every rank got.
"""

import json
import sys
from collections import Counter

import torch.distributed as dist

import vintrel


def epoch_names(loader, epoch):
    """(names, batch sizes) of one epoch."""
    loader.set_epoch(epoch)
    names, sizes = [], []
    for batch in loader:
        names += batch.names
        sizes.append(len(batch))
    return names, sizes


def checks(config, gathered):
    """What rank 0 checks in the names every rank got."""
    entries = [line.split()[0] for line in open(config["list_file"]) if line.strip()]
    world = len(gathered)
    per_rank = -(-len(entries) // world)  # drop_last=False: the epoch padded to a multiple of the world
    result = {"equal batch counts": len({json.dumps(g["sizes"]) for g in gathered}) == 1}
    for epoch in (0, 1):
        shares = [g["epochs"][epoch] for g in gathered]
        union = [name for share in shares for name in share]
        padding = Counter(union) - Counter(entries)
        result[f"epoch {epoch}: union is the list"] = set(union) == set(entries)
        result[f"epoch {epoch}: disjoint apart from padding"] = (
            len(union) == per_rank * world and sum(padding.values()) == per_rank * world - len(entries))
        result[f"epoch {epoch}: equal shares"] = {len(share) for share in shares} == {per_rank}
        result[f"epoch {epoch}: no entry twice in a share"] = all(len(set(s)) == len(s) for s in shares)
    result["epoch 1 order differs"] = all(g["epochs"][0] != g["epochs"][1] for g in gathered)
    result["same seed, same order"] = all(g["again"] == g["epochs"][0] for g in gathered)
    return result


def main(argv):
    config = json.loads(argv[1])
    dist.init_process_group("gloo")
    rank, world = dist.get_rank(), dist.get_world_size()

    def make_loader():
        return vintrel.Loader(config["list_file"], config["class_file"], config["image_dir"], config["label_dir"],
                              rank=rank, world_size=world, **config["options"])

    with make_loader() as loader:
        (first, sizes), (second, _) = epoch_names(loader, 0), epoch_names(loader, 1)
    with make_loader() as loader:
        again, _ = epoch_names(loader, 0)
    mine = {"rank": rank, "epochs": [first, second], "sizes": sizes, "again": again}
    gathered = [None] * world
    dist.all_gather_object(gathered, mine)
    if rank == 0:
        print("RESULT " + json.dumps({"checks": checks(config, gathered), "ranks": gathered}), flush=True)
    dist.barrier()
    dist.destroy_process_group()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
