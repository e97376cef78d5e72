"""Batches taken from the queue reach Python without a pixel copy; the
batch-wide route keeps copying, because the loader still holds its records.
The lifetime checks run under AddressSanitizer too (scripts/sanitize.sh).
"""

import gc

import numpy as np
import pytest

import vintrel

pytestmark = pytest.mark.sanitize


def is_lent(array):
    # A lent array holds no memory of its own: its base keeps the prepared
    # matrix alive.
    return not array.flags.owndata and type(array.base).__name__ == "PyCapsule"


def test_queued_detection_batch_is_lent_and_outlives_its_record(detection_data):
    loader = detection_data.loader(8, out_h=40, out_w=48)
    vintrel.start_producer(loader)
    first = vintrel.next_batch_detection()
    second = vintrel.next_batch_detection()
    for batch in (first, second):
        images, heatmaps = batch.images, batch.heatmap_labels
        assert all(is_lent(image) for image in images)
        assert all(is_lent(heatmap) for maps in heatmaps for heatmap in maps)
        assert [image.shape for image in images] == [(40, 48, 3)] * 8
        assert [maps[0].shape for maps in heatmaps] == [(10, 12, 1)] * 8
    kept = first.images + [m for maps in first.heatmap_labels for m in maps]
    assert len(kept) == 8 * 6
    # What the producer wrote, copied out while the records still live.
    produced = [array.copy() for array in kept]
    assert any(array.any() for array in produced)
    # Writing into one batch's arrays reaches no other array.
    for array in second.images + [m for maps in second.heatmap_labels for m in maps]:
        array[...] = -7.0
    for array, values in zip(kept, produced):
        np.testing.assert_array_equal(array, values)
    del first, second
    gc.collect()
    # The records are gone; the arrays still hold the producer's values in
    # memory of their own (under ASan, a read of freed memory would stop the
    # run here).
    for array, values in zip(kept, produced):
        np.testing.assert_array_equal(array, values)


def test_queued_classification_batch_is_lent(classification_data):
    vintrel.start_producer(classification_data.loader(8, thread_num=3))
    batch = vintrel.next_batch_classification()
    assert all(is_lent(image) for image in batch.images)
    assert len(batch.class_labels) == 8
    # Take the rest of the pass: a classification batch left queued is not
    # for the detection taker that empties the queue after each test.
    while True:
        try:
            assert all(is_lent(image) for image in vintrel.next_batch_classification().images)
        except StopIteration:
            break


def test_batch_wide_route_still_copies_out_of_the_loader(detection_data):
    loader = detection_data.loader(8)
    loader.set_batch_data_multi_thread(0)
    loader.normalize([0.406, 0.456, 0.485], [0.225, 0.224, 0.229])
    record = vintrel.transform_detection_data_to_python(loader.get_batch_data())
    assert all(image.flags.owndata or not is_lent(image) for image in record.images)
    before = record.images[0].copy()
    record.images[0][...] = 5.0
    again = vintrel.transform_detection_data_to_python(loader.get_batch_data())
    np.testing.assert_array_equal(again.images[0], before)
