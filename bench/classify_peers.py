"""The classification benchmark's peers: the chain most image models train
with (random resized crop to 224 x 224, random horizontal flip, normalise),
prepared two ways a PyTorch user would write it over class folders.

- `ReducedDecodeDataset`, run on bench/peer_pool.py's ThreadPoolExecutor:
  the expert's cv2 chain. It reads each JPEG's size (and EXIF orientation)
  from its header with PIL, which reads no pixels, draws the crop in the
  frame cv2.imread delivers (oriented), decodes at the largest
  IMREAD_REDUCED_COLOR_2/4/8 that keeps the crop at least the output size
  along both axes, crops, resizes (INTER_AREA when shrinking by 2 or more,
  else INTER_LINEAR), flips, and normalises through a per-channel lookup
  table into a (3, H, W) float32 sample.
- `PilDataset`, run in a torch DataLoader: the chain as torchvision runs it
  on PIL images. torchvision from PyPI is linked against the CUDA build of
  torch and does not load beside the CPU torch installed here, so the same
  steps are written out: PIL decode (Image.open + convert("RGB")), the crop,
  Image.resize bilinear (PIL's reducing resize filters with antialiasing),
  flip, to a float tensor in 0..1 (CHW), normalise.

Both draw the crop with `random_resized_crop_box`, torchvision's documented
algorithm: area fraction uniform in `scale`, log aspect ratio uniform in
log(`ratio`), ten tries, then the centre crop of the whole image clamped to
`ratio`.
"""

import math
import os
from pathlib import Path

import cv2
import numpy as np

OUT_W = OUT_H = 224
SCALE = (0.08, 1.0)
RATIO = (3.0 / 4.0, 4.0 / 3.0)
# ImageNet statistics in R, G, B order (0..1 scale).
RGB_MEAN = (0.485, 0.456, 0.406)
RGB_STD = (0.229, 0.224, 0.225)
JPEG_SUFFIXES = (".jpg", ".jpeg")
# EXIF orientations 5..8 turn the picture by a quarter: width and height swap.
_QUARTER_TURNS = (5, 6, 7, 8)


# ---- the dataset index ----------------------------------------------------------

def folder_samples(root):
    """(path, class index from 0) of every JPEG below `root`'s class folders,
    classes in sorted order, files sorted within each, as ImageFolder lists
    them. ValueError when there is none."""
    root = Path(root)
    classes = sorted(e.name for e in os.scandir(root) if e.is_dir())
    samples = []
    for index, name in enumerate(classes):
        files = sorted(e.name for e in os.scandir(root / name)
                       if e.is_file() and e.name.lower().endswith(JPEG_SUFFIXES))
        samples += [(str(root / name / f), index) for f in files]
    if not samples:
        raise ValueError(f"no JPEG images in class folders below {root}")
    return samples


# ---- the crop -------------------------------------------------------------------

def random_resized_crop_box(width, height, uniform, randint, scale=SCALE, ratio=RATIO):
    """(left, top, crop width, crop height) of a random resized crop of a
    width x height image. `uniform(a, b)` draws a float in [a, b),
    `randint(a, b)` an int in [a, b] (both ends included)."""
    area = width * height
    log_ratio = (math.log(ratio[0]), math.log(ratio[1]))
    for _ in range(10):
        target_area = area * uniform(scale[0], scale[1])
        aspect = math.exp(uniform(log_ratio[0], log_ratio[1]))
        w = int(round(math.sqrt(target_area * aspect)))
        h = int(round(math.sqrt(target_area / aspect)))
        if 0 < w <= width and 0 < h <= height:
            return randint(0, width - w), randint(0, height - h), w, h
    # Fallback: the whole image, narrowed to the nearest allowed aspect ratio.
    in_ratio = width / height
    if in_ratio < min(ratio):
        w, h = width, int(round(width / min(ratio)))
    elif in_ratio > max(ratio):
        w, h = int(round(height * max(ratio))), height
    else:
        w, h = width, height
    return (width - w) // 2, (height - h) // 2, w, h


def numpy_draws(rng):
    """(uniform, randint) for `random_resized_crop_box` from a NumPy Generator."""
    return (lambda a, b: float(rng.uniform(a, b)),
            lambda a, b: int(rng.integers(a, b + 1)))


# ---- the expert's cv2 chain -------------------------------------------------------

def header_size(path):
    """The (width, height) cv2.imread delivers for the JPEG at `path`, read
    from its header only: the stored size, swapped for a quarter-turn EXIF
    orientation (which imread applies)."""
    from PIL import Image

    with Image.open(path) as image:
        width, height = image.size
        orientation = image.getexif().get(0x0112, 1)
    return (height, width) if orientation in _QUARTER_TURNS else (width, height)


_REDUCED_FLAGS = {8: cv2.IMREAD_REDUCED_COLOR_8, 4: cv2.IMREAD_REDUCED_COLOR_4,
                  2: cv2.IMREAD_REDUCED_COLOR_2}


def reduction_for(crop_w, crop_h, out_w=OUT_W, out_h=OUT_H):
    """The largest of 8, 4, 2 that keeps the crop at least the output size
    along both axes once reduced; 1 when none does."""
    for r in (8, 4, 2):
        if crop_w >= out_w * r and crop_h >= out_h * r:
            return r
    return 1


