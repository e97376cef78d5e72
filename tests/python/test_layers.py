"""The folders of include/ and src/ form layers: each uses only those below it."""

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]

# Floors, bottom first. A folder may include its own headers and those of the
# folders on the floors below its own, never one beside it on its floor: the
# sample model (data) and the file and image services (core) are both ground
# floors, neither including the other. Byte sources (files, and objects
# behind URLs) stand on the core, under the datasets that read shards. The
# front ends (the module and the viewer) may use everything below them but
# not each other.
FLOORS = [["data", "core"], ["source"], ["dataset"], ["pipeline"], ["batch_data"]]
LAYERS = [folder for floor in FLOORS for folder in floor]
FRONT_ENDS = ["python", "main"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"', re.M)


def rank(folder):
    """The floor of `folder`, from 0; the front ends' above them all."""
    return next((k for k, floor in enumerate(FLOORS) if folder in floor), len(FLOORS))


def sources():
    for top in ("include", "src"):
        for path in sorted((ROOT / top).rglob("*")):
            if path.suffix in (".h", ".cpp"):
                yield path, path.relative_to(ROOT / top).parts[0]


def forbidden_includes(files):
    """`files`: (name, folder, text). Each include of a folder on the same
    floor or above, or of a front end, as "<name> includes <folder>/"."""
    found = []
    for name, folder, text in files:
        for target in INCLUDE.findall(text):
            if target == folder or target not in LAYERS + FRONT_ENDS:
                continue
            if target in FRONT_ENDS or rank(target) >= rank(folder):
                found.append(f"{name} includes {target}/")
    return found


def tree_files():
    for path, folder in sources():
        yield str(path.relative_to(ROOT)), folder, path.read_text(errors="replace")


def test_every_folder_is_a_known_layer():
    folders = {folder for _, folder in sources()}
    assert folders <= set(LAYERS + FRONT_ENDS), sorted(folders - set(LAYERS + FRONT_ENDS))


def test_no_folder_includes_a_layer_beside_or_above_it():
    assert forbidden_includes(tree_files()) == []


def test_includes_beside_or_above_are_reported():
    files = [
        ("include/core/a.h", "core", '#include "data/data_class.h"\n'),        # beside, on the ground floor
        ("src/data/b.cpp", "data", '  #  include "core/errors.h"\n'),          # beside
        ("src/dataset/c.cpp", "dataset", '#include "pipeline/sample_plan.h"\n'),  # above
        ("src/main/d.cpp", "main", '#include "python/names.h"\n'),             # another front end
        ("src/dataset/e.cpp", "dataset", '#include "core/errors.h"\n#include "data/box.h"\n'
                                         '#include "dataset/dataset.h"\n#include "opencv2/core.hpp"\n'),
        ("src/python/f.cpp", "python", '#include "batch_data/pipeline.h"\n#include "python/names.h"\n'),
    ]
    assert forbidden_includes(files) == [
        "include/core/a.h includes data/",
        "src/data/b.cpp includes core/",
        "src/dataset/c.cpp includes pipeline/",
        "src/main/d.cpp includes python/",
    ]



# docs/architecture.md describes the layers in a table, bottom first, a row
# for each folder numbered by its floor, with the front ends on its last row.
ARCHITECTURE = ROOT / "docs" / "architecture.md"
LAYER_HEADER = "| Layer | Path | What it holds |"


def layer_table_problems(text):
    lines = text.splitlines()
    rows = []
    for line in lines[lines.index(LAYER_HEADER) + 2:]:
        if not line.startswith("|"):
            break
        number, paths = [cell.strip() for cell in line.strip("|").split("|")][:2]
        rows.append((number, re.findall(r"`([^`]*)`", paths)))
    expected = [(str(rank(folder) + 1), [f"include/{folder}", f"src/{folder}"]) for folder in LAYERS]
    expected.append((str(len(FLOORS) + 1), [f"src/{f}" for f in FRONT_ENDS]))
    problems = [f"architecture.md: {len(rows)} layer rows, the layers are {len(expected)}"] \
        if len(rows) != len(expected) else []
    for place, ((number, paths), (wanted_number, wanted)) in enumerate(zip(rows, expected), start=1):
        if number != wanted_number or paths != wanted:
            problems.append(f"architecture.md: row {place} is layer {number}, {paths}; "
                            f"expected layer {wanted_number}, {wanted}")
        problems += [f"architecture.md: {path} is no folder" for path in paths if not (ROOT / path).is_dir()]
    return problems


def test_architecture_layer_table_lists_the_layers_in_order():
    assert layer_table_problems(ARCHITECTURE.read_text()) == []


def test_a_wrong_layer_table_is_reported():
    text = ARCHITECTURE.read_text()
    swapped = text.replace("| 3 | `include/dataset`, `src/dataset` |", "| 3 | `include/pipeline`, `src/pipeline` |", 1)
    renamed = text.replace("`src/main`", "`src/viewer`", 1)
    stacked = text.replace("| 1 | `include/core`, `src/core` |", "| 2 | `include/core`, `src/core` |", 1)
    assert swapped != text and renamed != text and stacked != text
    assert any("row 4" in problem for problem in layer_table_problems(swapped))
    assert any("src/viewer" in problem for problem in layer_table_problems(renamed))
    assert any("row 2 is layer 2" in problem for problem in layer_table_problems(stacked))
