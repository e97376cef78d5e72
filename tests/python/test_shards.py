"""Datasets in tar shards: vintrel.pack writes them, Loader.shards reads
them (and shards other tools write in the same layout), batch for batch the
same as the loose files they came from."""

import gc
import io
import json
import subprocess
import sys
import tarfile
import warnings
from pathlib import Path

import cv2
import numpy as np
import pytest

import vintrel
from conftest import open_sample_loader, packed_sample, result_line, run_loader_script, sample_layouts

webdataset = pytest.importorskip("webdataset")

PLAIN = dict(batch_size=8, size=(96, 128), augment=False, shuffle=False, drop_last=False, seed=3, threads=2)


@pytest.fixture(scope="module")
def sample(tmp_path_factory) -> Path:
    """The 40 sample photographs in every layout, the VOC one packed."""
    root = sample_layouts(tmp_path_factory.mktemp("shards"), 40)
    packed_sample(root)
    return root


def same_batches(a, b):
    """Every batch of both loaders' next epochs, compared: the images, the
    labels or boxes, the pictures' sizes."""
    batches = 0
    for x, y in zip(a, b, strict=True):
        assert np.array_equal(x.images, y.images), x.index
        if x.labels is not None:
            assert np.array_equal(x.labels, y.labels), x.index
        else:
            assert len(x.boxes) == len(y.boxes) and all(np.array_equal(p, q) for p, q in zip(x.boxes, y.boxes))
        assert np.array_equal(x.original_sizes, y.original_sizes), x.index
        batches += 1
    return batches


@pytest.mark.parametrize("constructor, options", [
    ("folders", PLAIN),
    ("Loader", PLAIN),
    ("Loader", dict(PLAIN, shuffle=True, augment=[("random_resized_crop", {"scale": (0.3, 1.0)}),
                                                 "random_horizontal_flip"])),
    ("Loader", dict(PLAIN, shuffle=True, augment=[("mosaic", {"p": 1.0}), "random_horizontal_flip"],
                    resize="letterbox", heatmap=True)),
], ids=["classification-folders", "detection-voc", "voc-planned-crop", "voc-mosaic-letterbox"])
def test_packed_shards_give_the_loose_loaders_batches(sample, tmp_path, constructor, options):
    with open_sample_loader(sample, constructor, **PLAIN) as source:
        summary = vintrel.pack(source, tmp_path / "out", shard_bytes=300_000, progress=False)
    assert summary["samples"] == 40 and summary["left_out"] == [] and len(summary["shards"]) > 2
    with open_sample_loader(sample, constructor, **options) as loose, \
            vintrel.Loader.shards(summary["manifest"], **options) as packed:
        assert packed.classes == loose.classes
        assert len(packed) == len(loose)
        assert same_batches(loose, packed) == len(loose)
        # The packed loader's names are its own: shard and key.
        assert next(iter(packed)).names[0].startswith("shard-0000")


def test_the_same_pack_twice_gives_the_same_bytes(sample, tmp_path):
    with open_sample_loader(sample, "Loader", **PLAIN) as source:
        one = vintrel.pack(source, tmp_path / "one", shard_bytes=200_000, threads=1, progress=False)
        two = vintrel.pack(source, tmp_path / "two", shard_bytes=200_000, threads=3, progress=False)
    files = sorted(p.name for p in (tmp_path / "one").iterdir())
    assert files == sorted(p.name for p in (tmp_path / "two").iterdir())
    assert "manifest.json" in files and "shard-000000.idx" in files
    for name in files:
        assert (tmp_path / "one" / name).read_bytes() == (tmp_path / "two" / name).read_bytes(), name
    # Members carry no time, owner or varying mode.
    with tarfile.open(one["shards"][0]) as tar:
        members = tar.getmembers()
    assert {(m.mtime, m.uid, m.gid, m.uname, m.gname, m.mode) for m in members} == {(0, 0, 0, "", "", 0o644)}
    assert [m.name for m in members[:2]] == ["000000000.jpg", "000000000.json"]
    assert json.loads(Path(one["manifest"]).read_text())["samples"] == 40 == two["samples"]


