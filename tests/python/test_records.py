"""Batch records built by hand through the loader's methods and
transform_detection_data_to_python, checked against independent numpy
computations."""

import numpy as np
import pytest

import vintrel
from conftest import CLASSES, IMAGE_COLS, IMAGE_ROWS

pytestmark = pytest.mark.sanitize

BGR_MEAN = np.array([0.406, 0.456, 0.485], dtype=np.float32)
BGR_STD = np.array([0.225, 0.224, 0.229], dtype=np.float32)


def loaded(data, batch_size=4, begin=0, **options):
    loader = data.loader(batch_size, **options)
    loader.set_batch_data_multi_thread(begin)
    return loader


def convert(loader):
    return vintrel.transform_detection_data_to_python(loader.get_batch_data())


def expected_box_rows(data, index, width=IMAGE_COLS, height=IMAGE_ROWS):
    return [
        [np.float32(x0 / width), np.float32(y0 / height), np.float32(x1 / width),
         np.float32(y1 / height), np.float32(CLASSES.index(name) + 1)]
        for name, x0, y0, x1, y1 in data.boxes[index]
    ]


def test_loaded_detection_batch_converts_to_its_decoded_pixels_and_box_rows(detection_data):
    record = convert(loaded(detection_data, batch_size=4, begin=8))
    assert len(record.images) == len(record.box_labels) == 4
    assert record.heatmap_labels == []
    for slot, image in enumerate(record.images):
        index = 8 + slot
        assert image.dtype == np.float32
        assert image.shape == (IMAGE_ROWS, IMAGE_COLS, 3)
        assert image.strides == (IMAGE_COLS * 3 * 4, 3 * 4, 4)
        np.testing.assert_array_equal(image, detection_data.image(index).astype(np.float32),
                                      err_msg=f"slot {slot}")
        assert record.box_labels[slot] == expected_box_rows(detection_data, index)


def test_classification_batch_through_the_detection_converter_has_no_boxes(classification_data):
    record = convert(loaded(classification_data, batch_size=3))
    assert len(record.images) == 3
    assert record.box_labels == [[], [], []]
    np.testing.assert_array_equal(record.images[2], classification_data.image(2))


@pytest.mark.parametrize("mean, std, scale", [
    (BGR_MEAN, BGR_STD, 1 / 255),                     # statistics of 0..1 pixels
    ([103.9, 116.8, 123.7], [57.4, 57.1, 58.4], 1.0),  # statistics of 0..255 pixels
])
def test_normalisation_matches_numpy(detection_data, mean, std, scale):
    loader = loaded(detection_data, batch_size=3)
    loader.normalize(list(map(float, mean)), list(map(float, std)))
    record = convert(loader)
    mean32 = np.asarray(mean, dtype=np.float32)
    std32 = np.asarray(std, dtype=np.float32)
    for index, image in enumerate(record.images):
        expected = (detection_data.image(index).astype(np.float64) * scale - mean32) / std32
        np.testing.assert_allclose(image, expected, rtol=1e-5, atol=1e-5, err_msg=f"sample {index}")


def test_float_conversion_keeps_the_values(detection_data):
    loader = loaded(detection_data, batch_size=2)
    loader.transform_data_type()
    record = convert(loader)
    np.testing.assert_array_equal(record.images[1], detection_data.image(1).astype(np.float32))


@pytest.mark.parametrize("to_float", [False, True], ids=["8-bit window", "float window"])
def test_centre_crop_window_converts_only_its_own_pixels(detection_data, to_float):
    # Output 20 x 16 from 32 x 24: the window starts at column 6, row 4.
    loader = loaded(detection_data, batch_size=3, out_h=16, out_w=20)
    loader.center_crop(0.0)
    if to_float:
        loader.transform_data_type()
    record = convert(loader)
    for index, image in enumerate(record.images):
        assert image.shape == (16, 20, 3)
        assert image.flags["C_CONTIGUOUS"]
        window = detection_data.image(index)[4:20, 6:26].astype(np.float32)
        np.testing.assert_array_equal(image, window, err_msg=f"sample {index}")
        for row in record.box_labels[index]:
            assert 0.0 <= min(row[:4]) and max(row[:4]) <= 1.0, row


