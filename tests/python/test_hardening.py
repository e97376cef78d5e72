"""Input no computation can use is refused with an error naming it, and
nothing a loader call leaves behind reaches a later call or a snapshot.

- Index files that are not regular files are refused before they are
  opened (a FIFO would block inside open() holding the GIL, /dev/zero would
  be read until memory runs out): those cases run in a subprocess.
- Boxes of every kind stay finite through the batch-wide operations.
- Loading a sample drops the heatmaps of the image it held before.
- A snapshot from get_batch_data keeps its pixels whatever the loader does
  next (the buffers are copy-on-write).
- A classification entry without a label is a DataError naming it.
- NaN, infinite and denormal statistics, unusable sigmas and thresholds, a
  label type outside the enumeration, NUL characters in paths and output
  sizes no batch can have are ValueErrors naming the value.
- An augmentation failure names the batch's images, memory exhaustion is a
  MemoryError; arrays made from a loader's batch are copies that later
  loader operations leave alone.
"""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

import vintrel
from conftest import CHILD_HELPERS, open_loader, run_script, voc_xml

pytestmark = pytest.mark.sanitize

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
BGR_MEAN = [0.406, 0.456, 0.485]
BGR_STD = [0.225, 0.224, 0.229]


def loaded(data, batch_size=4, begin=0, **options):
    loader = data.loader(batch_size, **options)
    loader.set_batch_data_multi_thread(begin)
    return loader


def convert(samples):
    return vintrel.transform_detection_data_to_python(samples)


# ---- index files that are not regular files ---------------------------------

# Configures a loader from the arguments in argv[1] (JSON, label type as an
# int) and prints the outcome. The list and class paths may name a FIFO or a
# device: before they were refused, this blocked or ran out of memory, so it
# runs in its own interpreter with a memory cap and a timeout.
CONFIGURE = """
import json, resource, sys
resource.setrlimit(resource.RLIMIT_AS, (1 << 31, 1 << 31))
args = json.loads(sys.argv[1])
args[8] = vintrel.LABEL_TYPE(args[8])
try:
    loader = vintrel.args_init(*args)
    print("configured", loader.get_epoch_size())
except Exception as error:
    print(type(error).__name__, error)
"""


