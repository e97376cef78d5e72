"""Loader.stats(): per stage the samples worked on and the threads' CPU time,
the consumer's wait and the batches handed out, for the running epoch and in
total. Timings are compared with each other and with what the process spent,
never with fixed numbers."""

import json
import sys
import time
import warnings
from pathlib import Path

import pytest

import vintrel
from conftest import loader_source, open_loader, result_line, run_loader_script

REPO_ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO_ROOT / "tools"))
import make_sample_data as gen  # noqa: E402

STAGES = ("read", "decode", "steps", "write")


@pytest.fixture(scope="module")
def sample(tmp_path_factory) -> Path:
    """40 sample photographs (about 500 x 375 JPEG) in every layout."""
    return Path(gen.ensure_dataset(tmp_path_factory.mktemp("stats"), count=40, quiet=True)).parent


def sample_loader(root: Path, kind: str, **options):
    voc = root / "VOCdevkit"
    if kind == "folders":
        return vintrel.Loader.folders(root / "folders", **options)
    return vintrel.Loader(str(voc / "VOC2012/ImageSets/Main/train.txt"), str(voc / "class.txt"),
                          str(voc / "VOC2012/JPEGImages"), str(voc / "VOC2012/Annotations"), **options)


def stage_samples(figures):
    return [figures[name]["samples"] for name in STAGES]


def cpu_seconds(figures):
    return sum(figures[name]["cpu_seconds"] for name in STAGES)


@pytest.mark.parametrize("kind, options", [
    ("voc", dict(heatmap=True)),
    ("voc", dict(exact=True, augment=["random_rotate", "random_scale"])),
    ("folders", dict(augment=False)),
    ("voc", dict(augment=[("random_resized_crop", {"scale": (0.5, 1.0)}), "random_horizontal_flip"])),
], ids=["detection-heatmaps", "exact-geometric", "classification-plain", "detection-planned"])
def test_one_epoch_charges_every_prepared_sample_to_every_stage(sample, kind, options):
    with sample_loader(sample, kind, batch_size=8, size=(96, 128), seed=3, threads=2, **options) as loader:
        before = loader.stats()
        assert before["epoch"] == before["total"]
        assert stage_samples(before["total"]) == [0, 0, 0, 0] and before["total"]["batches"] == 0
        cpu_start, wall_start = time.process_time(), time.monotonic()
        delivered = sum(len(batch) for batch in loader)
        cpu_spent, wall_spent = time.process_time() - cpu_start, time.monotonic() - wall_start
        stats = loader.stats()
    assert stats["epoch"] == stats["total"]  # the first epoch is the whole life
    figures = stats["epoch"]
    assert delivered == 40
    assert stage_samples(figures) == [delivered] * 4
    assert figures["batches"] == len(loader) == 5
    for name in STAGES:
        assert figures[name]["cpu_seconds"] > 0, name
    # Thread CPU time of the loader's threads: part of what the process spent.
    assert cpu_seconds(figures) <= cpu_spent
    assert 0 < figures["wait_seconds"] <= wall_spent


def test_epoch_figures_restart_with_each_epoch_and_totals_add_up(sample):
    with sample_loader(sample, "voc", batch_size=8, size=(96, 128), seed=3) as loader:
        first = list(loader)
        one = loader.stats()["epoch"]
        state = loader.state_dict()
        loader.set_epoch(7)
        assert loader.stats()["epoch"] == one  # choosing an epoch starts none
        second = iter(loader)
        next(second)
        next(second)
        partial = loader.stats()
        # A producer prefetches: at least the two batches handed out, at most the epoch.
        assert 16 <= partial["epoch"]["write"]["samples"] <= 40
        assert partial["epoch"]["batches"] == 2
        # Leaving an epoch early and iterating again starts a new one.
        third = list(loader)
        stats = loader.stats()
        loader.load_state_dict(state)
        assert loader.stats() == stats  # restoring neither resets nor charges anything
    assert len(first) == len(third) == 5
    epoch, total = stats["epoch"], stats["total"]
    assert stage_samples(epoch) == [40] * 4 and epoch["batches"] == 5
    # The abandoned epoch prepared what it had begun when it ended: at least
    # what the reading mid-epoch saw, at most the epoch, the same in every stage.
    abandoned = [t - 80 for t in stage_samples(total)]
    assert len(set(abandoned)) == 1
    assert partial["epoch"]["write"]["samples"] <= abandoned[0] <= 40
    assert total["batches"] == 5 + 2 + 5
    for name in STAGES:
        # Each epoch's share is in the total; the abandoned epoch's is the rest.
        assert total[name]["cpu_seconds"] > one[name]["cpu_seconds"] + epoch[name]["cpu_seconds"], name
    assert total["wait_seconds"] >= one["wait_seconds"] + epoch["wait_seconds"]


def flawed_dataset(make_dataset):
    """8 detection entries: entry 1's image is missing, entry 5's is text."""
    data = make_dataset(8)
    data.image_path(1).unlink()
    data.image_path(5).write_text("no image here\n")
    return data


