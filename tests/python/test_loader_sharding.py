"""Loaders sharded between ranks (rank=, world_size=): each epoch's order
is shared as torch's DistributedSampler shares it, equal shares and equal
batch counts on every rank; a sharded loader needs a seed."""

import math

import pytest

from conftest import open_loader


def shard(order, rank, world, drop_last):
    """A rank's share of an epoch order: the tail cut to a multiple of the
    world, or padded with the order's own first entries; then every
    world-th entry from `rank`."""
    if drop_last:
        total = len(order) // world * world
        padded = order[:total]
    else:
        total = math.ceil(len(order) / world) * world
        padded = (order * math.ceil(total / len(order)))[:total]
    return padded[rank:total:world]


def epoch_names(data, epoch, **options):
    with open_loader(data, augment=False, size=(4, 4), threads=1, **options) as loader:
        loader.set_epoch(epoch)
        return [[n for n in batch.names] for batch in loader]


SHARDING = [(entries, world, drop_last) for entries in (10, 11) for world in (2, 3) for drop_last in (True, False)]
SHARDING += [(2, 3, False), (1, 3, False), (2, 3, True)]  # fewer entries than ranks


@pytest.mark.parametrize("entries, world, drop_last", SHARDING)
def test_ranks_share_each_epoch_like_distributed_sampler(make_dataset, entries, world, drop_last):
    data = make_dataset(entries)
    for epoch in (0, 1):
        # The epoch's order over the whole list, from one rank of one.
        order = [n for batch in epoch_names(data, epoch, seed=3, batch_size=1, drop_last=False) for n in batch]
        assert sorted(order) == data.names
        shares = []
        for rank in range(world):
            names = epoch_names(data, epoch, seed=3, batch_size=1, drop_last=drop_last, rank=rank,
                                world_size=world)
            shares.append([n for batch in names for n in batch])
            assert shares[-1] == shard(order, rank, world, drop_last), (epoch, rank)
        lengths = {len(share) for share in shares}
        assert len(lengths) == 1  # equal shares
        union = [n for share in shares for n in share]
        if drop_last:
            assert len(union) == len(set(union)) == entries // world * world  # disjoint, tail cut
        else:
            assert set(union) == set(data.names)  # the whole list
            assert len(union) - len(set(union)) == len(union) - entries  # repeats are the padding only
    # Batches: equal numbers on every rank, whole ones unless drop_last is off.
    counts = []
    for rank in range(world):
        with open_loader(data, augment=False, size=(4, 4), batch_size=2, drop_last=drop_last, rank=rank,
                         world_size=world) as loader:
            sizes = [len(batch) for batch in loader]
            assert len(loader) == len(sizes)
            counts.append(sizes)
    per_rank = len(shard(list(range(entries)), 0, world, drop_last))
    expected = [2] * (per_rank // 2) + ([per_rank % 2] if per_rank % 2 and not drop_last else [])
    assert counts == [expected] * world


@pytest.mark.parametrize("entries, world, drop_last", SHARDING)
def test_sharding_equals_torch_distributed_sampler(make_dataset, entries, world, drop_last):
    torch_data = pytest.importorskip("torch.utils.data")
    data = make_dataset(entries)
    order = [n for batch in epoch_names(data, 1, seed=8, batch_size=1, drop_last=False) for n in batch]
    for rank in range(world):
        sampler = torch_data.DistributedSampler(order, num_replicas=world, rank=rank, shuffle=False,
                                                drop_last=drop_last)
        wanted = [order[i] for i in sampler]
        names = epoch_names(data, 1, seed=8, batch_size=1, drop_last=drop_last, rank=rank, world_size=world)
        assert [n for batch in names for n in batch] == wanted


def test_a_sharded_loader_without_a_seed_is_refused(detection_data):
    # Each rank would draw its own seed: orders differ and the shares overlap.
    with pytest.raises(ValueError, match="world_size 2 needs a seed"):
        open_loader(detection_data, seed=None, rank=0, world_size=2)
    with open_loader(detection_data, seed=None, rank=0, world_size=1) as loader:
        assert isinstance(loader.seed, int)
