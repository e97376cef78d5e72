"""vintrel.presets: the Loader keywords of the ImageNet and YOLO-family
recipes, as dicts that loaders over the sample data take as they are."""

import math
import subprocess
import sys

import cv2
import numpy as np
import pytest

import vintrel
from conftest import open_sample_loader, sample_layouts, skip_unless_built

IMAGENET_MEAN, IMAGENET_STD = (0.485, 0.456, 0.406), (0.229, 0.224, 0.225)

# What each recipe sets, written out from its description.
RECIPES = {
    ("imagenet", True): dict(
        size=(224, 224), channels="RGB", mean=IMAGENET_MEAN, std=IMAGENET_STD, shuffle=True, drop_last=True,
        augment=[("random_resized_crop", {"scale": (0.08, 1.0), "ratio": (3 / 4, 4 / 3)}), "random_horizontal_flip",
                 ("color_jitter", {"brightness": 0.4, "contrast": 0.4, "saturation": 0.4})]),
    ("imagenet", False): dict(
        size=(224, 224), channels="RGB", mean=IMAGENET_MEAN, std=IMAGENET_STD, shuffle=False, drop_last=False,
        augment=False, resize="cover", crop_fraction=0.875),
    ("yolo", True): dict(
        size=(640, 640), channels="RGB", mean=(0, 0, 0), std=(1, 1, 1), shuffle=True, drop_last=True,
        resize="letterbox", pad_value=114,
        augment=[("mosaic", {"p": 1.0}), ("random_affine", {"degrees": 0.0, "translate": 0.1, "scale": 0.5, "shear": 0.0}),
                 ("random_hsv", {"h": 0.015, "s": 0.7, "v": 0.4}), "random_horizontal_flip"]),
    ("yolo", False): dict(
        size=(640, 640), channels="RGB", mean=(0, 0, 0), std=(1, 1, 1), shuffle=False, drop_last=False,
        resize="letterbox", pad_value=114, augment=False),
}


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    return sample_layouts(tmp_path_factory.mktemp("presets"), 24)


