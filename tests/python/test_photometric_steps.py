"""color_jitter and random_hsv: each sample's factors, read back from flat
or few-level pictures, follow the documented distributions; the jitter's
adjustments come in a random order; configuration errors name the step and
the parameter; batches depend on the seed only and boxes stay put."""

from pathlib import Path

import cv2
import numpy as np
import pytest
from scipy.stats import kstest

import vintrel
from conftest import batch_digest, open_loader, whole_and_resumed

SIDE = 24
COPIES = 60


def flat_folders(root: Path, picture: np.ndarray, copies: int = COPIES) -> str:
    """Class folders of `copies` identical PNG pictures."""
    folder = root / "a"
    folder.mkdir(parents=True)
    for k in range(copies):
        assert cv2.imwrite(str(folder / f"p{k:03d}.png"), picture)
    return str(root)


def outputs(root: str, step, epochs: int, **options) -> np.ndarray:
    """Every uint8 picture the chain [step] delivers over `epochs` epochs,
    at the pictures' own size (so the final resize changes nothing)."""
    chosen = dict(size=(SIDE, SIDE), dtype="uint8", augment=[step], batch_size=20, seed=11, threads=2)
    chosen.update(options)
    seen = []
    with vintrel.Loader.folders(root, **chosen) as loader:
        for _ in range(epochs):
            for batch in loader:
                seen.append(batch.images.copy())
    return np.concatenate(seen)


def flat(b, g, r) -> np.ndarray:
    return np.full((SIDE, SIDE, 3), (b, g, r), np.uint8)


# One-sample KS at n = 1200: the 0.1 % critical value is 1.95 / sqrt(1200) = 0.056.
KS_LIMIT = 0.056


def ks(values, low, high) -> float:
    return kstest(values, "uniform", args=(low, high - low)).statistic


# ---- distributions ---------------------------------------------------------------

@pytest.mark.slow  # many draws for a statistical test
@pytest.mark.parametrize("grey,amount,right,wrong", [
    # Factors in [0.5, 1.5]; wrong: the amount taken as a half-width.
    pytest.param(160, 0.5, (0.5, 1.5), (0.75, 1.25), id="within"),
    # Factors in [max(0, -0.2), 2.2]: the clamp at 0 matters; wrong: none.
    pytest.param(100, 1.2, (0.0, 2.2), (-0.2, 2.2), id="clamped-at-0"),
])
def test_brightness_factors_are_uniform_in_the_documented_range(tmp_path, grey, amount, right, wrong):
    root = flat_folders(tmp_path, flat(grey, grey, grey))
    seen = outputs(root, ("color_jitter", {"brightness": amount}), epochs=20)
    assert (seen == seen[:, :1, :1, :1]).all()  # still flat and grey
    levels = seen[:, 0, 0, 0].astype(np.float64)
    assert levels.max() <= min(255, grey * right[1] + 0.5) and levels.min() >= grey * right[0] - 0.5
    factors = levels / grey
    against_right, against_wrong = ks(factors, *right), ks(factors, *wrong)
    print(f"KS {against_right:.3f}, wrong range {against_wrong:.3f}")
    assert against_right < KS_LIMIT
    assert against_wrong > KS_LIMIT


def hue_degrees(bgr: np.ndarray) -> np.ndarray:
    hsv = cv2.cvtColor(bgr.astype(np.float32) / 255, cv2.COLOR_BGR2HSV)
    return hsv[..., 0]


