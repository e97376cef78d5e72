"""The YOLO sections' rows: the YOLO family's training recipe (mosaic,
random affine with translate 0.1 and scale 0.5, HSV 0.015/0.7/0.4,
horizontal flip with probability 1/2, letterbox to 640 x 640), batch 16,
two workers, over a dataset in the YOLO layout (bench/yolo_sets.py),
measured in the process that runs it (bench/bench.py starts one process a
row). Every row hands its batches to torch as one (16, 3, 640, 640) image
tensor with the boxes beside it.

- vintrel.Loader.yolo with vintrel.presets.yolo(640), threads=2, NCHW, in
  uint8 (the preset's mean and std left out: they are the float batches'
  pixel / 255) and float32;
- the YOLO family's own loader, from the ultralytics package (installed for
  the benchmark only, scripts/requirements/bench.txt): its training
  dataset and dataloader (build_yolo_dataset + build_dataloader, as its
  detection trainer builds them) with its default training settings,
  workers=2, cache off; it hands over uint8 CHW tensors;
- both with cache="ram", timed over epochs 2 and 3, when every picture is
  in memory: the Loader's row is skipped, saying why, when the Loader
  refuses the keyword.

The package is kept off the network and out of the repository: it runs
offline (YOLO_OFFLINE), installs nothing (YOLO_AUTOINSTALL off), keeps its
settings file in a folder beside the dataset copy and runs from there.
Its label cache (labels.cache) is written beside the copy's labels folder,
made once before the runs (prime_peer), as after any first training.
"""

import os
import random
import time
from pathlib import Path

import rows

BATCH = 16
SIZE = 640
# Epochs a cache row runs: the first fills the cache, the others are timed.
CACHE_EPOCHS = 3
# The ultralytics settings that are not its defaults (those are the recipe).
PEER_OVERRIDES = {"imgsz": SIZE, "batch": BATCH, "workers": 2, "cache": False}


def set_paths(root):
    root = Path(root)
    return str(root / "images"), str(root / "labels"), str(root / "names.txt")


def class_names(root):
    return Path(root, "names.txt").read_text().splitlines()


# ---- figures over later epochs ---------------------------------------------------

def _clock_ticks():
    return os.sysconf("SC_CLK_TCK")


def live_children_cpu_seconds(pid=None):
    """User + system CPU seconds of the running children of `pid` (this
    process by default), from /proc: a DataLoader's persistent workers,
    whose time RUSAGE_CHILDREN counts only once they are joined."""
    pid = os.getpid() if pid is None else pid
    total = 0
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            with open(f"/proc/{entry.name}/stat", "rb") as f:
                stat = f.read().decode()
        except OSError:  # gone meanwhile
            continue
        # Fields after the parenthesised command: state ppid ... utime stime.
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == pid:
            total += int(fields[11]) + int(fields[12])
    return total / _clock_ticks()


def tree_cpu_seconds():
    """CPU seconds of this process, of its joined children and of its running ones."""
    return rows.cpu_seconds() + live_children_cpu_seconds()


def timed_later_epochs(open_loader, describe, epochs=CACHE_EPOCHS):
    """Runs epoch 1 of `open_loader()` -> (next_epoch, close) untimed, then
    times epochs 2..`epochs`: images/s, the time to their first batch and
    their CPU time (running workers included). `next_epoch()` gives the
    next epoch's batches, each a tuple with the images first."""
    baseline = rows.peak_rss_bytes()
    next_epoch, close = open_loader()
    for _ in next_epoch():
        pass
    cpu_start = tree_cpu_seconds()
    tally = rows.Tally(time.perf_counter())
    for _ in range(epochs - 1):
        tally.take(next_epoch(), describe)
    cpu = tree_cpu_seconds() - cpu_start
    close()
    result = tally.result(cpu, baseline, "the later epochs")
    result["timed_epochs"] = list(range(2, epochs + 1))
    return result


def describe_images(images, *labels):
    """(layout, bytes) of a batch: the image shape (the dtype is the row's,
    checked by checked_dtype) and the image tensor's bytes."""
    del labels
    return {"images": {"shape": list(images.shape)}}, rows.tensor_bytes(images)


def with_dtype(result, images_dtype):
    result["images_dtype"] = images_dtype
    return result


def checked_dtype(images, wanted):
    got = str(images.dtype).replace("torch.", "")
    if got != wanted:
        raise RuntimeError(f"the row promises {wanted} images, its batches hold {got}")


# ---- vintrel.Loader.yolo ----------------------------------------------------------

def loader_keywords(threads, seed, dtype, cache=None):
    import vintrel

    keywords = vintrel.presets.yolo(SIZE)
    if dtype == "uint8":
        # The preset's statistics make float batches of pixel / 255; uint8
        # batches are the pictures before normalisation and take none.
        keywords.pop("mean")
        keywords.pop("std")
    keywords.update(batch_size=BATCH, threads=threads, prefetch=rows.PREFETCH, layout="NCHW",
                    dtype=dtype, seed=seed)
    if cache is not None:
        keywords["cache"] = cache
    return keywords


