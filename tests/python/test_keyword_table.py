"""The loader objects' keywords live in one table in C++ (vintrel._keywords()).
The type stub and the README's keyword table copy its names and defaults
by hand: these tests hold them to it, and hold the constructors to it (a
keyword's default text is what the constructor uses when the keyword is
left out; a constructor refuses every keyword the table does not give it)."""

import ast
import re
from pathlib import Path

import pytest

import vintrel
from conftest import open_sample_loader, sample_layouts

REPO_ROOT = Path(__file__).resolve().parents[2]
STUB = REPO_ROOT / "src" / "python" / "vintrel.pyi"
README = REPO_ROOT / "README.md"

CONSTRUCTORS = ("Loader", "coco", "yolo", "folders", "shards")
# Loader.coco's own named parameters, before its keyword arguments.
COCO_PARAMETERS = ("include_crowd", "skip_empty")


def table():
    return {name: (default, doc, constructors) for name, default, doc, constructors in vintrel._keywords()}


def same_expression(a: str, b: str) -> bool:
    """Equal as Python expressions ('raise' == "raise"); the stub names the
    module's own constants without the "vintrel." prefix."""
    def tree(text):
        return ast.dump(ast.parse(text.strip().replace("vintrel.", ""), mode="eval"))
    return tree(a) == tree(b)


def compare(documented: dict, keywords: dict, where: str) -> list:
    """Problems of `documented` (name -> default text) against `keywords`."""
    problems = [f"{where}: {name} is missing" for name in keywords if name not in documented]
    problems += [f"{where}: {name} is no keyword" for name in documented if name not in keywords]
    problems += [f"{where}: {name} defaults to {documented[name]}, the table says {default}"
                 for name, default in keywords.items()
                 if name in documented and not same_expression(documented[name], default)]
    return problems


def taken_by(constructor: str) -> dict:
    return {name: default for name, (default, _, owners) in table().items() if constructor in owners}


def stub_problems(stub_text: str) -> list:
    loader = next(node for node in ast.parse(stub_text).body
                  if isinstance(node, ast.ClassDef) and node.name == "Loader")
    methods = {node.name: node.args for node in loader.body if isinstance(node, ast.FunctionDef)}

    def keywords_of(args):
        return {a.arg: ast.unparse(d) for a, d in zip(args.kwonlyargs, args.kw_defaults)}

    problems = compare(keywords_of(methods["__init__"]), taken_by("Loader"), "Loader.__init__")
    coco_own = {name: default for name, default in taken_by("coco").items() if name in COCO_PARAMETERS}
    problems += compare(keywords_of(methods["coco"]), coco_own, "Loader.coco")
    for name in ("coco", "yolo", "folders", "shards"):
        if methods[name].kwarg is None:
            problems.append(f"Loader.{name} takes no **keywords")
    return problems


def readme_problems(readme_text: str) -> list:
    lines = readme_text.splitlines()
    start = lines.index("| keyword | default | meaning |")
    documented = {}
    for line in lines[start + 2:]:
        if not line.startswith("|"):
            break
        cells = line.split(" | ")
        names, defaults = re.findall(r"`([^`]*)`", cells[0]), re.findall(r"`([^`]*)`", cells[1])
        if len(names) != len(defaults):
            return [f"README: the row of {', '.join(names)} has {len(defaults)} defaults"]
        documented.update(zip(names, defaults))
    return compare(documented, taken_by("Loader"), "README")


def test_table_names_each_keyword_once_with_a_default_and_a_one_line_doc():
    rows = vintrel._keywords()
    names = [row[0] for row in rows]
    assert len(names) == len(set(names))
    for name, default, doc, constructors in rows:
        ast.parse(default.replace("vintrel.", ""), mode="eval")  # a Python expression
        assert doc and "\n" not in doc, name
        assert constructors and set(constructors) <= set(CONSTRUCTORS), name


def test_stub_signatures_carry_the_table_keywords_and_defaults():
    assert stub_problems(STUB.read_text()) == []


def test_readme_keyword_table_carries_the_table_keywords_and_defaults():
    assert readme_problems(README.read_text()) == []


@pytest.mark.parametrize("document, check, before, after, named", [
    (STUB, stub_problems, "exact: bool = False", "exact: bool = True", "exact"),
    (STUB, stub_problems, 'on_error: str = "raise",\n', "", "on_error"),
    (STUB, stub_problems, "skip_empty: bool = False", "skip_empty: bool = True", "skip_empty"),
    (README, readme_problems, "| `exact` | `False` |", "| `exact` | `True` |", "exact"),
    (README, readme_problems, "`16`, `(640, 640)`", "`16`, `(480, 640)`", "size"),
    (README, readme_problems, "| `drop_last` | `True` |", "| `drop_lasts` | `True` |", "drop_last"),
], ids=["stub-default", "stub-missing", "stub-coco", "readme-default", "readme-pair", "readme-name"])
def test_a_changed_default_or_name_is_reported(document, check, before, after, named):
    text = document.read_text()
    assert before in text
    problems = check(text.replace(before, after, 1))
    assert problems and all(named in problem for problem in problems), problems


@pytest.fixture(scope="module")
def sample(tmp_path_factory) -> Path:
    return sample_layouts(tmp_path_factory.mktemp("keywords"), 8)


construct = open_sample_loader


@pytest.mark.parametrize("constructor", CONSTRUCTORS)
def test_constructors_use_the_table_defaults_and_refuse_other_keywords(sample, constructor):
    keywords = taken_by(constructor)
    spelled_out = {name: eval(default, {"vintrel": vintrel}) for name, default in keywords.items()}
    with construct(sample, constructor) as implicit, construct(sample, constructor, **spelled_out) as explicit:
        assert explicit.state_dict()["config"] == implicit.state_dict()["config"]
        assert len(explicit) == len(implicit)
    for name, (default, _, _) in table().items():
        if name not in keywords:
            with pytest.raises(TypeError, match=f"unexpected keyword argument '{name}'"):
                construct(sample, constructor, **{name: eval(default, {"vintrel": vintrel})})