def test_shards_written_by_webdataset_read_without_conversion(tmp_path):
    pictures = [np.random.default_rng(k).integers(0, 256, (24, 32, 3), dtype=np.uint8) for k in range(5)]
    shard = tmp_path / "wds-000000.tar"
    with webdataset.TarWriter(str(shard)) as sink:
        for k, picture in enumerate(pictures):
            sample = {"__key__": f"dir.v1/sample{k}", "png": cv2.imencode(".png", picture)[1].tobytes(),
                      "cls": k * 10, "txt": "other members are left alone"}
            sink.write(sample)
    with pytest.warns(vintrel.DataWarning, match="no manifest, so the 1 shard"):
        loader = vintrel.Loader.shards(str(tmp_path / "wds-{000000..000000}.tar"), label_type=vintrel.CLASSIFICATION,
                                       batch_size=5, size=(24, 32), augment=False, shuffle=False, dtype="uint8")
    with loader:
        batch = next(iter(loader))
    assert batch.labels.tolist() == [0, 10, 20, 30, 40]
    assert batch.names == [f"{shard}/dir.v1/sample{k}" for k in range(5)]
    assert np.array_equal(batch.images, np.stack(pictures))
    # Detection: json boxes [x0, y0, x1, y1, class], JPEG images.
    shard = tmp_path / "det.tar"
    with webdataset.TarWriter(str(shard)) as sink:
        sink.write({"__key__": "a", "jpg": cv2.imencode(".jpg", pictures[0])[1].tobytes(),
                    "json": {"boxes": [[2, 3, 20, 15, 1], [0, 0, 31, 23, 2]]}})
    with pytest.warns(vintrel.DataWarning):
        loader = vintrel.Loader.shards([shard], batch_size=1, size=(24, 32), augment=False, shuffle=False)
    with loader:
        boxes = next(iter(loader)).boxes[0]
    expected = np.array([[2 / 32, 3 / 24, 20 / 32, 15 / 24, 1], [0, 0, 31 / 32, 23 / 24, 2]], np.float32)
    assert np.allclose(boxes, expected, atol=1 / 32)


def test_webdataset_reads_what_pack_writes(sample):
    manifest = packed_sample(sample)
    urls = [str(p) for p in sorted(manifest.parent.glob("shard-*.tar"))]
    with warnings.catch_warnings():
        # webdataset 1.0.2 leaves its open shards to the garbage collector.
        warnings.simplefilter("ignore", ResourceWarning)
        read = list(webdataset.WebDataset(urls, shardshuffle=False))
        gc.collect()
    assert len(read) == 40
    first = read[0]
    assert first["__key__"] == "000000000" and set(first) >= {"jpg", "json"}
    boxes = json.loads(first["json"])["boxes"]
    assert all(len(b) == 5 for b in boxes) and boxes
    jpeg = sample / "VOCdevkit" / "VOC2012" / "JPEGImages"
    assert first["jpg"] in {p.read_bytes() for p in jpeg.glob("*.jpg")}  # the bytes unchanged


def bad_tar(path: Path, members):
    with tarfile.open(path, "w") as tar:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))


def test_bad_members_are_bad_samples_under_on_error(tmp_path):
    good = cv2.imencode(".png", np.full((8, 8, 3), 7, np.uint8))[1].tobytes()
    bad_tar(tmp_path / "s.tar", [("a.png", good), ("a.cls", b"1"), ("b.png", b"garbage"), ("b.cls", b"2"),
                                 ("c.png", good), ("c.cls", b"three"), ("d.png", good), ("d.cls", b"4")])
    keywords = dict(label_type=vintrel.CLASSIFICATION, batch_size=4, size=(8, 8), augment=False, shuffle=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vintrel.DataWarning)
        with vintrel.Loader.shards(tmp_path / "s.tar", on_error="skip", **keywords) as loader:
            batch = next(iter(loader))
            bad = loader.bad_samples
        with vintrel.Loader.shards(tmp_path / "s.tar", **keywords) as strict:
            with pytest.raises(vintrel.DataError, match="s.tar/b.png: image"):
                next(iter(strict))
    assert batch.labels.tolist() == [1, 4]
    assert [name for name, _ in bad] == [f"{tmp_path}/s.tar/b", f"{tmp_path}/s.tar/c"]
    assert "s.tar/c.cls: \"three\" is no class number" in bad[1][1]


