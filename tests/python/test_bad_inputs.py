"""A corpus of bad inputs, generated on the spot, run through whole passes.

Every bad image, annotation, list or class file must give a clear error that
names the file (vintrel.DataError from the next-batch call, or the
configuration error), the process must survive it, and every other sample of
the pass must be delivered exactly once, in list order.

The passes use batches of one sample, so the outcome of a pass is a list with
one item per list entry: the number of boxes of a delivered sample (sample i
has i + 1 boxes, which identifies it) or the text of the DataError.

Decisions these tests hold the loader to:
- List and class files are kept exactly as read. A carriage return or a
  byte-order mark stays part of its entry, so the file it names is missing;
  the message shows the entry escaped (``s002\\r.png``, ``\\ufeffs000.png``).
- Images are refused before decoding when they are not regular files (a
  FIFO would block the producer for ever), when their content is not a
  format whose header the loader reads (PNG, JPEG, BMP, WebP, TIFF,
  PBM/PGM/PPM, Sun raster; the name does not matter), when that header does
  not end within its first 16 MiB, or when it declares more than 2^26
  pixels.
- A JPEG cut short is decoded as far as it goes (libjpeg warns on stderr) and
  delivered; a PNG cut short cannot be decoded and is an error.
- Grey, RGBA, 16-bit and CMYK images are delivered as 3-channel images.
- Annotations: nothing in a DOCTYPE is expanded or fetched; coordinates are
  read like atoi (" 42 " 42, "12.5" 12, "1e3" 1), and a value beyond
  +-2^20 (the largest image side OpenCV decodes) is an error, as is a box
  whose xmin exceeds its xmax or ymin its ymax.
"""

import json
import os
import shutil
import struct
import subprocess
import sys
import zlib
from dataclasses import dataclass
from pathlib import Path
from typing import List, Union

import cv2
import numpy as np
import pytest

import vintrel

pytestmark = pytest.mark.sanitize

ENTRIES = 5
BAD = 2  # the entry each case breaks
CLASSES = ("cat", "dog", "bird")
OUT_H, OUT_W = 16, 20

Outcome = Union[int, str]


def object_xml(name: str, x0, y0, x1, y1) -> str:
    return (f"<object><name>{name}</name><bndbox><xmin>{x0}</xmin><ymin>{y0}</ymin>"
            f"<xmax>{x1}</xmax><ymax>{y1}</ymax></bndbox></object>")


def annotation_xml(objects: str) -> str:
    return f"<annotation><filename>x</filename><size><width>32</width><height>24</height></size>{objects}</annotation>\n"


def sample_boxes(count: int) -> str:
    """`count` boxes, the first always a cat (xmin stays below xmax)."""
    return "".join(object_xml(CLASSES[k % 3], 2 + k % 15, 3, 20 + k % 5, 15) for k in range(count))


@dataclass
class Data:
    root: Path
    names: List[str]
    suffix: str = ".png"

    def image(self, index: int) -> Path:
        return self.root / f"{self.names[index]}{self.suffix}"

    def annotation(self, index: int) -> Path:
        return self.root / f"{self.names[index]}.xml"

    @property
    def list_file(self) -> Path:
        return self.root / "list.txt"

    @property
    def class_file(self) -> Path:
        return self.root / "classes.txt"

    def args(self, batch_size: int = 1, thread_num: int = 1) -> tuple:
        """The arguments of vintrel.args_init for this dataset."""
        return (batch_size, OUT_H, OUT_W, str(self.root) + "/", str(self.root) + "/", str(self.list_file),
                str(self.class_file), self.suffix, vintrel.DETECTION, ".xml", True, False, thread_num, False)

    def loader(self):
        return vintrel.args_init(*self.args())


