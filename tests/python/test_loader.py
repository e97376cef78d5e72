"""vintrel.Loader objects: their own batches, epochs and seeds, the chain
they run (checked against NumPy/cv2 references), array layout and lifetime,
iteration from several threads, configuration errors and bad images.

The Loader helpers (open_loader, loader_source, batch_digest, ...) live in
conftest.py with the other shared fixtures."""

import gc
import hashlib
import inspect
import json
import os
import threading

import cv2
import numpy as np
import pytest

import vintrel
from conftest import (IMAGE_COLS, IMAGE_ROWS, OUT_H, OUT_W, batch_digest, epoch_digests, loader_source,
                      loader_options, open_loader, result_line, run_loader_script, run_script, task_count)

pytestmark = pytest.mark.sanitize

# ---- several loaders ---------------------------------------------------------


@pytest.fixture
def two_lists(detection_data):
    """Two list files over one dataset: the even and the odd entries."""
    lists = {}
    for name, first in (("even", 0), ("odd", 1)):
        path = detection_data.root / f"{name}.txt"
        path.write_text("\n".join(detection_data.names[first::2]) + "\n")
        lists[name] = str(path)
    return detection_data, lists


def interleaved(iterators):
    """Takes one batch from each iterator in turn until all are exhausted."""
    results = [[] for _ in iterators]
    live = list(range(len(iterators)))
    while live:
        for k in list(live):
            try:
                batch = next(iterators[k])
            except StopIteration:
                live.remove(k)
                continue
            results[k].append((list(batch.names), batch_digest(batch)))
    return results