def normalise_table(mean=RGB_MEAN, std=RGB_STD):
    """A (256, 1, 3) float32 table for cv2.LUT on BGR pixels:
    (v / 255 - mean) / std per channel."""
    values = np.arange(256, dtype=np.float64)[:, None] / 255.0
    bgr_mean, bgr_std = np.array(mean[::-1]), np.array(std[::-1])
    return ((values - bgr_mean) / bgr_std).astype(np.float32)[:, None, :]


def reduced_crop(path, left, top, w, h, reduction):
    """The crop (left, top, w, h; full-resolution pixels of the oriented
    image) of the JPEG at `path`, decoded at `reduction`, 8-bit BGR."""
    flag = _REDUCED_FLAGS.get(reduction, cv2.IMREAD_COLOR)
    image = cv2.imread(path, flag)
    if image is None:
        raise FileNotFoundError(f"cannot read image {path}")
    rows, cols = image.shape[:2]
    x0, y0 = left // reduction, top // reduction
    x1 = min(cols, -(-(left + w) // reduction))
    y1 = min(rows, -(-(top + h) // reduction))
    return image[y0:y1, x0:x1]


class ReducedDecodeDataset:
    """The expert's per-sample chain over `folder_samples(root)`. Sample i
    draws from its own stream seeded by (seed, i), so results do not depend
    on which thread prepares it. Items are ((3, out_h, out_w) float32 BGR
    normalised, class index)."""

    def __init__(self, root, seed=0, out_w=OUT_W, out_h=OUT_H, order=None):
        self.samples = folder_samples(root)
        if order is not None:
            self.samples = [self.samples[i] for i in order]
        self.seed = seed
        self.out_w, self.out_h = out_w, out_h
        self.table = normalise_table()

    def __len__(self):
        return len(self.samples)

    def __getitem__(self, index):
        path, label = self.samples[index]
        rng = np.random.default_rng((self.seed, index))
        width, height = header_size(path)
        left, top, w, h = random_resized_crop_box(width, height, *numpy_draws(rng))
        reduction = reduction_for(w, h, self.out_w, self.out_h)
        crop = reduced_crop(path, left, top, w, h, reduction)
        shrink = min(crop.shape[1] / self.out_w, crop.shape[0] / self.out_h)
        method = cv2.INTER_AREA if shrink >= 2.0 else cv2.INTER_LINEAR
        out = cv2.resize(crop, (self.out_w, self.out_h), interpolation=method)
        if rng.random() < 0.5:
            out = cv2.flip(out, 1)
        return cv2.LUT(out, self.table).transpose(2, 0, 1), label


def stack_classified(samples):
    """One batch from (CHW image, label) samples: images (N, 3, H, W) float32,
    C-contiguous, and labels (N,) int64, as NumPy arrays."""
    # np.stack would keep the samples' transposed strides (the batch would
    # not be NCHW in memory); assigning into a fresh batch copies each once.
    images = np.empty((len(samples),) + samples[0][0].shape, dtype=np.float32)
    for slot, (image, _) in zip(images, samples):
        slot[...] = image
    return images, np.array([s[1] for s in samples], dtype=np.int64)


# ---- the chain as torchvision runs it on PIL images -----------------------------

class PilDataset:
    """A map-style torch dataset over `folder_samples(root)`: PIL decode,
    random resized crop, bilinear resize, random horizontal flip, to tensor,
    normalise. Draws come from torch's generator, which the DataLoader seeds
    in every worker. Items are ((3, out_h, out_w) float32 RGB, class index)."""

    def __init__(self, root, out_w=OUT_W, out_h=OUT_H):
        self.samples = folder_samples(root)
        self.out_w, self.out_h = out_w, out_h

    def __len__(self):
        return len(self.samples)

    def __getitem__(self, index):
        import torch
        from PIL import Image

        path, label = self.samples[index]
        with open(path, "rb") as f:
            image = Image.open(f).convert("RGB")
        width, height = image.size
        left, top, w, h = random_resized_crop_box(width, height, *torch_draws())
        image = image.crop((left, top, left + w, top + h))
        image = image.resize((self.out_w, self.out_h), Image.BILINEAR)
        if torch.rand(1).item() < 0.5:
            image = image.transpose(Image.FLIP_LEFT_RIGHT)
        return to_normalised_tensor(image), label


def torch_draws():
    """(uniform, randint) for `random_resized_crop_box` from torch's generator."""
    import torch

    return (lambda a, b: torch.empty(1).uniform_(a, b).item(),
            lambda a, b: int(torch.randint(a, b + 1, size=(1,)).item()))


def to_normalised_tensor(image, mean=RGB_MEAN, std=RGB_STD):
    """An RGB PIL image as a (3, H, W) float32 tensor: v / 255, then
    (x - mean) / std per channel."""
    import torch

    array = np.array(image, dtype=np.uint8, copy=True)
    tensor = torch.from_numpy(array).permute(2, 0, 1).contiguous().float().div(255)
    mean_t = torch.tensor(mean, dtype=torch.float32)[:, None, None]
    std_t = torch.tensor(std, dtype=torch.float32)[:, None, None]
    return tensor.sub_(mean_t).div_(std_t)


def make_pil_loader(dataset, batch_size=64, num_workers=2, seed=0):
    """The DataLoader a training script would build: a seeded shuffle, the
    incomplete last batch dropped, default collation."""
    import torch
    from torch.utils.data import DataLoader

    generator = torch.Generator()
    generator.manual_seed(seed)
    return DataLoader(dataset, batch_size=batch_size, shuffle=True, num_workers=num_workers,
                      drop_last=True, generator=generator)