def test_pack_leaves_bad_samples_out_and_lists_them(tmp_path, capsys):
    root = tmp_path / "root"
    for name in ("cat", "dog"):
        (root / name).mkdir(parents=True)
    for k in range(3):
        cv2.imwrite(str(root / "cat" / f"{k}.png"), np.full((6, 9, 3), k, np.uint8))
    (root / "dog" / "broken.jpg").write_bytes(b"\xff\xd8\xff not really")
    cv2.imwrite(str(root / "dog" / "ok.bmp"), np.full((5, 5, 3), 9, np.uint8))
    with vintrel.Loader.folders(root, **PLAIN) as source:
        summary = vintrel.pack(source, tmp_path / "out")
    assert summary["samples"] == 4 and summary["reencoded"] == 1
    assert [name for name, _ in summary["left_out"]] == ["dog/broken.jpg"]
    manifest = json.loads((tmp_path / "out" / "manifest.json").read_text())
    assert manifest["left_out"] == 1 and manifest["left_out_samples"][0]["name"] == "dog/broken.jpg"
    assert manifest["class_names"] == ["cat", "dog"] and manifest["label_type"] == "classification"
    err = capsys.readouterr().err
    assert "4 samples in 1 shard(s)" in err and "1 bad sample(s) left out" in err and "dog/broken.jpg" in err
    with vintrel.Loader.shards(tmp_path / "out" / "manifest.json", batch_size=4, size=(5, 5), augment=False,
                               shuffle=False) as packed:
        assert next(iter(packed)).labels.tolist() == [1, 1, 1, 2]


