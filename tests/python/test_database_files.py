"""What file operations around an engine's database can do to it: the file moved, replaced or
removed while an engine has it open, second names of the file after a crash, files beside it that
the engine did not make, and failed opens by a user who may not write it. Cases that could hang run in a child interpreter with a time limit.
"""

import contextlib
import hashlib
import json
import os
import pathlib
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import textwrap
import threading

import pytest

import _tarneldb
from _tarneldb import EngineCore
import test_process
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


def move_and_leave_a_link(db):
    # The name still reaches the file, but SQLite would keep the log beside the link.
    os.rename(db, db.with_name("moved.db"))
    os.symlink(db.with_name("moved.db"), db)
    return db.with_name("moved.db")


@pytest.mark.parametrize("operation", [rename_away, restore_by_rename, delete,
                                       move_and_leave_a_link])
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
    # The engine's -wal and -shm went from beside the old name as soon as it found the name lost
    # (its log is in the file it has); nothing else was made or removed.
    assert sorted(os.listdir(tmp_path)) == [n for n in restored if n not in ("x.db-wal", "x.db-shm")]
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


KILLED_AFTER_THE_NAME_IS_LOST = """
import hashlib, json, os, shutil, signal, sys, time
from _tarneldb import EngineCore, IoError

db, operation, notice, backup = sys.argv[1:5]
moved = os.path.join(os.path.dirname(db), "moved.db")


def submit(logical_id):
    core.submit_write(json.dumps({"label": "w", "nodes": [{
        "row_id": "row-" + logical_id, "logical_id": logical_id, "kind": "Doc",
        "properties": "{}", "source_ref": "s"}]}))


def refused(logical_id):
    try:
        submit(logical_id)
        return "accepted"
    except IoError as e:
        return "refused: " + str(e)


def digest(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()


core = EngineCore.open(db, "warn")
for i in range(50):
    submit("a%02d" % i)
if operation in ("rename", "link", "copy", "back"):
    os.rename(db, moved)
if operation == "link":
    os.symlink(moved, db)
elif operation in ("copy", "restore"):
    shutil.copyfile(moved if operation == "copy" else backup, db + ".tmp")
    os.rename(db + ".tmp", db)
    print("put in place " + digest(db))
if notice == "write":
    print(refused("late"))
else:  # no call at all: the engine notices by itself
    # It removes the -wal first and the -shm after it: the kill waits for both, or it could land
    # between the two removals.
    deadline = time.monotonic() + 30
    while ((os.path.lexists(db + "-wal") or os.path.lexists(db + "-shm"))
           and time.monotonic() < deadline):
        time.sleep(0.02)
if operation == "back":
    os.rename(moved, db)
    print("back: " + refused("after-back"))
sys.stdout.flush()
os.kill(os.getpid(), signal.SIGKILL)
"""


@pytest.mark.parametrize("operation, notice", [
    ("rename", "write"), ("rename", "idle"),
    ("link", "write"), ("link", "idle"),
    ("restore", "write"), ("restore", "idle"),
    ("copy", "write"), ("copy", "idle"),
    ("back", "write"),
])
def test_a_process_killed_after_its_engine_found_the_name_lost_loses_nothing(
        tmp_path, operation, notice):
    db = tmp_path / "x.db"
    backup = tmp_path / "backup.db"
    make_database(backup, ["backup-1", "backup-2"])
    backup_bytes = backup.read_bytes()
    proc = run_child(KILLED_AFTER_THE_NAME_IS_LOST, db, operation, notice, backup)
    assert proc.returncode == -9, proc.stderr
    lines = proc.stdout.splitlines()
    if notice == "write":
        assert any(line.startswith("refused: ") and "no longer names the database file" in line
                   for line in lines), proc.stdout
    if operation == "back":
        # The name leads to the file again, but writes stay refused until the engine is closed.
        assert lines[-1].startswith("back: refused: "), proc.stdout
    # Nothing of the engine's log is left beside the old name ...
    assert not os.path.lexists(str(db) + "-wal") and not os.path.lexists(str(db) + "-shm")
    # ... the file that now holds the name is as it was put there ...
    if operation in ("copy", "restore"):
        put = [line for line in lines if line.startswith("put in place ")]
        assert put and put[0] == "put in place " + hashlib.sha256(db.read_bytes()).hexdigest()
    if operation == "restore":
        assert db.read_bytes() == backup_bytes
        reopened = EngineCore.open(str(db), "warn")
        reopened.close()
        assert stored_ids(db) == ["backup-1", "backup-2"]
    # ... and every acknowledged row is in the file the engine had.
    kept = db if operation == "back" else tmp_path / "moved.db"
    if operation != "restore":
        assert stored_ids(kept) == ["a%02d" % i for i in range(50)]


