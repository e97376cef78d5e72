"""A loader's saved state (state_dict, load_state_dict): it restores an epoch
bit for bit in another process, at any point of it, sharded and with bad
samples; it refuses a state of other settings, another reader or class
order, naming the setting, and every malformed state, naming the key; a
state of another chain brings its chain along."""

import json
import warnings
from pathlib import Path

import cv2
import pytest

import vintrel
from conftest import pattern_image
from conftest import (batch_digest, epoch_digests, loader_options, loader_source, open_loader, result_line,
                         run_loader_script)

# Saves the state after `taken` batches of epoch `epoch`, then exits with the
# epoch still running.
SAVE_SCRIPT = """
loader = {source}
loader.set_epoch({epoch})
iterator = iter(loader)
for _ in range({taken}):
    next(iterator)
with open({path!r}, "w") as out:
    json.dump(loader.state_dict(), out)
print("SAVED", json.dumps(loader.epoch))
"""

# Restores the state into a loader made without a seed, then runs the rest
# of the epoch and the whole next one.
RESTORE_SCRIPT = """
import warnings
warnings.simplefilter("ignore", vintrel.DataWarning)
loader = {source}
with open({path!r}) as state:
    loader.load_state_dict(json.load(state))
rest = epoch_digests(loader)
following = epoch_digests(loader)
print("RESUMED", json.dumps([loader.seed, rest, following, [list(b) for b in loader.bad_samples]]))
"""

# (epoch, batches taken, options)
RESUME_CASES = {
    "mid-epoch": (0, 3, {}),
    "before the first batch": (0, 0, {}),
    "after the last batch": (0, 8, {}),
    "a later epoch": (2, 5, {"heatmap": True, "layout": "NCHW"}),
    "rank 1 of 3": (1, 1, {"rank": 1, "world_size": 3, "drop_last": False}),
    "skipping bad samples": (0, 4, {"on_error": "skip"}),
    # Most entries bad: the resumed run knows the bad entries the saved one
    # knew, and so tries (and records) the same candidates.
    "replacing most samples": (0, 3, {"on_error": "replace"}),
}


@pytest.mark.parametrize("case", list(RESUME_CASES))
def test_a_restored_state_continues_bit_identically_in_another_process(make_dataset, tmp_path, case):
    epoch, taken, options = RESUME_CASES[case]
    data = make_dataset(35)
    if options.get("on_error") == "skip":
        data.image_path(2).unlink()
        data.annotation_path(17).write_text("<annotation><object>")
    if options.get("on_error") == "replace":
        for index in range(35):
            if index % 5:
                data.image_path(index).unlink()
    options = dict(options, batch_size=4, seed=1234)
    with open_loader(data, **options) as loader, warnings.catch_warnings():
        warnings.simplefilter("ignore", vintrel.DataWarning)
        whole = [epoch_digests(loader) for _ in range(epoch + 2)]
        whole_bad = [list(b) for b in loader.bad_samples]
        assert 0 <= taken <= len(loader)
    path = tmp_path / "state.json"
    saved = run_loader_script(SAVE_SCRIPT.format(source=loader_source(data, threads=3, **options), epoch=epoch,
                                                 taken=taken, path=str(path)))
    # Once every batch is out, the state points at the next epoch.
    assert result_line(saved, "SAVED") == epoch + 1
    state = json.loads(path.read_text())
    assert (state["epoch"], state["batches_taken"]) == ((epoch + 1, 0) if taken == 8 else (epoch, taken))
    # Threads, prefetch and the seed do not have to match; the state's seed wins.
    # (A sharded loader must be given a seed; any one does before a restore.)
    restore_options = dict(options, seed=None if options.get("world_size", 1) == 1 else 99, threads=1,
                           prefetch=1)
    restored = run_loader_script(RESTORE_SCRIPT.format(source=loader_source(data, **restore_options),
                                                       path=str(path)))
    seed, rest, following, bad = result_line(restored, "RESUMED")
    assert seed == 1234
    if taken == 8:
        assert rest == [[names, digest] for names, digest in whole[epoch + 1]]
    else:
        assert rest == [[names, digest] for names, digest in whole[epoch][taken:]]
        assert following == [[names, digest] for names, digest in whole[epoch + 1]]
    # The bad samples seen before saving travel with the state.
    assert bad == whole_bad
    assert (len(bad) > 0) == (options.get("on_error") in ("skip", "replace"))


def test_state_dict_is_json_and_round_trips_in_process(detection_data):
    with open_loader(detection_data, seed=99, heatmap=True) as loader:
        iterator = iter(loader)
        next(iterator)
        state = json.loads(json.dumps(loader.state_dict()))
        expected = [batch_digest(b) for b in iterator]
    with open_loader(detection_data, seed=5, heatmap=True) as loader:
        loader.load_state_dict(state)
        assert loader.seed == 99 and loader.epoch == 0
        assert [batch_digest(b) for b in loader] == expected
        assert loader.epoch == 1