def make_loader(root, keywords):
    import vintrel

    if not hasattr(vintrel, "Loader"):
        raise RuntimeError(f"vintrel.Loader is not in this build ({vintrel.__file__})")
    return vintrel.Loader.yolo(*set_paths(root), **keywords)


def loader_batches(loader, dtype):
    import torch

    for batch in loader:
        images = torch.from_numpy(batch.images)
        checked_dtype(images, dtype)
        yield images, [torch.from_numpy(b) for b in batch.boxes]


def loader_epoch(root, threads, seed, dtype):
    """One epoch of Loader.yolo from building it to its last batch."""
    def open_epoch():
        loader = make_loader(root, loader_keywords(threads, seed, dtype))
        return loader_batches(loader, dtype), loader.close

    return with_dtype(rows.timed_epoch(open_epoch, describe_images), dtype)


def cache_refused(error):
    """The reason to skip a cache row when building the Loader raised
    `error` for the keyword, or None when the error is another one."""
    if isinstance(error, TypeError) and "cache" in str(error):
        return f"this vintrel.Loader takes no cache keyword ({error})"
    return None


def loader_cache_epochs(root, threads, seed, dtype="uint8"):
    """Loader.yolo with cache="ram": epochs 2 and 3 timed; a result with
    "skipped" when the Loader refuses the keyword."""
    try:
        make_loader(root, loader_keywords(threads, seed, dtype, cache="ram")).close()
    except TypeError as error:
        reason = cache_refused(error)
        if reason is None:
            raise
        return {"skipped": reason}

    def open_loader():
        loader = make_loader(root, loader_keywords(threads, seed, dtype, cache="ram"))
        return (lambda: loader_batches(loader, dtype)), loader.close

    return with_dtype(timed_later_epochs(open_loader, describe_images), dtype)


# ---- the YOLO family's loader ------------------------------------------------------

def quiet_peer(root):
    """Keeps ultralytics off the network and out of the repository before
    it is imported: offline, no installs, its settings in a folder beside
    the dataset copy, which becomes the working folder."""
    home = Path(root).resolve().parent / "ultralytics-settings"
    home.mkdir(exist_ok=True)
    os.environ.update({"YOLO_OFFLINE": "1", "YOLO_AUTOINSTALL": "0", "YOLO_VERBOSE": "0",
                       "YOLO_CONFIG_DIR": str(home)})
    os.chdir(home)


def peer_dataset(root, seed, cache):
    """ultralytics' training dataset over the copy at `root`, built as its
    detection trainer builds it (build_yolo_dataset, mode "train")."""
    quiet_peer(root)
    import numpy as np
    import torch
    from ultralytics.cfg import get_cfg
    from ultralytics.data import build_yolo_dataset

    random.seed(seed)
    np.random.seed(seed)
    torch.manual_seed(seed)
    names = class_names(root)
    cfg = get_cfg(overrides=dict(PEER_OVERRIDES, cache=cache))
    data = {"names": dict(enumerate(names)), "nc": len(names), "channels": 3}
    return cfg, build_yolo_dataset(cfg, str(Path(root, "images")), BATCH, data, mode="train", stride=32)


def peer_loader(root, seed, cache):
    cfg, dataset = peer_dataset(root, seed, cache)  # first: it quiets the package before its import
    from ultralytics.data import build_dataloader

    return build_dataloader(dataset, BATCH, cfg.workers, shuffle=True, rank=-1)


def peer_batches(loader):
    for batch in loader:  # one epoch of its persistent workers
        images = batch["img"]
        checked_dtype(images, "uint8")
        yield images, batch["cls"], batch["bboxes"], batch["batch_idx"]


def peer_epoch(root, threads, seed):
    """One epoch of ultralytics' dataloader from building its dataset to
    its last batch; closing joins its workers, so their CPU time counts."""
    del threads  # workers=2 in PEER_OVERRIDES

    def open_epoch():
        loader = peer_loader(root, seed, False)
        return peer_batches(loader), loader.close

    return with_dtype(rows.timed_epoch(open_epoch, describe_images), "uint8")


def peer_cache_epochs(root, threads, seed):
    """ultralytics with cache="ram" (every picture loaded when the dataset
    is built): epochs 2 and 3 timed."""
    del threads

    def open_loader():
        loader = peer_loader(root, seed, "ram")
        return (lambda: peer_batches(loader)), loader.close

    return with_dtype(timed_later_epochs(open_loader, describe_images), "uint8")


def prime_peer(root, threads, seed):
    """Builds ultralytics' dataset once, so that its label cache exists
    before any row is timed."""
    del threads
    _, dataset = peer_dataset(root, seed, False)
    return {"images": len(dataset)}


EPOCHS = {
    "yolo_u8": lambda root, threads, seed: loader_epoch(root, threads, seed, "uint8"),
    "yolo_f32": lambda root, threads, seed: loader_epoch(root, threads, seed, "float32"),
    "yolo_u8_ram": loader_cache_epochs,
    "ultralytics": peer_epoch,
    "ultralytics_ram": peer_cache_epochs,
    "yolo_prime": prime_peer,
}
