"""What bad samples cost and how they are reported: replacement over a
dataset with few good entries loads each bad one once and stops at
max_bad; every bad sample is recorded once with its warning; sizes the
heatmaps cannot use are refused; memory exhaustion is a MemoryError, never
a bad sample. The policies over a dataset with three bad entries: raise
names every bad file of its batch, skip leaves them out and replace puts the
next good entries in their places, with one warning each, deterministic on
every rank, up to max_bad."""

import os
import warnings

import cv2
import numpy as np
import pytest

import vintrel
from conftest import loader_source, open_loader, run_loader_script, result_line
from conftest import epoch_digests, pattern_image, voc_xml

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def mostly_missing(make_dataset, entries, good_every):
    """A dataset whose images are missing but every `good_every`-th (as
    after a mistyped image folder with a few files in it)."""
    data = make_dataset(entries)
    for index in range(entries):
        if index % good_every:
            data.image_path(index).unlink()
    return data


def test_replace_stops_at_one_bad_sample_more_than_max_bad(make_dataset):
    data = mostly_missing(make_dataset, 60, good_every=20)
    with open_loader(data, on_error="replace", max_bad=10, shuffle=False) as loader, \
            warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        iterator = iter(loader)
        with pytest.raises(vintrel.DataError, match="max_bad = 10"):
            next(iterator)
        with pytest.raises(StopIteration):  # the epoch is over
            next(iterator)
        bad = loader.bad_samples
    # The first batch's own bad samples, then the candidates tried in their
    # places, in order, each once: the eleventh ends the epoch.
    assert [entry for entry, _ in bad] == [data.names[i] for i in range(1, 12) if i % 20]
    assert all(str(data.image_path(data.names.index(entry))) in problem for entry, problem in bad)
    assert [w.category for w in warned] == [vintrel.DataWarning] * 11
    assert [str(w.message).split(": ")[1] for w in warned] == [entry for entry, _ in bad]


@pytest.mark.parametrize("policy", ["skip", "replace"])
def test_the_epoch_after_max_bad_runs_until_a_new_bad_sample(flawed, policy):
    # Entry 2 is bad. Under skip it is bad again in the next epoch, which
    # raises there; under replace it is known and skipped: nothing new is
    # bad and the epoch runs whole.
    with open_loader(flawed, on_error=policy, max_bad=0, shuffle=False) as loader, warnings.catch_warnings():
        warnings.simplefilter("ignore", vintrel.DataWarning)
        with pytest.raises(vintrel.DataError, match="max_bad = 0"):
            list(loader)
        if policy == "skip":
            with pytest.raises(vintrel.DataError, match="max_bad = 0 \\(2 so far\\)"):
                list(loader)
        else:
            assert [list(batch.names) for batch in loader][0] == [flawed.names[i] for i in (0, 1, 3, 3)]
        assert len(loader.bad_samples) == {"skip": 2, "replace": 1}[policy]


@pytest.fixture
def flawed(make_dataset):
    data = make_dataset(8)
    data.image_path(2).unlink()
    return data


def test_replace_over_few_good_entries_records_each_bad_entry_once(make_dataset):
    entries, good_every = 400, 50
    data = mostly_missing(make_dataset, entries, good_every)
    with open_loader(data, on_error="replace", batch_size=8, threads=2) as loader, \
            warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        batches = [list(batch.names) for batch in loader]
        first = [entry for entry, _ in loader.bad_samples]
        # The next epoch skips the known ones: nothing is loaded to fail again.
        assert sum(len(batch) for batch in loader) == entries
        assert [entry for entry, _ in loader.bad_samples] == first
        known = loader.state_dict()["known_bad"]
    good = {data.names[i] for i in range(0, entries, good_every)}
    assert sorted(first) == sorted(set(data.names) - good)  # each once
    assert known == sorted(i for i in range(entries) if i % good_every)
    assert len(warned) == len(first)
    assert all(len(batch) == 8 and set(batch) <= good for batch in batches)


@pytest.mark.parametrize("size", [(3, 16), (16, 3), (1, 1)])
def test_heatmaps_need_a_side_of_at_least_heatmap_downscale(detection_data, size):
    with pytest.raises(ValueError, match="HEATMAP_DOWNSCALE = 4"):
        open_loader(detection_data, size=size, heatmap=True)
    with open_loader(detection_data, size=size, heatmap=False) as loader:
        assert next(iter(loader)).images.shape[1:3] == size
    with open_loader(detection_data, size=(4, 4), heatmap=True) as loader:
        assert next(iter(loader)).heatmaps.shape[2:] == (1, 1)


