"""Loaders at scale: sharding between ranks, resuming from a saved state in
another process, the bad-sample policies and a long run of many loaders."""

import json
import math
import warnings
from pathlib import Path

import cv2
import numpy as np
import pytest

import vintrel
from conftest import pattern_image, voc_xml
from conftest import (batch_digest, epoch_digests, loader_options, loader_source, open_loader, result_line,
                         run_loader_script)


# ---- sharding ------------------------------------------------------------------


def shard(order, rank, world, drop_last):
    """A rank's share of an epoch order: the tail cut to a multiple of the
    world, or padded with the order's own first entries; then every
    world-th entry from `rank`."""
    if drop_last:
        total = len(order) // world * world
        padded = order[:total]
    else:
        total = math.ceil(len(order) / world) * world
        padded = (order * math.ceil(total / len(order)))[:total]
    return padded[rank:total:world]


def epoch_names(data, epoch, **options):
    with open_loader(data, augment=False, size=(4, 4), threads=1, **options) as loader:
        loader.set_epoch(epoch)
        return [[n for n in batch.names] for batch in loader]


SHARDING = [(entries, world, drop_last) for entries in (10, 11) for world in (2, 3) for drop_last in (True, False)]
SHARDING += [(2, 3, False), (1, 3, False), (2, 3, True)]  # fewer entries than ranks


@pytest.mark.parametrize("entries, world, drop_last", SHARDING)
def test_ranks_share_each_epoch_like_distributed_sampler(make_dataset, entries, world, drop_last):
    data = make_dataset(entries)
    for epoch in (0, 1):
        # The epoch's order over the whole list, from one rank of one.
        order = [n for batch in epoch_names(data, epoch, seed=3, batch_size=1, drop_last=False) for n in batch]
        assert sorted(order) == data.names
        shares = []
        for rank in range(world):
            names = epoch_names(data, epoch, seed=3, batch_size=1, drop_last=drop_last, rank=rank,
                                world_size=world)
            shares.append([n for batch in names for n in batch])
            assert shares[-1] == shard(order, rank, world, drop_last), (epoch, rank)
        lengths = {len(share) for share in shares}
        assert len(lengths) == 1  # equal shares
        union = [n for share in shares for n in share]
        if drop_last:
            assert len(union) == len(set(union)) == entries // world * world  # disjoint, tail cut
        else:
            assert set(union) == set(data.names)  # the whole list
            assert len(union) - len(set(union)) == len(union) - entries  # repeats are the padding only
    # Batches: equal numbers on every rank, whole ones unless drop_last is off.
    counts = []
    for rank in range(world):
        with open_loader(data, augment=False, size=(4, 4), batch_size=2, drop_last=drop_last, rank=rank,
                         world_size=world) as loader:
            sizes = [len(batch) for batch in loader]
            assert len(loader) == len(sizes)
            counts.append(sizes)
    per_rank = len(shard(list(range(entries)), 0, world, drop_last))
    expected = [2] * (per_rank // 2) + ([per_rank % 2] if per_rank % 2 and not drop_last else [])
    assert counts == [expected] * world


@pytest.mark.parametrize("entries, world, drop_last", SHARDING)
def test_sharding_equals_torch_distributed_sampler(make_dataset, entries, world, drop_last):
    torch_data = pytest.importorskip("torch.utils.data")
    data = make_dataset(entries)
    order = [n for batch in epoch_names(data, 1, seed=8, batch_size=1, drop_last=False) for n in batch]
    for rank in range(world):
        sampler = torch_data.DistributedSampler(order, num_replicas=world, rank=rank, shuffle=False,
                                                drop_last=drop_last)
        wanted = [order[i] for i in sampler]
        names = epoch_names(data, 1, seed=8, batch_size=1, drop_last=drop_last, rank=rank, world_size=world)
        assert [n for batch in names for n in batch] == wanted


# ---- resuming --------------------------------------------------------------------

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


# ---- bad samples -------------------------------------------------------------------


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


# ---- a long run ----------------------------------------------------------------------

SOAK_SCRIPT = """
def rss():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))

training = {training}
seen = []
for epoch in range(30):
    with {validation} as validation:
        batches = [iter(training), iter(validation)]
        for batch in batches:
            next(batch)
        # Both epochs run (their producers wait for room): every thread
        # of both loaders is alive, and nothing else.
        threads = task_count()
        for batch in batches:
            for _ in batch:
                pass
    seen.append([rss(), threads, len(os.listdir("/proc/self/fd"))])
print("USAGE", json.dumps(seen))
"""


def test_thirty_epochs_with_a_new_validation_loader_each_stay_flat(make_dataset, monkeypatch):
    # One malloc arena: otherwise each new thread may start another arena,
    # and the process grows by a few MB until every arena exists.
    monkeypatch.setenv("MALLOC_ARENA_MAX", "1")
    data = make_dataset(48)
    validation = make_dataset(36)
    # Epochs of 12 and 6 batches, longer than the 2 batches prepared ahead.
    result = run_loader_script(SOAK_SCRIPT.format(
        training=loader_source(data, batch_size=4, size=(64, 64), heatmap=True, threads=2, prefetch=2),
        validation=loader_source(validation, batch_size=6, size=(64, 64), augment=False, threads=2,
                                 prefetch=2)),
        timeout=120)
    usage = result_line(result, "USAGE")
    assert len(usage) == 30
    rss = [u[0] for u in usage]
    # From the second epoch on: the same threads and open files, and memory
    # that grows by less than 2 MB in all, when one batch is 200 to 300 kB.
    assert {u[1] for u in usage[1:]} == {usage[1][1]}, usage
    assert {u[2] for u in usage[1:]} == {usage[1][2]}, usage
    assert max(rss[1:]) - rss[1] < 2048, rss


def test_a_sharded_loader_without_a_seed_is_refused(detection_data):
    # Each rank would draw its own seed: orders differ and the shares overlap.
    with pytest.raises(ValueError, match="world_size 2 needs a seed"):
        open_loader(detection_data, seed=None, rank=0, world_size=2)
    with open_loader(detection_data, seed=None, rank=0, world_size=1) as loader:
        assert isinstance(loader.seed, int)
