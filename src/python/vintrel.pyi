"""vintrel: batches of augmented training images prepared on native threads.

`Loader` is the interface to write a training script against: each loader
owns its queue, producer thread and worker pool, iterates one epoch per
`iter()`, and hands over whole-batch arrays. Its arguments after the paths
are keywords.

The module functions below it (args_init, start_producer, next_batch_*)
share one process-wide queue; every argument of theirs is positional-only.
Their images are float32 arrays of shape
(rows, cols, channels), BGR channel order; heatmaps are float32 arrays of
shape (h, w, 1); a box row is [xmin / width, ymin / height, xmax / width,
ymax / height, class index].
"""

import os
from types import TracebackType
from typing import (Any, ClassVar, Dict, Iterator, List, Mapping, Optional, Sequence, SupportsFloat, SupportsIndex,
                    SupportsInt, Tuple, Type, Union)

import numpy as np
import numpy.typing as npt

_FloatArray = npt.NDArray[np.float32]
_Int = Union[SupportsInt, SupportsIndex]
_Float = Union[SupportsFloat, SupportsIndex]
_Path = Union[str, "os.PathLike[str]"]
# A step: its name, (name, number), or (name, mapping) whose values are
# amounts ("brightness": 0.4) or, for random_resized_crop, (low, high) ranges.
_Step = Union[str, Tuple[str, float], Tuple[str, Mapping[str, float]], Tuple[str, Mapping[str, Tuple[float, float]]]]

DEFAULT_MEAN: Tuple[float, float, float]
"""The producer's normalisation mean, B, G, R, on the 0..1 scale."""
DEFAULT_STD: Tuple[float, float, float]
"""The producer's normalisation standard deviation, B, G, R."""
HEATMAP_DOWNSCALE: int
"""Output pixels per heatmap grid cell (4)."""
HEATMAP_SIGMA: float
"""The centre heatmap's Gaussian sigma in grid cells (2.65)."""
STEPS: Tuple[str, ...]
"""The augmentation step names a Loader accepts: random_blur (size, 7),
random_rotate_90, random_horizontal_flip, random_vertical_flip, random_flip,
random_brightness, random_gaussian_blur, random_rotate, random_scale,
random_crop (box threshold, 0.5), center_crop (box threshold, 0.5),
random_resized_crop (a mapping {"scale": (0.08, 1.0), "ratio": (0.75, 4/3)}),
color_jitter (a mapping {"brightness": 0, "contrast": 0, "saturation": 0,
"hue": 0}), random_hsv (a mapping {"h": 0.015, "s": 0.7, "v": 0.4}),
random_affine (a mapping {"degrees": 0, "translate": 0.1, "scale": 0.5,
"shear": 0}), mosaic (a mapping {"p": 1.0}), mixup (a mapping {"p": 0.1, "alpha": 32.0});
the last six run in the fast chain only. mosaic and mixup (detection
datasets only; a ValueError for a classification one) combine the sample
with others drawn from its own stream over the whole dataset (the epoch's
entries, also those of other ranks' shares: the ranks' own samples stay
disjoint), each run through the chain's steps before the combining one. A
partner that fails is replaced by the next good entry (cyclic) under every
on_error and recorded in bad_samples (counted by max_bad; known bad under
"replace"). As partners replay the combining steps before theirs, each
mosaic multiplies the pictures one sample loads by 4 and each mixup with p
above 0 by 2: a chain above 16 is a ValueError (the YOLO chain with mixup
loads 8)."""
PRODUCER_STEPS: Tuple[str, ...]
"""The steps of the producer's random chain (augment=True), in order."""
PLANNABLE_STEPS: Mapping[str, str]
"""The steps a planned decode (decode="auto") draws before decoding, each
with where it may stand in the chain: "anywhere" or "first only". A fast
chain (exact=False) whose every step stands where it may is planned; any
other step, or one out of place, makes its samples decode fully.
Read-only."""
CLASSIFICATION: LABEL_TYPE
"""The classification label type (also spelled CLASSICATION)."""

class DataWarning(UserWarning):
    """A bad sample was left out of its batch (on_error="skip") or replaced
    (on_error="replace"); the message names its file and problem."""