# Runs a loader in a process whose address space leaves 1 GiB free: the
# batch's buffer (one 8192 x 8192 float image, 768 MiB) fits, the sample's
# own resized float image (768 MiB more, before it is copied into the
# planar batch) does not.
MEMORY_SCRIPT = """
import resource, warnings
def address_space():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
loader = {source}
resource.setrlimit(resource.RLIMIT_AS, (address_space() + (1024 << 20), resource.RLIM_INFINITY))
outcome = []
with warnings.catch_warnings(record=True) as warned:
    warnings.simplefilter("always")
    for _ in range(2):
        try:
            outcome.append(len(next(iterator)) if outcome else len(next(iterator := iter(loader))))
        except MemoryError as error:
            outcome.append("MemoryError")
        except Exception as error:
            outcome.append(type(error).__name__ + ": " + str(error)[:200])
print("OUTCOME", json.dumps([outcome, len(loader.bad_samples), len(warned)]))
"""


@pytest.mark.skipif(UNDER_ASAN, reason="ASan reserves more address space than any cap leaves")
@pytest.mark.parametrize("policy", ["raise", "skip", "replace"])
def test_memory_exhaustion_is_a_memory_error_and_never_a_bad_sample(make_dataset, policy):
    data = make_dataset(4)
    source = loader_source(data, size=(8192, 8192), batch_size=1, threads=1, prefetch=1, on_error=policy,
                           augment=False, exact=True, layout="NCHW")
    outcome, recorded, warned = result_line(run_loader_script(MEMORY_SCRIPT.format(source=source), timeout=120),
                                            "OUTCOME")
    # Each batch in its own place: the next one fails the same way.
    assert outcome == ["MemoryError", "MemoryError"]
    assert (recorded, warned) == (0, 0)


# ---- the three policies over three bad entries ------------------------------------


@pytest.fixture
def flawed_data(make_dataset):
    """12 samples: entry 5's image is missing, entry 6's annotation is broken
    and entry 9's image is not an image."""
    data = make_dataset(12)
    data.image_path(5).unlink()
    data.annotation_path(6).write_text("<annotation><object><name>cat</name>")
    data.image_path(9).write_bytes(b"\x89PNG but not really")
    return data


BAD = {5: "image", 6: "annotation", 9: "image"}


def bad_file(data, index):
    return str(data.image_path(index) if BAD[index] == "image" else data.annotation_path(index))


def test_raise_names_every_bad_file_of_a_batch(flawed_data):
    with open_loader(flawed_data, shuffle=False, on_error="raise") as loader:
        iterator = iter(loader)
        assert next(iterator).names == flawed_data.names[:4]
        with pytest.raises(vintrel.DataError) as second:
            next(iterator)
        with pytest.raises(vintrel.DataError) as third:
            next(iterator)
        with pytest.raises(StopIteration):
            next(iterator)
        assert loader.bad_samples == []
    assert bad_file(flawed_data, 5) in str(second.value) and bad_file(flawed_data, 6) in str(second.value)
    assert bad_file(flawed_data, 9) in str(third.value)
    assert bad_file(flawed_data, 9) not in str(second.value)


def test_skip_leaves_bad_samples_out_with_one_warning_each(flawed_data):
    with open_loader(flawed_data, shuffle=False, on_error="skip") as loader:
        with pytest.warns(vintrel.DataWarning) as warned:
            batches = list(loader)
        bad = loader.bad_samples
    assert [b.names for b in batches] == [flawed_data.names[:4], [flawed_data.names[i] for i in (4, 7)],
                                          [flawed_data.names[i] for i in (8, 10, 11)]]
    assert [len(b) for b in batches] == [b.images.shape[0] for b in batches] == [len(b.boxes) for b in batches]
    assert len(warned) == 3
    assert [entry for entry, _ in bad] == [flawed_data.names[i] for i in (5, 6, 9)]
    for (entry, problem), message, index in zip(bad, warned, (5, 6, 9)):
        assert bad_file(flawed_data, index) in problem
        assert entry in str(message.message) and bad_file(flawed_data, index) in str(message.message)
    # The samples kept have the draws of their places: once the files are
    # mended, the same places hold the same pixels.
    for index in BAD:
        cv2.imwrite(str(flawed_data.image_path(index)), pattern_image(index))
        flawed_data.annotation_path(index).write_text(voc_xml(flawed_data.boxes[index]))
    with open_loader(flawed_data, shuffle=False) as clean:
        reference = {n: image for b in clean for n, image in zip(b.names, b.images)}
    for batch in batches:
        np.testing.assert_array_equal(batch.images, np.stack([reference[n] for n in batch.names]))


