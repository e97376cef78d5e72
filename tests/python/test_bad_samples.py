"""What bad samples cost and how they are reported: replacement over a
dataset with few good entries loads each bad one once and stops at
max_bad; every bad sample is recorded once with its warning; sizes the
heatmaps cannot use are refused; memory exhaustion is a MemoryError, never
a bad sample."""

import os
import warnings

import numpy as np
import pytest

import vintrel
from conftest import loader_source, open_loader, run_loader_script, result_line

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