KILLED_AFTER_ITS_LOG_WENT = """
import json, os, shutil, signal, sqlite3, sys, time
from _tarneldb import EngineCore, IoError

db, case, notice = sys.argv[1:4]


def submit(logical_id):
    core.submit_write(json.dumps({"label": "w", "nodes": [{
        "row_id": "row-" + logical_id, "logical_id": logical_id, "kind": "Doc",
        "properties": "{}", "source_ref": "s"}]}))


def rows_in_the_file_alone():
    # What a process that finds no log beside the file would read.
    shutil.copyfile(db, db + ".alone")
    conn = sqlite3.connect(db + ".alone")
    try:
        return conn.execute("SELECT count(*) FROM nodes").fetchone()[0]
    finally:
        conn.close()
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(db + ".alone" + suffix):
                os.unlink(db + ".alone" + suffix)


core = EngineCore.open(db, "warn")
for i in range(25):
    submit("a%02d" % i)
for suffix in {"wal": ["-wal"], "shm": ["-shm"], "both": ["-wal", "-shm"],
               "wal replaced": ["-wal"], "shm replaced": ["-shm"]}[case]:
    if case.endswith("replaced"):  # in one step: the engine notices a removal at once
        open(db + suffix + ".tmp", "wb").close()
        os.rename(db + suffix + ".tmp", db + suffix)
    else:
        os.unlink(db + suffix)
if notice == "write":
    try:
        submit("late")
        print("accepted")
    except IoError as e:
        print("refused: " + str(e))
else:  # no call at all: the engine notices by itself
    deadline = time.monotonic() + 30
    while rows_in_the_file_alone() < 25 and time.monotonic() < deadline:
        time.sleep(0.05)
sys.stdout.flush()
os.kill(os.getpid(), signal.SIGKILL)
"""


@pytest.mark.parametrize("case, message", [
    ("wal", "-wal, the write-ahead log of the database this engine opened, was removed"),
    ("shm", "-shm, the write-ahead log's index of the database this engine opened, was removed"),
    ("both", "-wal, the write-ahead log of the database this engine opened, was removed"),
    ("wal replaced", "-wal, the write-ahead log of the database this engine opened, was replaced"),
    ("shm replaced",
     "-shm, the write-ahead log's index of the database this engine opened, was replaced"),
])
@pytest.mark.parametrize("notice", ["write", "idle"])
def test_the_engines_log_removed_under_it_is_folded_and_writes_are_refused(
        tmp_path, case, message, notice):
    db = tmp_path / "x.db"
    proc = run_child(KILLED_AFTER_ITS_LOG_WENT, db, case, notice)
    assert proc.returncode == -9, proc.stderr
    if notice == "write":
        assert proc.stdout.startswith("refused: %s%s" % (db, message)), proc.stdout
        assert "writes are refused until the engine is closed" in proc.stdout
    if case.endswith("replaced"):  # not the engine's: left as it was put there
        suffix = "-wal" if case.startswith("wal") else "-shm"
        assert os.path.getsize(str(db) + suffix) == 0
    assert stored_ids(db) == ["a%02d" % i for i in range(25)]


KILLED_SOON_AFTER_AN_IDLE_ENGINES_FILE_WENT = """
import json, os, shutil, signal, sys, time
from _tarneldb import EngineCore

db, event, signal_name, backup = sys.argv[1:5]
folder = os.path.dirname(db)

core = EngineCore.open(db, "warn")
for i in range(40):
    core.submit_write(json.dumps({"label": "w", "nodes": [{
        "row_id": "row-a%02d" % i, "logical_id": "a%02d" % i, "kind": "Doc",
        "properties": "{}", "source_ref": "s"}]}))
if event == "mv":
    os.rename(db, os.path.join(folder, "kept.db"))
elif event in ("rm -wal", "rm -shm"):
    os.unlink(db + event[3:])
else:  # a backup put in place; the engine's file stays reachable by a second name
    os.link(db, os.path.join(folder, "kept.db"))
    shutil.copyfile(backup, db + ".tmp")
    os.rename(db + ".tmp", db)
# No call: a service stopped right after the change (SIGTERM's default ends the process with no
# handler run, as SIGKILL does).
time.sleep(0.1)
os.kill(os.getpid(), getattr(signal, signal_name))
"""


@pytest.mark.parametrize("signal_name", ["SIGTERM", "SIGKILL"])
@pytest.mark.parametrize("event", ["mv", "rm -wal", "rm -shm", "replace"])
def test_an_idle_engine_folds_its_log_as_soon_as_its_files_are_moved_or_removed(
        tmp_path, event, signal_name):
    db = tmp_path / "x.db"
    backup = tmp_path / "backup.db"
    make_database(backup, ["backup-1", "backup-2"])
    proc = run_child(KILLED_SOON_AFTER_AN_IDLE_ENGINES_FILE_WENT, db, event, signal_name, backup)
    assert proc.returncode == -getattr(signal, signal_name), proc.stderr
    if event in ("mv", "replace"):
        # Nothing of the engine's log is left beside the old name for whatever file holds it next.
        assert not os.path.lexists(str(db) + "-wal")
    if event == "replace":
        assert stored_ids(db) == ["backup-1", "backup-2"]
    # Every acknowledged row is in the engine's file, read with no log of the engine beside it.
    kept = tmp_path / "kept.db" if event in ("mv", "replace") else db
    assert stored_ids(kept) == ["a%02d" % i for i in range(40)]