def make_data(root: Path, suffix: str = ".png", names=None, first_boxes: int = 1, shape=(24, 32)) -> Data:
    """Sample i of the list has first_boxes + i boxes."""
    root.mkdir(parents=True, exist_ok=True)
    data = Data(root, list(names or [f"s{i:03d}" for i in range(ENTRIES)]), suffix)
    rng = np.random.default_rng(3)
    for i in range(len(data.names)):
        assert cv2.imwrite(str(data.image(i)), rng.integers(0, 256, (*shape, 3), dtype=np.uint8))
        data.annotation(i).write_text(annotation_xml(sample_boxes(first_boxes + i)), encoding="utf-8")
    data.list_file.write_text("".join(name + "\n" for name in data.names), encoding="utf-8")
    data.class_file.write_text("\n".join(CLASSES) + "\n")
    return data


def run_pass(loader) -> List[Outcome]:
    vintrel.start_producer(loader)
    outcomes: List[Outcome] = []
    while True:
        try:
            record = vintrel.next_batch_detection()
        except vintrel.DataError as error:
            outcomes.append(str(error))
            continue
        except StopIteration:
            return outcomes
        assert len(record.images) == 1
        image = record.images[0]
        assert image.dtype == np.float32 and image.shape == (OUT_H, OUT_W, 3)
        assert np.isfinite(image).all()
        outcomes.append(len(record.box_labels[0]))


def delivered(count: int = ENTRIES) -> List[Outcome]:
    return list(range(1, count + 1))


def assert_error_at(outcomes: List[Outcome], index: int, *evidence: str) -> None:
    """Entry `index` failed with a message holding every piece of evidence;
    every other entry was delivered."""
    expected = delivered(len(outcomes))
    assert isinstance(outcomes[index], str), outcomes
    for text in evidence:
        assert text in outcomes[index], (text, outcomes[index])
    assert outcomes[:index] + outcomes[index + 1:] == expected[:index] + expected[index + 1:], outcomes


# ---- images ---------------------------------------------------------------

def png_chunk(kind: bytes, payload: bytes) -> bytes:
    return struct.pack(">I", len(payload)) + kind + payload + struct.pack(">I", zlib.crc32(kind + payload))


def grey_png(width: int, height: int, with_pixels: bool = True) -> bytes:
    """An 8-bit grey PNG of zeros, compressed row by row so that even huge
    images take little memory; without pixels, only the header."""
    data = b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
    if with_pixels:
        packer = zlib.compressobj(9)
        row = bytes(width + 1)  # filter byte, then the pixels
        body = b"".join(packer.compress(row) for _ in range(height)) + packer.flush()
        data += png_chunk(b"IDAT", body)
    return data + png_chunk(b"IEND", b"")


def jpeg_segments(jpeg: bytes):
    """(marker, payload) of every segment up to the scan, then the scan's
    header and its entropy-coded data."""
    position, segments = 2, []
    while True:
        marker = jpeg[position + 1]
        length = struct.unpack(">H", jpeg[position + 2:position + 4])[0]
        payload = jpeg[position + 4:position + 2 + length]
        position += 2 + length
        if marker == 0xDA:
            end = jpeg.rindex(b"\xff\xd9")
            return segments, payload, jpeg[position:end]
        segments.append((marker, payload))


def segment(marker: int, payload: bytes) -> bytes:
    return bytes([0xFF, marker]) + struct.pack(">H", len(payload) + 2) + payload


def cmyk_jpeg(grey: np.ndarray) -> bytes:
    """A four-component (CMYK, Adobe) baseline JPEG whose four channels are
    `grey`: the grey image's tables and scan are reused, one scan per
    component. Neither cv2 nor NumPy writes CMYK JPEGs."""
    ok, encoded = cv2.imencode(".jpg", grey)
    assert ok
    segments, _, scan = jpeg_segments(encoded.tobytes())
    out = b"\xff\xd8" + segment(0xEE, b"Adobe" + struct.pack(">HHHB", 100, 0, 0, 0))
    for marker, payload in segments:
        if marker == 0xC0:
            rows, cols = struct.unpack(">HH", payload[1:5])
            components = b"".join(bytes([c, 0x11, 0]) for c in range(1, 5))
            out += segment(0xC0, bytes([8]) + struct.pack(">HH", rows, cols) + bytes([4]) + components)
        elif marker in (0xDB, 0xC4):
            out += segment(marker, payload)
    for component in range(1, 5):
        out += segment(0xDA, bytes([1, component, 0x00, 0, 63, 0])) + scan
    return out + b"\xff\xd9"


