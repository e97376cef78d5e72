"""The same images through the VOC, COCO and YOLO readers give the same
batches, bit for bit, with and without the random chain; class folders give
the classes of the classification list. Uses a small sample set made by the
generator, which writes all four layouts."""

import sys
from pathlib import Path

import numpy as np
import pytest

import vintrel

REPO_ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO_ROOT / "tools"))
import make_sample_data as gen  # noqa: E402


@pytest.fixture(scope="module")
def sample(tmp_path_factory) -> Path:
    return Path(gen.ensure_dataset(tmp_path_factory.mktemp("formats"), count=40, quiet=True)).parent


def loaders(root: Path, **kw):
    voc, images = root / "VOCdevkit", str(root / "VOCdevkit" / "VOC2012" / "JPEGImages")
    return {
        "voc": vintrel.Loader(str(voc / "VOC2012/ImageSets/Main/train.txt"), str(voc / "class.txt"), images,
                              str(voc / "VOC2012/Annotations"), **kw),
        "coco": vintrel.Loader.coco(images, root / "coco" / "instances_train.json", **kw),
        "yolo": vintrel.Loader.yolo(images, root / "yolo" / "labels", root / "yolo" / "names.txt", **kw),
    }


@pytest.mark.parametrize("augment", [False, True], ids=["plain", "random-chain"])
@pytest.mark.parametrize("exact", [True, False], ids=["exact", "fast"])
def test_voc_coco_and_yolo_give_identical_batches(sample, augment, exact):
    sources = loaders(sample, batch_size=6, size=(96, 128), heatmap=True, seed=11, augment=augment,
                      exact=exact, threads=2)
    assert sources["coco"].classes == sources["yolo"].classes == sources["voc"].classes
    epochs = {name: list(source) for name, source in sources.items()}
    assert len(epochs["voc"]) == len(sources["voc"]) == 6
    for batches in zip(*epochs.values()):
        reference = batches[0]
        assert sum(len(boxes) for boxes in reference.boxes) > 0
        for other in batches[1:]:
            np.testing.assert_array_equal(other.images, reference.images)
            np.testing.assert_array_equal(other.heatmaps, reference.heatmaps)
            for mine, theirs in zip(other.boxes, reference.boxes):
                np.testing.assert_array_equal(mine, theirs)
    for source in sources.values():
        source.close()


def test_class_folders_give_the_classification_list_classes(sample):
    voc = sample / "VOCdevkit"
    classes = (voc / "class.txt").read_text().split("\n")[:-1]
    wanted = {}
    for line in (voc / "VOC2012/ImageSets/Main/train_cls.txt").read_text().splitlines():
        name, label = line.split(" ")
        wanted[name] = classes[int(label) - 1]
    with vintrel.Loader.folders(sample / "folders", batch_size=8, size=(32, 32), shuffle=False,
                                drop_last=False) as folders:
        assert folders.classes == sorted(classes)
        seen = {}
        for batch in folders:
            assert batch.labels.dtype == np.int64 and batch.boxes is None
            for name, label in zip(batch.names, batch.labels):
                folder, file_name = name.split("/")
                assert folders.classes[label - 1] == folder
                seen[file_name.rsplit(".", 1)[0]] = folder
    assert seen == wanted
