"""Batches from the producer: pass length and order, labels, boxes and
heatmaps, normalisation, bad batches, configuration errors, several
producers and reproducible passes."""

import numpy as np
import pytest

import vintrel
from conftest import CLASSES, run_script, voc_xml

pytestmark = pytest.mark.sanitize

BGR_MEAN = np.array([0.406, 0.456, 0.485])
BGR_STD = np.array([0.225, 0.224, 0.229])


def take_all(next_batch=vintrel.next_batch_detection):
    """Every entry of the pass: records, or the DataError that took a batch's place."""
    entries = []
    while True:
        try:
            entries.append(next_batch())
        except vintrel.DataError as error:
            entries.append(error)
        except StopIteration:
            return entries


def test_classification_pass_gives_whole_batches_in_list_order(classification_data, capfd):
    vintrel.start_producer(classification_data.loader(16))
    batches = take_all(vintrel.next_batch_classification)
    assert len(batches) == 2  # entries 32 to 34 make no whole batch
    for number, batch in enumerate(batches):
        wanted = classification_data.labels[16 * number: 16 * (number + 1)]
        assert batch.class_labels == [[label] for label in wanted]
        assert len(batch.images) == 16
        for image in batch.images:
            assert image.dtype == np.float32 and image.shape == (16, 20, 3)
    assert capfd.readouterr().out == "batch_size:16epoch:35\n"


def test_request_past_the_end_of_the_pass_raises_stop_iteration(classification_data):
    with pytest.raises(StopIteration, match="no producer is running"):
        vintrel.next_batch_classification()
    vintrel.start_producer(classification_data.loader(32))
    assert len(vintrel.next_batch_classification().images) == 32
    with pytest.raises(StopIteration, match="the pass is over"):
        vintrel.next_batch_detection()


@pytest.mark.parametrize("entries, batch_size, batches", [(10, 16, 0), (6, 3, 2), (4, 1, 4)])
def test_pass_length_is_whole_batches_of_the_list(make_dataset, capfd, entries, batch_size, batches):
    data = make_dataset(entries)
    vintrel.start_producer(data.loader(batch_size))
    assert len(take_all()) == batches
    assert capfd.readouterr().out == f"batch_size:{batch_size}epoch:{entries}\n"


def test_detection_batches_carry_boxes_and_heatmaps_that_fit_their_images(detection_data):
    vintrel.start_producer(detection_data.loader(16))
    batches = take_all()
    assert len(batches) == 2
    for number, batch in enumerate(batches):
        assert len(batch.images) == len(batch.box_labels) == len(batch.heatmap_labels) == 16
        for slot in range(16):
            index = 16 * number + slot
            rows = batch.box_labels[slot]
            assert [row[4] for row in rows] == [CLASSES.index(box[0]) + 1
                                                for box in detection_data.boxes[index]]
            for x0, y0, x1, y1, _ in rows:
                assert 0 <= x0 <= x1 <= 1 and 0 <= y0 <= y1 <= 1, (index, rows)
            maps = batch.heatmap_labels[slot]
            assert [m.shape for m in maps] == [(4, 5, 1)] * 5
            assert 0 < maps[0].max() <= 1


def test_classification_batch_is_refused_by_the_detection_reader(classification_data):
    # Read as detection it would show no boxes and no heatmaps: silently
    # wrong labels. The batch stays queued for the right reader.
    vintrel.start_producer(classification_data.loader(16))
    with pytest.raises(RuntimeError, match="holds classification samples; take it with next_batch_classification"):
        vintrel.next_batch_detection()
    batch = vintrel.next_batch_classification()
    assert len(batch.images) == 16 and len(batch.class_labels) == 16
    while True:
        try:
            vintrel.next_batch_classification()
        except StopIteration:
            break


def test_produced_images_are_normalised_with_the_bgr_mean_and_std(make_dataset):
    # A flat grey image stays flat through the chain; only the brightness
    # step moves it, by a multiple of 20, equally in every channel.
    grey = 128
    data = make_dataset(8, image=lambda index: np.full((24, 32, 3), grey, np.uint8))
    vintrel.start_producer(data.loader(8, heatmap=False))
    (batch,) = take_all()
    for image in batch.images:
        level = (image.astype(np.float64) * BGR_STD + BGR_MEAN) * 255
        np.testing.assert_allclose(level, level[0, 0, 0], atol=1e-2)
        shift = level[0, 0, 0] - grey
        assert shift == pytest.approx(20 * round(shift / 20), abs=1e-2)
        assert abs(shift) <= 80 + 1e-2


def break_missing_image(data, index):
    data.image_path(index).unlink()
    return [str(data.image_path(index)), "image file missing"]


def break_unparseable_annotation(data, index):
    data.annotation_path(index).write_text("<annotation><object><name>cat</name>")
    return [str(data.annotation_path(index)), "cannot be parsed"]


def break_unknown_class(data, index):
    data.annotation_path(index).write_text(voc_xml([("cow", 1, 1, 5, 5)]))
    return [str(data.annotation_path(index)), "cow"]