def test_a_failure_to_look_at_the_name_is_reported_as_such_and_passes():
    if os.geteuid() != 0:
        pytest.skip("needs root to run as another user")
    folder = pathlib.Path(tempfile.mkdtemp(dir="/tmp"))
    try:
        os.chmod(folder, 0o777)
        pid = os.fork()
        if pid == 0:  # as a user whom a folder's mode can keep out
            code = 3
            try:
                os.setgid(65534)
                os.setuid(65534)
                (folder / "d").mkdir()
                db = folder / "d" / "x.db"
                core = EngineCore.open(str(db), "warn")
                submit_node(core, "a")
                os.chmod(folder / "d", 0)
                try:
                    submit_node(core, "b")
                    code = 1
                except _tarneldb.IoError as e:
                    expected = ("failed to check that %s still names the database file this engine "
                                "opened: Permission denied" % db)
                    code = 0 if str(e) == expected else 2
                os.chmod(folder / "d", 0o700)
                submit_node(core, "c")  # not a move: writes go on once the name can be seen
                core.close()
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        assert stored_ids(folder / "d" / "x.db") == ["a", "c"]
    finally:
        shutil.rmtree(folder)


def folder_made_anew(db):
    os.rename(db.parent, db.parent.with_name("old"))
    db.parent.mkdir()
    return db.parent.with_name("old") / db.name


def count_docs(core):
    ast = {"root_kind": "Doc", "steps": [], "final_limit": 100}
    return len(json.loads(core.execute_ast(json.dumps(ast)))["nodes"])


@pytest.mark.parametrize("operation", [rename_away, restore_by_rename, delete, folder_made_anew])
def test_reads_go_on_from_the_file_the_engine_has_after_its_name_moved(tmp_path, operation):
    db = tmp_path / "data" / "x.db"
    db.parent.mkdir()
    core = EngineCore.open(str(db), "warn")
    for i in range(3):
        submit_node(core, "a%d" % i)
    operation(db)
    after_move = listing(tmp_path)
    # Threads released together, so that reads run on several of the pool's connections.
    threads = 8
    barrier = threading.Barrier(threads)
    answers = []

    def read():
        barrier.wait()
        for _ in range(20):
            try:
                answers.append(count_docs(core))
            except _tarneldb.TarnelError as e:
                answers.append(repr(e))

    workers = [threading.Thread(target=read) for _ in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert answers == [3] * (threads * 20)
    # No file appears; the engine's own -wal and -shm beside the old name may go once it has
    # noticed the move and folded its log.
    assert set(listing(tmp_path)) <= set(after_move)
    core.close()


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
    # The holder's process id is the first line; the record of the log's file follows it.
    assert (tmp_path / "x.db.lock").read_text().split("\n")[0] == str(os.getpid())
    core.close()


def test_a_lock_file_that_holds_no_process_id_is_refused_with_the_way_out(tmp_path):
    # Something else wrote into the lock file: the open leaves it alone and says what to do, and
    # doing it opens the file with what it held.
    db = tmp_path / "x.db"
    make_database(db, ["x"])
    lock = tmp_path / "x.db.lock"
    lock.write_text("not a process id\n")
    with pytest.raises(_tarneldb.IoError) as info:
        EngineCore.open(str(db), "warn")
    assert str(info.value) == (
        f"failed to open lock file {lock}: it holds something other than a process id; with no "
        f"process using {db}, remove {lock} and open again")
    assert lock.read_text() == "not a process id\n"
    lock.unlink()
    with EngineCore.open(str(db), "warn") as core:
        submit_node(core, "y")
    assert stored_ids(db) == ["x", "y"]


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


@pytest.mark.parametrize("existing", [True, False], ids=["existing database", "new database"])
@pytest.mark.parametrize("plant, reason", [
    (os.mkdir, "it is a directory"),
    (lambda shm: os.symlink(shm + ".elsewhere", shm), "it is a symbolic link"),
    (os.mkfifo, "it is not a regular file"),
], ids=["directory", "symbolic link", "fifo"])
def test_an_open_whose_shm_cannot_be_opened_names_it(tmp_path, existing, plant, reason):
    # SQLite itself says only that the database is read-only or cannot be opened, and the open
    # then fails as a schema error. Run in a child: SQLite could wait on a FIFO.
    db = tmp_path / "x.db"
    if existing:
        make_database(db, ["a"])
    shm = str(db) + "-shm"
    plant(shm)
    before = listing(tmp_path)
    proc = test_process.run_child(test_process.OPEN_SECOND, str(db), timeout=30)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "IoError: %s, the write-ahead log's index, cannot be opened: %s\n" % (
        shm, reason)
    assert listing(tmp_path) == before
    os.rmdir(shm) if os.path.isdir(shm) and not os.path.islink(shm) else os.unlink(shm)
    make_database(db, ["b"])
    assert stored_ids(db) == (["a", "b"] if existing else ["b"])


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
    # A journal or log left beside the name would be applied to the new copy at its first open.
    ("-journal", "content"),
    ("-wal", "content"),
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
    elif kind == "content":
        with open(planted, "wb") as f:
            f.write(b"left by something else")
    else:
        os.symlink(user_file, planted)
    proc = run_child(EXPORT, db, dest, timeout=30)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("IoError: ") and planted in proc.stdout, proc.stdout
    assert user_file.read_text() == "keep me\n"
    os.unlink(planted)  # sqlite3 would wait on the FIFO too
    assert stored_ids(dest) == ["older"]


# ---- failed opens that lock others out ----


@pytest.fixture
def folder_for_all_users():
    if os.geteuid() != 0:
        pytest.skip("needs root to open as another user")
    # Beside tmp_path, whose parents only root may enter.
    folder = pathlib.Path(tempfile.mkdtemp(dir="/tmp"))
    os.chmod(folder, 0o777)
    yield folder
    shutil.rmtree(folder)


def another_user_meets(db, expected):
    """Whether an open of `db` by another user fails with the IoError text `expected`."""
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
                code = 0 if str(e) == expected else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status) == 0