class Batch:
    """One batch of a Loader. The arrays own their memory: they stay valid
    after the next batch, after close() and after the loader is gone."""
    @property
    def images(self) -> npt.NDArray[Union[np.float32, np.float16, np.uint8]]:
        """(N, H, W, 3) for layout "NHWC", (N, 3, H, W) for "NCHW";
        C-contiguous, in the loader's channel order (BGR by default, or RGB);
        of the loader's dtype: float32 (default) or
        float16 normalised, uint8 the picture before normalisation (0..255)."""
    @property
    def heatmaps(self) -> Optional[_FloatArray]:
        """(N, 5, H / 4, W / 4) float32: centre heatmap, x and y offsets, ln
        width, ln height; None without heatmaps."""
    @property
    def boxes(self) -> Optional[List[_FloatArray]]:
        """Per sample a (k, 5) float32 array of [x0 / W, y0 / H, x1 / W,
        y1 / H, class]; None for classification."""
    @property
    def labels(self) -> Optional[npt.NDArray[np.int64]]:
        """(N,) class of each sample, from 1; None for detection."""
    @property
    def names(self) -> List[str]:
        """The dataset entries of the samples, in order."""
    @property
    def epoch(self) -> int: ...
    @property
    def index(self) -> int:
        """The batch's number within its epoch."""
    @property
    def original_sizes(self) -> npt.NDArray[np.int64]:
        """(N, 2): each sample's decoded picture as (height, width), after
        its EXIF orientation."""
    @property
    def scales(self) -> npt.NDArray[np.float64]:
        """(N, 2) as (x, y): the final resize's scale, output = picture *
        scale + offset in pixels (of what the steps left: the decoded
        picture when no geometric step ran)."""
    @property
    def offsets(self) -> npt.NDArray[np.float64]:
        """(N, 2) as (x, y): the final resize's offset (letterbox: the pad
        before the picture; cover: minus the kept region's origin, scaled)."""
    def original_boxes(self, index: int, boxes: Optional[npt.ArrayLike] = None) -> npt.NDArray[np.float64]:
        """Rows whose first four columns are x0 / W, y0 / H, x1 / W, y1 / H
        on the output (default: sample index's own boxes) in pixels of the
        sample's decoded picture, (x * W - offset) / scale per axis; other
        columns as given. A float64 copy, not clipped. The sample's own
        boxes are mapped from their corners before these were truncated to
        whole output pixels, so they come back exactly (to the annotation,
        cut to the kept region under cover, for chains without geometric
        random steps); rows given are mapped as given, so the delivered
        boxes handed in come back short by up to 1 / scale pixels."""
    def __len__(self) -> int: ...

class EpochIterator(Iterator[Batch]):
    """One epoch of a Loader; a newer iter(loader) or close() ends it."""
    def __iter__(self) -> EpochIterator: ...
    def __next__(self) -> Batch:
        """Waits without the GIL (Ctrl-C works). Raises DataError for a bad
        batch (the next call returns the next batch), StopIteration at the
        end of the epoch (also when close() or this thread's own iter() or
        load_state_dict() ended it), RuntimeError saying so when another
        thread's iter() or load_state_dict() ended it with batches left, and
        in a child of fork() for an epoch the parent started."""
    def __len__(self) -> int: ...