@pytest.mark.slow  # many draws for a statistical test
def test_hue_rotates_within_the_bound_and_uniformly(tmp_path):
    start = (30, 60, 220)  # B, G, R: a saturated orange-red
    root = flat_folders(tmp_path, flat(*start))
    seen = outputs(root, ("color_jitter", {"hue": 0.2}), epochs=20)
    pixels = seen[:, 0, 0, :]
    before = hue_degrees(np.array([[start]], np.uint8))[0, 0]
    shift = (hue_degrees(pixels[None])[0] - before + 180) % 360 - 180
    # Rotation keeps HSV's saturation and value (max and min channels).
    assert (pixels.max(axis=1) == 220).all() and (np.abs(pixels.min(axis=1).astype(int) - 30) <= 1).all()
    assert np.abs(shift).max() <= 72 + 0.5, np.abs(shift).max()
    against_right, against_wrong = ks(shift, -72, 72), ks(shift, -36, 36)
    print(f"KS {against_right:.3f}, half-circle units {against_wrong:.3f}")
    assert against_right < KS_LIMIT and against_wrong > KS_LIMIT


def test_saturation_blends_with_the_pixels_grey(tmp_path):
    b, g, r = 40, 90, 200
    root = flat_folders(tmp_path, flat(b, g, r))
    seen = outputs(root, ("color_jitter", {"saturation": 0.5}), epochs=20)[:, 0, 0, :].astype(np.float64)
    grey = 0.114 * b + 0.587 * g + 0.299 * r
    factors = (seen[:, 2] - seen[:, 0]) / (r - b)
    # Every channel lies where f * x + (1 - f) * grey puts it, to a level.
    predicted = factors[:, None] * np.array([b, g, r]) + (1 - factors[:, None]) * grey
    assert np.abs(predicted - seen).max() <= 1.0
    assert ks(factors, 0.5, 1.5) < KS_LIMIT


def brightness_then_contrast(levels, fb, fc):
    x = np.clip(np.rint(levels[None, :] * fb[:, None]), 0, 255)
    mean = x.mean(axis=1, keepdims=True)
    return np.clip(np.rint(fc[:, None] * x + (1 - fc[:, None]) * mean), 0, 255)


def contrast_then_brightness(levels, fb, fc):
    x = np.clip(np.rint(fc[:, None] * levels[None, :] + (1 - fc[:, None]) * levels.mean()), 0, 255)
    return np.clip(np.rint(x * fb[:, None]), 0, 255)


def best_fit(model, levels, observed):
    """The smallest largest-level error of `model` over a grid of factors."""
    fb, fc = np.meshgrid(np.linspace(0.5, 1.5, 401), np.linspace(0.5, 1.5, 401))
    predicted = model(levels, fb.ravel(), fc.ravel())
    return np.abs(predicted - observed[None, :]).max(axis=1).min()