# Per stage the samples that entered it. A refused file is read but never
# decoded; under replace each bad slot's candidate (the next entry, which
# loads) is read, decoded, stepped and written too.
@pytest.mark.parametrize("policy, samples, batches", [
    ("raise", [8, 6, 6, 6], 0),
    ("skip", [8, 6, 6, 6], 2),
    ("replace", [10, 8, 8, 8], 2),
])
def test_bad_samples_are_charged_to_the_stages_they_reached(make_dataset, policy, samples, batches):
    data = flawed_dataset(make_dataset)
    delivered = 0
    with open_loader(data, on_error=policy, shuffle=False, augment=["random_horizontal_flip"]) as loader, \
            warnings.catch_warnings():
        warnings.simplefilter("ignore", vintrel.DataWarning)
        iterator = iter(loader)
        for _ in range(2):
            try:
                delivered += len(next(iterator))
            except vintrel.DataError:
                pass
        figures = loader.stats()["epoch"]
    assert stage_samples(figures) == samples
    assert figures["batches"] == batches
    assert delivered == {"raise": 0, "skip": 6, "replace": 8}[policy]


def test_replace_does_not_read_a_known_bad_entry_again(make_dataset):
    data = flawed_dataset(make_dataset)
    with open_loader(data, on_error="replace", shuffle=False) as loader, warnings.catch_warnings():
        warnings.simplefilter("ignore", vintrel.DataWarning)
        list(loader)
        list(loader)
        second = loader.stats()["epoch"]
    # The two known-bad entries are passed over; their slots' candidates load.
    assert stage_samples(second) == [8, 8, 8, 8]


def run_consumer(root: Path, pause: float):
    """One epoch of a deliberately slow chain with a consumer that pauses
    `pause` seconds after each batch (0: a consumer that only takes).
    Returns the consumer's wait after the first batch and the epoch's
    figures."""
    options = dict(batch_size=4, size=(384, 512), heatmap=True, seed=9, threads=2, prefetch=10,
                   augment=["random_rotate", "random_scale", "random_gaussian_blur", "random_brightness"])
    with sample_loader(root, "voc", **options) as loader:
        iterator = iter(loader)
        next(iterator)
        after_first = loader.stats()["epoch"]["wait_seconds"]
        for _ in iterator:
            time.sleep(pause)
        figures = loader.stats()["epoch"]
    return figures["wait_seconds"] - after_first, figures


def test_consumer_wait_tells_an_input_bound_loop_from_a_slow_consumer(sample):
    fast_wait, fast = run_consumer(sample, 0)
    # Pause three times as long per batch as the fast consumer waited for one: the
    # producer then keeps ahead.
    per_batch = fast_wait / (fast["batches"] - 1)
    slow_wait, slow = run_consumer(sample, 3 * per_batch)
    print(f"\nwait after the first batch: consumer that only takes {fast_wait:.3f} s, "
          f"consumer pausing {3 * per_batch:.3f} s per batch {slow_wait:.3f} s; "
          f"CPU s per stage {[round(fast[s]['cpu_seconds'], 3) for s in STAGES]}")
    assert fast["batches"] == slow["batches"] == 10
    assert fast_wait > 0
    assert slow_wait < fast_wait


def test_stats_before_any_epoch_and_after_close(detection_data):
    loader = open_loader(detection_data)
    empty = loader.stats()
    assert set(empty) == {"epoch", "total"}
    for figures in empty.values():
        assert set(figures) == set(STAGES) | {"wait_seconds", "batches"}
        assert all(figures[name] == {"samples": 0, "cpu_seconds": 0.0} for name in STAGES)
        assert figures["wait_seconds"] == 0.0 and figures["batches"] == 0
    iterator = iter(loader)
    next(iterator)
    loader.close()
    last = loader.stats()
    assert last["total"]["batches"] == 1
    with pytest.raises(RuntimeError, match="closed"):
        iter(loader)
    assert loader.stats() == last  # a closed loader keeps its last figures
    loader.close()
    assert loader.stats() == last


def test_stats_from_other_threads_while_epochs_run_and_the_loader_closes(detection_data):
    # Two threads read the figures without pause while the main thread runs
    # epochs and then closes the loader mid-epoch: no crash, and the totals
    # only ever grow.
    result = run_loader_script(f"""
        import threading
        loader = {loader_source(detection_data, batch_size=3, prefetch=2)}
        stop = threading.Event()
        readings = []

        def read():
            previous = None
            went_back = []
            count = 0
            while not stop.is_set():
                total = loader.stats()["total"]
                now = [total[s]["samples"] for s in ("read", "decode", "steps", "write")] + [total["batches"]]
                if previous and any(a < b for a, b in zip(now, previous)):
                    went_back.append((previous, now))
                previous = now
                count += 1
            readings.append((count, went_back))

        readers = [threading.Thread(target=read) for _ in range(2)]
        for t in readers:
            t.start()
        for epoch in range(4):
            for batch in loader:
                pass
        iterator = iter(loader)
        next(iterator)
        loader.close()
        time.sleep(0.05)
        stop.set()
        for t in readers:
            t.join()
        print("OUTCOME", json.dumps([readings, loader.stats()["total"]["batches"], len(loader)]))
    """, timeout=120)
    readings, batches, length = result_line(result, "OUTCOME")
    assert len(readings) == 2
    for count, went_back in readings:
        assert count > 0
        assert went_back == []
    assert batches == 4 * length + 1