@pytest.mark.parametrize("warnings_raise", [False, True], ids=["warnings recorded", "warnings raised"])
def test_skip_passes_over_a_batch_whose_samples_all_failed(flawed_data, warnings_raise):
    # One sample a batch: every bad entry empties its batch, two in a row
    # (5, 6) and the last of the epoch (11). Such a batch is never handed
    # out; its warnings come before the next batch is taken, so a warning
    # that raises costs no good batch.
    flawed_data.image_path(11).unlink()
    seen = []
    with open_loader(flawed_data, shuffle=False, on_error="skip", batch_size=1) as loader, \
            warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("error" if warnings_raise else "always", vintrel.DataWarning)
        iterator = iter(loader)
        while True:
            try:
                batch = next(iterator)
                seen.append((batch.index, batch.names))
            except StopIteration:
                break
            except vintrel.DataWarning as raised:
                seen.append(("warned", str(raised).split(": ")[1]))
        recorded = [entry for entry, _ in loader.bad_samples]
    names = flawed_data.names
    assert [item for item in seen if item[0] != "warned"] == [(i, [names[i]]) for i in (0, 1, 2, 3, 4, 7, 8, 10)]
    assert recorded == [names[i] for i in (5, 6, 9, 11)]
    if warnings_raise:
        assert not warned
        assert [entry for kind, entry in seen if kind == "warned"] == recorded
        # Each raised where its batch stood, between the good batches around it.
        assert [item[0] for item in seen] == [0, 1, 2, 3, 4, "warned", "warned", 7, 8, "warned", 10, "warned"]
    else:
        assert [str(w.message).split(": ")[1] for w in warned] == recorded


def test_replace_fills_batches_like_a_list_with_the_next_good_entries(flawed_data):
    # The next good entry of the order takes the bad one's place, with the
    # draws of the bad one's position: a list naming those entries there
    # gives the same batches, bit for bit.
    with open_loader(flawed_data, shuffle=False, on_error="replace", heatmap=True) as loader:
        with pytest.warns(vintrel.DataWarning) as warned:
            replaced = epoch_digests(loader)
        bad = loader.bad_samples
    names = list(flawed_data.names)
    for index, substitute in ((5, 7), (6, 7), (9, 10)):
        names[index] = flawed_data.names[substitute]
    substituted = flawed_data.root / "substituted.txt"
    substituted.write_text("\n".join(names) + "\n")
    with open_loader(flawed_data, str(substituted), shuffle=False, heatmap=True) as loader:
        assert replaced == epoch_digests(loader)
    assert [len(n) for n, _ in replaced] == [4, 4, 4]
    # Each bad sample once, though entry 6 was also tried in entry 5's place.
    assert [entry for entry, _ in bad] == [flawed_data.names[i] for i in (5, 6, 9)] and len(warned) == 3


def test_replace_is_deterministic_and_keeps_ranks_equal(flawed_data):
    runs = []
    for threads in (1, 3):
        ranks = []
        for rank in (0, 1):
            with open_loader(flawed_data, on_error="replace", world_size=2, rank=rank, batch_size=3,
                             threads=threads, seed=17) as loader:
                with pytest.warns(vintrel.DataWarning):
                    ranks.append([epoch_digests(loader) for _ in range(2)])
        runs.append(ranks)
    assert runs[0] == runs[1]
    for epoch in (0, 1):
        sizes = [[len(names) for names, _ in ranks[epoch]] for ranks in runs[0]]
        assert sizes == [[3, 3]] * 2
        names = [n for ranks in runs[0] for batch, _ in ranks[epoch] for n in batch]
        assert not {flawed_data.names[i] for i in BAD} & set(names)


@pytest.mark.parametrize("policy", ["skip", "replace"])
@pytest.mark.parametrize("max_bad, fails_at", [(0, 1), (1, 1), (2, 2), (3, None)])
def test_max_bad_ends_the_epoch_at_one_bad_sample_too_many(flawed_data, policy, max_bad, fails_at):
    # Batch 1 holds two bad samples, batch 2 one. The (max_bad + 1)-th ends
    # the epoch: it is the last recorded, and every one recorded warned,
    # also those of the batch that raised.
    with open_loader(flawed_data, shuffle=False, on_error=policy, max_bad=max_bad) as loader, \
            warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        iterator = iter(loader)
        taken = []
        for index in range(3):
            if index == fails_at:
                with pytest.raises(vintrel.DataError, match=f"max_bad = {max_bad}"):
                    next(iterator)
                break
            taken.append(next(iterator).index)
        with pytest.raises(StopIteration):
            next(iterator)
        recorded = [entry for entry, _ in loader.bad_samples]
    assert taken == list(range(3 if fails_at is None else fails_at))
    assert recorded == [flawed_data.names[i] for i in (5, 6, 9)][:max_bad + 1]
    assert [str(w.message).split(": ")[1] for w in warned] == recorded
    assert all(issubclass(w.category, vintrel.DataWarning) for w in warned)


def test_bad_samples_accumulate_over_epochs(flawed_data):
    with open_loader(flawed_data, shuffle=True, on_error="skip") as loader:
        with pytest.warns(vintrel.DataWarning) as warned:
            for _ in range(2):
                assert sum(len(b) for b in loader) == 9
        assert sorted(entry for entry, _ in loader.bad_samples) == sorted(
            [flawed_data.names[i] for i in BAD] * 2)
    assert len(warned) == 6