def test_the_submodule_is_reachable_every_way_and_keeps_the_module_whole():
    run = subprocess.run([sys.executable, "-c",
                          "import vintrel.presets, vintrel\n"
                          "from vintrel import presets\n"
                          "import vintrel.presets as p\n"
                          "assert p is presets is vintrel.presets\n"
                          "assert vintrel.Loader and vintrel.STEPS and vintrel.args_init\n"
                          "print(sorted(n for n in vars(presets) if not n.startswith('_')))"],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "['imagenet', 'yolo']"


@pytest.mark.parametrize("name, train", list(RECIPES))
def test_each_preset_is_its_recipe(name, train):
    got = getattr(vintrel.presets, name)(train=train)
    assert got == RECIPES[(name, train)]
    # A new dict each call: changing one changes no other.
    got["augment"] = None
    assert getattr(vintrel.presets, name)(train=train) == RECIPES[(name, train)]


@pytest.mark.parametrize("name", ["imagenet", "yolo"])
def test_size_is_the_output_side(name):
    assert getattr(vintrel.presets, name)(96)["size"] == (96, 96)
    assert getattr(vintrel.presets, name)(size=np.int64(32), train=False)["size"] == (32, 32)


@pytest.mark.parametrize("name, size, error, message", [
    ("imagenet", 0, ValueError, "presets.imagenet: size must be from 1 to 32768, got 0"),
    ("yolo", -640, ValueError, "presets.yolo: size must be from 1 to 32768, got -640"),
    ("imagenet", 10 ** 20, ValueError, "got 100000000000000000000"),
    ("imagenet", 224.0, TypeError, "presets.imagenet: size must be an int, got float"),
    ("yolo", True, TypeError, "presets.yolo: size must be an int, got bool"),
    ("yolo", (640, 640), TypeError, "got tuple"),
    ("imagenet", "224", TypeError, "got str"),
    # The picture a recipe makes on the way must be one a loader can have.
    ("imagenet", 7169, ValueError, "the picture the centre is cut from, 8194 x 8194) has more than 67108864 pixels"),
    ("yolo", 4097, ValueError, "its mosaic canvas 8194 x 8194) has more than 67108864 pixels"),
])
def test_a_size_the_recipe_cannot_use_is_refused_naming_it(name, size, error, message):
    with pytest.raises(error) as raised:
        getattr(vintrel.presets, name)(size)
    assert message in str(raised.value)


@pytest.mark.parametrize("name", ["imagenet", "yolo"])
@pytest.mark.parametrize("train", [None, 0, 1, "yes"])
def test_train_is_a_bool_as_the_loaders_flags_are(name, train):
    with pytest.raises(TypeError, match=f"presets.{name}: train must be a bool"):
        getattr(vintrel.presets, name)(train=train)
    assert getattr(vintrel.presets, name)(train=np.bool_(False))["shuffle"] is False


def test_largest_sizes_are_taken():
    assert vintrel.presets.imagenet(7168)["size"] == (7168, 7168)
    assert vintrel.presets.yolo(4096)["size"] == (4096, 4096)


def test_imagenet_training_loader_runs_on_class_folders(sample):
    keywords = vintrel.presets.imagenet(64, train=True)
    with open_sample_loader(sample, "folders", batch_size=8, seed=3, **keywords) as loader:
        batches = list(loader)
        config = loader.state_dict()["config"]
    assert len(batches) == 24 // 8
    assert all(b.images.shape == (8, 64, 64, 3) and b.images.dtype == np.float32 for b in batches)
    assert config["channels"] == "RGB" and config["mean"] == "0.485000014,0.456,0.405999988"
    assert config["augment"].startswith("random_resized_crop(scale=0.080000000000000002:1,ratio=0.75:1.3333")
    assert "random_horizontal_flip(0),color_jitter(brightness=0.40000000000000002" in config["augment"]
    names = [n for b in batches for n in b.names]
    assert sorted(names) != names and len(set(names)) == 24  # shuffled, each image once
    # RGB statistics undone give 8-bit values.
    pixels = np.concatenate([b.images for b in batches]) * IMAGENET_STD + IMAGENET_MEAN
    assert -0.01 < pixels.min() and pixels.max() < 1.01


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return 99.0 if mse == 0 else 10 * math.log10(255.0 ** 2 / mse)


def test_imagenet_validation_loader_is_the_centre_of_the_covering_resize(sample):
    skip_unless_built(keywords=("resize", "crop_fraction"))
    keywords = vintrel.presets.imagenet(64, train=False)
    with open_sample_loader(sample, "folders", batch_size=5, **keywords) as loader:
        batches = list(loader)
    assert [len(b.images) for b in batches] == [5, 5, 5, 5, 4]  # every image, a last short batch
    folders = sample / "folders"
    listed = sorted(f"{c.name}/{p.name}" for c in folders.iterdir() if c.is_dir() for p in c.iterdir())
    names = [n for b in batches for n in b.names]
    assert sorted(names) == listed
    for batch in batches:
        for name, image in zip(batch.names, batch.images):
            got = np.clip(np.rint((image * IMAGENET_STD + IMAGENET_MEAN) * 255), 0, 255).astype(np.uint8)
            photo = cv2.cvtColor(cv2.imread(str(folders / name)), cv2.COLOR_BGR2RGB)
            h, w = photo.shape[:2]
            scale = (64 / 0.875) / min(h, w)
            resized = cv2.resize(photo, (round(w * scale), round(h * scale)), interpolation=cv2.INTER_AREA)
            top, left = (resized.shape[0] - 64) // 2, (resized.shape[1] - 64) // 2
            assert psnr(got, resized[top:top + 64, left:left + 64]) > 24, name


def test_yolo_validation_loader_letterboxes_with_the_pad_value(sample):
    skip_unless_built(keywords=("resize", "pad_value"))
    keywords = vintrel.presets.yolo(64, train=False)
    with open_sample_loader(sample, "yolo", batch_size=6, **keywords) as loader:
        batch = next(iter(loader))
    for image, boxes, name in zip(batch.images, batch.boxes, batch.names):
        assert 0 <= image.min() and image.max() <= 1
        photo = cv2.imread(str(sample / "VOCdevkit/VOC2012/JPEGImages" / name))
        h, w = photo.shape[:2]
        content = (round(64 * h / max(h, w)), round(64 * w / max(h, w)))
        pad = ((64 - content[0]) // 2, (64 - content[1]) // 2)
        if max(pad) > 1:
            # Well inside the pad band (a pixel of rounding either way): 114 / 255.
            band = image[:pad[0] - 1] if pad[0] > 1 else image[:, :pad[1] - 1]
            assert np.abs(band - 114 / 255).max() < 1e-6, name
        assert len(boxes) and np.all(boxes[:, 0:4] >= 0) and np.all(boxes[:, 0:4] <= 1)
        rows = boxes[:, [1, 3]] * 64
        cols = boxes[:, [0, 2]] * 64
        assert rows.min() >= pad[0] - 1 and rows.max() <= 64 - pad[0] + 1, name
        assert cols.min() >= pad[1] - 1 and cols.max() <= 64 - pad[1] + 1, name


def test_yolo_training_loader_runs_on_the_yolo_layout(sample):
    skip_unless_built(keywords=("resize", "pad_value"), steps=("mosaic", "random_affine", "random_hsv"))
    keywords = vintrel.presets.yolo(64, train=True)
    with open_sample_loader(sample, "yolo", batch_size=4, seed=2, **keywords) as loader:
        batches = list(loader)
    assert len(batches) == 6
    for batch in batches:
        assert batch.images.shape == (4, 64, 64, 3)
        assert 0 <= batch.images.min() and batch.images.max() <= 1
        for boxes in batch.boxes:
            assert np.all(boxes[:, 0:4] >= 0) and np.all(boxes[:, 0:4] <= 1)
            assert np.all(boxes[:, 2] >= boxes[:, 0]) and np.all(boxes[:, 3] >= boxes[:, 1])