def jpeg_declaring(width: int, height: int) -> bytes:
    """Start of image and a frame header declaring the size; nothing else."""
    frame = bytes([8]) + struct.pack(">HH", height, width) + bytes([3, 1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1])
    return b"\xff\xd8" + segment(0xC0, frame)


def padded_jpeg(jpeg: bytes, comments: int) -> bytes:
    """`jpeg` with `comments` empty comment segments before everything else."""
    return jpeg[:2] + b"\xff\xfe\x00\x02" * comments + jpeg[2:]


def write_sparse(path: Path, head: bytes, hole: int, tail: bytes) -> None:
    """`head`, `hole` zero bytes stored as a hole (no disk used), `tail`."""
    with open(path, "wb") as out:
        out.write(head)
        out.seek(hole, os.SEEK_CUR)
        out.write(tail)


def tiff_declaring(width: int, height: int) -> bytes:
    """A little-endian TIFF header whose first directory declares the size."""
    entries = [struct.pack("<HHII", 256, 4, 1, width), struct.pack("<HHII", 257, 4, 1, height)]
    return b"II*\x00" + struct.pack("<IH", 8, len(entries)) + b"".join(entries) + struct.pack("<I", 0)


def encoded(suffix: str, image: np.ndarray) -> bytes:
    ok, data = cv2.imencode(suffix, image)
    assert ok
    return data.tobytes()


def noise(shape, dtype=np.uint8, top=256):
    return np.random.default_rng(5).integers(0, top, shape, dtype=dtype)


def make_fifo(path: Path) -> None:
    path.unlink()
    os.mkfifo(path)


def make_folder(path: Path) -> None:
    path.unlink()
    path.mkdir()


