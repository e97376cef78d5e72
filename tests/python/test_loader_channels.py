"""The channel order of a loader's images (channels=): an RGB batch is the
BGR batch with each pixel's channels reversed, value for value, whatever the
dtype, layout and chain, when mean and std are given in the output's order
(their defaults follow the order by themselves); boxes, heatmaps, labels and
names do not depend on it, and the order belongs to the saved state."""

import warnings
from pathlib import Path

import numpy as np
import pytest

import vintrel
from conftest import open_sample_loader, sample_layouts

pytestmark = pytest.mark.sanitize

# Three different values a statistic, so that a channel read with another
# channel's factors shows.
BGR_MEAN = (0.1, 0.5, 0.7)
BGR_STD = (0.2, 0.3, 0.45)
PLANNED = [("random_resized_crop", {}), "random_horizontal_flip"]


@pytest.fixture(scope="module")
def sample(tmp_path_factory) -> Path:
    """The sample photos (JPEG, so the fast chain can plan them) in every layout."""
    return sample_layouts(tmp_path_factory.mktemp("channels"), 10)


def construct(sample: Path, constructor: str, **keywords):
    return open_sample_loader(sample, constructor, **keywords)


def batches(sample, constructor="Loader", count=2, **keywords):
    options = dict(batch_size=4, size=(48, 40), seed=7, threads=2)
    if constructor != "folders":
        options["heatmap"] = True
    options.update(keywords)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vintrel.DataWarning)
        with construct(sample, constructor, **options) as loader:
            return [batch for _, batch in zip(range(count), loader)]


def reversed_channels(images, layout):
    return images[..., ::-1] if layout == "NHWC" else images[:, ::-1]


def assert_same_except_order(bgr, rgb, layout):
    assert len(bgr) == len(rgb) > 0
    for a, b in zip(bgr, rgb):
        assert a.images.dtype == b.images.dtype and a.images.shape == b.images.shape
        assert b.images.flags["C_CONTIGUOUS"]
        np.testing.assert_array_equal(b.images, reversed_channels(a.images, layout))
        assert a.names == b.names
        if a.heatmaps is None:
            assert b.heatmaps is None
        else:
            np.testing.assert_array_equal(a.heatmaps, b.heatmaps)
        if a.boxes is None:
            np.testing.assert_array_equal(a.labels, b.labels)
        else:
            assert len(a.boxes) == len(b.boxes)
            for x, y in zip(a.boxes, b.boxes):
                np.testing.assert_array_equal(x, y)


CHAINS = {
    "producer": dict(augment=True),
    "plain": dict(augment=False),
    "planned": dict(augment=PLANNED),
    "planned-full-decode": dict(augment=PLANNED, decode="full"),
    "exact": dict(augment=True, exact=True),
}


# The exact chain is float32 only.
CASES = [(chain, dtype, layout) for chain in CHAINS for dtype in ("float32", "float16", "uint8")
         for layout in ("NHWC", "NCHW") if chain != "exact" or dtype == "float32"]


@pytest.mark.parametrize("chain, dtype, layout", CASES, ids=["-".join(case) for case in CASES])
def test_rgb_batches_are_the_bgr_batches_reversed(sample, chain, dtype, layout):
    options = dict(CHAINS[chain], dtype=dtype, layout=layout)
    if dtype == "uint8":  # the picture before normalisation: no statistics
        bgr = batches(sample, **options)
        rgb = batches(sample, channels="RGB", **options)
    else:
        bgr = batches(sample, mean=BGR_MEAN, std=BGR_STD, **options)
        rgb = batches(sample, channels="RGB", mean=BGR_MEAN[::-1], std=BGR_STD[::-1], **options)
    assert_same_except_order(bgr, rgb, layout)
    # A picture whose channels all agree would pass without a reversal.
    first = bgr[0].images if layout == "NHWC" else np.moveaxis(bgr[0].images, 1, -1)
    assert not np.array_equal(first[..., 0], first[..., 2])


def test_the_planned_case_runs_the_planned_decoder(sample):
    # Planned samples decode at a reduced size and resample once: the
    # pixels differ from the full decode's, so the planned cases above
    # test the planned writer, not the full chain twice.
    auto = batches(sample, count=1, augment=PLANNED)
    full = batches(sample, count=1, augment=PLANNED, decode="full")
    assert auto[0].names == full[0].names
    assert not np.array_equal(auto[0].images, full[0].images)


