"""What file operations around an engine's database can do to it: the file moved, replaced or
removed while an engine has it open, second names of the file after a crash, files beside it that
the engine did not make, and failed opens by a user who may not write it. Cases that could hang run in a child interpreter with a time limit.
"""

import contextlib
import json
import os
import pathlib
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import textwrap

import pytest

import _tarneldb
from _tarneldb import EngineCore
from test_process import stored_ids, submit_node


def listing(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*"))


def make_database(path, ids):
    core = EngineCore.open(str(path), "warn")
    for i in ids:
        submit_node(core, i)
    core.close()


def run_child(code, *args, timeout=60):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                          capture_output=True, text=True, timeout=timeout)


# ---- the file moved, replaced or removed while open ----


def rename_away(db):
    os.rename(db, db.with_name("moved.db"))
    return db.with_name("moved.db")


def restore_by_rename(db):
    backup = db.with_name("backup.db")
    make_database(backup, ["backup-1", "backup-2"])
    shutil.copyfile(backup, str(db) + ".tmp")
    os.rename(str(db) + ".tmp", db)
    return None


def delete(db):
    os.unlink(db)
    return None


@pytest.mark.parametrize("operation", [rename_away, restore_by_rename, delete])
def test_writes_after_the_name_stops_leading_to_the_file_are_refused(tmp_path, operation):
    db = tmp_path / "x.db"
    core = EngineCore.open(str(db), "warn")
    for i in range(5):
        submit_node(core, "a%d" % i)
    # Calls about kinds keep their connection open for the next one.
    core.register_fts_property_schema("Doc", '["$.title"]')
    moved_to = operation(db)
    restored = sorted(os.listdir(tmp_path))
    with pytest.raises(_tarneldb.IoError, match="no longer names the database file this engine opened"):
        submit_node(core, "late")
    # Admin calls open no connection by the old name: nothing is created there; nor do they reach
    # the file through the connection kept open.
    with pytest.raises(_tarneldb.TarnelError):
        core.check_integrity()
    for call in (lambda: core.register_fts_property_schema("Late", '["$.title"]'),
                 lambda: core.describe_kind("Doc")):
        with pytest.raises(_tarneldb.IoError, match="no longer names the database file"):
            call()
    assert sorted(os.listdir(tmp_path)) == restored
    core.close()
    # Every acknowledged row is in the file the engine had, and nothing it wrote is left for the
    # file that now holds its old name.
    assert not os.path.exists(str(db) + "-wal")
    if moved_to is not None:
        assert stored_ids(moved_to) == ["a%d" % i for i in range(5)]
    if operation is restore_by_rename:
        assert stored_ids(db) == ["backup-1", "backup-2"]
        reopened = EngineCore.open(str(db), "warn")
        submit_node(reopened, "after")
        reopened.close()
        assert stored_ids(db) == ["after", "backup-1", "backup-2"]


def test_a_folder_made_anew_under_an_open_engine_belongs_to_the_next_engine(tmp_path):
    folder = tmp_path / "data"
    folder.mkdir()
    first = EngineCore.open(str(folder / "x.db"), "warn")
    submit_node(first, "first")
    os.rename(folder, tmp_path / "old")
    folder.mkdir()
    second = EngineCore.open(str(folder / "x.db"), "warn")
    submit_node(second, "second")
    with pytest.raises(_tarneldb.IoError):
        submit_node(first, "first-late")
    with pytest.raises(_tarneldb.TarnelError):
        first.check_integrity()
    first.close()
    submit_node(second, "second-2")
    second.close()
    assert stored_ids(folder / "x.db") == ["second", "second-2"]
    assert stored_ids(tmp_path / "old" / "x.db") == ["first"]