# (suffix of the dataset, how entry BAD's image is written, the problem in
# the message, or None when the image must be delivered)
IMAGE_CASES = {
    "0-byte file": (".png", lambda p: p.write_bytes(b""), "image format not recognised"),
    "1-byte file": (".png", lambda p: p.write_bytes(b"\x89"), "image format not recognised"),
    "text named .jpg": (".jpg", lambda p: p.write_text("not an image\n"), "image format not recognised"),
    "folder named like an image": (".png", make_folder, "image path is not a regular file"),
    "FIFO named like an image": (".png", make_fifo, "image path is not a regular file"),
    "PNG cut in half": (".png", lambda p: p.write_bytes(p.read_bytes()[:len(p.read_bytes()) // 2]),
                        "image cannot be decoded"),
    "small PNG declaring 100000 x 100000": (".png", lambda p: p.write_bytes(grey_png(100000, 100000, False)),
                                            "image of 100000 x 100000 pixels exceeds the limit of 67108864 pixels"),
    "small JPEG declaring 65535 x 65535": (".jpg", lambda p: p.write_bytes(jpeg_declaring(65535, 65535)),
                                           "image of 65535 x 65535 pixels exceeds the limit of 67108864 pixels"),
    "huge valid PNG just over the limit": (".png", lambda p: p.write_bytes(grey_png(8192, 8193)),
                                           "image of 8192 x 8193 pixels exceeds the limit of 67108864 pixels"),
    "JPEG cut in half": (".jpg", lambda p: p.write_bytes(encoded(".jpg", noise((240, 320, 3)))[:6000]), None),
    "grey PNG": (".png", lambda p: p.write_bytes(encoded(".png", noise((24, 32)))), None),
    "RGBA PNG": (".png", lambda p: p.write_bytes(encoded(".png", noise((24, 32, 4)))), None),
    "16-bit PNG": (".png", lambda p: p.write_bytes(encoded(".png", noise((24, 32, 3), np.uint16, 65536))), None),
    "CMYK JPEG": (".jpg", lambda p: p.write_bytes(cmyk_jpeg(noise((24, 32)))), None),
    "PNG bytes named .jpg": (".jpg", lambda p: p.write_bytes(encoded(".png", noise((24, 32, 3)))), None),
    # The frame header after 4100 empty comments: the walk is bounded by bytes,
    # not by a count of segments.
    "JPEG declaring 12000 x 12000 behind 4100 comments": (
        ".jpg", lambda p: p.write_bytes(b"\xff\xd8" + b"\xff\xfe\x00\x02" * 4100 + jpeg_declaring(12000, 12000)[2:]),
        "image of 12000 x 12000 pixels exceeds the limit of 67108864 pixels"),
    "valid JPEG behind 4100 comments": (".jpg", lambda p: p.write_bytes(padded_jpeg(encoded(".jpg", noise((24, 32, 3))), 4100)),
                                        None),
    "JPEG whose header ends after 17 MiB": (
        ".jpg", lambda p: write_sparse(p, b"\xff\xd8\xff\xfe\x00\x02", 17 << 20, encoded(".jpg", noise((24, 32, 3)))[2:]),
        "JPEG header does not end within the first 16777216 bytes"),
    # The content decides, never the name.
    "TIFF named .jpg declaring 9000 x 8000": (".jpg", lambda p: p.write_bytes(tiff_declaring(9000, 8000)),
                                              "image of 9000 x 8000 pixels exceeds the limit of 67108864 pixels"),
    "PPM named .png declaring 9000 x 8000": (".png", lambda p: p.write_bytes(b"P6\n9000 8000\n255\n" + bytes(64)),
                                             "image of 9000 x 8000 pixels exceeds the limit of 67108864 pixels"),
    "PPM whose comment runs past 16 MiB": (".png", lambda p: write_sparse(p, b"P6\n#", 17 << 20, b"\n24 32\n255\n"),
                                           "PNM header does not end within the first 16777216 bytes"),
    "HDR named .png": (".png", lambda p: p.write_bytes(encoded(".hdr", noise((24, 32, 3)).astype(np.float32))),
                       "image format not recognised"),
    "TIFF named .jpg": (".jpg", lambda p: p.write_bytes(encoded(".tif", noise((24, 32, 3)))), None),
    "PPM named .jpg": (".jpg", lambda p: p.write_bytes(encoded(".ppm", noise((24, 32, 3)))), None),
    "Sun raster named .png": (".png", lambda p: p.write_bytes(encoded(".ras", noise((24, 32, 3)))), None),
}


@pytest.mark.parametrize("case", list(IMAGE_CASES))
def test_bad_image_fails_alone_with_a_message_naming_it(tmp_path, case):
    suffix, spoil, problem = IMAGE_CASES[case]
    data = make_data(tmp_path / "data", suffix)
    spoil(data.image(BAD))
    outcomes = run_pass(data.loader())
    if problem is None:
        assert outcomes == delivered(), outcomes
    else:
        assert_error_at(outcomes, BAD, f"{data.image(BAD)}: {problem}")


def test_hand_built_cmyk_jpeg_is_read_as_cmyk(tmp_path):
    # With C = M = Y = K = g, OpenCV's conversion of (Adobe) CMYK gives
    # g * g / 255 in every channel; a file read as grey or YCbCr would not.
    grey = np.tile(np.linspace(40, 250, 32).astype(np.uint8), (24, 1))
    path = tmp_path / "cmyk.jpg"
    path.write_bytes(cmyk_jpeg(grey))
    decoded = cv2.imread(str(path), cv2.IMREAD_COLOR)
    assert decoded.shape == (24, 32, 3)
    expected = grey.astype(np.float64) ** 2 / 255
    assert np.abs(decoded - expected[..., None]).max() < 4


def test_names_with_spaces_and_non_ascii_characters_are_delivered(tmp_path):
    names = ["cat 01", "  leading", "chat noir é", "猫 ねこ", "tab\there"]
    data = make_data(tmp_path / "dossier données", names=names)
    assert run_pass(data.loader()) == delivered()


def test_a_missing_non_ascii_name_is_named_readably(tmp_path):
    data = make_data(tmp_path / "data", names=["a", "b", "für alle 猫", "d", "e"])
    data.image(BAD).unlink()
    assert_error_at(run_pass(data.loader()), BAD, f"{data.image(BAD)}: image file missing")


UNREADABLE_SCRIPT = """
import json, sys, vintrel
sys.path.insert(0, {tests!r})
from test_bad_inputs import run_pass
args = {args!r}
args[8] = vintrel.LABEL_TYPE(args[8])
print(json.dumps(run_pass(vintrel.args_init(*args))))
"""


def test_image_without_read_permission(tmp_path):
    """Root reads any file whatever its mode, so as root the pass runs in a
    child that lacks the capabilities to override file modes (setpriv);
    as another user, the mode alone suffices."""
    data = make_data(tmp_path / "data")
    data.image(BAD).chmod(0)
    command = [sys.executable, "-c"]
    if os.geteuid() == 0:
        setpriv = shutil.which("setpriv")
        if setpriv is None:
            pytest.skip("running as root without setpriv: cannot make a file unreadable")
        command = [setpriv, "--bounding-set", "-dac_override,-dac_read_search"] + command
    args = list(data.args())
    args[8] = int(args[8])
    script = UNREADABLE_SCRIPT.format(tests=str(Path(__file__).parent), args=args)
    result = subprocess.run(command + [script], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    outcomes = json.loads(result.stdout.strip().splitlines()[-1])
    assert_error_at(outcomes, BAD, f"{data.image(BAD)}: image file cannot be opened: Permission denied")


# ---- annotations ------------------------------------------------------------

def nested(depth: int) -> str:
    return annotation_xml("<a>" * depth + "</a>" * depth + object_xml("cat", 1, 2, 3, 4))


def with_coordinate(text: str) -> str:
    return annotation_xml(object_xml("cat", 1, 2, 3, 4) + f"<object><name>dog</name><bndbox><xmin>{text}</xmin>"
                          "<ymin>2</ymin><xmax>1048576</xmax><ymax>20</ymax></bndbox></object>"
                          + object_xml("bird", 1, 2, 3, 4))


ENTITY_DOCTYPE = (
    '<?xml version="1.0"?>\n<!DOCTYPE annotation [\n'
    '  <!ENTITY cat "dog">\n  <!ENTITY passwd SYSTEM "file:///etc/passwd">\n'
    '  <!ENTITY l0 "cat"><!ENTITY l1 "&l0;&l0;&l0;&l0;&l0;&l0;&l0;&l0;&l0;&l0;">\n'
    '  <!ENTITY l2 "&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;">\n]>\n')

# (XML of entry BAD's annotation, the problem in the message or the number of
# boxes delivered for it)
ANNOTATION_CASES = {
    "empty file": ("", "annotation cannot be parsed"),
    "not XML": ("just a line of text, no markup\n", "annotation cannot be parsed"),
    "no element": ("<?xml version='1.0'?>\n<!-- nothing -->\n", "annotation has no root element"),
    "binary bytes": ("\x00\x01\x02\xff", "annotation cannot be parsed"),
    "nesting 1000 deep": (nested(1000), "annotation cannot be parsed"),
    # The reader drops a reference to no character, leaving an empty name.
    "numeric reference beyond Unicode": (annotation_xml(object_xml("&#99999999999;", 1, 2, 3, 4)),
                                         "label name  error!"),
    "entity defined in a DOCTYPE": (ENTITY_DOCTYPE + annotation_xml(object_xml("&cat;", 1, 2, 3, 4)),
                                    "label name &cat; error!"),
    "external entity": (ENTITY_DOCTYPE + annotation_xml(object_xml("&passwd;", 1, 2, 3, 4)),
                        "label name &passwd; error!"),
    "nested entities": (ENTITY_DOCTYPE + annotation_xml(object_xml("&l2;", 1, 2, 3, 4)),
                        "label name &l2; error!"),
    "bndbox without xmax": (annotation_xml("<object><name>cat</name><bndbox><xmin>1</xmin><ymin>2</ymin>"
                                           "<ymax>4</ymax></bndbox></object>"), '"bndbox" has no "xmax"'),
    "empty coordinate text": (with_coordinate(""), '"xmin" has no text'),
    "coordinate text of blanks only": (with_coordinate("   "), '"xmin" has no text'),
    'coordinate " 42 "': (with_coordinate(" 42 "), 3),
    'coordinate "12.5"': (with_coordinate("12.5"), 3),
    'coordinate "-3"': (with_coordinate("-3"), 3),
    'coordinate "1e3"': (with_coordinate("1e3"), 3),
    # No image is wider than 2^20 pixels: larger values describe no box.
    'coordinate "1048576"': (with_coordinate("1048576"), 3),
    'coordinate "99999999999"': (with_coordinate("99999999999"),
                                 '"xmin" value 99999999999 is outside -1048576 .. 1048576'),
    'coordinate "-99999999999"': (with_coordinate("-99999999999"),
                                  '"xmin" value -99999999999 is outside -1048576 .. 1048576'),
    # A negative width would make the ln-width heatmap target NaN.
    "xmin above xmax": (annotation_xml(object_xml("cat", 1, 2, 3, 4) + object_xml("dog", 30, 2, 20, 8)),
                        'line 1: "xmin" 30 is greater than "xmax" 20'),
    "ymin above ymax": (annotation_xml(object_xml("cat", 1, 9, 3, 4)), 'line 1: "ymin" 9 is greater than "ymax" 4'),
    "empty box": (annotation_xml(object_xml("cat", 5, 5, 5, 5)), 1),
    "missing name": (annotation_xml("<object><bndbox><xmin>1</xmin><ymin>2</ymin><xmax>3</xmax><ymax>4</ymax>"
                                    "</bndbox></object>"), 'element with a "bndbox" has no "name"'),
    "unknown class": (annotation_xml(object_xml("cat", 1, 2, 3, 4) + object_xml("cow", 1, 2, 3, 4)),
                      "label name cow error!"),
    "100000 objects": (annotation_xml(object_xml("dog", 3, 4, 12, 14) * 100000), 100000),
}


@pytest.mark.parametrize("case", list(ANNOTATION_CASES))
def test_bad_annotation_fails_alone_with_a_message_naming_it(tmp_path, case):
    xml, expected = ANNOTATION_CASES[case]
    data = make_data(tmp_path / "data")
    data.annotation(BAD).write_bytes(xml.encode("utf-8", "surrogateescape"))
    outcomes = run_pass(data.loader())
    if isinstance(expected, int):
        assert outcomes == delivered()[:BAD] + [expected] + delivered()[BAD + 1:], outcomes
    else:
        assert_error_at(outcomes, BAD, f"{data.annotation(BAD)}: ", expected)


def test_annotation_folder_and_fifo_fail_alone(tmp_path):
    data = make_data(tmp_path / "data")
    make_folder(data.annotation(1))
    make_fifo(data.annotation(3))
    outcomes = run_pass(data.loader())
    assert outcomes[0::2] == [1, 3, 5], outcomes
    for index in (1, 3):
        assert f"{data.annotation(index)}: annotation path is not a regular file" in outcomes[index]


# ---- list and class files ------------------------------------------------------

def escaped_path(data: Data, entry: str) -> str:
    return f"{data.root}/{entry}{data.suffix}"


def lines(names) -> str:
    return "".join(name + "\n" for name in names)


LIST_CASES = {
    # (list text from the names, {index: escaped entry that fails}, the
    # samples delivered around them)
    "carriage return on one line": (lambda n: lines(n[:BAD]) + f"{n[BAD]}\r\n" + lines(n[BAD + 1:]),
                                    {BAD: "s002\\r"}, [1, 2, 4, 5]),
    "carriage returns everywhere": (lambda n: "".join(f"{x}\r\n" for x in n),
                                    {i: f"s00{i}\\r" for i in range(ENTRIES)}, []),
    "byte-order mark": (lambda n: "\ufeff" + lines(n), {0: "\\ufeffs000"}, [2, 3, 4, 5]),
    "no final line feed": (lambda n: "\n".join(n), {}, delivered()),
    "blank line": (lambda n: lines(n[:BAD]) + "\n" + lines(n[BAD:]), {BAD: ""}, delivered()),
    "entry naming no file": (lambda n: lines(n[:BAD]) + "not_there\n" + lines(n[BAD:]), {BAD: "not_there"},
                             delivered()),
    "control characters": (lambda n: lines(n[:BAD]) + "bell\x07\x1b[31m\n" + lines(n[BAD:]),
                           {BAD: "bell\\x07\\x1b[31m"}, delivered()),
}


@pytest.mark.parametrize("case", list(LIST_CASES))
def test_list_file_oddities_fail_only_their_entries(tmp_path, case):
    text_of, failing, good = LIST_CASES[case]
    data = make_data(tmp_path / "data")
    data.list_file.write_text(text_of(data.names), encoding="utf-8", newline="")
    outcomes = run_pass(data.loader())
    assert len(outcomes) == len(failing) + len(good), outcomes
    for index, entry in failing.items():
        assert isinstance(outcomes[index], str), outcomes
        assert f"{escaped_path(data, entry)}: image file missing" in outcomes[index]
        # One problem per line: the image, then its annotation, missing too.
        assert len(outcomes[index].splitlines()) == 2, outcomes[index]
    assert [outcome for index, outcome in enumerate(outcomes) if index not in failing] == good


CLASS_CASES = {
    # (class-name file text, whether every sample fails as its cat is unknown)
    "carriage returns": ("cat\r\ndog\r\nbird\r\n", True),
    "byte-order mark": ("\ufeffcat\ndog\nbird\n", True),
    "blank lines": ("\ncat\n\ndog\nbird\n\n", False),
    "no final line feed": ("cat\ndog\nbird", False),
}


@pytest.mark.parametrize("case", list(CLASS_CASES))
def test_class_file_oddities(tmp_path, case):
    text, cat_unknown = CLASS_CASES[case]
    data = make_data(tmp_path / "data")
    data.class_file.write_text(text, encoding="utf-8", newline="")
    outcomes = run_pass(data.loader())
    if not cat_unknown:
        assert outcomes == delivered()
        return
    for index, outcome in enumerate(outcomes):
        assert f"{data.annotation(index)}: label name cat error!" in outcome, outcomes


CONFIGURATION_CASES = {
    "list file missing": ({"list": "missing.txt"}, FileNotFoundError, "missing.txt. no such file"),
    "list file is a folder": ({"list": "folder"}, FileNotFoundError, "folder: not a regular file"),
    "list path with a carriage return": ({"list": "list.txt\r"}, FileNotFoundError, "list.txt\\r. no such file"),
    "class file missing": ({"classes": "nope.txt"}, FileNotFoundError, "nope.txt no such file"),
    "class file is a folder": ({"classes": "folder"}, FileNotFoundError, "folder: not a regular file"),
}


@pytest.mark.parametrize("case", list(CONFIGURATION_CASES))
def test_configuration_errors_name_the_file(tmp_path, case):
    changes, error, text = CONFIGURATION_CASES[case]
    data = make_data(tmp_path / "data")
    (data.root / "folder").mkdir()
    args = list(data.args())
    if "list" in changes:
        args[5] = str(data.root / changes["list"])
    if "classes" in changes:
        args[6] = str(data.root / changes["classes"])
    with pytest.raises(error) as raised:
        vintrel.args_init(*args)
    assert text in str(raised.value)
    assert str(data.root) in str(raised.value)


def test_batches_outside_the_list_are_an_index_error(tmp_path):
    loader = make_data(tmp_path / "data").loader()
    for begin in (-1, ENTRIES, 2 ** 31 - 1):
        with pytest.raises(IndexError, match="outside the list"):
            loader.set_batch_data_multi_thread(begin)
    loader.set_batch_data_multi_thread(ENTRIES - 1)  # the loader still works
