"""The Python examples of README.md and docs/*.md type-check against the
installed stub: each ```python block, and each augment step or chain written
inline (`("color_jitter", {...})`) as the augment keyword of a Loader.

mypy runs once, in a subprocess with a timeout, over one file per example,
with the stub that lies beside the imported module first on its path. torch
is not followed (its own types take a minute to load and are not what is
checked here): its names are Any.

A block that uses names it does not define says so in an HTML comment
right above it, which the test prepends to the block:

    <!-- type-check after:
    import vintrel
    loader: vintrel.Loader
    -->

A block that cannot be checked at all would say `<!-- not type-checked:
reason -->` and be skipped with that reason."""

import ast
import os
import re
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List

import pytest

import vintrel

REPO_ROOT = Path(__file__).resolve().parents[2]
PAGES = [REPO_ROOT / "README.md"] + sorted((REPO_ROOT / "docs").glob("*.md"))

PYTHON_BLOCK = re.compile(r"^```python\n(.*?)^```$", re.M | re.S)
ANY_FENCE = re.compile(r"^ {0,3}(```|~~~).*?^ {0,3}\1[^\n]*$", re.M | re.S)
CODE_SPAN = re.compile(r"`([^`\n]+)`")
# The HTML comment that ends right above a block.
MARK = re.compile(r"<!--\s*(type-check after|not type-checked):((?:(?!-->).)*)-->\s*\Z", re.S)

MYPY_CONFIG = """\
[mypy]
warn_unused_ignores = True
[mypy-torch,torch.*]
follow_imports = skip
"""


@dataclass
class Example:
    page: Path
    line: int  # where the example's first line is in the page
    code: str
    preamble: str = ""  # lines prepended, not part of the page
    skip: str = ""  # why the block is not checked
    label: str = ""  # an inline example's text

    @property
    def name(self) -> str:
        return f"{self.page.relative_to(REPO_ROOT)}:{self.line}"

    @property
    def module(self) -> str:
        stem = re.sub(r"\W", "_", str(self.page.relative_to(REPO_ROOT)).removesuffix(".md"))
        return f"{stem}_{self.line}"

    def source(self) -> str:
        return self.preamble + self.code

    def page_line(self, line: int) -> int:
        """The page's line for a line of source()."""
        return self.line + line - 1 - self.preamble.count("\n")


def line_of(text: str, offset: int) -> int:
    return text.count("\n", 0, offset) + 1


def python_blocks(page: Path) -> List[Example]:
    text = page.read_text()
    examples = []
    for block in PYTHON_BLOCK.finditer(text):
        example = Example(page, line_of(text, block.start(1)), block.group(1))
        mark = MARK.search(text, 0, block.start())
        if mark:
            kind, body = mark.group(1), mark.group(2)
            if kind == "not type-checked":
                example.skip = body.strip()
            else:
                example.preamble = "\n".join(line.strip() for line in body.strip().splitlines()) + "\n"
        examples.append(example)
    return examples


def is_step(node: ast.expr) -> bool:
    """A step name of vintrel.STEPS, or a (name, parameter) tuple of one."""
    if isinstance(node, ast.Tuple) and len(node.elts) == 2:
        node = node.elts[0]
    return isinstance(node, ast.Constant) and node.value in vintrel.STEPS


def inline_steps(page: Path) -> List[Example]:
    """Code spans outside fenced blocks that are a (name, parameter) step
    or a list of steps, each as the augment keyword of a Loader."""
    text = page.read_text()
    blanked = ANY_FENCE.sub(lambda fence: re.sub(r"[^\n]", " ", fence.group()), text)
    examples = []
    for span in CODE_SPAN.finditer(blanked):
        try:
            node = ast.parse(span.group(1), mode="eval").body
        except SyntaxError:
            continue
        if isinstance(node, ast.Tuple) and is_step(node):
            chain = f"[{span.group(1)}]"
        elif isinstance(node, ast.List) and node.elts and all(is_step(e) for e in node.elts):
            chain = span.group(1)
        else:
            continue
        examples.append(Example(page, line_of(text, span.start()),
                                f'vintrel.Loader("list.txt", "classes.txt", "images", "labels", augment={chain})\n',
                                preamble="import vintrel\n", label=span.group(1)))
    return examples


BLOCKS = [example for page in PAGES for example in python_blocks(page)]
INLINE = [example for page in PAGES for example in inline_steps(page)]
# A call the stub refuses (batch_size is an int): mypy must report it, or it
# did not check the examples against the stub at all.
CONTROL = Example(REPO_ROOT / "control.md", 1,
                  'vintrel.Loader("list.txt", "classes.txt", "images", "labels", batch_size="16")\n',
                  preamble="import vintrel\n")
OTHER = Example(REPO_ROOT / "other.md", 1, "")


@pytest.fixture(scope="module")
def mypy_errors(tmp_path_factory) -> Dict[str, List[str]]:
    """mypy's error lines for every example, by module name, each naming
    the page's line."""
    folder = tmp_path_factory.mktemp("examples")
    stubs = folder / "stubs"
    stubs.mkdir()
    installed = Path(vintrel.__file__).parent / "vintrel.pyi"
    assert installed.exists(), f"no stub beside the module ({installed})"
    shutil.copy(installed, stubs / "vintrel.pyi")
    checked = [e for e in BLOCKS + INLINE + [CONTROL] if not e.skip]
    for example in checked:
        (folder / f"{example.module}.py").write_text(example.source())
    (folder / "mypy.ini").write_text(MYPY_CONFIG)
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", "mypy.ini", "--cache-dir", str(folder / "cache"),
         "--no-error-summary", "--show-error-codes"] + [f"{e.module}.py" for e in checked],
        cwd=folder, capture_output=True, text=True, timeout=300,
        env={**{k: v for k, v in os.environ.items() if not k.startswith("MYPY")}, "MYPYPATH": str(stubs)})
    assert result.returncode in (0, 1), result.stdout + result.stderr  # 2: mypy itself failed
    # Errors elsewhere (in the stub itself) go under OTHER.
    errors: Dict[str, List[str]] = {e.module: [] for e in checked + [OTHER]}
    by_module = {e.module: e for e in checked}
    for line in result.stdout.splitlines():
        found = re.match(r"(.+?):(\d+): (error|note): (.*)", line)
        assert found, line
        path, number, kind, message = found.groups()
        example = by_module.get(path.removesuffix(".py"))
        if kind == "error" and example:
            page = example.page.relative_to(REPO_ROOT)
            errors[example.module].append(f"{page}:{example.page_line(int(number))}: {message}")
        elif kind == "error":
            errors[OTHER.module].append(line)
    return errors


def test_the_pages_hold_examples_to_check():
    # Guards the extraction: the quick start and the steps' inline examples.
    assert any(e.page.name == "README.md" for e in BLOCKS)
    assert any("color_jitter" in e.code for e in INLINE)


def test_mypy_checks_against_the_stub(mypy_errors):
    assert mypy_errors[OTHER.module] == []
    assert any('"batch_size"' in error and "str" in error for error in mypy_errors[CONTROL.module]), \
        mypy_errors[CONTROL.module]


@pytest.mark.parametrize("example", BLOCKS, ids=[e.name for e in BLOCKS])
def test_python_block_type_checks(mypy_errors, example):
    if example.skip:
        pytest.skip(f"{example.name} is marked not type-checked: {example.skip}")
    assert mypy_errors[example.module] == []


@pytest.mark.parametrize("example", INLINE, ids=[f"{e.name} {e.label}" for e in INLINE])
def test_inline_step_type_checks_as_augment(mypy_errors, example):
    assert mypy_errors[example.module] == []