def test_a_database_the_caller_cannot_write_is_refused_before_anything_is_made(
        folder_for_all_users):
    folder = folder_for_all_users
    db = folder / "owned.db"
    make_database(db, ["a"])
    os.chmod(db, 0o644)
    os.chmod(str(db) + ".lock", 0o666)
    before = listing(folder)
    assert another_user_meets(
        db, "failed to open database file %s for writing: Permission denied" % db)
    assert listing(folder) == before
    core = EngineCore.open(str(db), "warn")  # the owner still opens it
    submit_node(core, "b")
    core.close()
    assert stored_ids(db) == ["a", "b"]


def test_an_shm_the_caller_may_not_use_is_named_by_the_failed_open(folder_for_all_users):
    folder = folder_for_all_users
    db = folder / "x.db"
    make_database(db, ["a"])
    for name in (db, str(db) + ".lock"):
        os.chmod(name, 0o666)
    shm = str(db) + "-shm"
    os.close(os.open(shm, os.O_CREAT | os.O_WRONLY, 0o600))  # root's own
    before = listing(folder)
    assert another_user_meets(
        db, shm + ", the write-ahead log's index, cannot be opened: Permission denied")
    assert listing(folder) == before
    assert stored_ids(db) == ["a"]


# ---- a log left by a stopped or killed process, and what is at its name when the next opens ----

KILLED_WITH_ITS_LOG = """
import json, os, signal, sys
from _tarneldb import EngineCore

db, count = sys.argv[1], int(sys.argv[2])
core = EngineCore.open(db, "warn")
for i in range(count):
    core.submit_write(json.dumps({"label": "w", "nodes": [{
        "row_id": "row-k%03d" % i, "logical_id": "k%03d" % i, "kind": "Doc",
        "properties": "{}", "source_ref": "s"}]}))
    print(i, flush=True)
os.kill(os.getpid(), signal.SIGKILL)  # what a plain SIGTERM does to a service too
"""

KILLED_IDS = ["k%03d" % i for i in range(50)]


def killed_with_its_log(db, count=50):
    proc = run_child(KILLED_WITH_ITS_LOG, db, count)
    assert proc.returncode == -9, proc.stderr
    assert os.path.getsize(str(db) + "-wal") > 0


def files_in(root):
    return {str(p.relative_to(root)): (os.readlink(p) if p.is_symlink() else
                                       None if p.is_dir() else p.read_bytes())
            for p in root.rglob("*")}


def restore_by_copy(tmp_path, db, backup):
    shutil.copyfile(backup, db)  # into the same file, as `cp backup.db app.db` does
    return None


def restore_by_rename_into_place(tmp_path, db, backup):
    shutil.copyfile(backup, str(db) + ".tmp")
    os.rename(str(db) + ".tmp", db)
    return None


def rotate(tmp_path, db, backup):
    os.rename(db, str(db) + ".1")  # `mv app.db app.db.1`; the log stays beside the old name
    return pathlib.Path(str(db) + ".1")


def move_to_another_disk_leaving_a_link(tmp_path, db, backup):
    (tmp_path / "big").mkdir()
    os.rename(db, tmp_path / "big" / "x.db")
    os.symlink(tmp_path / "big" / "x.db", db)
    return tmp_path / "big" / "x.db"