def test_resized_batch_keeps_box_rows_relative_to_the_new_size(detection_data):
    loader = loaded(detection_data, batch_size=3, out_h=12, out_w=40)
    before = convert(loader).box_labels
    loader.resized()
    after = convert(loader)
    for index, image in enumerate(after.images):
        assert image.shape == (12, 40, 3)
        # Boxes scale with the image, truncated to whole pixels of the new size.
        for old, new in zip(before[index], after.box_labels[index]):
            np.testing.assert_allclose(new[:4], old[:4], atol=1 / 12 + 1e-6)
            assert new[4] == old[4]


def centre_heatmap(boxes, rows, cols, downscale=4, sigma=2.65):
    """Map 0 computed independently: per cell the largest Gaussian of the box
    centres on the grid."""
    grid_y, grid_x = np.mgrid[0:rows // downscale, 0:cols // downscale].astype(np.float64)
    heatmap = np.zeros_like(grid_x)
    for _, x0, y0, x1, y1 in boxes:
        cx = (x0 // downscale + x1 // downscale) * 0.5
        cy = (y0 // downscale + y1 // downscale) * 0.5
        d2 = (grid_x - cx) ** 2 + (grid_y - cy) ** 2
        heatmap = np.maximum(heatmap, np.exp(-d2 / (2 * sigma * sigma)))
    return heatmap


def test_heatmaps_are_five_single_channel_maps_per_sample(detection_data):
    loader = loaded(detection_data, batch_size=2, out_h=IMAGE_ROWS, out_w=IMAGE_COLS)
    loader.create_heatmap(4, 2.65)
    record = convert(loader)
    assert len(record.heatmap_labels) == 2
    for index, maps in enumerate(record.heatmap_labels):
        assert len(maps) == 5
        for heatmap in maps:
            assert heatmap.dtype == np.float32
            assert heatmap.shape == (IMAGE_ROWS // 4, IMAGE_COLS // 4, 1)
        expected = centre_heatmap(detection_data.boxes[index], IMAGE_ROWS, IMAGE_COLS)
        np.testing.assert_allclose(maps[0][:, :, 0], expected, atol=1e-5, err_msg=f"sample {index}")


def test_empty_sample_list_gives_an_empty_record():
    record = vintrel.transform_detection_data_to_python([])
    assert (record.images, record.box_labels, record.heatmap_labels) == ([], [], [])


def test_returned_arrays_are_copies_of_the_samples(detection_data):
    loader = loaded(detection_data, batch_size=2)
    samples = loader.get_batch_data()
    first = vintrel.transform_detection_data_to_python(samples)
    first.images[0][...] = -1.0
    again = vintrel.transform_detection_data_to_python(samples)
    np.testing.assert_array_equal(again.images[0], detection_data.image(0))
    del samples, loader
    assert float(first.images[0][0, 0, 0]) == -1.0


def test_record_properties_share_arrays_but_not_lists(detection_data):
    record = convert(loaded(detection_data, batch_size=2))
    record.images[0][0, 0, 0] = 1234.0
    assert record.images[0][0, 0, 0] == 1234.0  # the stored array itself
    record.images.append(np.zeros((1, 1, 3), np.float32))
    record.box_labels[0].clear()
    assert len(record.images) == 2
    assert len(record.box_labels[0]) == 2

    record.images = [np.arange(6, dtype=np.int64).reshape(1, 2, 3)]
    assert record.images[0].dtype == np.float32
    np.testing.assert_array_equal(record.images[0], [[[0, 1, 2], [3, 4, 5]]])
    record.box_labels = [[[0.5, 0.25, 1, 1, 2]]]
    assert record.box_labels == [[[0.5, 0.25, 1.0, 1.0, 2.0]]]


def test_loader_errors_reach_python_as_their_own_exceptions(detection_data):
    loader = detection_data.loader(16)
    with pytest.raises(IndexError):
        loader.set_batch_data_multi_thread(20)  # 20 + 16 > 35 entries
    detection_data.image_path(3).unlink()
    with pytest.raises(vintrel.DataError, match=str(detection_data.image_path(3))):
        loader.set_batch_data_multi_thread(0)
    with pytest.raises(ValueError):
        vintrel.batch_data_class(-1, 8, 8, False)
