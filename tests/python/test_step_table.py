"""The step table of docs/steps.md copies by hand what the module knows of its
steps: their names (vintrel.STEPS), which of them the exact chain refuses
("fast only") and which need a detection dataset. These tests hold it to
the module."""

import re
from pathlib import Path

import pytest

import vintrel
from conftest import open_sample_loader, sample_layouts

STEPS_PAGE = Path(__file__).resolve().parents[2] / "docs" / "steps.md"
HEADER = "| step | parameter (default) | what it does | boxes | exact chain | planned decode | datasets |"


def documented_steps(text: str) -> dict:
    """step name -> (exact chain, datasets) cells of the table's rows; a row
    may name several steps (no cell holds a "|")."""
    lines = text.splitlines()
    rows = {}
    for line in lines[lines.index(HEADER) + 2:]:
        if not line.startswith("|"):
            break
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        for name in re.findall(r"`([^`]*)`", cells[0]):
            rows[name] = (cells[4], cells[6])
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
    for name, (exact, datasets) in documented.items():
        if name not in vintrel.STEPS:
            continue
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
    ("| unchanged | fast only | no | all |\n| `random_hsv`", "| unchanged | yes | no | all |\n| `random_hsv`",
     "color_jitter"),
    ("| both kept | fast only | no | detection |", "| both kept | fast only | no | all |", "mixup"),
    ("| `center_crop` |", "| `centre_crop` |", "crop"),
    ("| `random_horizontal_flip`, `random_vertical_flip` |", "| `random_horizontal_flip` |", "random_vertical_flip"),
], ids=["exact-column", "exact-column-refused", "datasets-column", "renamed", "missing"])
def test_a_wrong_row_is_reported(behaviour, before, after, named):
    text = STEPS_PAGE.read_text()
    assert before in text
    problems = table_problems(text.replace(before, after, 1), behaviour)
    assert problems and all(named in problem for problem in problems), problems