@pytest.mark.parametrize("operation, says", [
    (restore_by_copy, "for this file as it was before something else was written into it"),
    (restore_by_rename_into_place, "not for the file now at"),
    (rotate, "and no file is at"),
    (move_to_another_disk_leaving_a_link, "beside the symbolic link"),
])
def test_an_open_refuses_a_log_left_for_another_file_and_changes_nothing(tmp_path, operation, says):
    db = tmp_path / "x.db"
    backup = tmp_path / "backup.db"
    make_database(backup, ["backup-1", "backup-2"])
    killed_with_its_log(db)
    wal = str(db) + "-wal"
    own_file = operation(tmp_path, db, backup)
    before = files_in(tmp_path)
    for _ in range(2):  # a service restarted again and again
        with pytest.raises(_tarneldb.IoError) as refused:
            EngineCore.open(str(db), "warn")
        assert files_in(tmp_path) == before
    message = str(refused.value)
    assert message.startswith("refusing to open "), message
    assert wal + " is a write-ahead log left " in message and says in message, message
    assert "nothing was changed" in message and "move " + wal in message, message
    assert "gives up every write acknowledged since the log was last folded" in message, message
    if operation is rotate:
        assert "the database file now at %s.1" % db in message, message
    if own_file is None:
        # The backup is what opens once the log is moved aside, as the message says.
        os.rename(wal, tmp_path / "x.db-wal.aside")
        os.rename(str(db) + "-shm", tmp_path / "x.db-shm.aside")
        EngineCore.open(str(db), "warn").close()
        assert stored_ids(db) == ["backup-1", "backup-2"]
    else:
        # The log put beside its own file gives back every acknowledged row (the link still
        # leads there).
        os.rename(wal, str(own_file) + "-wal")
        reopened = db if operation is move_to_another_disk_leaving_a_link else own_file
        EngineCore.open(str(reopened), "warn").close()
        assert stored_ids(own_file) == KILLED_IDS


def plain_kill(tmp_path, db):
    pass


def old_lock_file(tmp_path, db):
    (tmp_path / "x.db.lock").write_text("4242")  # as an engine before the record wrote it


def no_lock_file(tmp_path, db):
    os.unlink(str(db) + ".lock")


def torn_record(tmp_path, db):
    # A record whose line was cut short, with numbers that no longer fit the file.
    pid, record = (tmp_path / "x.db.lock").read_text().split("\n")[:2]
    fields = record.split(" ")
    fields[3] = "1"
    (tmp_path / "x.db.lock").write_text(pid + "\n" + " ".join(fields[:-1]))


def bad_check_sum(tmp_path, db):
    pid, record = (tmp_path / "x.db.lock").read_text().split("\n")[:2]
    fields = record.split(" ")
    fields[3] = "1"
    (tmp_path / "x.db.lock").write_text(pid + "\n" + " ".join(fields) + "\n")


@pytest.mark.parametrize("change", [plain_kill, old_lock_file, no_lock_file, torn_record,
                                    bad_check_sum])
def test_a_crash_and_reopen_is_never_refused(tmp_path, change):
    db = tmp_path / "x.db"
    killed_with_its_log(db)
    change(tmp_path, db)
    core = EngineCore.open(str(db), "warn")
    submit_node(core, "after")
    core.close()
    assert stored_ids(db) == ["after"] + KILLED_IDS


KILLED_AT_A_RANDOM_MOMENT = """
import json, os, sys
from _tarneldb import EngineCore

db, start = sys.argv[1], int(sys.argv[2])
core = EngineCore.open(db, "warn")
i = start
while True:
    core.submit_write(json.dumps({"label": "w", "nodes": [{
        "row_id": "row-%05d" % i, "logical_id": "%05d" % i, "kind": "Doc",
        "properties": json.dumps({"pad": "x" * 3000}), "source_ref": "s"}]}))
    print(i, flush=True)
    i += 1
"""


def test_processes_killed_at_random_moments_reopen_with_every_acknowledged_row(tmp_path):
    import random
    import signal
    import time
    db = tmp_path / "x.db"
    acknowledged = []
    rng = random.Random(7)
    for trial in range(6):
        child = subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent(KILLED_AT_A_RANDOM_MOMENT), str(db),
             str(len(acknowledged))], stdout=subprocess.PIPE, text=True)
        # Past the open, then a random moment among commits and the checkpoints they bring.
        first = child.stdout.readline()
        time.sleep(rng.uniform(0.0, 0.6))
        child.send_signal(signal.SIGKILL)
        out = first + child.stdout.read()
        child.wait()
        acknowledged += ["%05d" % int(line) for line in out.split()]
        stored = stored_ids_after_reopen(db)
        assert set(acknowledged) <= set(stored), trial
        acknowledged = stored


def stored_ids_after_reopen(db):
    core = EngineCore.open(str(db), "warn")  # never refused after a crash
    core.close()
    return stored_ids(db)


CHECKPOINTED_BY_ANOTHER_LIBRARY_THEN_IDLE = """
import json, os, signal, sqlite3, sys, time
from _tarneldb import EngineCore

db = sys.argv[1]
core = EngineCore.open(db, "warn")
for i in range(50):
    core.submit_write(json.dumps({"label": "w", "nodes": [{
        "row_id": "row-k%03d" % i, "logical_id": "k%03d" % i, "kind": "Doc",
        "properties": "{}", "source_ref": "s"}]}))
# Another SQLite library moves the log's pages into the file, which the engine's own writes
# never announced; the engine then stays idle past a settle interval.
peek = sqlite3.connect(db)
busy, frames, moved = peek.execute("PRAGMA wal_checkpoint(PASSIVE)").fetchone()
peek.close()
assert busy == 0 and moved > 0, (busy, frames, moved)
time.sleep(2.5)
os.kill(os.getpid(), signal.SIGKILL)
"""


