"""The produced batches are pinned bit for bit.

A pass over a small generated dataset, with a fixed seed, is reduced to one
SHA-256 over every image, box list and heatmap of every batch, in order. The
expected digests below were recorded with the straightforward pipeline (one
augmentation step at a time over the whole batch on the producer thread, each
array copied into Python); any faster way of preparing or handing over the
batches must reproduce them exactly, with any number of worker threads.

The images are PNG files made by integer arithmetic only, so their decoded
pixels do not depend on the encoder or on NumPy's random generators. The
float results do depend on the OpenCV build (its SIMD paths for blur and
resize), which is the same on every machine this project runs on.
"""

import hashlib
import json

import numpy as np
import pytest

import vintrel

from conftest import run_script

# Varied sizes, none a multiple of the heatmap's downscale, some portrait.
SIZES = ((61, 83), (70, 70), (95, 58), (47, 101), (80, 64))
ENTRIES = 35  # 4 batches of 8 and a dropped rest of 3
BATCH = 8
OUT_H, OUT_W = 52, 68  # heatmap grid 13 x 17
SEED = 20240611
CLASSES = ("cat", "dog", "bird")

EXPECTED = {
    "detection": "c76dabbf7761bae98a5bc210e16acbada7c0b41716db1fbcba664d8ffb3d8ee2",
    "classification": "aeb264252c0a57c70f13ec86e5549dbd1302a3814b31e5459c4fd83e6188fd77",
}


def textured_image(index):
    rows, cols = SIZES[index % len(SIZES)]
    r = np.arange(rows, dtype=np.int64)[:, None]
    c = np.arange(cols, dtype=np.int64)[None, :]
    # A smooth gradient plus a scrambled term, so blurs and resizes change
    # most pixels and no two images are alike.
    blue = (index * 11 + r * 2 + c + (r * c * 7 + index) % 13 * 9) % 256
    green = (index * 5 + r * 3 + (r * 31 + c * 17 + index * 3) % 41 * 5) % 256
    red = (index * 23 + c * 3 + (r + c * c + index) % 29 * 7) % 256
    return np.stack(np.broadcast_arrays(blue, green, red), axis=-1).astype(np.uint8)


def boxes_of(index):
    rows, cols = SIZES[index % len(SIZES)]
    boxes = [(CLASSES[index % 3], 1 + index % 9, 2 + index % 5, cols - 3 - index % 7,
              rows // 2 + index % 11)]
    if index % 3:
        # A second box, sometimes thinner than one heatmap cell.
        boxes.append((CLASSES[(index + 1) % 3], cols // 3, rows // 4,
                      cols // 3 + 2 + (index % 4) * 6, rows - 2))
    return boxes


def write_dataset(root):
    import cv2

    (root / "images").mkdir(parents=True)
    (root / "annotations").mkdir()
    detection, classification = [], []
    for i in range(ENTRIES):
        name = f"d{i:03d}"
        assert cv2.imwrite(str(root / "images" / f"{name}.png"), textured_image(i))
        objects = "".join(
            f"<object><name>{n}</name><bndbox><xmin>{x0}</xmin><ymin>{y0}</ymin>"
            f"<xmax>{x1}</xmax><ymax>{y1}</ymax></bndbox></object>"
            for n, x0, y0, x1, y1 in boxes_of(i))
        (root / "annotations" / f"{name}.xml").write_text(f"<annotation>{objects}</annotation>\n")
        detection.append(name)
        classification.append(f"{name} {i % 4 + 1}")
    (root / "det.txt").write_text("\n".join(detection) + "\n")
    (root / "cls.txt").write_text("\n".join(classification) + "\n")
    (root / "classes.txt").write_text("\n".join(CLASSES) + "\n")


# Run in a fresh interpreter: the pass number, and so every random draw,
# depends on how many passes the process started before.
PASS_DIGESTS = """
import hashlib, json
import numpy as np

def array_bytes(array):
    array = np.asarray(array)
    return repr((array.shape, str(array.dtype))).encode() + np.ascontiguousarray(array).tobytes()

def one_pass(list_file, label_type, heatmap, take):
    loader = vintrel.args_init({batch}, {out_h}, {out_w}, {root!r} + "/images", {root!r} + "/annotations/",
                               {root!r} + "/" + list_file, {root!r} + "/classes.txt", ".png",
                               label_type, ".xml", heatmap, True, {threads}, False)
    loader.set_seed({seed})
    vintrel.start_producer(loader)
    digest = hashlib.sha256()
    batches = 0
    while True:
        try:
            batch = take()
        except StopIteration:
            break
        batches += 1
        for slot, image in enumerate(batch.images):
            digest.update(array_bytes(image))
            if label_type == vintrel.DETECTION:
                digest.update(array_bytes(np.array(batch.box_labels[slot], np.float32)))
                for heatmap_map in batch.heatmap_labels[slot]:
                    digest.update(array_bytes(heatmap_map))
            else:
                digest.update(repr(batch.class_labels[slot]).encode())
    return digest.hexdigest(), batches

result = {{
    "detection": one_pass("det.txt", vintrel.DETECTION, True, vintrel.next_batch_detection),
    "classification": one_pass("cls.txt", vintrel.CLASSICATION, False,
                               vintrel.next_batch_classification),
}}
print("DIGESTS " + json.dumps(result))
"""


def pass_digests(root, threads):
    script = PASS_DIGESTS.format(batch=BATCH, out_h=OUT_H, out_w=OUT_W, root=str(root),
                                 threads=threads, seed=SEED)
    result = run_script(script, timeout=120)
    assert result.returncode == 0, result.stderr
    line = next(l for l in result.stdout.splitlines() if l.startswith("DIGESTS "))
    return {kind: tuple(value) for kind, value in json.loads(line[len("DIGESTS "):]).items()}


@pytest.fixture(scope="module")
def digest_root(tmp_path_factory):
    root = tmp_path_factory.mktemp("digests")
    write_dataset(root)
    return root


@pytest.mark.parametrize("threads", [1, 2, 3])
def test_pass_is_bit_identical_to_the_recorded_one(digest_root, threads):
    digests = pass_digests(digest_root, threads)
    for kind, expected in EXPECTED.items():
        digest, batches = digests[kind]
        assert batches == ENTRIES // BATCH, kind
        assert digest == expected, f"{kind} pass with thread_num {threads}"


def test_the_digest_sees_a_changed_seed(digest_root):
    # Guards the test itself: a digest that ignored the pixels would pass
    # whatever the pipeline produced.
    script = PASS_DIGESTS.format(batch=BATCH, out_h=OUT_H, out_w=OUT_W, root=str(digest_root),
                                 threads=2, seed=SEED + 1)
    result = run_script(script, timeout=120)
    assert result.returncode == 0, result.stderr
    line = next(l for l in result.stdout.splitlines() if l.startswith("DIGESTS "))
    digests = json.loads(line[len("DIGESTS "):])
    for kind, expected in EXPECTED.items():
        assert digests[kind][0] != expected, kind
