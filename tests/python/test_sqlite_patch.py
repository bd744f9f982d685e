"""The build's copy of the SQLite amalgamation is made only from the amalgamation its changes were
written for: a text a change replaces that is missing or found twice, or a source of another hash,
stops the build, saying which."""

import importlib.util
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture
def patch_sqlite():
    sys.path.insert(0, str(ROOT / "scripts"))
    try:
        location = importlib.util.spec_from_file_location("patch_sqlite",
                                                          ROOT / "scripts" / "patch_sqlite.py")
        module = importlib.util.module_from_spec(location)
        location.loader.exec_module(module)
    finally:
        sys.path.remove(str(ROOT / "scripts"))
    return module


@pytest.mark.parametrize("case, found", [("missing", 0), ("doubled", 2)])
def test_a_change_whose_text_is_not_found_exactly_once_stops_the_build(patch_sqlite, case, found):
    olds = [old for old, _ in patch_sqlite.CHANGES]
    assert patch_sqlite.patched("\n".join(olds).encode())  # every text once: the changes apply
    olds[1] = "" if case == "missing" else olds[1] + "\n" + olds[1]
    with pytest.raises(SystemExit) as stop:
        patch_sqlite.patched("\n".join(olds).encode())
    assert str(stop.value) == (f"patch_sqlite: change 2 expects its text once in sqlite3.c, "
                               f"found it {found} times")


def test_a_source_of_another_hash_stops_the_build(patch_sqlite, tmp_path, monkeypatch):
    source = tmp_path / "sqlite3.c"
    source.write_bytes("\n".join(old for old, _ in patch_sqlite.CHANGES).encode())
    out = tmp_path / "out" / "sqlite3.c"
    monkeypatch.setattr(sys, "argv", ["patch_sqlite.py", "--source", str(source), "--out", str(out)])
    with pytest.raises(SystemExit) as stop:
        patch_sqlite.main()
    assert "is not the amalgamation these changes were made for" in str(stop.value)
    assert not out.exists()