class Loader:
    """Batches from a list-file dataset (VOC XML annotations for detection,
    "name class" lines for classification) on the loader's own threads.

    Raises FileNotFoundError for a missing list file (or class-name file for
    detection), then for a missing image folder (or annotation folder for
    detection), ValueError for a value no loader can use, TypeError for a
    value of the wrong type, all before any thread starts. Names from files
    (batch.names, classes, bad_samples, the state) are str as os.fsdecode
    gives them.
    """
    def __init__(
        self,
        list_file: _Path,
        class_file: _Path,
        image_dir: _Path,
        label_dir: _Path,
        *,
        label_type: LABEL_TYPE = DETECTION,
        image_type: str = ".jpg",
        label_postfix: str = ".xml",
        batch_size: int = 16,
        size: Tuple[int, int] = (640, 640),
        heatmap: bool = False,
        shuffle: bool = True,
        seed: Optional[int] = None,
        threads: int = 2,
        prefetch: int = 5,
        augment: Union[bool, Sequence[_Step]] = True,
        exact: bool = False,
        mean: Sequence[float] = DEFAULT_MEAN,
        std: Sequence[float] = DEFAULT_STD,
        layout: str = "NHWC",
        dtype: Union[str, np.dtype[Any], Type[np.generic]] = "float32",
        channels: str = "BGR",
        drop_last: bool = True,
        rank: int = 0,
        world_size: int = 1,
        on_error: str = "raise",
        max_bad: Optional[int] = None,
        decode: str = "auto",
        resize: str = "stretch",
        pad_value: Union[float, Sequence[float]] = 114,
        crop_fraction: float = 1.0,
        partners: str = "dataset",
        partner_pool: int = 64,
        cache: Optional[str] = None,
        cache_bytes: Optional[int] = None,
    ) -> None:
        """size is (height, width); seed None draws one from the OS (see
        .seed); augment True runs PRODUCER_STEPS, False only normalises and
        resizes, a sequence runs those STEPS in order (a step with a parameter
        as (name, value)); exact True gives the module functions' bits,
        False (default) resizes in 8 bits first (at most one 8-bit level
        apart); dtype "float32", "float16" or "uint8" (or that NumPy
        dtype) is batch.images' element type (uint8: not normalised, so no
        mean or std with it; exact is float32 only); channels "BGR" or
        "RGB" is batch.images' channel order, and mean and std are given in
        it (with "RGB" their defaults are DEFAULT_MEAN and DEFAULT_STD
        reversed); rank/world_size shard each epoch as torch's
        DistributedSampler does; on_error "raise", "skip" or "replace";
        decode "auto" (default) decodes only the region a plannable fast
        chain keeps, at a reduced size where it can, "full" every pixel
        (exact=True always decodes fully); resize "stretch" (default)
        brings each axis to size, "letterbox" fits the whole picture
        inside, aspect kept, centred on pad_value (one level 0..255 for
        every channel, or three in the output's channel order), "cover"
        scales to cover size / crop_fraction (0 < x <= 1) and keeps the
        centre (both fast chain only); partners "dataset" (default) draws
        mosaic and mixup partners from every entry, loaded anew, "recent"
        from the partner_pool pictures of this rank's samples nearest
        before the batch that loaded (the first partner_pool of the epoch
        for its first batches), as loaded; cache "ram" keeps each picture loaded whole in
        memory after its first load, within cache_bytes (None: a quarter of
        the machine's memory, or of its cgroup's limit), and changes no
        batch. ValueError, giving both figures, when prefetch + 2 batches
        (images at dtype, heatmaps when on) would take more than half of
        the machine's memory (or of its cgroup's limit)."""

    @staticmethod
    def coco(image_dir: _Path, annotation_json: _Path, *, include_crowd: bool = False, skip_empty: bool = False,
             **keywords: Any) -> Loader:
        """A detection loader over a COCO-style JSON file (the keywords as for
        Loader, without label_type, image_type and label_postfix)."""
    @staticmethod
    def yolo(image_dir: _Path, label_dir: _Path, names_file: _Path, **keywords: Any) -> Loader:
        """A detection loader over YOLO text labels (one .txt per image)."""
    @staticmethod
    def folders(root: _Path, **keywords: Any) -> Loader:
        """A classification loader over one folder per class, classes sorted."""
    @staticmethod
    def shards(source: Union[_Path, Sequence[_Path]], **keywords: Any) -> Loader:
        """A loader over tar shards in the WebDataset layout (docs/shards.md).
        source: a manifest ("....json", as vintrel.pack writes it; nothing
        is read before the first batch, a shard when one of its samples is
        first loaded), or without a manifest a shard URL, a brace pattern
        ("train-{000000..000127}.tar") or a list of them, all indexed now
        (a DataWarning says so). label_type: left out, the manifest's
        (DETECTION without a manifest); given, it must be the manifest's.
        Local paths and file:// URLs. The other keywords as for
        Loader.folders; entries are the samples in shard order, named "<shard>/<key>"."""
    def __iter__(self) -> EpochIterator:
        """Starts the next epoch (ending one in progress)."""
    def __len__(self) -> int:
        """Batches in one epoch of this rank."""
    def __enter__(self) -> Loader: ...
    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None: ...
    def close(self) -> None:
        """Stops and joins the loader's threads, however long a read they
        are in takes; a sample in progress is abandoned before its next
        mosaic or mixup partner is loaded. Later iteration fails."""
    def set_epoch(self, epoch: int) -> None:
        """The epoch the next iter() runs."""
    def state_dict(self) -> Dict[str, Any]:
        """A JSON-serialisable state: seed, epoch, batches taken, bad samples,
        entries known bad and the configuration it belongs to."""
    def load_state_dict(self, state: Dict[str, Any]) -> None:
        """Continues from `state` at the next iter(); ValueError naming what
        differs for a state of another dataset or configuration, or of an
        older version; TypeError or ValueError naming a malformed key. The
        state's chains are adopted, as set_augment would: config["augment"]
        for the saved epoch, config["augment_after"] for the epochs after it
        (a state without it keeps config["augment"]); one the loader cannot
        run is a ValueError."""
    def set_augment(self, augment: Union[bool, Sequence[_Step]]) -> None:
        """The chain of the epochs started from the next iter() on: what the
        augment keyword takes, checked at once with the constructor's
        errors. An epoch in progress keeps its chain; state_dict() records
        the chain in effect at its position (config["augment"]) and this one
        (config["augment_after"]). After load_state_dict it replaces both
        chains the state brought."""
    def stats(self) -> Dict[str, Dict[str, Any]]:
        """Where the time goes: {"epoch": figures, "total": figures}, the
        running (or last) epoch's and those since the loader was made.
        figures = {"read": stage, "decode": stage, "steps": stage, "write":
        stage, "wait_seconds": float, "batches": int}, stage = {"samples":
        int, "cpu_seconds": float}: the samples that entered the stage (also
        those that failed in it, and replacement candidates) and the thread
        CPU time spent in it; wait_seconds is the wall time next() waited
        for batches (summed over the threads calling it), batches those
        handed out. A Loader.shards loader's figures also have fetch =
        {"reads": int, "bytes": int, "wall_seconds": float}: the ranges its
        loads read from the shards (members and indexes) and the wall time
        they took, which overlaps the read stage's CPU time. The epoch figures restart when an epoch starts; the
        totals never do (not on load_state_dict either). Never waits for
        the loader's threads; a closed loader keeps its last figures."""
    @property
    def seed(self) -> int: ...
    @property
    def epoch(self) -> int:
        """The epoch the next iter() runs."""
    @property
    def closed(self) -> bool: ...
    @property
    def classes(self) -> List[str]:
        """Class names; class k (from 1) is classes[k - 1]."""
    @property
    def bad_samples(self) -> List[Tuple[str, str]]:
        """(entry, problem) of every bad sample seen under skip or replace;
        names as os.fsdecode gives them."""

