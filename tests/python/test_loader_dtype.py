"""The element type of a loader's images (dtype=): float16 batches are the
float32 batches rounded to float16, uint8 batches the 8-bit pictures the
fast chain resized, before normalisation; heatmaps, boxes and names do not
depend on it, nor does which sample lands in which slot."""

import json
import warnings

import numpy as np
import pytest

import vintrel
from conftest import IMAGE_COLS, IMAGE_ROWS, batch_digest, open_loader

pytestmark = pytest.mark.sanitize

MEAN = np.array(vintrel.DEFAULT_MEAN, np.float32)
STD = np.array(vintrel.DEFAULT_STD, np.float32)


def noise(index):
    return np.random.default_rng(index).integers(0, 256, (37, 53, 3), np.uint8)


def batches(data, count, **options):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vintrel.DataWarning)
        with open_loader(data, **options) as loader:
            return [batch for _, batch in zip(range(count), loader)]


def channels_last(images, layout):
    return images if layout == "NHWC" else images.transpose(0, 2, 3, 1)


def assert_same_labels(a, b):
    assert a.names == b.names
    np.testing.assert_array_equal(a.heatmaps, b.heatmaps)
    assert a.heatmaps.dtype == np.float32
    for x, y in zip(a.boxes, b.boxes):
        np.testing.assert_array_equal(x, y)


@pytest.mark.parametrize("layout", ["NHWC", "NCHW"])
@pytest.mark.parametrize("augment", [True, False])
def test_float16_and_uint8_batches_are_the_float32_batch_rounded_or_before_normalisation(
        make_dataset, layout, augment):
    data = make_dataset(12, image=noise)
    options = dict(batch_size=5, size=(30, 44), heatmap=True, seed=21, layout=layout, augment=augment)
    f32 = batches(data, 2, **options)
    f16 = batches(data, 2, dtype="float16", **options)
    u8 = batches(data, 2, dtype=np.uint8, **options)
    for a, h, u in zip(f32, f16, u8):
        assert (a.images.dtype, h.images.dtype, u.images.dtype) == (np.float32, np.float16, np.uint8)
        assert a.images.shape == h.images.shape == u.images.shape
        assert h.images.flags["C_CONTIGUOUS"] and u.images.flags["C_CONTIGUOUS"]
        # Rounded to nearest (even) exactly as NumPy rounds.
        np.testing.assert_array_equal(h.images, a.images.astype(np.float16))
        # The 8-bit picture, normalised with the loader's mean and std, is
        # the float32 batch up to float rounding (one 8-bit level is 0.017).
        normalised = (channels_last(u.images, layout).astype(np.float32) / 255 - MEAN) / STD
        np.testing.assert_allclose(normalised, channels_last(a.images, layout), rtol=0, atol=1e-5)
        assert u.images.min() < 30 and u.images.max() > 225  # 0..255, not normalised
        assert_same_labels(a, h)
        assert_same_labels(a, u)


@pytest.mark.parametrize("layout", ["NHWC", "NCHW"])
def test_uint8_without_resize_or_steps_is_the_picture_of_the_file(detection_data, layout):
    (batch,) = batches(detection_data, 1, dtype="uint8", layout=layout, augment=False,
                       size=(IMAGE_ROWS, IMAGE_COLS), batch_size=6, shuffle=False)
    for image, name in zip(channels_last(batch.images, layout), batch.names):
        np.testing.assert_array_equal(image, detection_data.image(detection_data.names.index(name)))


@pytest.mark.parametrize("dtype", ["float16", "uint8"])
@pytest.mark.parametrize("policy", ["skip", "replace"])
def test_bad_samples_left_out_or_replaced_keep_each_slot_its_own_image(make_dataset, dtype, policy):
    # Entries 1, 2 and 6 are bad: under skip the slots after them move
    # forward (whole images of the dtype's size), under replace the next
    # good entries fill them. The pictures are the files', unresized.
    data = make_dataset(16)
    for index in (1, 2, 6):
        data.image_path(index).write_bytes(b"not an image")
    options = dict(on_error=policy, augment=False, size=(IMAGE_ROWS, IMAGE_COLS), batch_size=5, shuffle=False,
                   layout="NCHW")
    reference = batches(data, 3, **options)
    typed = batches(data, 3, dtype=dtype, **options)
    assert [b.names for b in typed] == [b.names for b in reference]
    if policy == "skip":
        assert [len(b) for b in typed] == [3, 4, 5]
    else:
        assert all(len(b) == 5 for b in typed)
    for a, t in zip(reference, typed):
        if dtype == "float16":
            np.testing.assert_array_equal(t.images, a.images.astype(np.float16))
            continue
        for image, name in zip(t.images.transpose(0, 2, 3, 1), t.names):
            np.testing.assert_array_equal(image, data.image(data.names.index(name)), err_msg=name)