def test_an_idle_engine_settles_its_record_after_another_library_checkpointed(tmp_path):
    # The record of the -wal's file must follow the file while the engine is idle, or a crash
    # after another library's checkpoint would be refused at the next open as a log of another
    # file.
    db = tmp_path / "x.db"
    proc = run_child(CHECKPOINTED_BY_ANOTHER_LIBRARY_THEN_IDLE, db)
    assert proc.returncode == -9, proc.stderr
    assert os.path.getsize(str(db) + "-wal") > 0
    assert stored_ids_after_reopen(db) == KILLED_IDS


WRITING_UNTIL_KILLED = """
import json, os, signal, sys, time
from _tarneldb import EngineCore

db, mode = sys.argv[1], sys.argv[2]
core = EngineCore.open(db, "warn")
i = 0
while True:
    core.submit_write(json.dumps({"label": "w", "nodes": [{
        "row_id": "row-%05d" % i, "logical_id": "%05d" % i, "kind": "Doc",
        "properties": json.dumps({"pad": "x" * 3000}), "source_ref": "s"}]}))
    print(i, flush=True)
    i += 1
    # A burst that passes a checkpoint or two, then a write every 20 ms; or a second of quiet,
    # then the end a plain SIGTERM or an OOM kill gives a service.
    if i >= 400:
        if mode == "quiet":
            time.sleep(1.5)
            os.kill(os.getpid(), signal.SIGKILL)
        time.sleep(0.02)
"""


def run_tool(*command):
    def carry(src, dst):
        subprocess.run([part.format(src=src, dst=dst) for part in command], check=True)
        return dst
    return carry


def copytree(src, dst):
    return pathlib.Path(shutil.copytree(src, dst))


def move_to_another_file_system(src, dst):
    # A move between file systems copies each file and removes the original: every file gets
    # another device and inode, and the folder another path.
    shutil.copytree(src, dst)
    other = pathlib.Path(tempfile.mkdtemp(dir="/dev/shm"))
    moved = pathlib.Path(shutil.move(str(dst), str(other / "svc")))
    assert os.stat(moved).st_dev != os.stat(src).st_dev
    return moved


CARRIERS = [
    ("cp -a", run_tool("cp", "-a", "{src}", "{dst}")),
    ("cp -r", run_tool("cp", "-r", "{src}", "{dst}")),
    ("rsync -a", run_tool("rsync", "-a", "{src}/", "{dst}")),
    ("tar | tar", run_tool("sh", "-c", "mkdir {dst} && tar -C {src} -cf - . | tar -C {dst} -xf -")),
    ("shutil.copytree", copytree),
    ("mv to another file system", move_to_another_file_system),
]


def parse_record(lock):
    lines = lock.read_text().split("\n")
    return lines[1] if len(lines) > 1 and lines[1].startswith("wal-of ") else None


@pytest.mark.parametrize("mode", ["quiet", "writing"])
def test_the_folder_of_a_killed_service_carried_whole_opens_with_every_acknowledged_row(tmp_path,
                                                                                       mode):
    # Wherever the file is carried, whatever its device, inode, folder and times, the log left
    # beside it is its own: the open takes it, as it would at the old place.
    service = tmp_path / "svc"
    service.mkdir()
    db = service / "x.db"
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(WRITING_UNTIL_KILLED),
                              str(db), mode], stdout=subprocess.PIPE, text=True)
    lines = []
    if mode == "writing":
        while len(lines) < 480:  # past the burst and its checkpoints, writing every 20 ms
            lines.append(child.stdout.readline())
        child.send_signal(signal.SIGKILL)
    out = "".join(lines) + child.stdout.read()
    assert child.wait() == -signal.SIGKILL
    acknowledged = {"%05d" % int(line) for line in out.split()}
    assert os.path.getsize(str(db) + "-wal") > 0
    assert parse_record(service / "x.db.lock") is not None
    carried = []
    for tool, carry in CARRIERS:
        if tool == "rsync -a" and shutil.which("rsync") is None:
            continue
        if tool.startswith("mv ") and not os.path.isdir("/dev/shm"):
            continue
        copy = carry(service, tmp_path / ("copy-%d" % len(carried)))
        try:
            EngineCore.open(str(copy / "x.db"), "warn").close()
            assert acknowledged <= set(stored_ids(copy / "x.db")), tool
        finally:
            if tool.startswith("mv "):
                shutil.rmtree(copy.parent)
        carried.append(tool)
    assert len(carried) >= 5, carried