@pytest.mark.slow  # many draws for a statistical test
def test_the_adjustments_come_in_a_random_order(tmp_path):
    # Three equal column bands of grey: brightness saturates the top band,
    # so brightness-then-contrast and contrast-then-brightness differ.
    levels = np.array([50.0, 150.0, 250.0])
    picture = np.repeat(np.repeat(levels.astype(np.uint8), SIDE // 3)[None, :], SIDE, axis=0)
    root = flat_folders(tmp_path, np.repeat(picture[..., None], 3, axis=2), copies=40)
    seen = outputs(root, ("color_jitter", {"brightness": 0.5, "contrast": 0.5}), epochs=2)
    counts = {"brightness first": 0, "contrast first": 0, "either": 0}
    for image in seen:
        observed = image[0, [0, SIDE // 2, SIDE - 1], 0].astype(np.float64)
        first = best_fit(brightness_then_contrast, levels, observed) <= 1
        second = best_fit(contrast_then_brightness, levels, observed) <= 1
        assert first or second, observed
        counts["either" if first and second else "brightness first" if first else "contrast first"] += 1
    print(counts)
    assert counts["brightness first"] >= 5 and counts["contrast first"] >= 5


@pytest.mark.slow  # many draws for a statistical test
@pytest.mark.parametrize("channel,gains,start,right", [
    # Starting levels whose products stay inside 0 .. 255 (and hue below 180).
    pytest.param(2, {"h": 0, "s": 0, "v": 0.4}, (60, 140, 180), (0.6, 1.4), id="value"),
    pytest.param(1, {"h": 0, "s": 0.5, "v": 0}, (60, 140, 200), (0.5, 1.5), id="saturation"),
    pytest.param(0, {"h": 0.5, "s": 0, "v": 0}, (100, 160, 220), (0.5, 1.5), id="hue"),
])
def test_hsv_gains_are_uniform_in_the_documented_range(tmp_path, channel, gains, start, right):
    bgr = cv2.cvtColor(np.array([[start]], np.uint8), cv2.COLOR_HSV2BGR)
    root = flat_folders(tmp_path, np.repeat(np.repeat(bgr, SIDE, axis=0), SIDE, axis=1))
    before = cv2.cvtColor(bgr, cv2.COLOR_BGR2HSV)[0, 0].astype(np.float64)
    seen = outputs(root, ("random_hsv", gains), epochs=20)
    after = cv2.cvtColor(seen[:, 0, 0, :][None], cv2.COLOR_BGR2HSV)[0].astype(np.float64)
    others = [c for c in range(3) if c != channel]
    # The other two HSV channels stay within the 8-bit round trip's levels.
    assert np.abs(after[:, others] - before[others]).max() <= 3
    # The table truncates: a level k stands for factors in [k, k + 1) / start.
    factors = (after[:, channel] + 0.5) / before[channel]
    against_right = ks(factors, *right)
    half = (right[1] - right[0]) / 4
    against_wrong = ks(factors, 1 - half, 1 + half)
    print(f"KS {against_right:.3f}, half the gain {against_wrong:.3f}")
    # The 8-bit round trip adds a level or two of noise: a looser limit.
    assert against_right < 0.07 and against_wrong > 0.07


# ---- determinism, boxes ----------------------------------------------------------

CHAIN = [("color_jitter", {"brightness": 0.4, "contrast": 0.4, "saturation": 0.4, "hue": 0.1}),
         "random_horizontal_flip", ("random_hsv", {"h": 0.1, "s": 0.7, "v": 0.4})]


def test_batches_depend_on_the_seed_not_on_threads(detection_data):
    def run(threads, seed=5):
        with open_loader(detection_data, augment=CHAIN, threads=threads, seed=seed, dtype="uint8") as loader:
            return [(b.images.copy(), [x.copy() for x in b.boxes]) for b in loader]

    one, two, other = run(1), run(2), run(2, seed=6)
    for (a, boxes_a), (b, boxes_b) in zip(one, two):
        assert np.array_equal(a, b)
        assert all(np.array_equal(x, y) for x, y in zip(boxes_a, boxes_b))
    assert not all(np.array_equal(a, b) for (a, _), (b, _) in zip(one, other))


def test_colour_steps_leave_boxes_alone(detection_data):
    colour = [CHAIN[0], CHAIN[2]]
    with open_loader(detection_data, augment=colour, shuffle=False) as jittered:
        with open_loader(detection_data, augment=False, shuffle=False) as plain:
            for a, b in zip(jittered, plain):
                assert not np.array_equal(a.images, b.images)
                assert all(np.array_equal(x, y) for x, y in zip(a.boxes, b.boxes))


def test_the_steps_belong_to_the_saved_state(classification_data):
    def loader(augment):
        return open_loader(classification_data, augment=augment)

    with loader([("random_hsv", {"h": 0.015, "s": 0.7, "v": 0.4})]) as given, loader(["random_hsv"]) as bare:
        assert given.state_dict()["config"] == bare.state_dict()["config"]
        state = bare.state_dict()
        expected = [batch_digest(b) for b in bare]
    # The chain is state: a loader of other amounts takes the saved ones
    # and continues with the same batches.
    with loader([("random_hsv", {"v": 0.5})]) as other:
        assert other.state_dict()["config"]["augment"] != state["config"]["augment"]
        other.load_state_dict(state)
        assert other.state_dict()["config"]["augment"] == state["config"]["augment"]
        assert [batch_digest(b) for b in other] == expected


# ---- configuration -------------------------------------------------------------------

@pytest.mark.parametrize("augment,error,words", [
    ([("color_jitter", {"brightness": -0.1})], ValueError, ["color_jitter", "brightness", "-0.1"]),
    ([("color_jitter", {"contrast": float("nan")})], ValueError, ["color_jitter", "contrast", "nan"]),
    ([("color_jitter", {"saturation": float("inf")})], ValueError, ["color_jitter", "saturation", "inf"]),
    ([("color_jitter", {"hue": 0.6})], ValueError, ["color_jitter", "hue", "0.6", "0.5"]),
    ([("color_jitter", {"hue": -0.1})], ValueError, ["color_jitter", "hue"]),
    ([("color_jitter", {"brightnes": 0.2, "gamma": 1})], ValueError, ["color_jitter", '"brightnes"', '"gamma"']),
    ([("color_jitter", 0.4)], ValueError, ["color_jitter", "mapping", "brightness"]),
    ([("color_jitter", {"brightness": (0.5, 1.5)})], TypeError, ["color_jitter", "brightness", "number"]),
    ([("color_jitter", {"brightness": True})], TypeError, ["color_jitter", "brightness"]),
    ([("random_hsv", {"s": -0.7})], ValueError, ["random_hsv", "s", "-0.7"]),
    ([("random_hsv", {"v": float("nan")})], ValueError, ["random_hsv", "v", "nan"]),
    ([("random_hsv", {"hue": 0.1})], ValueError, ["random_hsv", '"hue"', '"h"']),
    ([("random_hsv", {1: 0.1})], TypeError, ["random_hsv", "key", "str"]),
    ([("random_resized_crop", {"brightness": 0.1})], TypeError, ["random_resized_crop", "pair"]),
    # An int beyond the double range: refused by name, not a cast failure.
    ([("color_jitter", {"brightness": 10**400})], ValueError, ["color_jitter", "brightness", "out of range"]),
    ([("random_resized_crop", {"scale": (0.5, 10**400)})], ValueError, ["random_resized_crop", "scale[1]"]),
])
def test_bad_colour_parameters_are_refused(classification_data, augment, error, words):
    with pytest.raises(error) as raised:
        open_loader(classification_data, augment=augment)
    for word in words:
        assert word in str(raised.value), (word, str(raised.value))


@pytest.mark.parametrize("step", ["color_jitter", "random_hsv"])
def test_the_exact_chain_refuses_them(classification_data, step):
    with pytest.raises(ValueError, match=f"{step}.*fast chain"):
        open_loader(classification_data, augment=[step], exact=True)


def test_numpy_numbers_are_numbers(classification_data):
    given = [("color_jitter", {"brightness": np.float32(0.5), "hue": np.float64(0.25)}),
             ("random_hsv", {"h": np.int64(0), "s": np.float16(0.5)})]
    plain = [("color_jitter", {"brightness": 0.5, "hue": 0.25}), ("random_hsv", {"h": 0, "s": 0.5})]
    with open_loader(classification_data, augment=given) as a, open_loader(classification_data, augment=plain) as b:
        assert a.state_dict()["config"] == b.state_dict()["config"]


def test_the_bare_jitter_changes_nothing(classification_data):
    # Every amount 0: each adjustment off, no draw, the pictures unchanged.
    with open_loader(classification_data, augment=["color_jitter"], dtype="uint8") as bare:
        with open_loader(classification_data, augment=False, dtype="uint8") as plain:
            for a, b in zip(bare, plain):
                assert np.array_equal(a.images, b.images)


def test_a_resumed_epoch_gives_the_same_batches(detection_data):
    batches, rest = whole_and_resumed(detection_data, augment=CHAIN, dtype="uint8")
    assert len(rest) == len(batches) - 2
    assert all(np.array_equal(a, b) for (a, _), (b, _) in zip(rest, batches[2:]))