def test_dtype_takes_names_and_numpy_dtypes(detection_data):
    for given, name in [("float32", "float32"), (np.float16, "float16"), (np.dtype("uint8"), "uint8"),
                        (np.dtype("=f2"), "float16"), (np.float32, "float32")]:
        with open_loader(detection_data, dtype=given) as loader:
            assert next(iter(loader)).images.dtype == np.dtype(name), given
    # The default is float32 as before.
    with open_loader(detection_data) as loader:
        assert next(iter(loader)).images.dtype == np.float32


# Keywords no loader can take with its dtype: (keywords, words of the ValueError).
REFUSED = {
    "unknown name": ({"dtype": "float64"}, 'dtype must be "float32", "float16" or "uint8", got "float64"'),
    "name of another case": ({"dtype": "Float32"}, 'got "Float32"'),
    "numpy float64": ({"dtype": np.float64}, 'got "float64"'),
    "numpy int8": ({"dtype": np.dtype("int8")}, 'got "int8"'),
    "other byte order": ({"dtype": np.dtype(">f4")}, r"byte order\), got dtype\('>f4'\)"),
    "a number": ({"dtype": 5}, "got 5"),
    "None": ({"dtype": None}, "got None"),
    "a Python type": ({"dtype": float}, "got <class 'float'>"),
    "mean with uint8": ({"dtype": "uint8", "mean": vintrel.DEFAULT_MEAN}, "mean was given with dtype \"uint8\""),
    "std with uint8": ({"dtype": np.uint8, "std": (0.5, 0.5, 0.5)}, "std was given with dtype \"uint8\""),
    "exact float16": ({"dtype": "float16", "exact": True}, 'exact=True gives float32 images only, got dtype "float16"'),
    "exact uint8": ({"dtype": "uint8", "exact": True}, 'got dtype "uint8"'),
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_a_dtype_no_loader_can_deliver_is_refused_at_construction(detection_data, case):
    keywords, words = REFUSED[case]
    with pytest.raises(ValueError, match=words):
        open_loader(detection_data, **keywords)


def test_mean_and_std_stay_free_for_the_float_types(detection_data):
    for dtype in ("float32", "float16"):
        with open_loader(detection_data, dtype=dtype, mean=(0.5, 0.5, 0.5), std=(0.25, 0.25, 0.25)) as loader:
            images = next(iter(loader)).images
            assert images.dtype == np.dtype(dtype) and images.min() < -1.5


@pytest.mark.parametrize("dtype", ["float16", "uint8"])
def test_a_state_continues_the_same_batches_and_only_with_its_dtype(detection_data, dtype):
    options = dict(dtype=dtype, heatmap=True, seed=9)
    with open_loader(detection_data, **options) as loader:
        iterator = iter(loader)
        next(iterator)
        state = json.loads(json.dumps(loader.state_dict()))
        expected = [batch_digest(b) for b in iterator]
    assert state["config"]["dtype"] == dtype
    with open_loader(detection_data, **options) as restored:
        restored.load_state_dict(state)
        assert [batch_digest(b) for b in restored] == expected
    with open_loader(detection_data, heatmap=True, seed=9) as other:
        with pytest.raises(ValueError, match=rf'dtype: the state has "?{dtype}"?, this loader "?float32'):
            other.load_state_dict(state)


def test_every_constructor_takes_dtype(sample_folders):
    with vintrel.Loader.folders(sample_folders, size=(32, 32), batch_size=2, dtype="uint8", seed=1) as loader:
        batch = next(iter(loader))
        assert batch.images.dtype == np.uint8 and batch.images.shape == (2, 32, 32, 3)
        assert batch.labels.dtype == np.int64


@pytest.fixture
def sample_folders(tmp_path):
    import cv2
    for k, name in enumerate(("a", "b")):
        (tmp_path / name).mkdir()
        for i in range(2):
            assert cv2.imwrite(str(tmp_path / name / f"{i}.png"), noise(10 * k + i))
    return str(tmp_path)
