"""The benchmark's peer: vintrel's detection sample preparation written the
way a competent PyTorch user would write it, with cv2 and vectorised NumPy.

Per sample it does the work of vintrel's producer chain, in the same order:
decode (BGR), random box blur, random quarter turn, random horizontal and
vertical flips, a random flip choice, random brightness, per-channel
normalisation to float32, resize to the output size (INTER_LINEAR) and the
five centre-point targets on a grid four times coarser. Boxes follow every
geometric step with the same integer conventions (mirror is W - x, scaling
truncates toward zero).

Everything except `collate` and `make_loader` works without torch: the
DataLoader only needs `__len__` and `__getitem__`, so `PeerDataset` is a plain
class and the transforms can be checked against the module's output in tests
without torch installed. bench/peer_pool.py runs the same samples on a
thread pool instead of the DataLoader.

Outputs per sample, matching one entry of a vintrel `batch_detection`:
image (out_h, out_w, 3) float32, box rows (n, 5) float32 and heatmaps
(5, out_h // 4, out_w // 4, 1) float32. `stack_samples` assembles a batch in
the layout of `vintrel.Loader`'s batches: images (N, out_h, out_w, 3),
heatmaps (N, 5, out_h // 4, out_w // 4), box rows a list.
"""

import xml.etree.ElementTree as ET

import cv2
import numpy as np

BGR_MEAN = np.array([0.406, 0.456, 0.485], dtype=np.float32)
BGR_STD = np.array([0.225, 0.224, 0.229], dtype=np.float32)
HEATMAP_DOWNSCALE = 4
HEATMAP_SIGMA = np.float32(2.65)
BLUR_SIZE = 7

# x / 255 * scale + offset == (x / 255 - mean) / std, per BGR channel.
_NORM_SCALE = ((1.0 / 255.0) / BGR_STD.astype(np.float64)).astype(np.float32)
_NORM_OFFSET = (-BGR_MEAN / BGR_STD).astype(np.float32)


# ---- dataset index --------------------------------------------------------

def read_lines(path):
    """Non-empty lines of a text file, without line ends."""
    with open(path, encoding="utf-8") as f:
        return [line.rstrip("\r\n") for line in f if line.strip()]


def read_class_map(path):
    """Class name -> index from 1, by first appearance."""
    class_map = {}
    for name in read_lines(path):
        class_map.setdefault(name, len(class_map) + 1)
    return class_map


def read_voc_boxes(path, class_map):
    """Boxes of one VOC file as an (n, 5) int64 array: xmin, ymin, xmax, ymax,
    class index. Objects without a bndbox are skipped; an unknown class name
    raises KeyError naming it and the file."""
    rows = []
    for obj in ET.parse(path).getroot().findall("object"):
        bndbox = obj.find("bndbox")
        if bndbox is None:
            continue
        name = obj.findtext("name")
        if name not in class_map:
            raise KeyError(f"class name {name!r} of {path} is not in the class file")
        coords = [int(float(bndbox.findtext(k))) for k in ("xmin", "ymin", "xmax", "ymax")]
        rows.append(coords + [class_map[name]])
    return np.array(rows, dtype=np.int64).reshape(-1, 5)


# ---- random draws ---------------------------------------------------------

class Draws:
    """Non-negative 31-bit integer draws, so the augmentation formulas
    (draw % 6, odd fires) keep the probabilities the module uses."""

    def __init__(self, seed):
        self._rng = np.random.default_rng(seed)

    def draw(self):
        return int(self._rng.integers(0, 2**31))

    def odd(self):
        return self.draw() % 2 == 1


# ---- geometry: image and boxes together -----------------------------------

_ROTATE_CODES = {3: cv2.ROTATE_90_CLOCKWISE, 4: cv2.ROTATE_180, 5: cv2.ROTATE_90_COUNTERCLOCKWISE}


def rotate_90(image, boxes, cv_code):
    """Quarter turn by a cv2.ROTATE_* code; boxes follow exactly."""
    h, w = image.shape[:2]
    b = boxes.copy()
    xmin, ymin, xmax, ymax = (boxes[:, i] for i in range(4))
    if cv_code == cv2.ROTATE_90_CLOCKWISE:
        b[:, 0], b[:, 1], b[:, 2], b[:, 3] = h - ymax, xmin, h - ymin, xmax
    elif cv_code == cv2.ROTATE_180:
        b[:, 0], b[:, 1], b[:, 2], b[:, 3] = w - xmax, h - ymax, w - xmin, h - ymin
    else:
        b[:, 0], b[:, 1], b[:, 2], b[:, 3] = ymin, w - xmax, ymax, w - xmin
    return cv2.rotate(image, cv_code), b


def flip_horizontal(image, boxes):
    w = image.shape[1]
    b = boxes.copy()
    b[:, 0], b[:, 2] = w - boxes[:, 2], w - boxes[:, 0]
    return cv2.flip(image, 1), b


