"""README.md and the pages under docs/ link to each other, to files of the
repository and to headings of the pages. Every relative link must reach an
existing file, and a link with a #fragment into a Markdown page a heading of
that page (named the way GitHub names heading anchors)."""

import re
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]

FENCE = re.compile(r"^ {0,3}(```|~~~).*?^ {0,3}\1[^\n]*$", re.M | re.S)
CODE_SPAN = re.compile(r"`[^`\n]*`")
# [text](target) and ![alt](target); a target may carry a "title".
LINK = re.compile(r"!?\[[^\]\n]*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
HEADING = re.compile(r"^ {0,3}#{1,6}\s+(.*?)\s*#*\s*$", re.M)
EXTERNAL = re.compile(r"^[a-z][a-z0-9+.-]*:", re.I)  # http:, https:, mailto:, ...


def documentation_pages(root: Path) -> list:
    return [root / "README.md"] + sorted((root / "docs").glob("*.md"))


def without_code(text: str) -> str:
    """The text with fenced blocks and code spans blanked: a link written
    inside code is an example, not a link."""
    return CODE_SPAN.sub("", FENCE.sub("", text))


def slug(heading: str) -> str:
    """A heading's anchor as GitHub makes it: markup and punctuation dropped,
    lower case, spaces as hyphens."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link keeps its text
    text = re.sub(r"[`*]", "", text).strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(page: Path) -> set:
    seen, found = {}, set()
    for heading in HEADING.findall(FENCE.sub("", page.read_text())):
        base = slug(heading)
        count = seen.get(base, 0)
        seen[base] = count + 1
        found.add(base if count == 0 else f"{base}-{count}")
    return found


def link_problems(page: Path) -> list:
    problems = []
    for target in LINK.findall(without_code(page.read_text())):
        if EXTERNAL.match(target):
            continue
        path_part, _, fragment = target.partition("#")
        linked = (page.parent / path_part).resolve() if path_part else page
        if not linked.exists():
            problems.append(f"{page.name}: {target} points at no file ({linked})")
        elif fragment and linked.suffix == ".md" and fragment not in anchors(linked):
            problems.append(f"{page.name}: {target} names no heading of {linked.name}")
    return problems


def test_every_relative_link_reaches_a_file_and_a_heading():
    problems = [problem for page in documentation_pages(REPO_ROOT) for problem in link_problems(page)]
    assert problems == []


def test_the_readme_links_every_documentation_page():
    readme = REPO_ROOT / "README.md"
    linked = {(readme.parent / target.partition("#")[0]).resolve()
              for target in LINK.findall(without_code(readme.read_text()))}
    unlinked = [page.name for page in sorted((REPO_ROOT / "docs").glob("*.md")) if page.resolve() not in linked]
    assert unlinked == []


@pytest.fixture
def pages(tmp_path):
    """A README and one docs page that link to each other and to a picture."""
    (tmp_path / "docs").mkdir()
    (tmp_path / "chart.png").write_bytes(b"\x89PNG\r\n\x1a\n")
    (tmp_path / "docs" / "steps.md").write_text("# Steps\n\n## Resize modes and mapping back\n\n## `mosaic`\n")
    return tmp_path


@pytest.mark.parametrize("readme, broken", [
    ("[Steps](docs/steps.md) and ![chart](chart.png)", None),
    ("[Resize](docs/steps.md#resize-modes-and-mapping-back), [mosaic](docs/steps.md#mosaic)", None),
    ("[site](https://example.org/missing.md) and [top](#readme)", None),
    ("```\n[in a block](docs/missing.md)\n```\n`[in a span](docs/missing.md)`", None),
    ("[Steps](docs/step.md)", "docs/step.md points at no file"),
    ("![chart](charts.png)", "charts.png points at no file"),
    ("[Resize](docs/steps.md#resize-modes)", "docs/steps.md#resize-modes names no heading"),
    ("[Top](#no-such-heading)", "#no-such-heading names no heading"),
], ids=["file-and-picture", "anchors", "external-and-own", "code-ignored",
        "broken-file", "broken-picture", "broken-anchor", "broken-own-anchor"])
def test_a_broken_link_is_reported(pages, readme, broken):
    (pages / "README.md").write_text(f"# Readme\n\n{readme}\n")
    problems = [problem for page in documentation_pages(pages) for problem in link_problems(page)]
    if broken is None:
        assert problems == []
    else:
        assert len(problems) == 1 and broken in problems[0], problems
