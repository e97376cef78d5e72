"""The loader's two chains: the exact one is bit-identical to the module
functions; the fast one resizes in 8 bits and may differ from it by one
8-bit level of the resize, never in boxes or heatmaps."""

import numpy as np
import pytest

import vintrel

pytestmark = pytest.mark.sanitize


def loader(data, **options):
    kw = dict(image_type=".png", batch_size=5, size=(30, 44), heatmap=True, seed=21, threads=2)
    kw.update(options)
    return vintrel.Loader(data.list_file, data.class_file, data.image_dir, data.label_dir, **kw)


def first_batches(data, count, **options):
    with loader(data, **options) as source:
        return [batch for _, batch in zip(range(count), source)]


@pytest.mark.parametrize("layout", ["NHWC", "NCHW"])
@pytest.mark.parametrize("augment", [True, False])
def test_fast_chain_stays_within_one_level_of_the_exact_chain(make_dataset, layout, augment):
    data = make_dataset(20, image=lambda i: np.random.default_rng(i).integers(0, 256, (37, 53, 3), np.uint8))
    exact = first_batches(data, 4, exact=True, layout=layout, augment=augment)
    fast = first_batches(data, 4, exact=False, layout=layout, augment=augment)
    bound = 1 / (255 * min(vintrel.DEFAULT_STD)) + 1e-5
    for e, f in zip(exact, fast):
        assert e.names == f.names
        assert f.images.shape == e.images.shape and f.images.dtype == np.float32
        difference = np.abs(e.images - f.images)
        assert difference.max() <= bound, (e.index, difference.max())
        # Noise images resize differently in 8 bits somewhere: the chains
        # are really two.
        assert difference.max() > 0
        np.testing.assert_array_equal(e.heatmaps, f.heatmaps)
        for a, b in zip(e.boxes, f.boxes):
            np.testing.assert_array_equal(a, b)


def test_fast_chain_normalises_like_the_exact_one_where_no_resize_happens(make_dataset):
    # Output size = image size and no quarter turn: the 8-bit resize copies,
    # so the chains agree up to float rounding of the normalisation.
    data = make_dataset(10, image=lambda i: np.random.default_rng(i).integers(0, 256, (24, 32, 3), np.uint8))
    steps = ["random_horizontal_flip", "random_brightness", "random_vertical_flip"]
    exact = first_batches(data, 2, exact=True, size=(24, 32), augment=steps)
    fast = first_batches(data, 2, exact=False, size=(24, 32), augment=steps)
    for e, f in zip(exact, fast):
        np.testing.assert_allclose(f.images, e.images, rtol=0, atol=2e-6)


@pytest.mark.parametrize("layout", ["NHWC", "NCHW"])
def test_fast_chain_is_one_multiply_and_one_add_per_value(make_dataset, layout):
    # Every 8-bit level in rows of 85 pixels (255 values: the rows start at
    # every alignment, so the vector body and the scalar ends all write). Per
    # channel each value must be level * scale + offset in float32, rounded
    # after the multiply and after the add (never one fused multiply-add),
    # with the factors the writer takes from levels 0 and 255.
    rows, cols = 7, 85
    levels = (np.arange(rows * cols) % 256).reshape(rows, cols).astype(np.uint8)
    data = make_dataset(5, image=lambda i: np.repeat(levels[:, :, None], 3, axis=2))
    (batch,) = first_batches(data, 1, exact=False, layout=layout, size=(rows, cols), augment=False)
    images = batch.images if layout == "NHWC" else batch.images.transpose(0, 2, 3, 1)
    for c in range(3):
        values = images[..., c]
        offset = values[:, levels == 0][0, 0]
        scale = (values[:, levels == 255][0, 0] - offset) / np.float32(255)
        expected = levels.astype(np.float32) * scale + offset
        for n in range(batch.images.shape[0]):
            np.testing.assert_array_equal(values[n], expected, err_msg=f"sample {n}, channel {c}")
