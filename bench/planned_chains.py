"""CPU time per image of the ImageNet training preset (its chain ends with
color_jitter) against the same chain without color_jitter, both planned
(decode="auto"), and the preset decoded fully for reference.

    python3 bench/planned_chains.py --root DIR [--size 224] [--threads 2] [--epochs 1] [--runs 3]

DIR holds class folders of photos (python3 tools/make_sample_data.py --photos N
--root DIR). Prints, per chain and run, images/s and CPU ms per image
(process CPU time over images); then the medians and the ratios. Measures and
prints only.
"""

import os
import sys
from pathlib import Path

import vintrel

sys.path.insert(0, str(Path(__file__).resolve().parent))
import decode_modes  # noqa: E402


def cases(size):
    preset = vintrel.presets.imagenet(size)
    without = [s for s in preset["augment"] if not (isinstance(s, tuple) and s[0] == "color_jitter")]
    return {"preset": ("auto", preset), "no jitter": ("auto", dict(preset, augment=without)),
            "preset full": ("full", preset)}


def main(argv=None):
    args = decode_modes.arguments(argv, __doc__, epochs=1)
    medians = decode_modes.measure(args, cases(args.size))
    preset, without = medians["preset"], medians["no jitter"]
    print(f"preset / no jitter: {preset[0] / without[0]:.2f} x images/s, "
          f"{preset[1] / without[1]:.2f} x the CPU per image")
    print(f"load after: {os.getloadavg()[0]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
