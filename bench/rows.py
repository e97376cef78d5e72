"""The benchmark's Python rows: one epoch of detection batches, measured in
the process that runs it (bench/bench.py starts one process per row).

Every row hands its batches to torch the way a training step would take
them: one (N, H, W, 3) float32 image tensor, one (N, 5, H/4, W/4) heatmap
tensor and one (k, 5) box tensor per sample. The clock and the CPU count
start before the row builds its loader (after the imports), so the time to
the first batch includes everything a training script waits for.
"""

import resource
import sys
import time
from dataclasses import dataclass
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
BATCH = 16
OUT_W = OUT_H = 640
PREFETCH = 5


# ---- process figures ----------------------------------------------------------

def peak_rss_bytes(who=resource.RUSAGE_SELF):
    return resource.getrusage(who).ru_maxrss * 1024  # Linux reports KiB


def cpu_seconds():
    """CPU time of this process (every thread) and of its waited-for children."""
    total = 0.0
    for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN):
        usage = resource.getrusage(who)
        total += usage.ru_utime + usage.ru_stime
    return total


def shape_of(tensor):
    return {"shape": list(tensor.shape), "dtype": str(tensor.dtype).replace("torch.", "")}


def tensor_bytes(tensor):
    return tensor.numel() * tensor.element_size()


def describe_detection(images, boxes, heatmaps):
    """(layout, bytes of the images and heatmaps) of a detection batch."""
    layout = {"images": shape_of(images), "heatmaps": shape_of(heatmaps),
              "boxes": {"count": len(boxes), "dtype": str(boxes[0].dtype).replace("torch.", ""),
                        "row_width": int(boxes[0].shape[1])}}
    return layout, tensor_bytes(images) + tensor_bytes(heatmaps)


@dataclass
class Tally:
    """What a row's consumer saw from `start` (time.perf_counter): the time
    to its first batch and of its last, the images, and the first batch's
    (layout, bytes)."""
    start: float
    first: float = None
    last: float = None
    images: int = 0
    layout: dict = None
    batch_bytes: int = 0

    def take(self, batches, describe):
        """Consumes every batch (a tuple of tensors, images first);
        `describe(*batch)` gives the first one's (layout, bytes)."""
        for batch in batches:
            self.last = time.perf_counter()
            if self.first is None:
                self.first = self.last - self.start
                self.layout, self.batch_bytes = describe(*batch)
            self.images += batch[0].shape[0]
            del batch

    def result(self, cpu, baseline, what):
        """The row's figures; RuntimeError naming `what` when no batch came."""
        if self.first is None:
            raise RuntimeError(f"{what} yielded no batch")
        seconds = self.last - self.start
        return {"images": self.images, "seconds": seconds, "images_per_second": self.images / seconds,
                "first_batch_seconds": self.first, "cpu_seconds": cpu,
                "peak_rss_bytes": peak_rss_bytes(), "baseline_rss_bytes": baseline,
                "batch_bytes": self.batch_bytes, "layout": self.layout}


def timed_epoch(open_epoch, describe=describe_detection):
    """Runs `open_epoch()` -> (batches, close) and consumes every batch.

    `batches` yields tuples of tensors, images first ((images, boxes,
    heatmaps) for detection); `describe(*batch)` gives the first batch's
    (layout, bytes). `close()` ends the loader (and joins its workers, so
    that their CPU time is counted)."""
    baseline = peak_rss_bytes()
    cpu_start = cpu_seconds()
    tally = Tally(time.perf_counter())
    batches, close = open_epoch()
    tally.take(batches, describe)
    close()
    return tally.result(cpu_seconds() - cpu_start, baseline, "the epoch")


# ---- the rows -----------------------------------------------------------------

