"""Where mosaic and mixup partners come from (partners="dataset" or
"recent" with partner_pool) and the picture cache (cache="ram",
cache_bytes). Checked on COCO sets of one-level pictures: every level a
mosaic shows names the entry it came from."""

import json
import warnings
from pathlib import Path

import cv2
import numpy as np
import pytest

import vintrel
from conftest import assert_no_crash_report, epoch_digests, result_line, run_loader_script

SIZE = 32
MOSAIC = [("mosaic", {})]


def level_of(entry: int) -> int:
    """Entry k's level in every pixel and channel: never the pad (114)."""
    return 10 + 2 * entry


def write_levels(root: Path, count: int, broken=()) -> Path:
    """`count` PNG pictures p000.png ... of one level each (every third twice
    as wide), a box over each, in Loader.coco's layout; entries in `broken`
    are not pictures."""
    (root / "images").mkdir(parents=True)
    images, objects = [], []
    for i in range(count):
        h, w = SIZE, 2 * SIZE if i % 3 == 0 else SIZE
        path = root / "images" / f"p{i:03d}.png"
        if i in broken:
            path.write_bytes(b"not a picture")
        else:
            assert cv2.imwrite(str(path), np.full((h, w, 3), level_of(i), np.uint8))
        images.append({"id": i + 1, "file_name": path.name, "width": w, "height": h})
        objects.append({"id": i + 1, "image_id": i + 1, "category_id": 1, "iscrowd": 0, "bbox": [0, 0, w, h],
                        "area": w * h})
    (root / "coco.json").write_text(json.dumps({"images": images, "annotations": objects,
                                                "categories": [{"id": 1, "name": "thing"}]}))
    return root


def open_levels(root: Path, **keywords):
    options = dict(batch_size=2, size=(SIZE, SIZE), seed=4, dtype="uint8", threads=2, augment=MOSAIC,
                   partners="recent", partner_pool=4)
    options.update(keywords)
    return vintrel.Loader.coco(root / "images", root / "coco.json", **options)


def entry_of(name: str) -> int:
    return int(name[1:4])


def entries_shown(image: np.ndarray) -> set:
    levels = np.unique(image[..., 0])
    return {(int(v) - 10) // 2 for v in levels if v >= 10 and v % 2 == 0 and v != 114}


def window(first: int, length: int, pool: int) -> range:
    """The indices of the rank's order whose pictures a batch starting at
    `first` draws from when every picture loads: the `pool` before it, or
    the first `pool` while fewer come before it."""
    return range(0, min(pool, length)) if first < pool else range(first - pool, min(first, length))


@pytest.fixture(scope="module")
def levels(tmp_path_factory):
    return write_levels(tmp_path_factory.mktemp("levels"), 24)


@pytest.mark.parametrize("rank, world_size", [(0, 1), (0, 2), (1, 2)])
def test_partners_come_from_the_ranks_pictures_just_before_the_batch(levels, rank, world_size):
    # Unshuffled, rank r of w takes the entries r, r + w, ...
    with open_levels(levels, rank=rank, world_size=world_size, shuffle=False) as loader:
        for _ in range(2):  # the second epoch's pool starts anew
            batches = list(loader)
            order = [entry_of(name) for batch in batches for name in batch.names]
            assert len(order) == 24 // world_size
            assert {entry % world_size for entry in order} == {rank}
            from_before = 0
            for b, batch in enumerate(batches):
                own = {entry_of(name) for name in batch.names}
                pool = {order[i] for i in window(2 * b, len(order), 4)}
                for k in range(len(batch.names)):
                    shown = entries_shown(batch.images[k])
                    assert shown <= own | pool, (b, k, shown, own, pool)
                    from_before += len(shown - own)
            assert from_before > len(order) // 2


def test_a_picture_that_does_not_load_is_no_partner(tmp_path):
    # p005 is rank 1's third sample: bad as itself each epoch, never tried
    # as a partner (from the dataset, other samples draw it too).
    root = write_levels(tmp_path, 16, broken=(5,))
    for partners, as_partner in (("recent", False), ("dataset", True)):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", vintrel.DataWarning)
            keywords = {} if partners == "recent" else {"partner_pool": 64}
            with open_levels(root, partners=partners, on_error="skip", rank=1, world_size=2, shuffle=False,
                             **keywords) as loader:
                shown = set()
                for _ in range(3):
                    for batch in loader:
                        shown |= set().union(*(entries_shown(image) for image in batch.images))
                bad = loader.bad_samples
        assert 5 not in shown
        assert {entry for entry, _ in bad} == {"p005.png"}
        partner_records = [problem for _, problem in bad if "mosaic or mixup" in problem]
        assert bool(partner_records) == as_partner, partners
        if not as_partner:
            assert len(bad) == 3  # once an epoch, as the sample itself


def test_pictures_that_do_not_load_take_no_place_in_the_pool(tmp_path):
    # Entries 4 .. 9 do not load: the pool of 2 of the batch of 10 and 11
    # reaches back past them to 2 and 3, and the batches of 4 .. 9 draw
    # from the pictures nearest before them. No sample is ever left without
    # a partner; the broken ones are bad as themselves only.
    root = write_levels(tmp_path, 14, broken=range(4, 10))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vintrel.DataWarning)
        with open_levels(root, partner_pool=2, on_error="skip", shuffle=False, augment=MOSAIC,
                         batch_size=2) as loader:
            batches = list(loader)
            bad = loader.bad_samples
    assert sorted(entry for entry, _ in bad) == [f"p{i:03d}.png" for i in range(4, 10)]
    assert not [problem for _, problem in bad if "partner" in problem]
    shown = {tuple(entry_of(name) for name in batch.names): set().union(*map(entries_shown, batch.images))
             for batch in batches}
    assert shown[(10, 11)] <= {2, 3, 10, 11} and shown[(10, 11)] & {2, 3}
    assert shown[(12, 13)] <= {10, 11, 12, 13} and shown[(12, 13)] & {10, 11}


