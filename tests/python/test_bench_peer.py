"""The benchmark's peers must do the module's work: bench/peer_dataset.py's
transforms are checked against vintrel's own output on a batch prepared
without random augmentation, and its random geometry against the pixels it
moves; the thread-pool peer (bench/peer_pool.py) must assemble exactly
PeerDataset's samples into batches. None of this needs torch."""

import subprocess
import sys
import textwrap
from pathlib import Path

import cv2
import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
import peer_dataset as peer  # noqa: E402
import peer_pool  # noqa: E402

pytestmark = pytest.mark.slow  # benchmark-peer checks: scripts/test.sh runs them

BENCH_DIR = Path(__file__).resolve().parents[2] / "bench"

OUT_W, OUT_H = 320, 240
CLASSES = ["dog", "car", "person"]

# (image width, height, objects as (class, xmin, ymin, xmax, ymax)). Sizes
# that are not multiples of the output make the box scaling truncate; the
# boxes include two sharing a centre cell (the later one wins), one narrower
# than a grid cell, one on the image border, and an image without objects.
SAMPLES = [
    (200, 150, [("dog", 20, 30, 120, 110), ("car", 22, 31, 123, 110), ("person", 150, 10, 152, 140)]),
    (123, 97, [("car", 0, 0, 123, 97), ("dog", 60, 40, 90, 70)]),
    (150, 200, []),
]


def write_voc(path, objects):
    parts = ["<annotation><filename>x</filename>"]
    for name, x0, y0, x1, y1 in objects:
        parts.append(f"<object><name>{name}</name><bndbox><xmin>{x0}</xmin><ymin>{y0}</ymin>"
                     f"<xmax>{x1}</xmax><ymax>{y1}</ymax></bndbox></object>")
    parts.append("</annotation>")
    path.write_text("".join(parts))


def smooth_image(rng, width, height):
    noise = rng.integers(0, 256, size=(height, width, 3), dtype=np.uint8)
    return cv2.GaussianBlur(noise, (7, 7), 2.0)


@pytest.fixture
def dataset(tmp_path):
    """A small VOC-style dataset; PNG so that both sides decode the same pixels."""
    rng = np.random.default_rng(5)
    images, labels = tmp_path / "images", tmp_path / "labels"
    images.mkdir()
    labels.mkdir()
    names = []
    for i, (width, height, objects) in enumerate(SAMPLES):
        name = f"s{i}"
        cv2.imwrite(str(images / f"{name}.png"), smooth_image(rng, width, height))
        write_voc(labels / f"{name}.xml", objects)
        names.append(name)
    (tmp_path / "list.txt").write_text("\n".join(names) + "\n")
    (tmp_path / "class.txt").write_text("\n".join(CLASSES) + "\n")
    return tmp_path


def vintrel_record(root):
    vintrel = pytest.importorskip("vintrel")
    loader = vintrel.args_init(len(SAMPLES), OUT_H, OUT_W, str(root / "images"),
                               str(root / "labels") + "/", str(root / "list.txt"),
                               str(root / "class.txt"), ".png", vintrel.DETECTION, "xml",
                               True, False, 1, False)
    loader.set_batch_data_multi_thread(0)
    loader.normalize(list(map(float, peer.BGR_MEAN)), list(map(float, peer.BGR_STD)))
    loader.resized()
    loader.create_heatmap(peer.HEATMAP_DOWNSCALE, float(peer.HEATMAP_SIGMA))
    return vintrel.transform_detection_data_to_python(loader.get_batch_data())


def peer_samples(root):
    dataset = peer.PeerDataset(str(root / "images"), str(root / "labels"), str(root / "list.txt"),
                               str(root / "class.txt"), OUT_W, OUT_H, ".png", augment=False)
    return [dataset[i] for i in range(len(dataset))]


def test_peer_prepares_what_the_module_prepares(dataset):
    record = vintrel_record(dataset)
    samples = peer_samples(dataset)
    assert len(record.images) == len(samples) == len(SAMPLES)
    for i, (image, rows, heatmaps) in enumerate(samples):
        ours = record.images[i]
        assert (image.shape, image.dtype) == (ours.shape, ours.dtype), f"sample {i}"
        np.testing.assert_allclose(image, ours, rtol=0, atol=1e-4, err_msg=f"image {i}")

        ours_rows = np.array(record.box_labels[i], dtype=np.float32).reshape(-1, 5)
        assert rows.dtype == np.float32
        np.testing.assert_array_equal(rows, ours_rows, err_msg=f"box rows {i}")

        ours_maps = np.stack(record.heatmap_labels[i])
        assert (heatmaps.shape, heatmaps.dtype) == (ours_maps.shape, ours_maps.dtype), f"sample {i}"
        for m in range(5):
            np.testing.assert_allclose(heatmaps[m], ours_maps[m], rtol=0, atol=1e-5,
                                       err_msg=f"heatmap {m} of sample {i}")