def test_pack_refuses_a_folder_that_holds_anything_unless_told_to_overwrite(sample, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    (out / "notes.txt").write_text("mine")
    with open_sample_loader(sample, "folders", **PLAIN) as source:
        with pytest.raises(ValueError, match="is not empty \\(1 entries\\): give overwrite=True"):
            vintrel.pack(source, out, progress=False)
        vintrel.pack(source, out, overwrite=True, progress=False)
        assert (out / "notes.txt").read_text() == "mine" and (out / "manifest.json").exists()
        for keywords, error, words in [
            (dict(max_side=0), ValueError, "max_side must be None or at least 1"),
            (dict(quality=90), ValueError, "give max_side too"),
            (dict(quality=0, max_side=10), ValueError, "quality must be None or from 1 to 100"),
            (dict(shard_bytes=100), ValueError, "shard_bytes must be at least 4096"),
            (dict(threads=1.5), TypeError, "threads must be an int"),
            (dict(overwrite=1), TypeError, "overwrite must be"),
        ]:
            with pytest.raises(error, match=words):
                vintrel.pack(source, tmp_path / "other", progress=False, **keywords)
    with pytest.raises(TypeError, match="source must be a vintrel.Loader"):
        vintrel.pack("not a loader", tmp_path / "x")
    closed = open_sample_loader(sample, "folders", **PLAIN)
    closed.close()
    with pytest.raises(ValueError, match="closed Loader"):
        vintrel.pack(closed, tmp_path / "y")


def test_a_manifests_label_type_and_its_shards_are_checked(sample, tmp_path):
    manifest = packed_sample(sample)
    with pytest.raises(ValueError, match="holds detection samples, label_type asks for classification"):
        vintrel.Loader.shards(manifest, label_type=vintrel.CLASSIFICATION)
    with pytest.raises(FileNotFoundError, match="no such file"):
        vintrel.Loader.shards(tmp_path / "missing.json")
    with pytest.raises(ValueError, match="shard pattern .* is not closed"):
        vintrel.Loader.shards("a-{0..3.tar")
    with pytest.raises(ValueError, match="empty list"):
        vintrel.Loader.shards([])
    (tmp_path / "gz.tar").write_bytes(b"\x1f\x8b\x08" + bytes(1000))
    with pytest.raises(vintrel.DataError, match="compressed shards \\(.tar.gz\\) are not read yet"):
        vintrel.Loader.shards(tmp_path / "gz.tar")


def test_ranks_share_the_samples_of_shards(sample):
    manifest = packed_sample(sample)
    names = []
    for rank in (0, 1):
        with vintrel.Loader.shards(manifest, **dict(PLAIN, shuffle=True, rank=rank, world_size=2)) as loader:
            names.append([name for batch in loader for name in batch.names])
    assert len(names[0]) == len(names[1]) == 20 and not set(names[0]) & set(names[1])


def test_resume_in_a_new_process_continues_bit_for_bit(sample):
    manifest = packed_sample(sample)
    options = dict(PLAIN, shuffle=True, augment=[("random_resized_crop", {"scale": (0.3, 1.0)}),
                                                "random_horizontal_flip"], seed=11)
    source = f"""
        import vintrel
        options = {options!r}
        with vintrel.Loader.shards({str(manifest)!r}, **options) as loader:
            whole = epoch_digests(iter(loader))
        with vintrel.Loader.shards({str(manifest)!r}, **options) as loader:
            epoch = iter(loader)
            first = [next(epoch), next(epoch)]
            state = loader.state_dict()
        print("STATE", json.dumps({{"state": state, "whole": whole}}))
    """
    saved = result_line(run_loader_script(source), "STATE")
    resumed = f"""
        import vintrel
        with vintrel.Loader.shards({str(manifest)!r}, **{options!r}) as loader:
            loader.load_state_dict(json.loads({json.dumps(saved['state'])!r}))
            print("REST", json.dumps(epoch_digests(iter(loader))))
    """
    rest = result_line(run_loader_script(resumed), "REST")
    assert len(rest) == len(saved["whole"]) - 2
    assert [list(x) for x in rest] == [list(x) for x in saved["whole"][2:]]


def test_python_m_vintrel_pack_packs_and_reports(sample, tmp_path):
    run = subprocess.run([sys.executable, "-W", "error", "-m", "vintrel.pack", str(tmp_path / "out"), "--folders",
                          str(sample / "folders"), "--shard-bytes", "500000"],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert "40 samples in" in run.stderr
    assert (tmp_path / "out" / "manifest.json").exists()
    again = subprocess.run([sys.executable, "-m", "vintrel.pack", str(tmp_path / "out"), "--folders",
                            str(sample / "folders")], capture_output=True, text=True, timeout=300)
    assert again.returncode == 1 and "give overwrite=True" in again.stderr
    # Imported as a module, vintrel.pack stays the function.
    imported = subprocess.run([sys.executable, "-c", "import vintrel.pack, vintrel; from vintrel import pack; "
                               "print(callable(vintrel.pack), pack is vintrel.pack)"],
                              capture_output=True, text=True, timeout=60)
    assert imported.stdout.split() == ["True", "True"], imported.stderr


def test_stats_count_what_the_loads_fetched_from_shards(sample):
    with vintrel.Loader.shards(packed_sample(sample), **PLAIN) as packed, \
            open_sample_loader(sample, "Loader", **PLAIN) as loose:
        for _ in packed:
            pass
        for _ in loose:
            pass
        fetched = packed.stats()["epoch"]["fetch"]
        assert "fetch" not in loose.stats()["epoch"]  # the loose loaders' figures keep their shape
    shards = sorted(packed_sample(sample).parent.glob("shard-*.tar"))
    # Each sample's image and label in one range, and each shard's index.
    assert fetched["reads"] == 40 + len(shards)
    members = sum(p.stat().st_size for p in shards)
    assert 0 < fetched["bytes"] < members and fetched["wall_seconds"] > 0


def test_ctrl_c_stops_a_pack_and_leaves_no_manifest(tmp_path):
    # In a subprocess: KeyboardInterrupt arrives while pack waits for its
    # thread (about half a second of work), which stops after its chunk.
    root = tmp_path / "root" / "only"
    root.mkdir(parents=True)
    picture = cv2.imencode(".jpg", np.random.default_rng(1).integers(0, 256, (512, 512, 3), dtype=np.uint8))[1]
    for k in range(300):
        (root / f"{k:04d}.jpg").write_bytes(picture.tobytes())
    source = f"""
        import _thread, threading, time, os
        import vintrel
        with vintrel.Loader.folders({str(tmp_path / 'root')!r}, augment=False, shuffle=False) as loader:
            threading.Timer(0.05, _thread.interrupt_main).start()
            started = time.monotonic()
            try:
                vintrel.pack(loader, {str(tmp_path / 'out')!r}, threads=2, progress=False)
                print("RESULT", json.dumps("finished"))
            except KeyboardInterrupt:
                print("RESULT", json.dumps(os.listdir({str(tmp_path / 'out')!r})))
    """
    left = result_line(run_loader_script(source), "RESULT")
    assert left != "finished"
    assert "manifest.json" not in left and all(name.startswith("shard-") for name in left)
