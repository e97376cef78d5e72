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

