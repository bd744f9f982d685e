"""Every example of docs/guide.md runs: the Python code blocks of each section (a "## " or "### "
heading) run in order in one namespace, in a fresh interpreter whose working directory is an
empty folder.

A section's examples must also write nothing to stderr: a reader who runs them sees no engine
log lines, since the examples that fail on purpose quiet the engine first.

A block fenced as ```python runs; ```python skip shows code that is not meant to run here (for
example a shell line or an illustration), and blocks in any other language are text.
"""

import json
import pathlib
import re
import subprocess
import sys

import pytest

GUIDE = pathlib.Path(__file__).resolve().parents[2] / "docs" / "guide.md"

FENCE = re.compile(r"^```(.*)$")


def sections(text):
    """{heading: [(first line number, code), ...]} of the Python blocks, in the guide's order."""
    found = {}
    heading = None
    block = None
    for number, line in enumerate(text.splitlines(), start=1):
        fence = FENCE.match(line)
        if block is not None:
            if fence and fence.group(1).strip() == "":
                if block["run"]:
                    found.setdefault(heading, []).append((block["start"], "\n".join(block["lines"])))
                block = None
            else:
                block["lines"].append(line)
        elif fence:
            info = fence.group(1).split()
            block = {"start": number + 1, "lines": [], "run": info[:1] == ["python"] and "skip" not in info[1:]}
        elif line.startswith(("## ", "### ")):
            heading = line.lstrip("#").strip()
    assert block is None, "the guide ends inside a code block"
    return found


SECTIONS = sections(GUIDE.read_text(encoding="utf-8"))

# Runs the blocks given as JSON on stdin, each compiled under the guide's name and its own line
# numbers, so that a failure points at the guide's line.
RUNNER = """
import json, sys
blocks = json.load(sys.stdin)
namespace = {"__name__": "__guide__"}
for start, code in blocks:
    exec(compile("\\n" * (start - 1) + code, sys.argv[1], "exec"), namespace)
"""


def test_the_guide_has_examples():
    assert len(SECTIONS) >= 5


# The rebuild thread learns of a background rebuild twice, from the registration's wake-up and
# from its own poll of the pending rows, and whichever comes second is skipped with a warning.
# Which one that is depends on the scheduling, so a section that starts a background rebuild
# quiets the rebuild thread's warnings, or it writes to stderr in some runs and not others.
QUIET_REBUILDS = re.compile(
    r'getLogger\("tarneldb_engine(\.rebuild_actor)?"\)\.setLevel\(logging\.(ERROR|CRITICAL)\)')


def test_sections_with_background_rebuilds_quiet_their_warnings():
    loud = [
        heading
        for heading, blocks in SECTIONS.items()
        if any("register_fts_property_schema_async" in code for _, code in blocks)
        and not any(QUIET_REBUILDS.search(code) for _, code in blocks)
    ]
    assert loud == []


def test_the_logging_section_names_every_logger_the_engine_logs_to():
    # A logger the list leaves out is one a reader cannot quiet or watch by name. The engine's
    # log targets are string constants of the sources, "tarneldb_<part>::<module>".
    sources = GUIDE.parents[1] / "src"
    targets = {
        name.replace("::", ".")
        for path in sources.rglob("*.[ch]*")
        for name in re.findall(r'"(tarneldb_[a-z_]+(?:::[a-z_]+)+)"', path.read_text("utf-8"))
    }
    text = GUIDE.read_text(encoding="utf-8")
    section = text[text.index("\n## Logging\n"):]
    section = section[: section.index("\n## ", 1)]
    assert "tarneldb_engine.writer" in targets
    assert sorted(t for t in targets if f"`{t}`" not in section) == []


@pytest.mark.parametrize("heading", list(SECTIONS))
def test_section_examples_run(heading, tmp_path):
    proc = subprocess.run(
        [sys.executable, "-c", RUNNER, str(GUIDE)],
        input=json.dumps(SECTIONS[heading]),
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=120,
    )
    assert proc.returncode == 0, f"section '{heading}' of docs/guide.md failed:\n{proc.stderr}"
    assert proc.stderr == "", f"section '{heading}' of docs/guide.md wrote to stderr:\n{proc.stderr}"
