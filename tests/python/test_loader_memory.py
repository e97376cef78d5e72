"""Every Loader constructor refuses, with a ValueError giving the figures and
the keywords to change, batches whose prefetch + 2 copies would take more
than half of the machine's memory. The refused sizes are far beyond any
machine (petabytes), the accepted ones below a gigabyte, so the outcome
does not depend on this machine: the C++ tests check the bound itself with
given memory figures."""

import re

import pytest

import vintrel
from conftest import sample_layouts, open_sample_loader

CONSTRUCTORS = ["Loader", "coco", "yolo", "folders"]
SHARE = " GB a loader's batches may take (half of this machine's memory, or of its cgroup's limit when lower): "
HUGE = dict(size=(8192, 8192), batch_size=100000, prefetch=64)

# (keywords, what the message says of the batches, the need in GB, the remedies).
REFUSED = {
    "float32": (dict(HUGE), "float32", "5315022.1",
                'lower batch_size, size or prefetch, or choose dtype "float16" or "uint8"'),
    "float32 NCHW": (dict(HUGE, layout="NCHW"), "float32", "5315022.1",
                     'lower batch_size, size or prefetch, or choose dtype "float16" or "uint8"'),
    "float16": (dict(HUGE, dtype="float16"), "float16", "2657511.1",
                'lower batch_size, size or prefetch, or choose dtype "uint8"'),
    "uint8 with heatmaps": (dict(HUGE, dtype="uint8", heatmap=True), "uint8 with heatmaps", "1882403.7",
                            "lower batch_size, size or prefetch, or leave out heatmaps (heatmap=False)"),
    "float32 with heatmaps": (dict(HUGE, heatmap=True), "float32 with heatmaps", "5868670.2",
                              'lower batch_size, size or prefetch, choose dtype "float16" or "uint8", or leave '
                              "out heatmaps (heatmap=False)"),
}

# Below a gigabyte: 0.55 GB (the defaults) and 0.6 GB.
ACCEPTED = {
    "defaults": ({}, "640x640"),
    "one uint8 image of 8192 x 8192": (dict(size=(8192, 8192), batch_size=1, prefetch=1, dtype="uint8"), "8192x8192"),
}


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    return sample_layouts(tmp_path_factory.mktemp("memory"), 4)


def expected_message(words, need, remedies, keywords):
    start = (f"prefetch + 2 = {keywords['prefetch'] + 2} batches of batch_size {keywords['batch_size']} at size "
             f"(8192, 8192), {words}, need {need} GB, more than the ")
    return re.escape(start) + r"[0-9]+\.[0-9]" + re.escape(SHARE + remedies)


@pytest.mark.parametrize("constructor", CONSTRUCTORS)
@pytest.mark.parametrize("case", list(REFUSED))
def test_batches_beyond_the_machines_memory_are_refused_naming_figures_and_keywords(sample, constructor, case):
    keywords, words, need, remedies = REFUSED[case]
    if constructor == "folders" and keywords.get("heatmap"):
        pytest.skip("classification has no heatmaps")
    with pytest.raises(ValueError) as raised:
        open_sample_loader(sample, constructor, **keywords)
    assert re.fullmatch(expected_message(words, need, remedies, keywords), str(raised.value)), str(raised.value)


@pytest.mark.parametrize("constructor", CONSTRUCTORS)
@pytest.mark.parametrize("case", list(ACCEPTED))
def test_batches_well_within_memory_are_accepted(sample, constructor, case):
    keywords, size = ACCEPTED[case]
    with open_sample_loader(sample, constructor, **keywords) as loader:
        assert loader.state_dict()["config"]["size"] == size


def test_the_bound_is_checked_before_the_dataset_is_read(tmp_path):
    missing = tmp_path / "none"
    with pytest.raises(ValueError, match=re.escape("need 5315022.1 GB, more than the ")):
        vintrel.Loader(missing / "list.txt", missing / "classes.txt", missing, missing, **HUGE)