def loader_epoch(paths, threads, exact, seed):
    """vintrel.Loader: one native array per batch, handed over as is."""
    import torch
    import vintrel

    if not hasattr(vintrel, "Loader"):
        raise RuntimeError(f"vintrel.Loader is not in this build ({vintrel.__file__})")

    def open_epoch():
        loader = vintrel.Loader(
            paths["list_file"], paths["class_file"], paths["image_dir"], paths["label_dir"],
            label_type=vintrel.DETECTION, image_type=".jpg", label_postfix=".xml",
            batch_size=BATCH, size=(OUT_H, OUT_W), heatmap=True, shuffle=False, seed=seed,
            threads=threads, prefetch=PREFETCH, augment=True, layout="NHWC", drop_last=True,
            exact=exact)

        def batches():
            for batch in loader:
                yield (torch.from_numpy(batch.images), [torch.from_numpy(b) for b in batch.boxes],
                       torch.from_numpy(batch.heatmaps))
        return batches(), loader.close

    return timed_epoch(open_epoch)


def module_epoch(paths, threads, seed):
    """args_init + start_producer + next_batch_detection; the consumer stacks
    each batch's arrays into one. The module functions take no seed."""
    del seed
    import numpy as np
    import torch
    import vintrel

    def open_epoch():
        loader = vintrel.args_init(BATCH, OUT_H, OUT_W, paths["image_dir"],
                                   paths["label_dir"] + "/", paths["list_file"],
                                   paths["class_file"], ".jpg", vintrel.DETECTION, "xml",
                                   True, False, threads, False)
        vintrel.start_producer(loader)

        def batches():
            while True:
                try:
                    batch = vintrel.next_batch_detection()
                except StopIteration:
                    return
                maps = np.stack([np.stack(m) for m in batch.heatmap_labels])
                yield (torch.from_numpy(np.stack(batch.images)),
                       [torch.tensor(rows, dtype=torch.float32).reshape(-1, 5)
                        for rows in batch.box_labels],
                       torch.from_numpy(maps.reshape(maps.shape[:4])))
        return batches(), lambda: None

    return timed_epoch(open_epoch)


def peer_dataset_for(paths, seed):
    sys.path.insert(0, str(BENCH_DIR))
    import peer_dataset

    return peer_dataset.PeerDataset(paths["image_dir"], paths["label_dir"], paths["list_file"],
                                    paths["class_file"], OUT_W, OUT_H, ".jpg", seed=seed)


def pool_epoch(paths, threads, seed):
    """bench/peer_pool.py: the peer's chain on a ThreadPoolExecutor."""
    import torch

    def open_epoch():
        import peer_pool

        dataset = peer_dataset_for(paths, seed)
        numpy_batches = peer_pool.pool_batches(dataset, batch_size=BATCH, workers=threads)

        def batches():
            for images, boxes, heatmaps in numpy_batches:
                yield (torch.from_numpy(images), [torch.from_numpy(b) for b in boxes],
                       torch.from_numpy(heatmaps))
        return batches(), numpy_batches.close

    return timed_epoch(open_epoch)


def dataloader_epoch(paths, threads, seed):
    """torch DataLoader(num_workers=threads) over bench/peer_dataset.py."""
    import torch  # noqa: F401  (the DataLoader needs it)

    def open_epoch():
        import peer_dataset

        dataset = peer_dataset_for(paths, seed)
        # iter() forks the workers: part of the epoch's cost. Running the
        # iterator to its end joins them (they are not persistent), so their
        # CPU time is in RUSAGE_CHILDREN when the epoch is counted.
        batches = iter(peer_dataset.make_loader(dataset, batch_size=BATCH, num_workers=threads))
        return batches, lambda: None

    return timed_epoch(open_epoch)


EPOCHS = {
    "loader_fast": lambda paths, threads, seed: loader_epoch(paths, threads, False, seed),
    "loader_exact": lambda paths, threads, seed: loader_epoch(paths, threads, True, seed),
    "module": module_epoch,
    "pool": pool_epoch,
    "dataloader": dataloader_epoch,
}
