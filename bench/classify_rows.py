"""The classification section's Python rows: one epoch of batch-64,
224 x 224 batches over a folder of photos in class folders (random resized
crop, random horizontal flip, normalise), measured in the process that runs
it (bench/bench.py starts one process per row). Every row hands its batches
to torch as one (N, 3, 224, 224) float32 image tensor and one (N,) int64
label tensor, and shuffles with the run's seed; the clock starts before the
row builds its loader (rows.timed_epoch).
"""

import rows
from classify_peers import (OUT_H, OUT_W, RATIO, SCALE, PilDataset, ReducedDecodeDataset,
                            folder_samples, make_pil_loader, stack_classified)

BATCH = 64

# The Loader row's chain, the one switch between the two below.
LOADER_CHAIN = "random_resized_crop"
CHAINS = {
    # For a module without random_resized_crop: a horizontal flip and the
    # resize of the whole picture, other work than the peers' chain (every
    # pixel decoded, nothing cropped); the table and the chart say so.
    "flip_only": ["random_horizontal_flip"],
    # The peers' chain: random resized crop (planned, reduced decode), flip.
    "random_resized_crop": [("random_resized_crop", {"scale": SCALE, "ratio": RATIO}),
                            "random_horizontal_flip"],
}


def describe_classification(images, labels):
    layout = {"images": rows.shape_of(images), "labels": rows.shape_of(labels)}
    return layout, rows.tensor_bytes(images) + rows.tensor_bytes(labels)


def loader_epoch(root, threads, seed, chain=None):
    """vintrel.Loader.folders with the chain named by `chain` (LOADER_CHAIN
    by default); batch.images handed over as it is."""
    import torch
    import vintrel

    chain = chain or LOADER_CHAIN
    steps = CHAINS[chain]

    def open_epoch():
        loader = vintrel.Loader.folders(
            str(root), size=(OUT_H, OUT_W), batch_size=BATCH, threads=threads,
            prefetch=rows.PREFETCH, augment=steps, exact=False, layout="NCHW", shuffle=True,
            seed=seed, drop_last=True)

        def batches():
            for batch in loader:
                yield torch.from_numpy(batch.images), torch.from_numpy(batch.labels)
        return batches(), loader.close

    result = timed_epoch(open_epoch)
    result["chain"] = chain
    return result


def pool_epoch(root, threads, seed):
    """The expert's cv2 chain on bench/peer_pool.py's ThreadPoolExecutor, the
    samples in an order shuffled by the seed."""
    import numpy as np
    import torch

    def open_epoch():
        import peer_pool

        order = np.random.default_rng(seed).permutation(len(folder_samples(root)))
        dataset = ReducedDecodeDataset(root, seed=seed, order=order)
        numpy_batches = peer_pool.pool_batches(dataset, batch_size=BATCH, workers=threads,
                                               stack=stack_classified)

        def batches():
            for images, labels in numpy_batches:
                yield torch.from_numpy(images), torch.from_numpy(labels)
        return batches(), numpy_batches.close

    return timed_epoch(open_epoch)


def dataloader_epoch(root, threads, seed):
    """torch DataLoader(num_workers=threads) over the PIL chain."""
    def open_epoch():
        # iter() forks the workers: part of the epoch's cost. Running the
        # iterator to its end joins them, so their CPU time is counted.
        return iter(make_pil_loader(PilDataset(root), BATCH, threads, seed)), lambda: None

    return timed_epoch(open_epoch)


def timed_epoch(open_epoch):
    return rows.timed_epoch(open_epoch, describe_classification)


EPOCHS = {"classify_loader": loader_epoch, "classify_pool": pool_epoch,
          "classify_dataloader": dataloader_epoch}