# 1 write: the call's connection fails while it copies; 1500 writes: the log has started over,
# and the call's connection fails already while it is set up. In a child: the engine's loggers
# take their levels at their first event.
@pytest.mark.parametrize("writes", [1, 1500])
@pytest.mark.parametrize("deleted", [["-wal"], ["-wal", "-shm"]])
def test_administration_after_the_log_was_deleted_fails_as_a_file_error(tmp_path, writes, deleted):
    result = run_child("""
        import json, logging, os, sys
        import _tarneldb
        from _tarneldb import EngineCore
        logging.getLogger("tarneldb_engine").setLevel(logging.CRITICAL)
        db, out, writes, deleted = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
        core = EngineCore.open(db, "warn")
        for i in range(writes):
            core.submit_write(json.dumps({"label": "w", "nodes": [{
                "row_id": "row-%d" % i, "logical_id": "a%d" % i, "kind": "Doc",
                "properties": "{}", "source_ref": "s"}]}))
        for suffix in deleted:
            os.unlink(db + suffix)
        calls = {
            "safe_export": lambda: core.safe_export(out + "/copy.db", False),
            "safe_export forced": lambda: core.safe_export(out + "/forced.db", True),
            "check_integrity": core.check_integrity,
            "check_semantics": core.check_semantics,
            "trace_source": lambda: core.trace_source("s"),
        }
        failures = {}
        for name, call in calls.items():
            try:
                call()
            except _tarneldb.TarnelError as error:
                failures[name] = [type(error).__name__, str(error)]
        core.close()
        print(json.dumps(failures))
    """, tmp_path / "x.db", tmp_path / "out", writes, *deleted)
    assert result.returncode == 0, result.stderr
    # A call may go on from what the engine still holds; one that fails says that a file failed.
    failures = json.loads(result.stdout.strip().splitlines()[-1])
    assert all(kind == "IoError" for kind, _ in failures.values()), failures


# ---- a second name after a crash ----

CRASH_AFTER_WRITES = """
import json, os, sys
from _tarneldb import EngineCore
core = EngineCore.open(sys.argv[1], "warn")
for i in range(25):
    core.submit_write(json.dumps({"label": "w", "nodes": [{
        "row_id": "row-%d" % i, "logical_id": "a%02d" % i, "kind": "Doc",
        "properties": "{}", "source_ref": "s"}]}))
os._exit(0)  # like kill -9: no close, the rows stay in the -wal
"""


@pytest.mark.parametrize("link_folder", [".", "elsewhere"])
def test_a_second_hard_link_is_refused_so_no_committed_row_is_hidden(tmp_path, link_folder):
    db = tmp_path / "a.db"
    proc = run_child(CRASH_AFTER_WRITES, db)
    assert proc.returncode == 0, proc.stderr
    (tmp_path / link_folder).mkdir(exist_ok=True)
    link = tmp_path / link_folder / "b.db"
    os.link(db, link)
    for name in (link, db):
        with pytest.raises(_tarneldb.IoError, match="hard links"):
            EngineCore.open(str(name), "warn")
    os.unlink(link)
    core = EngineCore.open(str(db), "warn")
    submit_node(core, "z")
    core.close()
    assert stored_ids(db) == ["a%02d" % i for i in range(25)] + ["z"]


# ---- files beside the database that the engine did not make ----


def lock_symlink_to_database(tmp_path, db):
    os.symlink(db, str(db) + ".lock")
    return db


def lock_hard_link_to_other_database(tmp_path, db):
    other = tmp_path / "other.db"
    make_database(other, ["other"])
    os.link(other, str(db) + ".lock")
    return other


def lock_is_another_database(tmp_path, db):
    # Made under another name first: its own lock file must not stay beside it.
    make_database(tmp_path / "made.db", ["other"])
    os.rename(tmp_path / "made.db", str(db) + ".lock")
    return str(db) + ".lock"


def lock_symlink_to_a_user_file(tmp_path, db):
    (tmp_path / "shared").mkdir()
    user_file = tmp_path / "notes.txt"
    user_file.write_text("keep me\n")
    os.symlink(user_file, str(db) + ".lock")
    return user_file


def lock_is_a_fifo(tmp_path, db):
    os.mkfifo(str(db) + ".lock")
    return None


@pytest.mark.parametrize("plant", [lock_symlink_to_database, lock_hard_link_to_other_database,
                                   lock_is_another_database, lock_symlink_to_a_user_file,
                                   lock_is_a_fifo])