@pytest.mark.parametrize("breaks", [
    [break_missing_image],
    [break_unparseable_annotation],
    [break_unknown_class],
    [break_missing_image, break_unknown_class],
], ids=["missing image", "unparseable annotation", "unknown class", "two bad files"])
def test_bad_batch_raises_data_error_naming_every_bad_file_then_the_pass_goes_on(make_dataset, breaks):
    data = make_dataset(6)
    evidence = [text for number, broken in enumerate(breaks) for text in broken(data, 2 + number)]
    vintrel.start_producer(data.loader(2))

    first = vintrel.next_batch_detection()
    with pytest.raises(vintrel.DataError) as raised:
        vintrel.next_batch_detection()
    third = vintrel.next_batch_detection()
    with pytest.raises(StopIteration):
        vintrel.next_batch_detection()

    assert len(first.images) == len(third.images) == 2
    message = str(raised.value)
    assert "list entries 2 to 3" in message
    for text in evidence:
        assert text in message
    assert isinstance(raised.value, RuntimeError)


def with_args(data, **changes):
    args = list(data.loader_args(16))
    names = ["batch_size", "out_h", "out_w", "image_dir", "label_dir", "file_name", "label_name",
             "image_type", "label_type", "label_postfix", "heatmap", "shuffle", "thread_num",
             "out_flag"]
    for name, value in changes.items():
        args[names.index(name)] = value
    return args


@pytest.mark.parametrize("changes, error, text", [
    ({"file_name": "/nonexistent/list.txt"}, FileNotFoundError, "/nonexistent/list.txt"),
    ({"label_name": "/nonexistent/classes.txt"}, FileNotFoundError, "/nonexistent/classes.txt"),
    ({"batch_size": 0}, ValueError, "batch_size"),
    ({"thread_num": 0}, ValueError, "thread_num"),
    ({"label_type": vintrel.CLASSICATION, "heatmap": True}, ValueError,
     "classification and heatmap is not match!"),
])
def test_configuration_errors_are_python_exceptions(detection_data, changes, error, text):
    with pytest.raises(error) as raised:
        vintrel.args_init(*with_args(detection_data, **changes))
    assert text in str(raised.value)


def test_start_producer_refuses_an_empty_batch_and_passes_over_an_empty_list():
    with pytest.raises(ValueError, match="batch_size"):
        vintrel.start_producer(vintrel.batch_data_class(0, 8, 8, False))
    vintrel.start_producer(vintrel.batch_data_class(2, 8, 8, False))  # no list: no batch
    with pytest.raises(StopIteration):
        vintrel.next_batch_detection()


def test_two_producers_from_one_loader_feed_one_queue_and_augment_differently(classification_data):
    loader = classification_data.loader(16)
    loader.set_seed(5)
    vintrel.start_producer(loader)
    vintrel.start_producer(loader)
    batches = take_all(vintrel.next_batch_classification)
    assert len(batches) == 4
    first_batches = [b for b in batches if b.class_labels[0] == [classification_data.labels[0]]]
    assert len(first_batches) == 2
    a, b = first_batches
    assert a.class_labels == b.class_labels
    assert any(not np.array_equal(x, y) for x, y in zip(a.images, b.images))


def test_producer_works_on_a_copy_of_the_loader(detection_data):
    loader = detection_data.loader(16)
    vintrel.start_producer(loader)
    # Work on the script's own loader meanwhile neither disturbs the producer
    # nor is disturbed by it.
    loader.set_batch_data_multi_thread(16)
    loader.transform_data_type()
    batches = take_all()
    assert len(batches) == 2 and all(len(b.images) == 16 for b in batches)
    record = vintrel.transform_detection_data_to_python(loader.get_batch_data())
    for slot, image in enumerate(record.images):
        np.testing.assert_array_equal(image, detection_data.image(16 + slot))


def run_pass_in_subprocess(data, tmp_path, seed, thread_num):
    out = tmp_path / f"pass-{seed}-{thread_num}.npz"
    script = f"""
import numpy as np
loader = {data.loader_source(8, shuffle=True, thread_num=thread_num)}
loader.set_seed({seed})
vintrel.start_producer(loader)
arrays = {{}}
number = 0
while True:
    try:
        batch = vintrel.next_batch_detection()
    except StopIteration:
        break
    for slot, image in enumerate(batch.images):
        arrays[f"image-{{number}}-{{slot}}"] = image
        arrays[f"boxes-{{number}}-{{slot}}"] = np.array(batch.box_labels[slot], np.float32)
        for k, heatmap in enumerate(batch.heatmap_labels[slot]):
            arrays[f"heatmap-{{number}}-{{slot}}-{{k}}"] = heatmap
    number += 1
np.savez({str(out)!r}, **arrays)
"""
    result = run_script(script)
    assert result.returncode == 0, result.stderr
    with np.load(out) as saved:
        return {name: saved[name] for name in saved.files}


def test_same_seed_gives_bit_identical_passes_whatever_the_thread_count(detection_data, tmp_path):
    one_thread = run_pass_in_subprocess(detection_data, tmp_path, seed=1234, thread_num=1)
    four_threads = run_pass_in_subprocess(detection_data, tmp_path, seed=1234, thread_num=4)
    other_seed = run_pass_in_subprocess(detection_data, tmp_path, seed=99, thread_num=1)

    assert len(one_thread) == 4 * 8 * (2 + 5)  # 4 batches of 8: image, boxes, 5 heatmaps
    assert one_thread.keys() == four_threads.keys()
    for name in one_thread:
        assert one_thread[name].tobytes() == four_threads[name].tobytes(), name
    assert any(one_thread[name].tobytes() != other_seed[name].tobytes()
               for name in one_thread if name.startswith("image"))