OPEN_WITH_DESCRIPTORS_FREE = """
import resource
from _tarneldb import IoError
db, free = sys.argv[1], int(sys.argv[2])
resource.setrlimit(resource.RLIMIT_NOFILE,
                   (limit_leaving(free), resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
try:
    EngineCore.open(db, "warn").close()
    print("opened")
except IoError as e:
    print(str(e).replace(db, "<path>"))
"""


def test_an_open_short_of_descriptors_after_a_crash_fails_whole_and_changes_nothing(tmp_path):
    # A service restarted after a kill reopens its tenants up to its limit of open files. Each
    # restart is a new process, whose first engine needs 24 descriptors: with any fewer free, the
    # open fails as one IoError that says what to do, and leaves the lock file's record, the log
    # and the file as the crash left them (it used to write the process id alone, or the mark of a
    # clean close, over the record, so that a backup put in place later opened with the log
    # applied to it). With enough free, it opens with every acknowledged row.
    db = tmp_path / "x.db"
    killed_with_its_log(db)
    before = files_in(tmp_path)
    said = ("no file descriptor left to open <path> (Too many open files): an engine holds 22 "
            "while it is open, and the first engine of a process 3 more; raise the limit of open "
            "files (ulimit -n, RLIMIT_NOFILE)")
    outcomes = []
    for free in range(25):
        proc = test_process.run_child(OPEN_WITH_DESCRIPTORS_FREE, str(db), str(free))
        assert proc.returncode == 0, (free, proc.stderr)
        outcomes.append(proc.stdout.strip())
        if outcomes[-1] != "opened":
            assert files_in(tmp_path) == before, (free, outcomes[-1])
    assert outcomes == [said] * 24 + ["opened"], outcomes
    assert stored_ids(db) == KILLED_IDS


def test_a_clean_close_leaves_the_process_id_and_the_mark_of_a_file_with_no_log(tmp_path):
    # After a clean close, also one after a crash, the lock file holds the process id and the
    # mark of the file as the close left it, with no log: a version ("v2-closed") that a release
    # reading only the record's "v2" takes for no record.
    db = tmp_path / "x.db"
    core = EngineCore.open(str(db), "warn")
    submit_node(core, "a")
    assert parse_record(tmp_path / "x.db.lock").startswith("wal-of v2 ")
    core.close()
    pid, mark = (tmp_path / "x.db.lock").read_text().split("\n")[:2]
    assert pid == str(os.getpid()) and mark.startswith("wal-of v2-closed ")
    assert int(mark.split(" ")[4]) == db.stat().st_size
    db.unlink()
    killed_with_its_log(db)
    assert parse_record(tmp_path / "x.db.lock").startswith("wal-of v2 ")
    EngineCore.open(str(db), "warn").close()
    pid, mark = (tmp_path / "x.db.lock").read_text().split("\n")[:2]
    assert pid == str(os.getpid()) and mark.startswith("wal-of v2-closed ")
    assert stored_ids(db) == KILLED_IDS


def test_a_close_beside_a_read_only_reader_keeps_the_record_and_says_why(tmp_path, caplog):
    # Reading runs and the audit log with sqlite3, as the guide shows, keeps the log at close: the
    # close says so, and the lock file keeps telling the file the log belongs to, so a backup put
    # in place with cp is refused rather than opened with that log applied to it.
    import logging
    db = tmp_path / "x.db"
    backup = tmp_path / "backup.db"
    with EngineCore.open(str(backup), "warn") as core:
        submit_node(core, "other")
    core = EngineCore.open(str(db), "warn")
    for i in range(20):
        submit_node(core, "n%d" % i)
    reader = sqlite3.connect("file:%s?mode=ro" % db, uri=True)
    assert reader.execute("SELECT count(*) FROM nodes").fetchone() == (20,)
    with caplog.at_level(logging.WARNING, logger="tarneldb_engine"):
        core.close()
    warnings = [r.getMessage() for r in caplog.records
                if "write-ahead log left beside the database file at close" in r.getMessage()]
    assert len(warnings) == 1 and "another connection still has the database open" in warnings[0]
    reader.close()
    assert os.path.getsize(str(db) + "-wal") > 0
    assert parse_record(tmp_path / "x.db.lock").startswith("wal-of v2 ")
    subprocess.run(["cp", str(backup), str(db)], check=True)
    kept = db.read_bytes()
    with pytest.raises(_tarneldb.IoError, match="refusing to open"):
        EngineCore.open(str(db), "warn")
    assert db.read_bytes() == kept


