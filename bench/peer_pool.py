"""The benchmark's thread-pool peer: bench/peer_dataset.py's per-sample chain
run on a concurrent.futures.ThreadPoolExecutor, the way a competent user
would feed a training loop without torch's DataLoader.

OpenCV keeps to one thread of its own (the pool's threads are the
parallelism); the samples of the epoch are submitted in list order with a
bounded window of futures ahead of the consumer, and every `batch_size`
finished samples are stacked into one batch (peer_dataset.stack_samples).
The incomplete last batch is dropped without preparing its samples, as the
DataLoader peer does with drop_last. No torch is needed.
"""

from collections import deque
from concurrent.futures import ThreadPoolExecutor

import cv2

from peer_dataset import stack_samples


def pool_batches(dataset, batch_size=16, workers=2, window=None, stack=stack_samples):
    """Yields `stack(samples)` for every `batch_size` samples of `dataset` in
    list order: (images, box rows, heatmaps) batches by default.

    `dataset` needs `__len__` and `__getitem__` (a PeerDataset, or the
    classification peer of bench/classify_peers.py with its own `stack`);
    `window` is the number of samples submitted ahead of the consumer, two
    batches by default. A sample's exception is raised here, after the samples still
    queued are cancelled and the running ones finished.
    """
    if batch_size < 1 or workers < 1:
        raise ValueError(f"batch_size {batch_size} and workers {workers} must be at least 1")
    window = window or 2 * batch_size
    cv2.setNumThreads(1)
    total = len(dataset) // batch_size * batch_size
    pool = ThreadPoolExecutor(workers)
    try:
        pending = deque()
        submitted = 0
        samples = []
        while submitted < total or pending:
            # Keep the window full so that both threads always have work.
            while submitted < total and len(pending) < window:
                pending.append(pool.submit(dataset.__getitem__, submitted))
                submitted += 1
            samples.append(pending.popleft().result())
            if len(samples) == batch_size:
                yield stack(samples)
                samples = []
    finally:
        pool.shutdown(wait=True, cancel_futures=True)
