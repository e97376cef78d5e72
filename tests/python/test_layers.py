"""The folders of include/ and src/ form layers: each uses only those below it."""

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]

# Bottom first. A folder may include its own headers and those of the
# folders before it; the front ends (the module and the viewer) may use
# everything below them but not each other.
LAYERS = ["data", "core", "dataset", "pipeline", "batch_data"]
FRONT_ENDS = ["python", "main"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"', re.M)


def rank(folder):
    return LAYERS.index(folder) if folder in LAYERS else len(LAYERS)


def sources():
    for top in ("include", "src"):
        for path in sorted((ROOT / top).rglob("*")):
            if path.suffix in (".h", ".cpp"):
                yield path, path.relative_to(ROOT / top).parts[0]


def upward_includes():
    found = []
    for path, folder in sources():
        for target in INCLUDE.findall(path.read_text(errors="replace")):
            if target == folder or target not in LAYERS + FRONT_ENDS:
                continue
            if target in FRONT_ENDS or rank(target) > rank(folder):
                found.append(f"{path.relative_to(ROOT)} includes {target}/")
    return found


def test_every_folder_is_a_known_layer():
    folders = {folder for _, folder in sources()}
    assert folders <= set(LAYERS + FRONT_ENDS), sorted(folders - set(LAYERS + FRONT_ENDS))


def test_no_folder_includes_a_layer_above_it():
    assert upward_includes() == []



# docs/architecture.md describes the layers in a table, bottom first, with
# the front ends on its last row.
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
    expected = [[f"include/{folder}", f"src/{folder}"] for folder in LAYERS] + [[f"src/{f}" for f in FRONT_ENDS]]
    problems = [f"architecture.md: {len(rows)} layer rows, the layers are {len(expected)}"] \
        if len(rows) != len(expected) else []
    for place, ((number, paths), wanted) in enumerate(zip(rows, expected), start=1):
        if number != str(place) or paths != wanted:
            problems.append(f"architecture.md: row {place} is layer {number}, {paths}; expected {wanted}")
        problems += [f"architecture.md: {path} is no folder" for path in paths if not (ROOT / path).is_dir()]
    return problems


def test_architecture_layer_table_lists_the_layers_in_order():
    assert layer_table_problems(ARCHITECTURE.read_text()) == []


def test_a_wrong_layer_table_is_reported():
    text = ARCHITECTURE.read_text()
    swapped = text.replace("| 3 | `include/dataset`, `src/dataset` |", "| 3 | `include/pipeline`, `src/pipeline` |", 1)
    renamed = text.replace("`src/main`", "`src/viewer`", 1)
    assert swapped != text and renamed != text
    assert any("row 3" in problem for problem in layer_table_problems(swapped))
    assert any("src/viewer" in problem for problem in layer_table_problems(renamed))