def test_heatmap_worked_values():
    # Box (10, 12, 30, 13) on a 64 x 64 image: centre cell (3, 4), offsets
    # 0.5 and 0.125, height under one cell; box (8, 8, 24, 24) peaks at 1.
    boxes = np.array([[10, 12, 30, 13, 1], [40, 40, 56, 56, 2]], dtype=np.int64)
    maps = peer.create_heatmaps(boxes, 64, 64)[..., 0]
    assert maps.shape == (5, 16, 16)
    assert maps[1, 3, 4] == pytest.approx(0.5)
    assert maps[2, 3, 4] == pytest.approx(0.125)
    assert maps[3, 3, 4] == pytest.approx(np.log(5.0001), abs=1e-6)
    assert maps[4, 3, 4] == pytest.approx(np.log(0.0001), abs=1e-5)
    assert maps[0, 12, 12] == pytest.approx(1.0)
    assert maps[0].max() <= 1.0
    assert np.count_nonzero(maps[1:]) == 4 + 2  # two offsets are exactly 0 at the second box


def random_box_image(rng, width, height):
    """A black image with one white rectangle and its box (exclusive max)."""
    x0, y0 = int(rng.integers(0, width // 2)), int(rng.integers(0, height // 2))
    x1, y1 = int(rng.integers(x0 + 3, width)), int(rng.integers(y0 + 3, height))
    image = np.zeros((height, width, 3), dtype=np.uint8)
    image[y0:y1, x0:x1] = 255
    return image, np.array([[x0, y0, x1, y1, 1]], dtype=np.int64)


def white_extent(image):
    ys, xs = np.nonzero(image[:, :, 0])
    return [xs.min(), ys.min(), xs.max() + 1, ys.max() + 1]


@pytest.mark.parametrize("name, operation", [
    ("horizontal", peer.flip_horizontal),
    ("vertical", peer.flip_vertical),
    ("clockwise", lambda im, b: peer.rotate_90(im, b, cv2.ROTATE_90_CLOCKWISE)),
    ("half turn", lambda im, b: peer.rotate_90(im, b, cv2.ROTATE_180)),
    ("counter-clockwise", lambda im, b: peer.rotate_90(im, b, cv2.ROTATE_90_COUNTERCLOCKWISE)),
])
def test_boxes_follow_the_pixels(name, operation):
    rng = np.random.default_rng(len(name))
    for trial in range(5):
        image, boxes = random_box_image(rng, 61, 37)
        moved, moved_boxes = operation(image, boxes)
        assert list(moved_boxes[0, :4]) == white_extent(moved), f"{name}, trial {trial}"
        assert moved_boxes[0, 4] == 1


class ScriptedDraws:
    def __init__(self, values):
        self.values = list(values)

    def draw(self):
        return self.values.pop(0)

    def odd(self):
        return self.draw() % 2 == 1


@pytest.mark.parametrize("draws, expected_flips", [
    ([5, 1], ["vertical"]),          # code 0, its own draw odd
    ([5, 2], []),                    # code 0, its own draw even
    ([1, 3], ["horizontal"]),        # code 1
    ([7, 1, 1], ["vertical", "horizontal"]),  # code 2: both, each with its own draw
    ([3], []), ([9], []),            # codes 3 and 4
])
def test_rand_flip_choices(draws, expected_flips):
    image, boxes = random_box_image(np.random.default_rng(1), 40, 30)
    expected_image, expected_boxes = image, boxes
    for flip in expected_flips:
        op = peer.flip_vertical if flip == "vertical" else peer.flip_horizontal
        expected_image, expected_boxes = op(expected_image, expected_boxes)
    scripted = ScriptedDraws(draws)
    out_image, out_boxes = peer.rand_flip(image, boxes, scripted)
    assert scripted.values == []
    np.testing.assert_array_equal(out_image, expected_image)
    np.testing.assert_array_equal(out_boxes, expected_boxes)


@pytest.mark.parametrize("value, offset, expected", [
    (250, 20, 255), (10, -20, 0), (100, 80, 180), (100, -80, 20), (0, 0, 0),
])
def test_brightness_saturates(value, offset, expected):
    image = np.full((2, 3, 3), value, dtype=np.uint8)
    out = peer.brighten(image, offset)
    assert out.dtype == np.uint8
    assert (out == expected).all()


@pytest.mark.parametrize("draws, kernel", [
    ([2], None),        # even gate: no blur
    ([1, 0], None),     # kernel 1 changes nothing
    ([1, 1], 2), ([1, 3], 4),
    ([1, 4], None),     # kernel 5: no blur with size 7
])
def test_rand_blur_kernel(draws, kernel):
    image = smooth_image(np.random.default_rng(2), 20, 16)
    out = peer.rand_blur(image, ScriptedDraws(draws))
    expected = image if kernel is None else cv2.blur(image, (kernel, kernel))
    np.testing.assert_array_equal(out, expected)


def listed_dataset(root, names, augment=True):
    (root / "epoch.txt").write_text("\n".join(names) + "\n")
    return peer.PeerDataset(str(root / "images"), str(root / "labels"), str(root / "epoch.txt"),
                            str(root / "class.txt"), OUT_W, OUT_H, ".png", seed=11,
                            augment=augment)


@pytest.mark.parametrize("entries, batch_size, window", [
    (7, 2, 3),    # window not a multiple of the batch; the odd last sample dropped
    (6, 3, None), # default window (two batches) larger than the epoch
    (5, 1, 1),    # one sample in flight at a time
])
def test_pool_batches_hold_the_samples_in_list_order(dataset, entries, batch_size, window):
    # Repeated names draw different augmentations (each index seeds its own
    # stream), so a sample out of place shows.
    names = [f"s{i % len(SAMPLES)}" for i in range(entries)]
    data = listed_dataset(dataset, names)
    batches = list(peer_pool.pool_batches(data, batch_size=batch_size, workers=2, window=window))
    assert len(batches) == entries // batch_size
    for b, (images, boxes, heatmaps) in enumerate(batches):
        expected = [data[b * batch_size + j] for j in range(batch_size)]
        assert images.shape == (batch_size, OUT_H, OUT_W, 3) and images.dtype == np.float32
        assert images.flags.c_contiguous
        assert heatmaps.shape == (batch_size, 5, OUT_H // 4, OUT_W // 4)
        assert heatmaps.dtype == np.float32
        assert len(boxes) == batch_size
        for j, (image, rows, maps) in enumerate(expected):
            np.testing.assert_array_equal(images[j], image, err_msg=f"batch {b} image {j}")
            np.testing.assert_array_equal(boxes[j], rows, err_msg=f"batch {b} boxes {j}")
            np.testing.assert_array_equal(heatmaps[j], maps[..., 0], err_msg=f"batch {b} maps {j}")


def test_pool_batches_match_the_dataloader_collate_layout(dataset):
    # Both peers hand the consumer the same arrays for the same samples.
    data = listed_dataset(dataset, ["s0", "s1", "s2", "s1"])
    (images, boxes, heatmaps), = peer_pool.pool_batches(data, batch_size=4)
    stacked = peer.stack_samples([data[i] for i in range(4)])
    np.testing.assert_array_equal(images, stacked[0])
    np.testing.assert_array_equal(heatmaps, stacked[2])
    assert [b.shape for b in boxes] == [b.shape for b in stacked[1]] == [(3, 5), (2, 5), (0, 5), (2, 5)]


def test_pool_batches_raise_a_sample_error(dataset):
    # A missing image must end the epoch with its error, not hang or skip;
    # run apart because a broken pool could hang.
    script = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(BENCH_DIR)!r})
        import peer_dataset, peer_pool
        root = {str(dataset)!r}
        with open(root + "/epoch.txt", "w") as f:
            f.write("s0\\ns1\\nmissing\\ns2\\n")
        data = peer_dataset.PeerDataset(root + "/images", root + "/labels", root + "/epoch.txt",
                                        root + "/class.txt", 64, 48, ".png")
        batches = peer_pool.pool_batches(data, batch_size=2, window=4)
        print("first", next(batches)[0].shape[0])
        try:
            next(batches)
        except FileNotFoundError as e:
            print("error", e)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "first 2"
    assert lines[1].startswith("error cannot read image") and "missing.png" in lines[1]