class _Presets:
    """vintrel.presets (also `import vintrel.presets`): the Loader keywords
    of well-known training recipes, each call a new dict to pass on with **."""
    @staticmethod
    def imagenet(size: int = 224, train: bool = True) -> Dict[str, Any]:
        """ImageNet classification. train: random_resized_crop (scale
        (0.08, 1), ratio (3/4, 4/3)), random_horizontal_flip, color_jitter
        (brightness, contrast, saturation 0.4), shuffle, drop_last;
        otherwise augment False, resize "cover" with crop_fraction 0.875, no
        shuffle, drop_last False. Both: channels "RGB", the ImageNet mean
        and std in R, G, B order, size (size, size)."""
    @staticmethod
    def yolo(size: int = 640, train: bool = True) -> Dict[str, Any]:
        """YOLO-family detection. train: mosaic (p 1), random_affine
        (degrees 0, translate 0.1, scale 0.5, shear 0), random_hsv (h 0.015,
        s 0.7, v 0.4), random_horizontal_flip, shuffle, drop_last; otherwise
        augment False, no shuffle, drop_last False. Both: resize
        "letterbox", pad_value 114, channels "RGB", mean 0 and std 1 (pixel
        / 255), size (size, size)."""

presets: _Presets

# Internal hooks over the byte sources, for tests (docs/remote-data.md):
# the bytes of a range of the object a URL names, and its size and version.
def _read_url(url: Union[str, os.PathLike[str]], offset: int = 0, length: Optional[int] = None, /,
              **options: Any) -> bytes: ...
def _url_info(url: Union[str, os.PathLike[str]], /, **options: Any) -> Dict[str, Union[int, str]]: ...
def pack(source: Loader, out_dir: _Path, *, shard_bytes: int = 268435456, max_side: Optional[int] = None,
         quality: Optional[int] = None, threads: Optional[int] = None, overwrite: bool = False,
         progress: bool = True) -> Dict[str, Any]:
    """Packs the dataset of `source` (not its augmentation) into tar shards
    (shard-000000.tar, ...) and manifest.json in out_dir, in entry order;
    bad samples left out and listed. Image bytes are copied unchanged
    (JPEG, PNG, WebP; other formats as PNG); max_side shrinks larger
    pictures with their boxes (a JPEG re-encoded at quality, 95 by
    default). A non-empty out_dir is a ValueError unless overwrite. With
    progress, a bar (tqdm when installed) and a summary on sys.stderr.
    Returns {"samples", "shards", "bytes", "reencoded", "manifest",
    "left_out": [(name, problem), ...]}. Also `python -m vintrel.pack`."""