def in_threads(iterators):
    results = [None] * len(iterators)

    def run(k):
        results[k] = epoch_digests(iterators[k])

    threads = [threading.Thread(target=run, args=(k,)) for k in range(len(iterators))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert all(not t.is_alive() for t in threads)
    return results


@pytest.mark.parametrize("run_together", [interleaved, in_threads], ids=["interleaved", "two-threads"])
def test_two_loaders_deliver_their_own_batches(two_lists, run_together):
    data, lists = two_lists
    alone = {}
    for name, path in lists.items():
        with open_loader(data, path, seed=3) as loader:
            alone[name] = epoch_digests(loader)
    with open_loader(data, lists["even"], seed=3) as even, open_loader(data, lists["odd"], seed=3) as odd:
        together = dict(zip(lists, run_together([iter(even), iter(odd)])))
    for name, first in (("even", 0), ("odd", 1)):
        names = [n for batch_names, _ in together[name] for n in batch_names]
        assert set(names) <= set(data.names[first::2]), name
        assert len(names) == len(set(names)) == 4 * (len(data.names[first::2]) // 4)
        assert together[name] == alone[name], name


def test_an_epoch_repeats_for_its_seed_and_epochs_differ(detection_data):
    with open_loader(detection_data, seed=11) as first, open_loader(detection_data, seed=11) as second:
        runs = [[epoch_digests(loader) for _ in range(3)] for loader in (first, second)]
        assert first.epoch == second.epoch == 3
    assert runs[0] == runs[1]
    orders = [[n for names, _ in epoch for n in names] for epoch in runs[0]]
    assert orders[0] != orders[1] != orders[2] != orders[0]
    assert sorted(orders[0]) != orders[0]  # shuffled
    # The same entry is augmented differently in another epoch.
    with open_loader(detection_data, seed=11, batch_size=35, drop_last=False, shuffle=False) as loader:
        plain = [next(iter(loader)).images.copy() for _ in range(2)]
    assert not np.array_equal(plain[0], plain[1])
    with open_loader(detection_data, seed=12) as other:
        assert epoch_digests(other) != runs[0][0]


def test_set_epoch_chooses_the_epoch_and_batches_report_it(detection_data):
    with open_loader(detection_data, seed=11) as loader:
        epochs = [epoch_digests(loader) for _ in range(3)]
    with open_loader(detection_data, seed=11) as loader:
        loader.set_epoch(2)
        assert loader.epoch == 2
        batches = list(loader)
        assert [b.epoch for b in batches] == [2] * len(batches)
        assert [b.index for b in batches] == list(range(len(batches)))
        assert [(list(b.names), batch_digest(b)) for b in batches] == epochs[2]
        assert loader.epoch == 3
        loader.set_epoch(0)
        assert epoch_digests(loader) == epochs[0]


def test_batches_depend_neither_on_threads_nor_on_other_loaders(make_dataset):
    data, other_data = make_dataset(30), make_dataset(40)
    options = dict(seed=21, heatmap=True, batch_size=6)
    with open_loader(data, threads=1, **options) as loader:
        expected = [epoch_digests(loader) for _ in range(2)]
    for threads in (2, 3):
        with open_loader(data, threads=threads, **options) as loader:
            assert [epoch_digests(loader) for _ in range(2)] == expected, f"threads={threads}"
    # Beside a busy loader of another dataset, consumed in another thread.
    with open_loader(data, threads=3, **options) as loader, \
            open_loader(other_data, threads=2, seed=4, batch_size=3) as neighbour:
        results = in_threads([iter(loader), iter(neighbour)])
        assert results[0] == expected[0]
        assert epoch_digests(loader) == expected[1]


@pytest.mark.parametrize("label_type, heatmap", [(vintrel.DETECTION, True), (vintrel.CLASSIFICATION, False)],
                         ids=["detection", "classification"])
def test_epoch_zero_equals_the_first_pass_of_the_module_functions(make_dataset, label_type, heatmap):
    # In a fresh interpreter: the module functions' pass counter (their
    # epoch) is process-wide.
    data = make_dataset(35, label_type)
    result = run_loader_script(f"""
        import numpy as np
        loader = {data.loader_source(8, heatmap=heatmap, shuffle=True, thread_num=2)}
        loader.set_seed(77)
        vintrel.start_producer(loader)
        take = vintrel.next_batch_detection if {heatmap} else vintrel.next_batch_classification
        module = []
        while True:
            try:
                module.append(take())
            except StopIteration:
                break
        with {loader_source(data, batch_size=8, heatmap=heatmap, seed=77, threads=3, exact=True)} as objects:
            batches = list(objects)
        same = len(module) == len(batches) == 4
        for record, batch in zip(module, batches):
            same &= np.array_equal(np.stack(record.images), batch.images)
            if {heatmap}:
                maps = np.stack([np.concatenate(m, axis=2) for m in record.heatmap_labels])
                same &= np.array_equal(maps.transpose(0, 3, 1, 2), batch.heatmaps)
                for rows, boxes in zip(record.box_labels, batch.boxes):
                    same &= np.array_equal(np.array(rows, np.float32).reshape(-1, 5), boxes)
            else:
                same &= [l[0] for l in record.class_labels] == batch.labels.tolist()
        print("SAME", json.dumps([bool(same), len(module), len(batches)]))
    """)
    assert result_line(result, "SAME") == [True, 4, 4]


def test_the_shuffle_is_uniform(make_dataset):
    # Every order of three entries, in about equal numbers over many epochs
    # (the identity included): a chi-square test at p = 0.001 with 5
    # degrees of freedom. Deterministic for the seed.
    data = make_dataset(3, image=lambda index: np.full((4, 4, 3), index * 50, np.uint8))
    counts = {}
    with open_loader(data, batch_size=3, size=(4, 4), augment=False, seed=1, threads=1) as loader:
        for _ in range(600):
            order = tuple(next(iter(loader)).names)
            counts[order] = counts.get(order, 0) + 1
    assert len(counts) == 6
    chi_square = sum((n - 100) ** 2 / 100 for n in counts.values())
    assert chi_square < 20.5, counts


# ---- the chain against references ---------------------------------------------


def normalised(raw, mean, std):
    """(x * unit - mean) / std per BGR channel in float32, unit 1/255 unless
    mean[0] > 1, as the chain's normalisation computes it."""
    mean, std = np.float32(mean), np.float32(std)
    unit = 1.0 if mean[0] > 1 else 1 / 255
    scale = (unit / std.astype(np.float64)).astype(np.float32)
    return raw.astype(np.float32) * scale + (-mean / std)


def reference_image(raw, mean, std, size=(OUT_H, OUT_W), exact=True):
    """The exact chain normalises, then resizes the floats (INTER_LINEAR);
    the fast one resizes the 8-bit image, then normalises."""
    def resize(image):
        return cv2.resize(image, (size[1], size[0]), interpolation=cv2.INTER_LINEAR)

    return resize(normalised(raw, mean, std)) if exact else normalised(resize(raw), mean, std)


def reference_boxes(boxes, classes, rows=IMAGE_ROWS, cols=IMAGE_COLS, size=(OUT_H, OUT_W)):
    """Boxes scaled to the output in whole pixels, then relative to it."""
    out = []
    for name, x0, y0, x1, y1 in boxes:
        corners = [int(x0 / cols * size[1]) / size[1], int(y0 / rows * size[0]) / size[0],
                   int(x1 / cols * size[1]) / size[1], int(y1 / rows * size[0]) / size[0]]
        out.append(corners + [classes.index(name) + 1])
    return np.array(out, np.float32)


STATISTICS = {
    "default": (vintrel.DEFAULT_MEAN, vintrel.DEFAULT_STD),
    "own, 0..1 scale": ((0.1, 0.5, 0.9), (0.3, 0.2, 0.1)),
    "pixel scale": ((104.0, 117.0, 123.0), (58.0, 57.0, 57.5)),
}


def one_level(mean, std):
    """What one 8-bit level is after normalisation, per channel."""
    return (1.0 if mean[0] > 1 else 1 / 255) / np.float32(std)


# Same size: the normalisation matches to a float's last bit. Resized: the
# exact chain to a few units in the last place and the fast one to one 8-bit
# level (the cv2 wheel is another OpenCV build than the module's, whose
# rounding may differ).
SIZES = {"same size": (IMAGE_ROWS, IMAGE_COLS), "resized": (OUT_H, OUT_W)}


@pytest.mark.parametrize("exact", [True, False], ids=["exact", "fast"])
@pytest.mark.parametrize("size", list(SIZES))
@pytest.mark.parametrize("statistics", list(STATISTICS))
def test_without_augmentation_images_are_normalised_and_resized(detection_data, statistics, size, exact):
    mean, std = STATISTICS[statistics]
    size = SIZES[size]
    tolerance = 1e-6 if size == (IMAGE_ROWS, IMAGE_COLS) else 1e-5 if exact else one_level(mean, std) + 1e-5
    with open_loader(detection_data, augment=False, shuffle=False, mean=mean, std=std, batch_size=7,
                     size=size, exact=exact) as loader:
        assert loader.classes == ["cat", "dog", "bird"]
        batches = list(loader)
    assert len(batches) == 5
    for batch in batches:
        for slot, name in enumerate(batch.names):
            index = detection_data.names.index(name)
            expected = reference_image(detection_data.image(index), mean, std, size, exact)
            assert np.all(np.abs(batch.images[slot] - expected) <= tolerance), name
            boxes = reference_boxes(detection_data.boxes[index], loader.classes, size=size)
            np.testing.assert_array_equal(batch.boxes[slot], boxes, err_msg=name)
            # Whole output pixels: less than one from the source's corners.
            relative = np.array([[x0 / IMAGE_COLS, y0 / IMAGE_ROWS, x1 / IMAGE_COLS, y1 / IMAGE_ROWS]
                                 for _, x0, y0, x1, y1 in detection_data.boxes[index]])
            assert np.all(np.abs(batch.boxes[slot][:, :4] - relative) < 1 / min(size))
        assert batch.heatmaps is None and batch.labels is None


def test_classification_batches_carry_labels(classification_data):
    with open_loader(classification_data, augment=False, shuffle=True, batch_size=5, exact=True) as loader:
        batches = list(loader)
    seen = []
    for batch in batches:
        assert batch.boxes is None and batch.heatmaps is None
        assert batch.labels.dtype == np.int64 and batch.labels.shape == (5,)
        for slot, name in enumerate(batch.names):
            seen.append(name)
            index = classification_data.names.index(name.split()[0])
            assert batch.labels[slot] == classification_data.labels[index]
            expected = reference_image(classification_data.image(index), vintrel.DEFAULT_MEAN, vintrel.DEFAULT_STD)
            np.testing.assert_allclose(batch.images[slot], expected, rtol=0, atol=1e-5)
    assert len(seen) == len(set(seen)) == 35


def flip_outcomes(batch, data):
    """Per sample: which of the (horizontal, vertical) flips the chain made,
    matched against the flipped references; None when none matches."""
    outcomes = []
    for slot, name in enumerate(batch.names):
        raw = data.image(data.names.index(name))
        found = None
        for horizontal in (False, True):
            for vertical in (False, True):
                image = raw
                if horizontal:
                    image = cv2.flip(image, 1)
                if vertical:
                    image = cv2.flip(image, 0)
                expected = reference_image(image, vintrel.DEFAULT_MEAN, vintrel.DEFAULT_STD)
                if np.allclose(batch.images[slot], expected, rtol=0, atol=1e-5):
                    found = (horizontal, vertical)
        outcomes.append(found)
    return outcomes


def test_a_named_step_runs_with_its_reference(detection_data):
    with open_loader(detection_data, augment=["random_horizontal_flip"], shuffle=False, batch_size=35,
                     drop_last=False, seed=8, exact=True) as loader:
        batch = next(iter(loader))
    outcomes = flip_outcomes(batch, detection_data)
    assert None not in outcomes
    assert {h for h, v in outcomes} == {False, True} and not any(v for h, v in outcomes)
    for slot, (flipped, _) in enumerate(outcomes):
        index = detection_data.names.index(batch.names[slot])
        source = detection_data.boxes[index]
        if flipped:  # corners are edges: x becomes width - x
            source = [(name, IMAGE_COLS - x1, y0, IMAGE_COLS - x0, y1) for name, x0, y0, x1, y1 in source]
        np.testing.assert_array_equal(batch.boxes[slot], reference_boxes(source, loader.classes))


def test_steps_run_in_the_order_given(detection_data):
    # Each flip takes the next draw of the sample's stream, so swapping the
    # two steps swaps which flip each draw decides.
    results = []
    for steps in (["random_horizontal_flip", "random_vertical_flip"],
                  ["random_vertical_flip", "random_horizontal_flip"]):
        with open_loader(detection_data, augment=steps, shuffle=False, batch_size=35, seed=8,
                         exact=True) as loader:
            results.append(flip_outcomes(next(iter(loader)), detection_data))
    assert None not in results[0] + results[1]
    assert results[1] == [(v, h) for h, v in results[0]]
    assert any(h != v for h, v in results[0])  # the swap is visible


def test_steps_take_parameters(detection_data):
    digests = {}
    for blur in (3, 20):
        with open_loader(detection_data, augment=[("random_blur", blur)], seed=2) as loader:
            digests[blur] = epoch_digests(loader)
    assert digests[3] != digests[20]
    with open_loader(detection_data, augment=[("random_blur", 3)], seed=2) as loader:
        assert epoch_digests(loader) == digests[3]


STEP_ERRORS = {
    "unknown name": (["random_horizontal_flip", "mirror"], ValueError, "mirror"),
    "blur size 0": ([("random_blur", 0)], ValueError, "random_blur"),
    "blur size 2.5": ([("random_blur", 2.5)], ValueError, "2.5"),
    "crop threshold 1.5": ([("random_crop", 1.5)], ValueError, "1.5"),
    "crop threshold nan": ([("center_crop", float("nan"))], ValueError, "nan"),
    "parameter for a step without one": ([("random_flip", 1)], ValueError, "random_flip"),
    "parameter as text": ([("random_blur", "3")], TypeError, "random_blur"),
    "parameter as bool": ([("random_blur", True)], TypeError, "random_blur"),
    "three-tuple": ([("random_blur", 3, 4)], TypeError, "augment"),
    "number as step": ([5], TypeError, "augment"),
    "a bare string": ("random_flip", TypeError, "augment"),
}


@pytest.mark.parametrize("case", list(STEP_ERRORS))
def test_bad_steps_are_refused(detection_data, case):
    steps, error, text = STEP_ERRORS[case]
    with pytest.raises(error, match=text) as raised:
        open_loader(detection_data, augment=steps)
    if case == "unknown name":
        for known in vintrel.STEPS:
            assert known in str(raised.value)


# ---- arrays -------------------------------------------------------------------


def test_layouts_are_transposes_and_arrays_are_dense_float32(detection_data):
    epochs = {}
    for layout in ("NHWC", "NCHW"):
        with open_loader(detection_data, layout=layout, heatmap=True, seed=4, batch_size=5) as loader:
            epochs[layout] = list(loader)
    assert len(epochs["NHWC"]) == len(epochs["NCHW"]) == 7
    for nhwc, nchw in zip(epochs["NHWC"], epochs["NCHW"]):
        assert nhwc.images.shape == (5, OUT_H, OUT_W, 3) and nchw.images.shape == (5, 3, OUT_H, OUT_W)
        for array in (nhwc.images, nchw.images, nhwc.heatmaps):
            assert array.dtype == np.float32 and array.flags.c_contiguous
        assert nhwc.heatmaps.shape == (5, 5, OUT_H // 4, OUT_W // 4)
        np.testing.assert_array_equal(nhwc.images.transpose(0, 3, 1, 2), nchw.images)
        np.testing.assert_array_equal(nhwc.heatmaps, nchw.heatmaps)
        assert nhwc.names == nchw.names
        assert all(b.dtype == np.float32 and b.shape[1:] == (5,) for b in nhwc.boxes)


def test_arrays_keep_their_buffers_past_later_batches_close_and_the_loader(detection_data):
    loader = open_loader(detection_data, heatmap=True, seed=6, batch_size=2, prefetch=1)
    iterator = iter(loader)
    kept = [next(iterator) for _ in range(3)]
    copies = [(b.images.copy(), b.heatmaps.copy()) for b in kept]
    for batch in kept:
        # A view of a buffer the array keeps alive (not of a reused one).
        assert batch.images.base is not None and not batch.images.flags.owndata
        assert not np.shares_memory(batch.images, kept[0].images) or batch is kept[0]
    # More batches than the loader has buffers pass by.
    for _ in range(10):
        next(iterator)
    loader.close()
    del iterator, loader
    gc.collect()
    # Pressure the allocator so that a freed buffer would be overwritten.
    junk = [np.full(b.images.shape, 7.5, np.float32) for b in kept for _ in range(4)]
    for batch, (images, heatmaps) in zip(kept, copies):
        np.testing.assert_array_equal(batch.images, images)
        np.testing.assert_array_equal(batch.heatmaps, heatmaps)
    del junk


def test_a_new_iterator_starts_the_next_epoch_and_ends_the_old(detection_data):
    with open_loader(detection_data, seed=9, prefetch=2) as loader:
        epochs = [epoch_digests(loader) for _ in range(4)]
    with open_loader(detection_data, seed=9, prefetch=2) as loader:
        old = iter(loader)
        first = next(old)
        assert (first.epoch, first.index) == (0, 0) and batch_digest(first) == epochs[0][0][1]
        new = iter(loader)  # the old epoch's queued batches are dropped
        with pytest.raises(StopIteration):
            next(old)
        assert epoch_digests(new) == epochs[1]
        with pytest.raises(StopIteration):
            next(new)
        iter(loader)  # started and left at once
        assert epoch_digests(iter(loader)) == epochs[3]


# ---- one loader, several threads ------------------------------------------------


def test_two_threads_iterating_one_epoch_take_every_batch_once(make_dataset):
    data = make_dataset(60)
    with open_loader(data, seed=13, batch_size=3, drop_last=False, augment=False) as loader:
        iterator = iter(loader)
        taken = [[], []]
        start = threading.Barrier(2)

        failures = []

        def consume(k):
            start.wait()
            try:
                for batch in iterator:
                    taken[k].append((batch.index, list(batch.names)))
            except Exception as error:  # reported below, on the test's thread
                failures.append(error)

        threads = [threading.Thread(target=consume, args=(k,)) for k in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert not any(t.is_alive() for t in threads)
    assert failures == []
    # Which thread gets how many depends on scheduling; that every batch
    # goes to exactly one of them does not.
    indices = sorted(i for part in taken for i, _ in part)
    assert indices == list(range(20))
    names = [n for part in taken for _, batch_names in part for n in batch_names]
    assert sorted(names) == sorted(data.names)


# ---- configuration errors ----------------------------------------------------------

CONFIGURATION_ERRORS = {
    "missing list file": ({"list_file": "missing.txt"}, FileNotFoundError, "missing.txt"),
    "missing class file": ({"class_file": "missing_classes.txt"}, FileNotFoundError, "missing_classes.txt"),
    "batch_size 0": ({"batch_size": 0}, ValueError, "batch_size"),
    "threads 0": ({"threads": 0}, ValueError, "threads"),
    "prefetch 0": ({"prefetch": 0}, ValueError, "prefetch"),
    "size (0, 5)": ({"size": (0, 5)}, ValueError, "size"),
    "size (40000, 10)": ({"size": (40000, 10)}, ValueError, "size"),
    "classification with heatmap": ({"label_type": vintrel.CLASSIFICATION, "heatmap": True}, ValueError,
                                    "heatmap"),
    "layout HWC": ({"layout": "HWC"}, ValueError, "HWC"),
    "on_error ignore": ({"on_error": "ignore"}, ValueError, "ignore"),
    "rank 2 of world_size 2": ({"rank": 2, "world_size": 2}, ValueError, "rank"),
    "world_size 0": ({"world_size": 0}, ValueError, "world_size"),
    "mean with 2 values": ({"mean": (0.4, 0.5)}, ValueError, "mean"),
    "std with a 0": ({"std": (0.2, 0.0, 0.2)}, ValueError, r"std\[1\]"),
    "mean nan": ({"mean": (0.4, float("nan"), 0.4)}, ValueError, r"mean\[1\]"),
    "seed -1": ({"seed": -1}, ValueError, "seed"),
    "max_bad -1": ({"max_bad": -1}, ValueError, "max_bad"),
    "batch_size 2.5": ({"batch_size": 2.5}, TypeError, "batch_size"),
    "size '640'": ({"size": "640"}, TypeError, "size"),
    "heatmap 1": ({"heatmap": 1}, TypeError, "heatmap"),
    "augment 3": ({"augment": 3}, TypeError, "augment"),
    "seed 1.0": ({"seed": 1.0}, TypeError, "seed"),
    "label_type 1": ({"label_type": 1}, TypeError, "label_type"),
    "unknown keyword": ({"shufle": True}, TypeError, "shufle"),
}


@pytest.mark.parametrize("case", list(CONFIGURATION_ERRORS))
def test_configuration_errors_come_before_any_thread(detection_data, case):
    changes, error, text = CONFIGURATION_ERRORS[case]
    changes = dict(changes)
    paths = [detection_data.list_file, detection_data.class_file, detection_data.image_dir,
             detection_data.label_dir]
    for k, key in enumerate(("list_file", "class_file")):
        if key in changes:
            paths[k] = str(detection_data.root / changes.pop(key))
    threads = task_count()
    with pytest.raises(error, match=text):
        vintrel.Loader(*paths, **loader_options(detection_data, **changes))
    assert task_count() == threads


def test_a_bad_image_is_a_data_error_and_the_next_batch_follows(make_dataset):
    data = make_dataset(12)
    data.image_path(5).write_bytes(b"not an image at all")
    with open_loader(data, shuffle=False, batch_size=4) as loader:
        iterator = iter(loader)
        first = next(iterator)
        with pytest.raises(vintrel.DataError, match=str(data.image_path(5))):
            next(iterator)
        third = next(iterator)
        with pytest.raises(StopIteration):
            next(iterator)
    assert first.names == data.names[:4] and third.names == data.names[8:]
    assert third.index == 2