def flip_vertical(image, boxes):
    h = image.shape[0]
    b = boxes.copy()
    b[:, 1], b[:, 3] = h - boxes[:, 3], h - boxes[:, 1]
    return cv2.flip(image, 0), b


def resize_to_out(image, boxes, out_w, out_h):
    """Resize to out_w x out_h (INTER_LINEAR); boxes scaled as
    trunc(x / width * out_w), in double precision."""
    h, w = image.shape[:2]
    b = boxes.copy()
    scale = np.array([out_w / 1.0, out_h / 1.0, out_w / 1.0, out_h / 1.0])
    size = np.array([w, h, w, h], dtype=np.float64)
    b[:, :4] = np.trunc(boxes[:, :4] / size * scale).astype(np.int64)
    return cv2.resize(image, (out_w, out_h), interpolation=cv2.INTER_LINEAR), b


# ---- random augmentation --------------------------------------------------

def rand_blur(image, draws, size=BLUR_SIZE):
    """On an odd draw, a box blur of kernel (draw % size) + 1 when that is
    below size - 2 (so 1..4 for size 7); kernel 1 changes nothing."""
    if not draws.odd():
        return image
    k = draws.draw() % size + 1
    if k >= size - 2 or k == 1:
        return image
    return cv2.blur(image, (k, k))


def rand_rotate_90(image, boxes, draws):
    code = draws.draw() % 6
    if code not in _ROTATE_CODES:
        return image, boxes
    return rotate_90(image, boxes, _ROTATE_CODES[code])


def horizontal_flip(image, boxes, draws):
    return flip_horizontal(image, boxes) if draws.odd() else (image, boxes)


def vertical_flip(image, boxes, draws):
    return flip_vertical(image, boxes) if draws.odd() else (image, boxes)


def rand_flip(image, boxes, draws):
    """draw % 5: 0 vertical, 1 horizontal, 2 both, else nothing; each inner
    flip still fires only on its own odd draw."""
    code = draws.draw() % 5
    if code in (0, 2):
        image, boxes = vertical_flip(image, boxes, draws)
    if code in (1, 2):
        image, boxes = horizontal_flip(image, boxes, draws)
    return image, boxes


def brighten(image, offset):
    """Adds `offset` to every channel, saturating 8-bit values to 0..255."""
    return cv2.add(image, (float(offset),) * 3 + (0.0,))


def rand_brightness(image, draws):
    """On an odd draw, an offset of (draw % 5) * 20 with a random sign."""
    if not draws.odd():
        return image
    value = (draws.draw() % 5) * 20
    if draws.odd():
        value = -value
    return brighten(image, value) if value else image


# ---- normalisation and targets --------------------------------------------

def normalize(image):
    """uint8 BGR -> float32 (x / 255 - mean) / std per channel."""
    out = image.astype(np.float32)
    out *= _NORM_SCALE
    out += _NORM_OFFSET
    return out


def _keep_last_per_cell(rows, cols, width):
    """Indices of the boxes whose centre-cell write survives: a later box on
    the same cell overwrites an earlier one."""
    cell = rows * width + cols
    _, first_from_end = np.unique(cell[::-1], return_index=True)
    return len(cell) - 1 - first_from_end


def create_heatmaps(boxes, image_rows, image_cols,
                    downscale=HEATMAP_DOWNSCALE, sigma=HEATMAP_SIGMA):
    """The five centre-point maps, (5, rows // downscale, cols // downscale, 1)
    float32: centre Gaussian (max over boxes), x and y sub-cell offsets,
    ln width and ln height in grid cells (+0.0001). The offset and size maps
    are set only at each box's centre cell; a centre cell outside the grid
    contributes to the Gaussian only."""
    h, w = image_rows // downscale, image_cols // downscale
    maps = np.zeros((5, h, w), dtype=np.float32)
    if len(boxes) == 0 or h == 0 or w == 0:
        return maps[..., None]
    # Integer division toward zero, as the grid corners are defined.
    grid = (boxes[:, :4] / downscale).astype(np.int64).astype(np.float32)
    gx0, gy0, gx1, gy1 = grid.T
    cx = (gx0 + gx1) * np.float32(0.5)
    cy = (gy0 + gy1) * np.float32(0.5)
    # exp(-(dx^2 + dy^2) / 2s^2) is the outer product of two 1-D Gaussians.
    inv_q = np.float32(1.0) / (np.float32(-2.0) * sigma * sigma)
    gauss_x = np.exp((np.arange(w, dtype=np.float32)[None, :] - cx[:, None]) ** 2 * inv_q)
    gauss_y = np.exp((np.arange(h, dtype=np.float32)[None, :] - cy[:, None]) ** 2 * inv_q)
    np.max(gauss_y[:, :, None] * gauss_x[:, None, :], axis=0, out=maps[0])

    exact_x = ((boxes[:, 0] + boxes[:, 2]) * 0.5).astype(np.float32)
    exact_y = ((boxes[:, 1] + boxes[:, 3]) * 0.5).astype(np.float32)
    col = cx.astype(np.int64)  # truncation toward zero
    row = cy.astype(np.int64)
    inside = np.flatnonzero((col >= 0) & (col < w) & (row >= 0) & (row < h))
    keep = inside[_keep_last_per_cell(row[inside], col[inside], w)]
    r, c = row[keep], col[keep]
    maps[1, r, c] = exact_x[keep] / np.float32(downscale) - cx[keep]
    maps[2, r, c] = exact_y[keep] / np.float32(downscale) - cy[keep]
    maps[3, r, c] = np.log((gx1[keep] - gx0[keep]).astype(np.float64) + 0.0001)
    maps[4, r, c] = np.log((gy1[keep] - gy0[keep]).astype(np.float64) + 0.0001)
    return maps[..., None]