def start_producer(batch_data: batch_data_class, /) -> None:
    """Starts a producer thread on a copy of the loader: one pass over its list."""

def next_batch_classification() -> batch_classification:
    """The next queued batch. Waits while the queue is empty and a producer runs.

    Raises DataError for a batch that could not be prepared (the following call
    returns the following batch) and StopIteration once the queue is empty and
    no producer runs.
    """

def next_batch_detection() -> batch_detection:
    """As next_batch_classification, returning boxes and heatmaps."""

def args_init(
    batch_size: _Int,
    out_h: _Int,
    out_w: _Int,
    image_dir: str,
    label_dir: str,
    file_name: str,
    label_name: str,
    image_type: str,
    label_type: LABEL_TYPE,
    label_postfix: str,
    heatmap: bool,
    shuffle: bool,
    thread_num: _Int,
    out_flag: bool,
    /,
) -> batch_data_class:
    """A configured loader.

    Raises FileNotFoundError for a missing list file (or class-name file for
    detection) and ValueError for a batch size or thread count below 1 and for
    classification with heatmaps.
    """

def transform_detection_data_to_python(data: Sequence[data_class], /) -> batch_detection:
    """Converts samples taken from batch_data_class.get_batch_data."""

class LABEL_TYPE:
    CLASSICATION: ClassVar[LABEL_TYPE]
    CLASSIFICATION: ClassVar[LABEL_TYPE]
    DETECTION: ClassVar[LABEL_TYPE]
    __members__: ClassVar[Dict[str, LABEL_TYPE]]
    def __init__(self, value: _Int, /) -> None: ...
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

CLASSICATION: LABEL_TYPE
DETECTION: LABEL_TYPE

class DataError(RuntimeError):
    """One or more samples of a batch could not be loaded or augmented; the
    message names every file and its problem."""

class batch_classification:
    @property
    def images(self) -> List[_FloatArray]: ...
    @images.setter
    def images(self, value: Sequence[npt.ArrayLike], /) -> None: ...
    @property
    def class_labels(self) -> List[List[int]]: ...
    @class_labels.setter
    def class_labels(self, value: Sequence[Sequence[_Int]], /) -> None: ...

class batch_detection:
    @property
    def images(self) -> List[_FloatArray]: ...
    @images.setter
    def images(self, value: Sequence[npt.ArrayLike], /) -> None: ...
    @property
    def box_labels(self) -> List[List[List[float]]]: ...
    @box_labels.setter
    def box_labels(self, value: Sequence[Sequence[Sequence[_Float]]], /) -> None: ...
    @property
    def heatmap_labels(self) -> List[List[_FloatArray]]: ...
    @heatmap_labels.setter
    def heatmap_labels(self, value: Sequence[Sequence[npt.ArrayLike]], /) -> None: ...

class data_class: ...

class batch_data_class:
    def __init__(self, batch_size: _Int, out_h: _Int, out_w: _Int, out_flag: bool, /) -> None: ...
    def set_batch_data_multi_thread(self, begin: _Int, /) -> None: ...
    def get_batch_size(self, /) -> int: ...
    def get_batch_data(self, /) -> List[data_class]: ...
    def get_epoch_size(self, /) -> int: ...
    def get_out_flag(self, /) -> bool: ...
    def set_out_flag(self, out_flag: bool, /) -> None: ...
    def get_heatmap_(self, /) -> bool: ...
    def create_heatmap(self, downscale: _Int, sigma: _Float, /) -> None: ...
    def transform_data_type(self, /) -> None: ...
    def normalize(self, bgr_mean: Sequence[_Float], bgr_std: Sequence[_Float], /) -> None: ...
    def horizonta_flip(self, /) -> None: ...
    def vertical_flip(self, /) -> None: ...
    def rand_flip(self, /) -> None: ...
    def rand_rotate_90(self, /) -> None: ...
    def rand_brightness(self, /) -> None: ...
    def rand_blur(self, /) -> None: ...
    def gaussian_blur(self, /) -> None: ...
    def rand_rotate_angle(self, /) -> None: ...
    def center_crop(self, crop_label_threshold: _Float, /) -> None: ...
    def rand_crop(self, crop_label_threshold: _Float, /) -> None: ...
    def rand_scale(self, /) -> None: ...
    def resized(self, /) -> None: ...
    def set_seed(self, seed: _Int, /) -> None: ...
    def get_seed(self, /) -> int: ...