def test_a_lock_file_the_engine_did_not_make_is_refused_and_left_alone(tmp_path, plant):
    db = tmp_path / "x.db"
    make_database(db, ["x"])
    os.unlink(str(db) + ".lock")
    victim = plant(tmp_path, db)
    content = open(victim, "rb").read() if victim is not None else None
    before = listing(tmp_path)
    proc = run_child("""
        import sys
        from _tarneldb import EngineCore, IoError
        try:
            EngineCore.open(sys.argv[1], "warn").close()
            print("opened")
        except IoError as e:
            print("IoError: " + str(e))
        """, db, timeout=30)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("IoError: failed to open lock file %s.lock: " % db), proc.stdout
    assert listing(tmp_path) == before
    if victim is not None:
        assert open(victim, "rb").read() == content
    assert stored_ids(db) == ["x"]


@pytest.mark.parametrize("content", ["", "4242", " 4242\n"])
def test_a_lock_file_left_by_an_earlier_holder_is_taken_over(tmp_path, content):
    db = tmp_path / "x.db"
    (tmp_path / "x.db.lock").write_text(content)
    core = EngineCore.open(str(db), "warn")
    assert (tmp_path / "x.db.lock").read_text() == str(os.getpid())
    core.close()


@pytest.mark.parametrize("suffix", ["-wal", "-shm", "-journal", ".lock"])
def test_another_databases_own_files_are_not_opened_as_databases(tmp_path, suffix):
    db = tmp_path / "live.db"
    core = EngineCore.open(str(db), "warn")
    submit_node(core, "a")
    before = listing(tmp_path)
    with pytest.raises(_tarneldb.IoError, match=re.escape("belongs to the database %s " % db)):
        EngineCore.open(str(db) + suffix, "warn")
    assert listing(tmp_path) == before
    submit_node(core, "b")
    core.close()
    assert stored_ids(db) == ["a", "b"]


EXPORT = """
import sys
from _tarneldb import EngineCore, IoError
core = EngineCore.open(sys.argv[1], "warn")
try:
    core.safe_export(sys.argv[2], False)
    print("exported")
except IoError as e:
    print("IoError: " + str(e))
core.close()
"""


@pytest.mark.parametrize("beside, kind", [
    (".export-manifest.json.tmp", "fifo"),
    ("-journal", "fifo"),
    (".export-manifest.json.tmp", "symlink"),
    ("-journal", "symlink"),
])
def test_export_refuses_files_beside_the_copy_that_are_not_plain_files(tmp_path, beside, kind):
    db = tmp_path / "live.db"
    make_database(db, ["a"])
    dest = tmp_path / "copy.db"
    make_database(dest, ["older"])  # an older copy, which SQLite checks for a hot journal
    os.unlink(str(dest) + ".lock")
    planted = str(dest) + beside
    user_file = tmp_path / "user.txt"
    user_file.write_text("keep me\n")
    if kind == "fifo":
        os.mkfifo(planted)
    else:
        os.symlink(user_file, planted)
    proc = run_child(EXPORT, db, dest, timeout=30)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("IoError: ") and planted in proc.stdout, proc.stdout
    assert user_file.read_text() == "keep me\n"
    os.unlink(planted)  # sqlite3 would wait on the FIFO too
    assert stored_ids(dest) == ["older"]


# ---- failed opens that lock others out ----


def test_a_database_the_caller_cannot_write_is_refused_before_anything_is_made():
    if os.geteuid() != 0:
        pytest.skip("needs root to open as another user")
    # Beside tmp_path, whose parents only root may enter.
    folder = pathlib.Path(tempfile.mkdtemp(dir="/tmp"))
    try:
        check_refused_for_another_user(folder)
    finally:
        shutil.rmtree(folder)


def check_refused_for_another_user(folder):
    os.chmod(folder, 0o777)
    db = folder / "owned.db"
    make_database(db, ["a"])
    os.chmod(db, 0o644)
    os.chmod(str(db) + ".lock", 0o666)
    before = listing(folder)
    pid = os.fork()
    if pid == 0:  # the opener, as another user
        code = 3
        try:
            os.setgid(65534)
            os.setuid(65534)
            try:
                EngineCore.open(str(db), "warn").close()
                code = 1
            except _tarneldb.IoError as e:
                expected = "failed to open database file %s for writing: Permission denied" % db
                code = 0 if str(e) == expected else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert listing(folder) == before
    core = EngineCore.open(str(db), "warn")  # the owner still opens it
    submit_node(core, "b")
    core.close()
    assert stored_ids(db) == ["a", "b"]