CHAINS = {"mosaic": MOSAIC, "mosaic+mixup": [("mosaic", {}), ("random_horizontal_flip"), ("mixup", {"p": 0.5})]}


@pytest.mark.parametrize("chain", sorted(CHAINS))
@pytest.mark.parametrize("partners", ["recent", "dataset"])
def test_batches_do_not_depend_on_threads_or_the_cache(tmp_path, chain, partners):
    root = write_levels(tmp_path, 18, broken=(7,))
    keywords = dict(augment=CHAINS[chain], partners=partners, on_error="replace", shuffle=True, batch_size=3)
    if partners == "dataset":
        keywords["partner_pool"] = 64
    runs = {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vintrel.DataWarning)
        for threads in (1, 2, 3):
            for cache, cache_bytes in ((None, None), ("ram", None), ("ram", 5000)):
                with open_levels(root, threads=threads, cache=cache, cache_bytes=cache_bytes, **keywords) as loader:
                    runs[threads, cache, cache_bytes] = [epoch_digests(loader) for _ in range(2)]
    first = runs[1, None, None]
    assert [len(epoch) for epoch in first] == [6, 6] and first[0] != first[1]
    for key, run in runs.items():
        assert run == first, key


@pytest.mark.parametrize("cache", [None, "ram"])
def test_a_resumed_epoch_is_the_same_with_the_pool_and_the_cache(levels, cache):
    keywords = dict(augment=[("mosaic", {}), ("mixup", {"p": 1.0})], shuffle=True)
    with open_levels(levels, **keywords) as loader:
        whole = [epoch_digests(loader) for _ in range(2)]
    for taken in (1, 5):
        with open_levels(levels, cache="ram", threads=1, **keywords) as loader:
            iterator = iter(loader)
            for _ in range(taken):
                next(iterator)
            state = loader.state_dict()
        assert state["config"]["partners"] == "recent:4"
        # The cache changes no batch: a state restores with or without it.
        with open_levels(levels, cache=cache, threads=3, **keywords) as resumed:
            resumed.load_state_dict(state)
            assert epoch_digests(resumed) == whole[0][taken:]
            assert epoch_digests(resumed) == whole[1]


def test_the_partners_are_state_and_states_before_them_drew_from_the_dataset(levels):
    with open_levels(levels, partners="dataset", partner_pool=64) as loader:
        state = loader.state_dict()
    assert state["config"]["partners"] == "dataset"
    with open_levels(levels) as recent:
        with pytest.raises(ValueError, match="\n  partners: the state has dataset, this loader recent:4"):
            recent.load_state_dict(state)
    with open_levels(levels) as loader:
        recent_state = loader.state_dict()
    with open_levels(levels, partner_pool=8) as other_pool:
        with pytest.raises(ValueError, match="partners: the state has recent:4, this loader recent:8"):
            other_pool.load_state_dict(recent_state)
    # As a state was written before partners were saved: it drew from the
    # whole dataset.
    del state["config"]["partners"]
    with open_levels(levels, partners="dataset", partner_pool=64) as loader:
        loader.load_state_dict(state)
    with open_levels(levels) as recent:
        with pytest.raises(ValueError, match="partners: the state has dataset, this loader recent:4"):
            recent.load_state_dict(state)