@pytest.mark.parametrize("layout", ["NHWC", "NCHW"])
@pytest.mark.parametrize("dtype", ["float32", "float16"])
def test_the_default_statistics_follow_the_order(sample, dtype, layout):
    options = dict(dtype=dtype, layout=layout)
    bgr = batches(sample, **options)
    rgb = batches(sample, channels="RGB", **options)
    assert_same_except_order(bgr, rgb, layout)
    # Spelled out in the output's order they are the same loader.
    spelled = batches(sample, channels="RGB", mean=vintrel.DEFAULT_MEAN[::-1], std=vintrel.DEFAULT_STD[::-1],
                      **options)
    for a, b in zip(rgb, spelled):
        np.testing.assert_array_equal(a.images, b.images)


def test_statistics_are_read_in_the_outputs_order(sample):
    # The same numbers mean other channels under RGB: mean[0] is red's.
    rgb = batches(sample, count=1, channels="RGB", mean=BGR_MEAN, std=BGR_STD, augment=False)
    levels = batches(sample, count=1, channels="RGB", dtype="uint8", augment=False)
    expected = (levels[0].images.astype(np.float32) / 255 - np.float32(BGR_MEAN)) / np.float32(BGR_STD)
    np.testing.assert_allclose(rgb[0].images, expected, atol=1e-5)


@pytest.mark.parametrize("constructor", ["coco", "yolo", "folders"])
def test_every_constructor_takes_the_order(sample, constructor):
    options = dict(augment=PLANNED if constructor == "folders" else True)
    bgr = batches(sample, constructor, mean=BGR_MEAN, std=BGR_STD, **options)
    rgb = batches(sample, constructor, channels="RGB", mean=BGR_MEAN[::-1], std=BGR_STD[::-1], **options)
    assert_same_except_order(bgr, rgb, "NHWC")


@pytest.mark.parametrize("keywords, error, words", [
    ({"channels": "rgb"}, ValueError, 'channels must be "BGR" or "RGB", got "rgb"'),
    ({"channels": "RGBA"}, ValueError, '"RGBA"'),
    ({"channels": ""}, ValueError, 'got ""'),
    ({"channels": 3}, TypeError, "channels must be a str"),
    ({"channels": None}, TypeError, "channels must be a str"),
    ({"channels": "RGB", "mean": (float("nan"), 0.4, 0.4)}, ValueError, r"mean\[0\]"),
    ({"channels": "RGB", "std": (0.2, 0.2, 0.0)}, ValueError, r"std\[2\]"),
    ({"channels": "RGB", "dtype": "uint8", "mean": (0.4, 0.4, 0.4)}, ValueError, "mean was given with dtype"),
], ids=["lower-case", "four", "empty", "int", "none", "nan-first-rgb", "zero-last-rgb", "mean-with-uint8"])
def test_bad_channel_options_are_refused_by_name(sample, keywords, error, words):
    with pytest.raises(error, match=words):
        construct(sample, "Loader", **keywords)


def take(loader, count):
    return [batch for _, batch in zip(range(count), loader)]


def test_the_order_belongs_to_the_saved_state(sample):
    options = dict(batch_size=2, size=(32, 32), seed=3, heatmap=True, channels="RGB", mean=BGR_MEAN[::-1])
    with construct(sample, "Loader", **options) as whole:
        expected = take(iter(whole), 4)
    with construct(sample, "Loader", **options) as first:
        it = iter(first)
        take(it, 2)
        state = first.state_dict()
    assert state["config"]["channels"] == "RGB"
    # As given: in the output's order.
    assert [float(v) for v in state["config"]["mean"].split(",")] == pytest.approx(BGR_MEAN[::-1])
    with construct(sample, "Loader", **options) as resumed:
        resumed.load_state_dict(state)
        rest = take(iter(resumed), 2)
    for a, b in zip(expected[2:], rest):
        np.testing.assert_array_equal(a.images, b.images)
        assert a.names == b.names
    # The BGR loader of the same normalisation writes other batches.
    bgr = dict(options, channels="BGR", mean=BGR_MEAN)
    with construct(sample, "Loader", **bgr) as other:
        with pytest.raises(ValueError, match="channels: the state has RGB, this loader BGR"):
            other.load_state_dict(state)
    lacking = dict(state, config={k: v for k, v in state["config"].items() if k != "channels"})
    with construct(sample, "Loader", **options) as same:
        with pytest.raises(ValueError, match=r"channels: the state has \(missing\)"):
            same.load_state_dict(lacking)