@pytest.mark.parametrize("restore", [
    ["tar", "-xf", "{backup}.tar", "-C", "{svc}"],
    ["cp", "-a", "{backup}/.", "{svc}/"],
    ["rsync", "-a", "{backup}/", "{svc}/"],
])
def test_a_folder_backup_of_a_stopped_service_restored_over_a_crashed_one_is_refused(tmp_path,
                                                                                    restore):
    # The folder of a service stopped with close() holds the file and the lock file with the mark
    # of a clean close; restored the usual way over the folder of the service killed later, it
    # leaves the dead process's log beside the backup, which the open refuses, changing nothing.
    if shutil.which(restore[0]) is None:
        pytest.skip(restore[0] + " is not installed")
    svc, backup = tmp_path / "svc", tmp_path / "backup"
    svc.mkdir()
    with EngineCore.open(str(svc / "x.db"), "warn") as core:
        submit_node(core, "before")
    subprocess.run(["cp", "-a", str(svc), str(backup)], check=True)
    subprocess.run(["tar", "-cf", str(backup) + ".tar", "-C", str(backup), "."], check=True)
    killed_with_its_log(svc / "x.db")
    subprocess.run([a.format(backup=backup, svc=svc) for a in restore], check=True)
    assert (svc / "x.db").read_bytes() == (backup / "x.db").read_bytes()
    before = files_in(svc)
    with pytest.raises(_tarneldb.IoError, match="closed with no log left"):
        EngineCore.open(str(svc / "x.db"), "warn")
    assert files_in(svc) == before


def earlier_release_folder(svc, ids):
    # As the release before migration 26 leaves a folder at a clean stop: its file at schema 25,
    # which never holds an open id, and its lock file holding the process id alone.
    db = svc / "x.db"
    make_database(db, ids)
    with contextlib.closing(sqlite3.connect(db)) as conn:
        conn.executescript("DELETE FROM tarnel_schema_migrations WHERE version = 26; "
                           "DROP TABLE fts_leaf_separator_rewrite; PRAGMA application_id = 0;")
    (svc / "x.db.lock").write_text("4242")
    return db


@pytest.mark.parametrize("way_out", ["move the log aside", "put the crashed file back",
                                     "remove the lock file"])
def test_a_folder_backup_the_earlier_release_took_restored_over_a_crashed_upgrade_is_refused(
        tmp_path, way_out):
    # The service upgraded by this release and killed; the folder backup taken before the upgrade
    # is restored the usual way, which leaves this release's log beside the earlier file and
    # lock file. The open refuses, changing nothing, and each way out the message gives works.
    # The last resort, removing the lock file, applies the log: shown on the crashed file put
    # back after another tool changed its application_id, which the open refuses as well.
    svc, backup = tmp_path / "svc", tmp_path / "backup"
    svc.mkdir()
    db = earlier_release_folder(svc, ["before"])
    subprocess.run(["cp", "-a", str(svc), str(backup)], check=True)
    killed_with_its_log(db)
    shutil.copyfile(db, tmp_path / "crashed.db")
    subprocess.run(["cp", "-a", str(backup) + "/.", str(svc) + "/"], check=True)
    before = files_in(svc)
    with pytest.raises(_tarneldb.IoError) as refused:
        EngineCore.open(str(db), "warn")
    assert files_in(svc) == before
    message, wal, lock = str(refused.value), str(db) + "-wal", str(db) + ".lock"
    assert message.startswith("refusing to open %s: %s is a write-ahead log left by this release"
                              % (db, wal)), message
    assert "beside a lock file that holds a process id alone" in message, message
    assert "nothing was changed" in message and "gives up every write acknowledged" in message
    assert "move %s and %s-shm aside" % (wal, db) in message, message
    assert "back at %s, remove %s" % (db, lock) in message, message
    if way_out == "move the log aside":
        os.rename(wal, tmp_path / "x.db-wal.aside")
        os.rename(str(db) + "-shm", tmp_path / "x.db-shm.aside")
        EngineCore.open(str(db), "warn").close()
        assert stored_ids(db) == ["before"]
    else:
        shutil.copyfile(tmp_path / "crashed.db", db)
        if way_out == "remove the lock file":
            with open(db, "r+b") as f:
                f.seek(68)
                f.write(b"\x00\x00\x00\x07")
            with pytest.raises(_tarneldb.IoError, match="a process id alone"):
                EngineCore.open(str(db), "warn")
            os.unlink(lock)
        EngineCore.open(str(db), "warn").close()
        assert stored_ids(db) == ["before"] + KILLED_IDS


EARLIER_RELEASE_KILLED = """
import os, sqlite3, sys
conn = sqlite3.connect(sys.argv[1], isolation_level=None)
conn.execute("CREATE TABLE earlier_rows (x)")
for i in range(200):
    conn.execute("INSERT INTO earlier_rows VALUES (?)", ("x" * 100,))
os._exit(0)  # killed: its log stays, with its writes
"""


def test_the_earlier_releases_own_log_beside_its_lock_file_is_applied(tmp_path):
    # Its log carries no open id of this release, only the file's own: the upgrade open applies it.
    db = earlier_release_folder(tmp_path, ["before"])
    assert run_child(EARLIER_RELEASE_KILLED, db).returncode == 0
    assert os.path.getsize(str(db) + "-wal") > 0
    EngineCore.open(str(db), "warn").close()
    assert stored_ids(db) == ["before"]
    with contextlib.closing(sqlite3.connect(db)) as conn:
        assert conn.execute("SELECT count(*) FROM earlier_rows").fetchone() == (200,)