def configure_in_child(args) -> str:
    args = list(args)
    args[8] = int(args[8])
    result = subprocess.run([sys.executable, "-c", CHILD_HELPERS + CONFIGURE, json.dumps(args)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout


@pytest.mark.skipif(UNDER_ASAN, reason="the memory cap of the child does not work with ASan's shadow memory")
@pytest.mark.parametrize("which", ["list", "class"])
@pytest.mark.parametrize("kind", ["FIFO", "/dev/zero", "folder"])
def test_index_files_that_are_not_regular_files_are_refused_at_once(make_dataset, tmp_path, which, kind):
    data = make_dataset(3)
    path = str(tmp_path / "odd")
    if kind == "FIFO":
        os.mkfifo(path)
    elif kind == "folder":
        os.mkdir(path)
    else:
        path = kind
    args = list(data.loader_args(2))
    args[5 if which == "list" else 6] = path
    # FileNotFoundError, as for a missing file: callers that catch that for
    # a wrong path catch this too.
    caller = "get_image_name" if which == "list" else "get_label_map"
    assert configure_in_child(args) == f"FileNotFoundError {caller}: {path}: not a regular file\n"


@pytest.mark.skipif(UNDER_ASAN, reason="the memory cap of the child does not work with ASan's shadow memory")
def test_class_file_fifo_is_only_reported_for_classification(make_dataset, tmp_path):
    data = make_dataset(3, vintrel.CLASSICATION)
    fifo = str(tmp_path / "classes.fifo")
    os.mkfifo(fifo)
    args = list(data.loader_args(2))
    args[6] = fifo
    assert configure_in_child(args) == f"get_label_map: {fifo}: not a regular file\nconfigured 3\n"


# ---- finite targets --------------------------------------------------------------

# Boxes of every kind on a 32 x 24 image: zero width or height, on each
# border, partly and wholly outside, and as large as the VOC reader allows.
ODD_BOXES = [
    ("cat", 5, 5, 5, 9), ("dog", 3, 7, 12, 7), ("bird", 0, 0, 32, 24), ("cat", 0, 10, 4, 24),
    ("dog", 28, 0, 32, 5), ("bird", -10, -10, -2, -3), ("cat", 40, 30, 50, 45), ("dog", -5, 20, 6, 30),
    ("bird", -(1 << 20), -(1 << 20), 1 << 20, 1 << 20), ("cat", 31, 23, 32, 24),
]


def assert_finite(record, where):
    for index, image in enumerate(record.images):
        assert np.isfinite(image).all(), f"{where}: image {index}"
    for index, rows in enumerate(record.box_labels):
        assert np.isfinite(np.asarray(rows, dtype=np.float32)).all(), f"{where}: boxes {index}: {rows}"
        for row in rows:
            assert row[0] <= row[2] and row[1] <= row[3], f"{where}: inverted box {row}"
    for index, maps in enumerate(record.heatmap_labels):
        for map_index, heatmap in enumerate(maps):
            assert np.isfinite(heatmap).all(), f"{where}: heatmap {map_index} of sample {index}"


BATCH_STEPS = [
    ("rand_crop(0.0)", lambda l: l.rand_crop(0.0)),
    ("center_crop(0.0)", lambda l: l.center_crop(0.0)),
    ("rand_crop(-1.0)", lambda l: l.rand_crop(-1.0)),
    ("rand_scale", lambda l: l.rand_scale()),
    ("rand_rotate_90", lambda l: l.rand_rotate_90()),
    ("rand_rotate_angle", lambda l: l.rand_rotate_angle()),
    ("rand_flip", lambda l: l.rand_flip()),
    ("rand_brightness", lambda l: l.rand_brightness()),
    ("rand_blur", lambda l: l.rand_blur()),
    ("normalize", lambda l: l.normalize(BGR_MEAN, BGR_STD)),
    ("resized", lambda l: l.resized()),
]


def test_odd_boxes_stay_finite_after_every_batch_wide_step(make_dataset):
    data = make_dataset(16)
    for index in range(16):
        boxes = ODD_BOXES[index % 5:] + ODD_BOXES[:index % 5]
        data.annotation_path(index).write_text(voc_xml(boxes))
    rng = np.random.default_rng(11)
    for trial in range(12):
        loader = data.loader(16, out_h=20, out_w=28, heatmap=True)
        loader.set_seed(trial)
        loader.set_batch_data_multi_thread(0)
        where = f"trial {trial}"
        for number in rng.permutation(len(BATCH_STEPS)):
            name, step = BATCH_STEPS[number]
            step(loader)
            where += " > " + name
            loader.create_heatmap(4, 2.65)
            assert_finite(convert(loader.get_batch_data()), where)


# ---- loader state --------------------------------------------------------------

def test_loading_a_batch_drops_the_heatmaps_of_the_one_before(detection_data):
    loader = loaded(detection_data, batch_size=8, out_h=24, out_w=32)
    loader.create_heatmap(4, 2.65)
    assert len(convert(loader.get_batch_data()).heatmap_labels) == 8
    loader.set_batch_data_multi_thread(8)
    record = convert(loader.get_batch_data())
    assert record.heatmap_labels == []  # no stale maps of batch 0
    np.testing.assert_array_equal(record.images[0], detection_data.image(8))


SNAPSHOT_OPERATIONS = {
    "horizonta_flip": lambda l: l.horizonta_flip(),
    "vertical_flip": lambda l: l.vertical_flip(),
    "rand_flip": lambda l: l.rand_flip(),
    "rand_brightness": lambda l: l.rand_brightness(),
    "rand_blur": lambda l: l.rand_blur(),
    "gaussian_blur": lambda l: l.gaussian_blur(),
    "rand_rotate_angle": lambda l: l.rand_rotate_angle(),
    "normalize": lambda l: l.normalize(BGR_MEAN, BGR_STD),
}


@pytest.mark.parametrize("as_float", [False, True], ids=["8-bit", "float"])
@pytest.mark.parametrize("operation", list(SNAPSHOT_OPERATIONS))
def test_snapshot_keeps_its_pixels_and_boxes_whatever_the_loader_does_next(detection_data, operation, as_float):
    loader = loaded(detection_data, batch_size=16)
    if as_float:
        loader.transform_data_type()
    snapshot = loader.get_batch_data()
    before = convert(snapshot)
    # A random operation may leave all 16 samples alone by chance (about 1 in
    # 1,000 for the blur): it is applied again until it acted, and the
    # snapshot must survive every application.
    for attempt in range(5):
        SNAPSHOT_OPERATIONS[operation](loader)
        after = convert(snapshot)
        for index, (old, new) in enumerate(zip(before.images, after.images)):
            np.testing.assert_array_equal(new, old, err_msg=f"sample {index}, application {attempt + 1}")
        assert after.box_labels == before.box_labels
        changed = convert(loader.get_batch_data())
        if any(not np.array_equal(a, b) for a, b in zip(changed.images, before.images)):
            break
    # The operation did act on the loader's own samples.
    assert any(not np.array_equal(a, b) for a, b in zip(changed.images, before.images))


def test_classification_entry_without_a_label_is_a_data_error_naming_it(classification_data):
    lines = classification_data.root.joinpath("list.txt").read_text().splitlines()
    (classification_data.root / "images" / "2012_000000.png").write_bytes(
        classification_data.image_path(0).read_bytes())
    lines[1] = "2012_000000"
    classification_data.root.joinpath("list.txt").write_text("\n".join(lines) + "\n")
    loader = classification_data.loader(4)
    with pytest.raises(vintrel.DataError) as raised:
        loader.set_batch_data_multi_thread(0)
    assert str(raised.value) == (f'{classification_data.list_file}: list entry "2012_000000" has no class label '
                                 '(a line is "<image name> <label>")')


# ---- numbers no computation can use ---------------------------------------------

NAN, INF = float("nan"), float("inf")

LOADER_REFUSALS = {
    "std NaN": (lambda l: l.normalize(BGR_MEAN, [0.2, NAN, 0.2]), "std[1] nan is not a finite, normal number"),
    "std infinite": (lambda l: l.normalize(BGR_MEAN, [INF, 0.2, 0.2]), "std[0] inf is not a finite, normal number"),
    "std denormal": (lambda l: l.normalize(BGR_MEAN, [0.2, 0.2, 1e-45]),
                     "std[2] 1.40129846e-45 is not a finite, normal number"),
    "mean NaN": (lambda l: l.normalize([NAN, 0.4, 0.4], BGR_STD), "mean[0] nan is not finite"),
    "mean infinite": (lambda l: l.normalize([0.4, -INF, 0.4], BGR_STD), "mean[1] -inf is not finite"),
    "sigma 0": (lambda l: l.create_heatmap(4, 0.0), "got 0"),
    "sigma negative": (lambda l: l.create_heatmap(4, -2.5), "got -2.5"),
    "sigma NaN": (lambda l: l.create_heatmap(4, NAN), "got nan"),
    "sigma infinite": (lambda l: l.create_heatmap(4, INF), "got inf"),
    "centre crop threshold NaN": (lambda l: l.center_crop(NAN), "center_crop: box threshold nan is not a number"),
    "random crop threshold NaN": (lambda l: l.rand_crop(NAN), "rand_crop: box threshold nan is not a number"),
}


@pytest.mark.parametrize("case", list(LOADER_REFUSALS))
def test_unusable_numbers_are_value_errors_naming_them(detection_data, case):
    call, text = LOADER_REFUSALS[case]
    loader = loaded(detection_data, batch_size=4)
    before = convert(loader.get_batch_data())
    with pytest.raises(ValueError) as raised:
        call(loader)
    assert text in str(raised.value)
    after = convert(loader.get_batch_data())
    for old, new in zip(before.images, after.images):
        np.testing.assert_array_equal(new, old)


# The Loader refuses the statistics normalize refuses, in the same words
# (without normalize's prefix), each value shown as it is: a denormal std
# is no 0.000000. Entries are named in the output's channel order.
STATISTICS_REFUSALS = {
    "std denormal": ({"std": (0.2, 0.2, 1e-45)}, "std[2] 1.40129846e-45 is not a finite, normal number"),
    "std 0": ({"std": (0.2, 0.0, 0.2)}, "std[1] is 0"),
    "std infinite": ({"std": (INF, 0.2, 0.2)}, "std[0] inf is not a finite, normal number"),
    "mean NaN": ({"mean": (0.4, NAN, 0.4)}, "mean[1] nan is not finite"),
    "mean NaN, RGB": ({"mean": (NAN, 0.4, 0.4), "channels": "RGB"}, "mean[0] nan is not finite"),
}


@pytest.mark.parametrize("case", list(STATISTICS_REFUSALS))
def test_the_loader_refuses_unusable_statistics_as_normalize_does(detection_data, case):
    keywords, text = STATISTICS_REFUSALS[case]
    with pytest.raises(ValueError) as raised:
        open_loader(detection_data, **keywords)
    assert str(raised.value) == text


ARG_NAMES = ["batch_size", "out_h", "out_w", "image_dir", "label_dir", "file_name", "label_name",
             "image_type", "label_type", "label_postfix", "heatmap", "shuffle", "thread_num", "out_flag"]


def args_with(data, **changes):
    args = list(data.loader_args(4))
    for name, value in changes.items():
        args[ARG_NAMES.index(name)] = value
    return args


CONFIGURATION_REFUSALS = {
    "label type 7": ({"label_type": vintrel.LABEL_TYPE(7)},
                     "set_args: label_type 7 is neither CLASSIFICATION (0) nor DETECTION (1)"),
    "output height 0": ({"out_h": 0}, "output size 0 x 20 (out_h x out_w): each side must be 1 .. 32768"),
    "output width 2^15 + 1": ({"out_w": 32769},
                              "output size 16 x 32769 (out_h x out_w): each side must be 1 .. 32768"),
    "output of 2^27 pixels": ({"out_h": 16384, "out_w": 8192},
                              "output size 16384 x 8192 (out_h x out_w) has more than 67108864 pixels"),
}


@pytest.mark.parametrize("case", list(CONFIGURATION_REFUSALS))
def test_configurations_no_batch_can_use_are_value_errors(detection_data, case):
    changes, message = CONFIGURATION_REFUSALS[case]
    with pytest.raises(ValueError) as raised:
        vintrel.args_init(*args_with(detection_data, **changes))
    assert str(raised.value) == message


@pytest.mark.parametrize("name", ["image_dir", "label_dir", "file_name", "label_name", "image_type",
                                  "label_postfix"])
def test_a_nul_character_in_a_path_or_extension_is_a_value_error(detection_data, name):
    # Before, "list.txt\0.bak" silently opened list.txt.
    value = args_with(detection_data)[ARG_NAMES.index(name)] + "\0.bak"
    with pytest.raises(ValueError) as raised:
        vintrel.args_init(*args_with(detection_data, **{name: value}))
    assert f"set_args: {name} " in str(raised.value)
    assert "\\x00.bak contains a NUL character" in str(raised.value)


# ---- failures inside the pipeline and the copies of the batch-wide route -----------

# One batch of two samples resized to 8192 x 8192 floats (768 MiB each) in a
# process whose address space leaves about 256 MiB free: the resize, after
# loading and the random steps succeeded, cannot allocate.
AUGMENTATION_FAILURE = """
import resource
def address_space():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
free = 256 << 20
resource.setrlimit(resource.RLIMIT_AS, (address_space() + free, resource.RLIM_INFINITY))
vintrel.start_producer({loader})
outcome = []
while True:
    try:
        vintrel.next_batch_detection()
        outcome.append("batch")
    except vintrel.DataError as error:
        outcome.append("DataError: " + str(error))
    except MemoryError as error:
        outcome.append("MemoryError: " + str(error))
    except StopIteration:
        break
print(json.dumps(outcome))
"""


@pytest.mark.skipif(UNDER_ASAN, reason="ASan reserves more address space than any cap leaves")
def test_memory_exhaustion_in_a_batch_is_a_memory_error_in_its_place(make_dataset):
    # A machine out of memory is no bad file: not a DataError naming the
    # batch's images, but a MemoryError with the allocation that failed;
    # the pass goes on to its end.
    data = make_dataset(4)
    loader = data.loader_source(2, out_h=8192, out_w=8192, heatmap=False, thread_num=1)
    result = run_script("import json\n" + AUGMENTATION_FAILURE.format(loader=loader), timeout=120)
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout.strip().splitlines()[-1])
    assert len(outcome) == 2, outcome
    for batch in outcome:
        assert batch.startswith("MemoryError: "), outcome
        assert "Failed to allocate" in batch or "bad_alloc" in batch, outcome


def test_an_augmentation_failure_of_a_loader_names_every_image_of_its_batch(make_dataset):
    # Halving a single pixel makes OpenCV's resize throw; with 64 samples
    # some draw the scale 0.5 (each has a chance of 1 in 10).
    data = make_dataset(64, image=lambda index: np.full((1, 1, 3), 90, np.uint8))
    loader = vintrel.Loader(data.list_file, data.class_file, data.image_dir, data.label_dir, image_type=".png",
                            batch_size=64, size=(8, 8), augment=["random_scale"], shuffle=False, seed=1)
    with pytest.raises(vintrel.DataError) as raised:
        list(loader)
    lines = [line for line in str(raised.value).splitlines() if line]
    assert "!dsize.empty()" in lines[0], lines[0]
    assert lines[1:] == ["images of this batch:"] + [f"  {data.image_path(i)}" for i in range(64)]


def test_arrays_from_a_loader_batch_are_copies_later_operations_leave_alone(detection_data):
    # transform_detection_data_to_python gets samples whose buffers the
    # loader still holds, so the arrays must be copies (the hand-over takes a
    # buffer without copying only when nothing else holds it).
    loader = loaded(detection_data, batch_size=8)
    loader.normalize(BGR_MEAN, BGR_STD)  # float images: what in-place operations write
    record = convert(loader.get_batch_data())
    kept = [image.copy() for image in record.images]
    expected = [(detection_data.image(i).astype(np.float64) / 255 - BGR_MEAN) / BGR_STD for i in range(8)]
    for image, reference in zip(record.images, expected):
        np.testing.assert_allclose(image, reference, rtol=1e-5, atol=1e-5)
    for step in (lambda l: l.rand_brightness(), lambda l: l.horizonta_flip(), lambda l: l.gaussian_blur(),
                 lambda l: l.normalize(BGR_MEAN, BGR_STD)):
        step(loader)
    for index, (image, old) in enumerate(zip(record.images, kept)):
        np.testing.assert_array_equal(image, old, err_msg=f"sample {index}")
    # And writing into an array reaches neither the loader nor a second record.
    record.images[0][...] = -9.0
    again = convert(loader.get_batch_data())
    assert not (again.images[0] == -9.0).any()