def decoded(loader) -> int:
    list(loader)
    return loader.stats()["epoch"]["decode"]["samples"]


@pytest.mark.parametrize("keywords, decodes", [
    # Whole pictures: every later epoch reads from memory.
    (dict(augment=MOSAIC), [12, 0, 0]),
    (dict(augment=MOSAIC, partners="dataset", partner_pool=64), [None, 0, 0]),
    (dict(augment=["random_horizontal_flip"], decode="full"), [12, 0, 0]),
    # A budget for no picture: each is read every time.
    (dict(augment=MOSAIC, cache_bytes=100), [12, 12, 12]),
    # A planned run decodes what each sample's draws keep: never cached.
    (dict(augment=["random_horizontal_flip"]), [12, 12, 12]),
])
def test_the_cache_spares_the_decodes_of_later_epochs(tmp_path, keywords, decodes):
    root = write_levels(tmp_path, 12)
    with open_levels(root, cache="ram", **keywords) as loader:
        seen = [decoded(loader) for _ in range(3)]
    assert seen[0] > 0
    assert seen == [seen[0] if expected is None else expected for expected in decodes]


@pytest.mark.parametrize("keywords, error, message", [
    (dict(partners="nearby"), ValueError, 'partners must be "dataset" or "recent", got "nearby"'),
    (dict(partners=None), TypeError, "partners must be a str, got NoneType"),
    (dict(partner_pool=0), ValueError, "partner_pool must be at least 1 picture, got 0"),
    (dict(partner_pool=2.5), TypeError, "partner_pool must be an int, got float"),
    (dict(partners="dataset", partner_pool=8), ValueError,
     'partner_pool 8 is used only by partners="recent", not by partners="dataset"'),
    (dict(cache="disk"), ValueError, 'cache must be None or "ram", got "disk"'),
    (dict(cache=True), TypeError, "cache must be None or a str, got bool"),
    (dict(cache="ram", cache_bytes=-1), ValueError, "cache_bytes must be None or at least 0, got -1"),
    (dict(cache_bytes=1 << 20), ValueError, 'cache_bytes 1048576 is used only by cache="ram", not by cache=None'),
])
def test_the_keywords_refuse_what_no_loader_can_use(levels, keywords, error, message):
    with pytest.raises(error) as raised:
        open_levels(levels, **keywords)
    assert str(raised.value) == message


# The loader is stopped while the first batch's pool loads 400 pictures of
# 800 x 800 on one thread (seconds of work): the stop must end the loader
# after the picture being loaded, not after the whole pool, and the script
# well within its time-out.
STOP_SCRIPT = """
import gc, time
from pathlib import Path
import vintrel

root = Path({root!r})
loader = vintrel.Loader.coco(root / "images", root / "coco.json", batch_size=1, size=(64, 64), threads=1,
                             prefetch=1, augment=[("mosaic", {{}})], partners="recent", partner_pool=400)
iterator = iter(loader)
time.sleep(0.2)
if {how!r} == "close":
    loader.close()
    print("STOPPED", json.dumps(loader.stats()["total"]["decode"]))
else:
    del iterator, loader
    gc.collect()
    print("STOPPED", json.dumps({{}}))
"""


@pytest.fixture(scope="module")
def many_pictures(tmp_path_factory):
    root = tmp_path_factory.mktemp("many")
    (root / "images").mkdir()
    picture = np.random.default_rng(0).integers(0, 256, (800, 800, 3), dtype=np.uint8)
    assert cv2.imwrite(str(root / "images" / "p000.png"), picture)
    images = [{"id": i + 1, "file_name": "p000.png", "width": 800, "height": 800} for i in range(400)]
    (root / "coco.json").write_text(json.dumps({
        "images": images, "categories": [{"id": 1, "name": "thing"}],
        "annotations": [{"id": i + 1, "image_id": i + 1, "category_id": 1, "iscrowd": 0, "bbox": [0, 0, 9, 9],
                         "area": 81} for i in range(400)]}))
    return root


@pytest.mark.parametrize("how", ["close", "collected"])
def test_a_stop_while_the_pool_loads_ends_the_loader_without_loading_the_rest(many_pictures, how):
    result = run_loader_script(STOP_SCRIPT.format(root=str(many_pictures), how=how), timeout=60)
    assert_no_crash_report(result)
    stopped = result_line(result, "STOPPED")
    if how == "close":
        assert 0 < stopped["samples"] < 400