# One setting changed from the saved loader's: (options, the key named).
CONFIGURATION_CHANGES = {
    "batch_size": ({"batch_size": 5}, "batch_size"),
    "size": ({"size": (16, 24)}, "size"),
    "heatmap": ({"heatmap": True}, "heatmap"),
    "shuffle": ({"shuffle": False}, "shuffle"),
    "exact": ({"exact": True}, "exact"),
    "mean": ({"mean": (0.406, 0.456, 0.4850001)}, "mean"),
    "std": ({"std": (0.2, 0.224, 0.229)}, "std"),
    "layout": ({"layout": "NCHW"}, "layout"),
    "dtype": ({"dtype": "float16"}, "dtype"),
    "drop_last": ({"drop_last": False}, "drop_last"),
    "world_size": ({"world_size": 2}, "world_size"),
    "on_error": ({"on_error": "skip"}, "on_error"),
    "another list": ({"list_file": "other"}, "dataset"),
}
BASE = {"batch_size": 4, "size": (16, 20), "augment": [("random_crop", 0.5)], "exact": False}


@pytest.mark.parametrize("case", list(CONFIGURATION_CHANGES))
def test_a_state_of_another_configuration_is_refused_naming_the_key(detection_data, case):
    changes, key = CONFIGURATION_CHANGES[case]
    with open_loader(detection_data, **BASE) as loader:
        state = loader.state_dict()
    options = dict(BASE, **changes)
    list_file = None
    if options.pop("list_file", None):
        list_file = detection_data.root / "other.txt"
        list_file.write_text("\n".join(detection_data.names[1:]) + "\n")
    with open_loader(detection_data, str(list_file) if list_file else None, **options) as other:
        with pytest.raises(ValueError, match=rf"\b{key}\b"):
            other.load_state_dict(state)
        assert other.state_dict()["config"] != state["config"]


# The chain is state (loader.set_augment changes it): a state of another
# chain is adopted, not refused.
CHAIN_CHANGES = {"augment list": ["random_flip"], "augment parameter": [("random_crop", 0.5000001)]}


@pytest.mark.parametrize("case", list(CHAIN_CHANGES))
def test_a_state_of_another_chain_brings_it_along(detection_data, case):
    with open_loader(detection_data, **BASE) as loader:
        state = loader.state_dict()
        expected = [batch_digest(b) for b in loader]
    with open_loader(detection_data, **dict(BASE, augment=CHAIN_CHANGES[case])) as other:
        assert other.state_dict()["config"]["augment"] != state["config"]["augment"]
        other.load_state_dict(state)
        assert other.state_dict()["config"] == state["config"]
        assert [batch_digest(b) for b in other] == expected


def test_a_state_may_come_from_another_rank_thread_count_or_seed(detection_data):
    with open_loader(detection_data, world_size=2, rank=0, threads=1, prefetch=1, seed=3) as loader:
        state = loader.state_dict()
    with open_loader(detection_data, world_size=2, rank=1, threads=3, prefetch=4, seed=4) as other:
        other.load_state_dict(state)
        assert other.seed == 3


# A saved state with one key changed: (the change, the error, words of its message).
BAD_STATES = {
    "empty": ({}, ValueError, "format"),
    "another format": ({"format": "x"}, ValueError, "format"),
    "too many batches taken": ({"batches_taken": 9}, ValueError, "batches_taken"),
    "negative batches taken": ({"batches_taken": -1}, ValueError, "batches_taken = -1"),
    "negative epoch": ({"epoch": -1}, ValueError, "epoch = -1"),
    "epoch past 64 bits": ({"epoch": 2 ** 64}, ValueError, "epoch"),
    "huge seed": ({"seed": 10 ** 400}, ValueError, r"seed = 1000.*401 digits"),
    "seed None": ({"seed": None}, TypeError, "seed must be an int, not None"),
    "seed text": ({"seed": "2"}, TypeError, "seed must be an int, not str"),
    "seed bool": ({"seed": True}, TypeError, "seed must be an int, not bool"),
    "epoch float": ({"epoch": 1.0}, TypeError, "epoch must be an int, not float"),
    "batches taken bool": ({"batches_taken": False}, TypeError, "batches_taken"),
    "version text": ({"version": "2"}, TypeError, "version must be an int"),
    "newer version": ({"version": 4}, ValueError, "newer version"),
    "bad samples text": ({"bad_samples": "x"}, TypeError, "bad_samples must be a list"),
    "bad sample single": ({"bad_samples": [["a"]]}, ValueError, r"bad_samples\[0\] has 1 items"),
    "bad sample number": ({"bad_samples": [[1, "x"]]}, TypeError, r"bad_samples\[0\]\[0\] must be a str"),
    "known bad negative": ({"known_bad": [-1]}, ValueError, r"known_bad\[0\] = -1"),
    "known bad beyond": ({"known_bad": [0, 35]}, ValueError, r"known_bad\[1\] = 35 is outside 0 \.\. 34"),
    "known bad bool": ({"known_bad": [True]}, TypeError, r"known_bad\[0\] must be an int"),
    "config list": ({"config": []}, TypeError, "config must be a dict"),
    "config number": ({"config": {"dataset": 3}}, TypeError, r'config\["dataset"\] must be a str'),
    "unknown key": ({"extra": 1}, ValueError, 'unknown key "extra"'),
    "not a dict": ([], TypeError, "a loader state is a dict, not list"),
}


