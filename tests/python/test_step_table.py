"""The step table of docs/steps.md copies by hand what the module knows of its
steps: their names (vintrel.STEPS), which of them the exact chain refuses
("fast only"), which a planned decode draws (vintrel.PLANNABLE_STEPS) and
which need a detection dataset. These tests hold it to the module, and the
module's PLANNABLE_STEPS to what its loaders do."""

import re
from pathlib import Path

import numpy as np
import pytest

import vintrel
from conftest import open_sample_loader, sample_layouts

STEPS_PAGE = Path(__file__).resolve().parents[2] / "docs" / "steps.md"
HEADER = "| step | parameter (default) | what it does | boxes | exact chain | planned decode | datasets |"


# The planned decode column's words for the places of vintrel.PLANNABLE_STEPS
# (a step it leaves out is never planned).
PLANNED_DECODE = {"anywhere": "yes", "first only": "yes (first step)", None: "no"}


def documented_steps(text: str) -> dict:
    """step name -> (exact chain, datasets, planned decode) cells of the
    table's rows; a row may name several steps (no cell holds a "|")."""
    lines = text.splitlines()
    rows = {}
    for line in lines[lines.index(HEADER) + 2:]:
        if not line.startswith("|"):
            break
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        for name in re.findall(r"`([^`]*)`", cells[0]):
            rows[name] = (cells[4], cells[6], cells[5])
    return rows


def refusals(loader, steps) -> set:
    """The steps whose one-step chain `loader.set_augment` refuses; each
    refusal must name its step."""
    refused = set()
    for step in steps:
        try:
            loader.set_augment([step])
        except ValueError as error:
            assert step in str(error), error
            refused.add(step)
    return refused


@pytest.fixture(scope="module")
def behaviour(tmp_path_factory) -> dict:
    """What the module does with each step: refused by an exact loader,
    refused by a classification loader."""
    sample = sample_layouts(tmp_path_factory.mktemp("steps"), 8)
    with open_sample_loader(sample, "Loader", exact=True) as exact, \
            open_sample_loader(sample, "folders") as classification:
        return {"fast only": refusals(exact, vintrel.STEPS),
                "detection": refusals(classification, vintrel.STEPS)}


def table_problems(text: str, behaviour: dict) -> list:
    documented = documented_steps(text)
    problems = [f"steps.md: {name} is missing" for name in vintrel.STEPS if name not in documented]
    problems += [f"steps.md: {name} is no step" for name in documented if name not in vintrel.STEPS]
    for name, (exact, datasets, planned) in documented.items():
        if name not in vintrel.STEPS:
            continue
        wanted = PLANNED_DECODE[vintrel.PLANNABLE_STEPS.get(name)]
        if planned != wanted:
            problems.append(f"steps.md: {name} says planned decode {planned!r}, the module says {wanted!r}")
        if exact not in ("yes", "fast only") or datasets not in ("all", "detection"):
            problems.append(f"steps.md: {name} has exact chain {exact!r}, datasets {datasets!r}")
            continue
        if (exact == "fast only") != (name in behaviour["fast only"]):
            problems.append(f"steps.md: {name} says exact chain {exact!r}, the module disagrees")
        if (datasets == "detection") != (name in behaviour["detection"]):
            problems.append(f"steps.md: {name} says datasets {datasets!r}, the module disagrees")
    return problems


def test_step_table_names_every_step_with_its_chain_and_datasets(behaviour):
    assert table_problems(STEPS_PAGE.read_text(), behaviour) == []


@pytest.mark.parametrize("before, after, named", [
    ("| follow, clipped | fast only | no | detection |", "| follow, clipped | yes | no | detection |", "mosaic"),
    ("| unchanged | fast only | yes | all |\n| `random_hsv`", "| unchanged | yes | yes | all |\n| `random_hsv`",
     "color_jitter"),
    ("| both kept | fast only | no | detection |", "| both kept | fast only | no | all |", "mixup"),
    ("| `center_crop` |", "| `centre_crop` |", "crop"),
    ("| `random_horizontal_flip`, `random_vertical_flip` |", "| `random_horizontal_flip` |", "random_vertical_flip"),
    ("| unchanged | yes | yes | all |", "| unchanged | yes | no | all |", "random_brightness"),
    ("| clipped | fast only | yes (first step) | all |", "| clipped | fast only | yes | all |", "random_resized_crop"),
    ("| enclosing, clipped | yes | no | all |", "| enclosing, clipped | yes | yes | all |", "random_rotate"),
], ids=["exact-column", "exact-column-refused", "datasets-column", "renamed", "missing", "planned-column",
        "planned-column-place", "planned-column-never"])
def test_a_wrong_row_is_reported(behaviour, before, after, named):
    text = STEPS_PAGE.read_text()
    assert before in text
    problems = table_problems(text.replace(before, after, 1), behaviour)
    assert problems and all(named in problem for problem in problems), problems


# ---- PLANNABLE_STEPS against what the loaders do ------------------------------

def planned(sample, chain) -> bool:
    """Whether a fast loader plans `chain`: a planned decode reads the
    photos at a DCT reduction for this small output, so its first batch
    differs from decode="full"'s; a chain that is not planned decodes fully
    either way, byte for byte."""
    first = []
    for decode in ("auto", "full"):
        with open_sample_loader(sample, "Loader", exact=False, batch_size=8, size=(24, 32), seed=3, shuffle=False,
                                threads=2, augment=chain, decode=decode) as loader:
            first.append(next(iter(loader)).images)
    return not np.array_equal(*first)


@pytest.fixture(scope="module")
def planning(tmp_path_factory) -> dict:
    """Where each step of vintrel.STEPS plans, as the loaders show it: alone,
    and after a step that plans anywhere."""
    sample = sample_layouts(tmp_path_factory.mktemp("planning"), 8)
    places = {}
    for step in vintrel.STEPS:
        if not planned(sample, [step]):
            places[step] = None
        else:
            places[step] = "anywhere" if planned(sample, ["random_horizontal_flip", step]) else "first only"
    return places


def test_plannable_steps_are_where_the_loaders_plan(planning):
    assert dict(vintrel.PLANNABLE_STEPS) == {step: place for step, place in planning.items() if place}
    assert set(vintrel.PLANNABLE_STEPS) <= set(vintrel.STEPS)
    with pytest.raises(TypeError):
        vintrel.PLANNABLE_STEPS["random_blur"] = "anywhere"