def box_rows(boxes, width, height):
    """(n, 5) float32 rows: xmin / width, ymin / height, xmax / width,
    ymax / height, class index; no clamping."""
    size = np.array([width, height, width, height], dtype=np.float64)
    rows = np.empty((len(boxes), 5), dtype=np.float32)
    rows[:, :4] = boxes[:, :4] / size
    rows[:, 4] = boxes[:, 4]
    return rows


# ---- one sample -----------------------------------------------------------

def augment(image, boxes, draws):
    """The random part of the chain, in the producer's order."""
    image = rand_blur(image, draws)
    image, boxes = rand_rotate_90(image, boxes, draws)
    image, boxes = horizontal_flip(image, boxes, draws)
    image, boxes = vertical_flip(image, boxes, draws)
    image, boxes = rand_flip(image, boxes, draws)
    image = rand_brightness(image, draws)
    return image, boxes


def finish(image, boxes, out_w, out_h):
    """The fixed part: normalise, resize, targets. Returns (image, box rows,
    heatmaps) as one vintrel detection batch entry would hold them."""
    image, boxes = resize_to_out(normalize(image), boxes, out_w, out_h)
    heatmaps = create_heatmaps(boxes, out_h, out_w)
    return image, box_rows(boxes, out_w, out_h), heatmaps


def decode(path):
    image = cv2.imread(path, cv2.IMREAD_COLOR)
    if image is None:
        raise FileNotFoundError(f"cannot read image {path}")
    return image


class PeerDataset:
    """Map-style dataset over a VOC layout: a list file of entries, images at
    image_dir/entry+suffix, annotations at label_dir/entry.xml. Each sample
    draws from its own stream seeded by (seed, epoch, index), so results do
    not depend on which worker prepares it."""

    def __init__(self, image_dir, label_dir, list_file, class_file,
                 out_w=640, out_h=640, suffix=".jpg", seed=0, augment=True):
        self.image_dir = image_dir
        self.label_dir = label_dir
        self.entries = read_lines(list_file)
        self.class_map = read_class_map(class_file)
        self.out_w, self.out_h = out_w, out_h
        self.suffix = suffix
        self.seed = seed
        self.epoch = 0
        self.augment = augment

    def __len__(self):
        return len(self.entries)

    def __getitem__(self, index):
        entry = self.entries[index]
        image = decode(f"{self.image_dir}/{entry}{self.suffix}")
        boxes = read_voc_boxes(f"{self.label_dir}/{entry}.xml", self.class_map)
        if self.augment:
            image, boxes = augment(image, boxes, Draws((self.seed, self.epoch, index)))
        return finish(image, boxes, self.out_w, self.out_h)


# ---- batches ----------------------------------------------------------------

def stack_samples(samples):
    """One batch from (image, box rows, heatmaps) samples: images stacked to
    (N, H, W, 3), heatmaps to (N, 5, h, w) (the trailing channel axis of one
    is dropped, a free reshape) and box rows kept as a list, because their
    counts differ."""
    images = np.stack([s[0] for s in samples])
    heatmaps = np.stack([s[2] for s in samples])
    return images, [s[1] for s in samples], heatmaps.reshape(heatmaps.shape[:4])


# ---- the torch side -------------------------------------------------------

def _worker_init(_worker_id):
    # Each worker is one of the two threads of work; OpenCV must not add its own.
    cv2.setNumThreads(1)


def collate(samples):
    """`stack_samples` as tensors: images (N, H, W, 3), heatmaps
    (N, 5, h, w) and a list of (n_i, 5) box tensors."""
    import torch

    images, boxes, heatmaps = stack_samples(samples)
    return torch.from_numpy(images), [torch.from_numpy(b) for b in boxes], torch.from_numpy(heatmaps)


def make_loader(dataset, batch_size=16, num_workers=2):
    """The DataLoader a training script would build: batches in list order,
    the incomplete last batch dropped (as vintrel's producer does)."""
    import torch.utils.data

    return torch.utils.data.DataLoader(
        dataset, batch_size=batch_size, shuffle=False, drop_last=True,
        num_workers=num_workers, collate_fn=collate, worker_init_fn=_worker_init)