@pytest.mark.parametrize("case", list(BAD_STATES))
def test_malformed_states_are_refused_naming_the_key(detection_data, case):
    change, error, text = BAD_STATES[case]
    with open_loader(detection_data) as loader:
        state = loader.state_dict()
        state = change if case in ("empty", "not a dict") else dict(state, **change)
        with pytest.raises(error, match=text):
            loader.load_state_dict(state)
        # Nothing of the refused state was taken.
        assert loader.state_dict() == dict(json.loads(json.dumps(loader.state_dict())))
        assert (loader.epoch, loader.seed) == (0, 5)


def test_a_list_holding_itself_is_refused_not_followed(detection_data):
    pair = ["s000"]
    pair.append(pair)
    with open_loader(detection_data) as loader:
        with pytest.raises(TypeError, match=r"bad_samples\[0\]\[1\] must be a str, not list"):
            loader.load_state_dict(dict(loader.state_dict(), bad_samples=[pair]))


def test_a_state_of_the_previous_version_is_refused_naming_what_it_lacks(detection_data):
    with open_loader(detection_data) as loader:
        state = loader.state_dict()
        # As the previous version wrote it: no known bad entries, no classes.
        del state["known_bad"]
        del state["config"]["classes"]
        state["version"] = 1
        with pytest.raises(ValueError, match=r'older version .*lacks known_bad, config\["classes"\]'):
            loader.load_state_dict(state)
        state = loader.state_dict()
        del state["known_bad"]
        with pytest.raises(ValueError, match='the state has no "known_bad"'):
            loader.load_state_dict(state)


def write_coco(root, crowd):
    (root / "coco").mkdir(exist_ok=True)
    path = root / "coco" / "instances.json"
    path.write_text(json.dumps({
        "images": [{"id": 1, "file_name": "a.png"}, {"id": 2, "file_name": "b.png"}],
        "annotations": [{"image_id": 1, "category_id": 1, "bbox": [1, 1, 5, 5], "iscrowd": 1 if crowd else 0},
                        {"image_id": 2, "category_id": 2, "bbox": [2, 2, 5, 5], "iscrowd": 0}],
        "categories": [{"id": 1, "name": "cat"}, {"id": 2, "name": "dog"}]}))
    return path


def write_yolo(root, names):
    for folder in ("yolo_images", "yolo_labels"):
        (root / folder).mkdir(exist_ok=True)
    for name in ("a", "b"):
        cv2.imwrite(str(root / "yolo_images" / f"{name}.png"), pattern_image(1))
        (root / "yolo_labels" / f"{name}.txt").write_text("0 0.5 0.5 0.2 0.2\n1 0.4 0.4 0.2 0.2\n")
    (root / "yolo_names.txt").write_text("\n".join(names) + "\n")
    return root / "yolo_images", root / "yolo_labels", root / "yolo_names.txt"


def reordered_classes(data):
    path = data.root / "reordered.txt"
    path.write_text("\n".join(reversed(Path(data.class_file).read_text().split())) + "\n")
    return str(path)


# Two loaders over the same entries whose batches differ: (make the saving
# one, make the restoring one, words naming the difference).
READER_CHANGES = {
    "include_crowd": (lambda d: vintrel.Loader.coco(d.image_dir, write_coco(d.root, True), include_crowd=False),
                      lambda d: vintrel.Loader.coco(d.image_dir, write_coco(d.root, True), include_crowd=True),
                      "include_crowd=false"),
    "skip_empty": (lambda d: vintrel.Loader.coco(d.image_dir, write_coco(d.root, False)),
                   lambda d: vintrel.Loader.coco(d.image_dir, write_coco(d.root, False), skip_empty=True),
                   "skip_empty"),
    "class order": (lambda d: open_loader(d),
                    lambda d: vintrel.Loader(d.list_file, reordered_classes(d), d.image_dir, d.label_dir,
                                             **loader_options(d)), "classes"),
    "names order": (lambda d: vintrel.Loader.yolo(*write_yolo(d.root, ["cat", "dog"])),
                    lambda d: vintrel.Loader.yolo(*write_yolo(d.root, ["dog", "cat"])), "classes"),
    "image_type": (lambda d: open_loader(d), lambda d: open_loader(d, image_type=".jpg"), "image_type"),
    "label_postfix": (lambda d: open_loader(d), lambda d: open_loader(d, label_postfix=".txt"), "label_postfix"),
}


@pytest.mark.parametrize("case", list(READER_CHANGES))
def test_reader_options_and_class_order_are_part_of_the_configuration(detection_data, case):
    saving, restoring, words = READER_CHANGES[case]
    with saving(detection_data) as loader:
        state = loader.state_dict()
    with restoring(detection_data) as other:
        with pytest.raises(ValueError, match=words):
            other.load_state_dict(state)
    with saving(detection_data) as same:
        same.load_state_dict(state)
