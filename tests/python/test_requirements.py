"""Every third-party module a Python file of the project imports is installed
by a setup script (a line of scripts/requirements/*.txt).

A package that happens to be on the developer's machine, or in the image CI
ran on, otherwise hides a missing install step until a new machine meets it.
The imports are read from the source (ast), not from what ran, so an import
inside a function, a skipped test or a benchmark peer counts too, and so do
the names given to `pytest.importorskip` and `importlib.import_module`.
"""
from __future__ import annotations

import ast
import importlib.metadata
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
REQUIREMENTS = ROOT / "scripts" / "requirements"

# Modules a file names by a string: pytest.importorskip("x"), import_module("x").
_IMPORTING_CALLS = {"importorskip", "import_module"}


def _canonical(distribution: str) -> str:
    return re.sub(r"[-_.]+", "-", distribution).lower()


def project_python_files(root: Path) -> list[Path]:
    """The tracked and untracked (not ignored) .py files of the checkout."""
    listed = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard", "*.py"],
                            cwd=root, check=True, capture_output=True, text=True).stdout.split()
    return [root / name for name in listed if (root / name).is_file()]


def imported_names(path: Path) -> set[str]:
    """Top-level names of the absolute imports in one file."""
    names: set[str] = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"), filename=str(path))):
        if isinstance(node, ast.Import):
            names.update(alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            names.add(node.module.split(".")[0])
        elif isinstance(node, ast.Call) and node.args and isinstance(node.args[0], ast.Constant):
            func = node.func
            called = func.attr if isinstance(func, ast.Attribute) else getattr(func, "id", None)
            if called in _IMPORTING_CALLS and isinstance(node.args[0].value, str):
                names.add(node.args[0].value.split(".")[0])
    return names


def local_names(files: list[Path], root: Path) -> set[str]:
    """Modules of the project itself: every file's stem and every folder on the way to it."""
    names = {"vintrel"}
    for path in files:
        names.add(path.stem)
        names.update(path.relative_to(root).parts[:-1])
    return names


def required_distributions(requirements: Path) -> set[str]:
    """Canonical names of every distribution the requirement files install."""
    names: set[str] = set()
    for path in sorted(requirements.glob("*.txt")):
        for line in path.read_text().splitlines():
            line = line.split("#", 1)[0].strip()
            if not line or line.startswith("-"):
                continue
            names.add(_canonical(re.split(r"[<>=!~\[; ]", line, maxsplit=1)[0]))
    return names


def unlisted_imports(files: list[Path], root: Path, requirements: Path,
                     providers: dict[str, list[str]]) -> list[str]:
    """One line per third-party import no requirement file installs.

    `providers` maps a module name to the distributions that provide it
    (importlib.metadata.packages_distributions()); a module nobody provides
    here is reported too, under its own name.
    """
    skip = set(sys.stdlib_module_names) | {"__future__"} | local_names(files, root)
    listed = required_distributions(requirements)
    problems = []
    for path in files:
        for name in sorted(imported_names(path) - skip):
            distributions = providers.get(name, [name])
            if not any(_canonical(d) in listed for d in distributions):
                problems.append(f"{path.relative_to(root)} imports {name} (from {', '.join(distributions)}),"
                                f" which no file of {requirements.relative_to(root)} installs")
    return problems


def test_every_third_party_import_is_installed_by_a_setup_script():
    files = project_python_files(ROOT)
    assert len(files) > 20, files  # the listing found the project
    problems = unlisted_imports(files, ROOT, REQUIREMENTS, importlib.metadata.packages_distributions())
    assert not problems, "\n".join(problems)


@pytest.mark.parametrize("source, expected", [
    ("import cv2\nimport numpy as np\n", []),
    ("import json, os.path\nfrom collections import abc\n", []),
    ("from . import sibling\nimport helper_module\n", []),
    ("def f():\n    import surely_not_listed_xyz.sub\n", ["surely_not_listed_xyz"]),
    ("from surely_not_listed_xyz import thing\n", ["surely_not_listed_xyz"]),
    ("import pytest\nPIL = pytest.importorskip('surely_not_listed_xyz.Image')\n", ["surely_not_listed_xyz"]),
    ("import importlib\nimportlib.import_module('surely_not_listed_xyz')\n", ["surely_not_listed_xyz"]),
    ("import PIL.Image\n", ["PIL"]),  # provided by pillow, which the fixture's requirements leave out
])
def test_the_check_names_what_no_requirement_installs(tmp_path, source, expected):
    (tmp_path / "requirements").mkdir()
    (tmp_path / "requirements" / "a.txt").write_text("-r b.txt\nnumpy==2.4.6  # arrays\n")
    (tmp_path / "requirements" / "b.txt").write_text("opencv-python-headless==5.1.0.95\npytest>=7\n")
    (tmp_path / "tools").mkdir()
    (tmp_path / "tools" / "helper_module.py").write_text("")
    script = tmp_path / "tools" / "script.py"
    script.write_text(source)
    providers = {"cv2": ["opencv-python-headless"], "numpy": ["numpy"], "pytest": ["pytest"], "PIL": ["pillow"]}
    problems = unlisted_imports([script, tmp_path / "tools" / "helper_module.py"], tmp_path,
                                tmp_path / "requirements", providers)
    assert [p.split(" imports ")[1].split(" ")[0] for p in problems] == expected, problems
