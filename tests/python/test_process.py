"""What ordinary Python programs do around an engine: peek at the file with sqlite3, fork, log
handlers that call the engine back, interpreter exit. Each case runs in a child interpreter with
a time limit, so that a hang fails the test instead of blocking the run, and a crash shows as the
child's exit status.
"""

import contextlib
import fcntl
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import textwrap

import pytest

import _tarneldb
from _tarneldb import EngineCore

PRELUDE = """
import json, logging, os, sys, threading, time
from _tarneldb import EngineCore, TarnelError

def write(core, logical_id):
    core.submit_write(json.dumps({"label": "w", "nodes": [{
        "row_id": "row-" + logical_id, "logical_id": logical_id, "kind": "Doc",
        "properties": "{}", "source_ref": "s"}]}))

def count(core):
    ast = {"root_kind": "Doc", "steps": [], "final_limit": 100}
    return len(json.loads(core.execute_ast(json.dumps(ast)))["nodes"])

def limit_leaving(free):
    # The limit bounds the numbers of descriptors: those below it not in use are free.
    used = {int(fd) for fd in os.listdir("/proc/self/fd")}
    limit = 0
    while free > 0 or limit in used:
        free -= limit not in used
        limit += 1
    return limit
"""


def run_child(code, *args, timeout=60):
    """Runs PRELUDE + code in a fresh interpreter; returns the CompletedProcess."""
    return subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(code), *args],
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def submit_node(core, logical_id):
    core.submit_write(json.dumps({"label": "w", "nodes": [{
        "row_id": "row-" + logical_id, "logical_id": logical_id, "kind": "Doc",
        "properties": "{}", "source_ref": "s"}]}))


def stored_ids(path):
    with contextlib.closing(sqlite3.connect(path)) as conn:
        assert conn.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        return sorted(r[0] for r in conn.execute("SELECT logical_id FROM nodes"))


# ---- a second SQLite in the process ----

def test_peeking_with_sqlite3_loses_no_acknowledged_write(tmp_path):
    path = str(tmp_path / "peek.db")
    proc = run_child(
        """
        import signal, sqlite3
        core = EngineCore.open(sys.argv[1], "warn")
        write(core, "n0")
        print("n0", flush=True)
        for i in range(1, 6):
            # Another SQLite copy opens, reads and closes the file: it must not believe it was
            # the last user and take the WAL away.
            peek = sqlite3.connect(sys.argv[1])
            peek.execute("SELECT count(*) FROM nodes").fetchone()
            peek.close()
            write(core, "n%d" % i)
            print("n%d" % i, flush=True)
        os.kill(os.getpid(), signal.SIGKILL)
        """,
        path,
    )
    assert proc.returncode == -signal.SIGKILL, proc.stderr
    acknowledged = proc.stdout.split()
    assert acknowledged == ["n0", "n1", "n2", "n3", "n4", "n5"]
    assert stored_ids(path) == acknowledged


def test_close_removes_the_wal_after_a_peek(tmp_path):
    path = str(tmp_path / "tidy.db")
    proc = run_child(
        """
        import sqlite3
        files = lambda: sorted(f for f in os.listdir(os.path.dirname(sys.argv[1])))
        core = EngineCore.open(sys.argv[1], "warn")
        write(core, "a")
        peek = sqlite3.connect(sys.argv[1])
        peek.execute("SELECT 1 FROM nodes").fetchall()
        peek.close()
        write(core, "b")
        core.close()
        print(json.dumps(files()))
        core = EngineCore.open(sys.argv[1], "warn")
        peek = sqlite3.connect(sys.argv[1])
        peek.execute("SELECT 1 FROM nodes").fetchall()
        write(core, "c")
        core.close()  # leaves the WAL to the connection still open
        print(json.dumps(files()))
        peek.close()  # which, the last user now, removes it
        print(json.dumps(files()))
        """,
        path,
    )
    assert proc.returncode == 0, proc.stderr
    # The guard lets go before the engine's last connection closes, so that close checkpoints
    # and removes the -wal and -shm as usual when no other connection has the file open.
    assert [json.loads(line) for line in proc.stdout.split("\n") if line] == [
        ["tidy.db", "tidy.db.lock"],
        ["tidy.db", "tidy.db-shm", "tidy.db-wal", "tidy.db.lock"],
        ["tidy.db", "tidy.db.lock"],
    ]
    assert stored_ids(path) == ["a", "b", "c"]


def test_sqlite3_write_transaction_in_the_process_holds_engine_writes_back(tmp_path):
    # While sqlite3 in the same process holds the write lock, the engine's writes wait for it
    # instead of writing beside it; after sqlite3 commits, every acknowledged write is there.
    path = str(tmp_path / "held.db")
    proc = run_child(
        """
        import sqlite3
        core = EngineCore.open(sys.argv[1], "warn")
        write(core, "before")
        other = sqlite3.connect(sys.argv[1], isolation_level=None)
        other.execute("BEGIN IMMEDIATE")
        other.execute("UPDATE nodes SET source_ref = 'other' WHERE logical_id = 'before'")
        committed = []
        acknowledged = []

        def writes():
            for i in range(10):
                write(core, "n%d" % i)
                acknowledged.append(("n%d" % i, bool(committed)))

        writer = threading.Thread(target=writes)
        writer.start()
        time.sleep(0.5)  # room for the engine to write beside the held lock, were it able to
        committed.append(True)
        other.execute("COMMIT")
        other.close()
        writer.join()
        core.close()
        print(json.dumps(acknowledged))
        """,
        path,
    )
    assert proc.returncode == 0, proc.stderr
    acknowledged = json.loads(proc.stdout)
    assert acknowledged == [["n%d" % i, True] for i in range(10)]
    assert stored_ids(path) == sorted(["before"] + ["n%d" % i for i in range(10)])
    with sqlite3.connect(path) as conn:
        assert conn.execute(
            "SELECT source_ref FROM nodes WHERE logical_id = 'before'").fetchall() == [("other",)]


@pytest.mark.parametrize("case, writes", [("checkpoints", 400), ("close", 40)])
def test_sqlite3_read_in_the_process_stays_consistent(tmp_path, case, writes):
    # A read-only sqlite3 connection in the engine's process holds one read transaction while the
    # engine writes: past the size at which it restarts the WAL ("checkpoints"), or a little
    # and then closes, its last connection folding the WAL into the file when it is the file's
    # last user ("close"). The read keeps seeing the state it began with, since no checkpoint
    # copies pages over what it may still read and the WAL does not start over or go away
    # beneath it; the next open uses the WAL that the close left.
    path = str(tmp_path / "read.db")
    proc = run_child(
        """
        import sqlite3
        case, writes = sys.argv[2], int(sys.argv[3])
        core = EngineCore.open(sys.argv[1], "warn")
        for i in range(20):
            write(core, "a%02d" % i)
        if case == "close":
            # Everything in the file: the read below reads the file, not the WAL.
            core.safe_export(os.path.join(os.path.dirname(sys.argv[1]), "copy.db"), True)
        reader = sqlite3.connect("file:%s?mode=ro" % sys.argv[1], uri=True, isolation_level=None)
        reader.execute("BEGIN")
        # The read begins here; the pages read below are read after the engine's writes.
        reader.execute("SELECT count(*) FROM sqlite_master").fetchall()
        filler = "x" * 100000
        for i in range(writes):
            core.submit_write(json.dumps({"label": "w", "nodes": [{
                "row_id": "row-b%03d" % i, "logical_id": "b%03d" % i, "kind": "Doc",
                "properties": json.dumps({"filler": filler}), "source_ref": "s"}]}))
        if case == "close":
            core.close()
        try:
            ids = reader.execute("SELECT logical_id FROM nodes ORDER BY logical_id").fetchall()
            outcome = [[r[0] for r in ids], reader.execute("PRAGMA quick_check").fetchall()]
            reader.execute("COMMIT")
        except sqlite3.DatabaseError as e:
            outcome = [str(e)]
        reader.close()
        if case == "close":
            core = EngineCore.open(sys.argv[1], "warn")
        print(json.dumps(outcome))
        core.close()
        """,
        path,
        case,
        str(writes),
    )
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == [["a%02d" % i for i in range(20)], [["ok"]]]
    assert len(stored_ids(path)) == 20 + writes


# Closing any descriptor of a file drops every record lock that the process holds on it, those of
# Python's sqlite3 among them. A read-only sqlite3 connection in the engine's process holds a read
# while the engine closes (after refusing a second engine on the file by a hard link, in one
# case); another process then writes and closes, and were the reader's locks gone it would take
# the -wal and -shm away beneath it. Reads and writes through sqlite3 go on soundly afterwards.
@pytest.mark.parametrize("before_close", ["nothing", "a refused opener by a hard link"])
def test_sqlite3_read_in_the_process_keeps_its_locks_across_close(tmp_path, before_close):
    path = str(tmp_path / "kept.db")
    proc = run_child(
        """
        import sqlite3, subprocess
        from _tarneldb import DatabaseLockedError
        path, before_close = sys.argv[1], sys.argv[2]
        core = EngineCore.open(path, "warn")
        for i in range(20):
            write(core, "a%02d" % i)
        reader = sqlite3.connect("file:%s?mode=ro" % path, uri=True, isolation_level=None)
        reader.execute("BEGIN")
        before = reader.execute("SELECT count(*) FROM nodes").fetchone()[0]
        if before_close != "nothing":
            os.link(path, path + ".link")
            try:
                EngineCore.open(path + ".link", "warn")
            except DatabaseLockedError:
                pass
            os.unlink(path + ".link")  # a file with a second name is not opened again
        core.close()
        other = subprocess.run([sys.executable, "-c", sys.argv[3], path], capture_output=True,
                               text=True)
        assert other.returncode == 0, other.stderr
        outcome = {"before": before}
        try:
            outcome["read"] = reader.execute("SELECT count(*) FROM nodes").fetchone()[0]
            reader.execute("COMMIT")
            fresh = sqlite3.connect(path, isolation_level=None)
            outcome["fresh"] = fresh.execute("SELECT count(*) FROM nodes").fetchone()[0]
            fresh.execute("CREATE TABLE scratch(x)")
            fresh.execute("DROP TABLE scratch")
            outcome["check"] = fresh.execute("PRAGMA quick_check").fetchall()
            fresh.close()
        except sqlite3.DatabaseError as e:
            outcome["error"] = str(e)
        reader.close()
        print(json.dumps(outcome))
        """,
        path,
        before_close,
        PRELUDE + textwrap.dedent("""
            core = EngineCore.open(sys.argv[1], "warn")
            for i in range(400):
                write(core, "b%03d" % i)
            core.close()
        """),
    )
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == {"before": 20, "read": 20, "fresh": 420, "check": [["ok"]]}
    assert len(stored_ids(path)) == 420


# ---- descriptors over many opens ----

# Makes every file system look like a user-space one (a FUSE mount, say), whose locks the engine
# cannot tell the kernel keeps itself.
OTHER_FILE_SYSTEM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sys/vfs.h>

#define REPORTED(call, type, arg_type)                                      \
  int call(arg_type arg, struct type* buf) {                                \
    static int (*real)(arg_type, struct type*);                             \
    if (!real) real = (int (*)(arg_type, struct type*))dlsym(RTLD_NEXT, #call); \
    int rc = real(arg, buf);                                                \
    if (rc == 0) buf->f_type = 0x65735546; /* FUSE */                       \
    return rc;                                                              \
  }

REPORTED(fstatfs, statfs, int)
REPORTED(fstatfs64, statfs64, int)
REPORTED(statfs, statfs, const char*)
REPORTED(statfs64, statfs64, const char*)
"""

SKIPPED = 77


@contextlib.contextmanager
def bindfs_mount(tmp_path):
    """A FUSE mount of a directory of tmp_path, or a skip where the machine allows none."""
    source, mount = tmp_path / "source", tmp_path / "mount"
    source.mkdir()
    mount.mkdir()
    if shutil.which("bindfs") is None or not os.path.exists("/dev/fuse"):
        pytest.skip("no bindfs or no /dev/fuse")
    mounted = subprocess.run(["bindfs", str(source), str(mount)], capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip("bindfs cannot mount here: " + mounted.stderr.strip())
    try:
        yield mount
    finally:
        if subprocess.run(["fusermount", "-u", str(mount)], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", str(mount)], capture_output=True)


@pytest.mark.parametrize("where", ["another file system", "without /proc", "bindfs"])
def test_descriptors_stay_bounded_over_open_write_close_cycles(tmp_path, where):
    # Each last close removes the -wal and -shm, and the next open makes new ones: a descriptor
    # kept of the old ones could never be taken back. Kept on a file system whose locks the engine
    # cannot vouch for, or tested by name without /proc (where the name leads to the new ones),
    # they grew by about ten per cycle, or with the square of the cycles.
    env, directory = dict(os.environ), tmp_path
    with contextlib.ExitStack() as stack:
        if where == "another file system":
            if shutil.which("cc") is None:
                pytest.skip("no C compiler")
            (tmp_path / "other_fs.c").write_text(OTHER_FILE_SYSTEM)
            subprocess.run(["cc", "-shared", "-fPIC", "-o", str(tmp_path / "other_fs.so"),
                            str(tmp_path / "other_fs.c"), "-ldl"], check=True)
            env["LD_PRELOAD"] = str(tmp_path / "other_fs.so")
        elif where == "bindfs":
            directory = stack.enter_context(bindfs_mount(tmp_path))
        proc = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent("""
            import ctypes, resource, stat
            path, hide_proc = sys.argv[1], sys.argv[2] == "yes"
            if hide_proc:
                libc = ctypes.CDLL(None, use_errno=True)
                MS_REC, MS_PRIVATE = 0x4000, 0x40000
                if (libc.unshare(0x20000) != 0  # CLONE_NEWNS
                        or libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None) != 0
                        or libc.mount(b"none", b"/proc", b"tmpfs", 0, None) != 0):
                    sys.exit(%d)
                assert not os.path.exists("/proc/self")

            def held():
                # Probed one by one, which needs no /proc: the process's descriptors, and those
                # of files with no name left.
                limit = min(resource.getrlimit(resource.RLIMIT_NOFILE)[0], 65536)
                open_fds = removed = 0
                for fd in range(limit):
                    try:
                        st = os.fstat(fd)
                    except OSError:
                        continue
                    open_fds += 1
                    removed += st.st_nlink == 0
                return open_fds, removed

            counts = {}
            for cycle in range(1, 31):
                core = EngineCore.open(path, "warn")
                write(core, "n%%d" %% cycle)
                core.close()
                if cycle in (5, 30):
                    counts[cycle] = held()
            print(json.dumps(counts))
        """ % SKIPPED), str(directory / "cycles.db"), "yes" if where == "without /proc" else "no"],
            env=env, capture_output=True, text=True, timeout=120)
    if proc.returncode == SKIPPED:
        pytest.skip("no mount namespace of its own to hide /proc in")
    assert proc.returncode == 0, proc.stderr
    counts = json.loads(proc.stdout)
    (after_5, removed_5), (after_30, removed_30) = counts["5"], counts["30"]
    assert (after_30, removed_5, removed_30) == (after_5, 0, 0), counts


# ---- the same file by a second name ----

def second_name(kind, data):
    """Makes another name for data/m.db and returns it; hard and symbolic links go to their own
    directory, so that anything an opener leaves beside the name shows there."""
    names = data.parent / "names"
    names.mkdir(exist_ok=True)
    if kind == "hard link":
        os.link(data / "m.db", names / "other.db")
        return str(names / "other.db")
    if kind == "symbolic link":
        os.symlink(data / "m.db", names / "other.db")
        return str(names / "other.db")
    return os.path.relpath(data / "m.db")  # relative to the working directory, which both share


def listing(tmp_path):
    return sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*"))


OPEN_SECOND = """
from _tarneldb import DatabaseLockedError
try:
    EngineCore.open(sys.argv[1], "warn").close()
    print("opened")
except Exception as e:
    print(type(e).__name__ + ": " + str(e))
"""


# The holder's process id is read from the lock file of the name the file resolves to; a hard
# link resolves to a name of its own, whose lock file the holder never wrote.
@pytest.mark.parametrize("kind, holder_named", [("hard link", False), ("symbolic link", True),
                                                ("relative path", True)])
@pytest.mark.parametrize("where", ["same process", "another process"])
def test_second_name_of_an_open_database_is_refused_and_creates_nothing(tmp_path, kind,
                                                                        holder_named, where):
    data = tmp_path / "data"
    data.mkdir()
    first = EngineCore.open(str(data / "m.db"), "warn")
    submit_node(first, "a")
    name = second_name(kind, data)
    before = listing(tmp_path)
    # The holder is this process: the child that tries is not.
    by_this = ", by this process: an engine opened here has not been closed"
    holder = " (held by pid %d%s)" % (os.getpid(), by_this if where == "same process" else "")
    expected = "DatabaseLockedError: database already in use%s: %s" % (
        holder if holder_named else "", name)
    if where == "same process":
        with pytest.raises(_tarneldb.DatabaseLockedError) as info:
            EngineCore.open(name, "warn")
        assert "DatabaseLockedError: " + str(info.value) == expected
    else:
        proc = run_child(OPEN_SECOND, name)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.strip() == expected
    assert listing(tmp_path) == before  # no -wal, -shm or lock file beside the second name
    submit_node(first, "b")
    first.close()
    assert stored_ids(str(data / "m.db")) == ["a", "b"]
    if kind == "hard link":
        # Refused even once nothing holds it: after a crash, each name would keep a -wal of its
        # own, and neither would see the other's rows.
        with pytest.raises(_tarneldb.IoError, match="it has 2 hard links"):
            EngineCore.open(name, "warn")
        assert sorted(os.listdir(data.parent / "names")) == ["other.db"]
        return
    # Once the first engine is gone, the second name opens the same data.
    second = EngineCore.open(name, "warn")
    submit_node(second, "c")
    second.close()
    assert stored_ids(str(data / "m.db")) == ["a", "b", "c"]
    assert sorted(os.listdir(data)) == ["m.db", "m.db.lock"]
    if kind != "relative path":
        # A symbolic link leads to the real file's lock file.
        assert sorted(os.listdir(data.parent / "names")) == ["other.db"]


def make_directory(tmp_path):
    (tmp_path / "sub").mkdir()
    return str(tmp_path / "sub")


def make_junk(tmp_path):
    (tmp_path / "junk.db").write_bytes(b"not a database, " * 100)
    return str(tmp_path / "junk.db")


def make_junk_with_its_lock_file(tmp_path):
    (tmp_path / "junk.db.lock").write_text("77")  # not this open's to remove
    return make_junk(tmp_path)


def make_missing_directory(tmp_path):
    return str(tmp_path / "no" / "such.db")


@pytest.mark.parametrize("make, error", [
    (make_directory, _tarneldb.SqliteError),
    (make_junk, _tarneldb.SchemaError),
    (make_junk_with_its_lock_file, _tarneldb.SchemaError),
    (make_missing_directory, _tarneldb.IoError),
])
def test_failed_open_removes_only_the_files_it_created(tmp_path, make, error):
    path = make(tmp_path)
    before = listing(tmp_path)
    with pytest.raises(error):
        EngineCore.open(path, "warn")
    assert listing(tmp_path) == before


# ---- fork ----

INHERITED = ("engine was opened by the parent of this forked process and cannot be used here; "
             "open a new engine in this process")


def test_os_fork_child_forgets_inherited_engines(tmp_path):
    proc = run_child(
        """
        d = sys.argv[1]
        kept = EngineCore.open(d + "/kept.db", "warn")
        closed = EngineCore.open(d + "/closed.db", "warn")
        write(kept, "p1")
        to_parent_r, to_parent_w = os.pipe()
        to_child_r, to_child_w = os.pipe()
        pid = os.fork()
        if pid == 0:
            report = {}
            for name, call in [("write", lambda: write(kept, "c1")), ("read", lambda: count(kept)),
                               ("telemetry", kept.telemetry_snapshot)]:
                try:
                    call()
                    report[name] = "no error"
                except TarnelError as e:
                    report[name] = str(e)
            closed.close()  # forgets the parent's engine; the parent's stays open
            own = EngineCore.open(d + "/child.db", "warn")
            write(own, "c1")
            report["own"] = count(own)
            own.close()
            os.write(to_parent_w, json.dumps(report).encode())
            os.read(to_child_r, 1)  # lives on while the parent reopens its files
            sys.exit(0)  # a normal exit: the exit hook must forget `kept`, not join its threads
        report = json.loads(os.read(to_parent_r, 100000))
        # The parent goes on with both engines, then reopens one while the child still lives.
        write(kept, "p2")
        write(closed, "p3")
        kept.close()
        kept = EngineCore.open(d + "/kept.db", "warn")
        report["parent"] = count(kept)
        kept.close()
        closed.close()
        os.write(to_child_w, b"x")
        _, status = os.waitpid(pid, 0)
        report["child_status"] = status
        print(json.dumps(report))
        """,
        str(tmp_path),
    )
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout)
    assert report == {"write": INHERITED, "read": INHERITED, "telemetry": INHERITED, "own": 1,
                      "parent": 2, "child_status": 0}
    assert stored_ids(str(tmp_path / "child.db")) == ["c1"]


def test_forked_child_that_outlives_a_killed_parent_holds_none_of_its_locks(tmp_path):
    # The engine's locks on the -shm file belong to its open file description, which a forked
    # child shares: were the child to keep it, the locks of a parent killed in mid-work would
    # live on in the child, and the next user of the file would find it locked or in use.
    path = str(tmp_path / "outlived.db")
    done = str(tmp_path / "done")
    proc = run_child(
        """
        import signal
        core = EngineCore.open(sys.argv[1], "warn")
        write(core, "p1")
        ready_r, ready_w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(1)  # the test reads the parent's output up to its end
            os.close(2)
            os.write(ready_w, b"x")
            deadline = time.monotonic() + 60
            while not os.path.exists(sys.argv[2]) and time.monotonic() < deadline:
                time.sleep(0.05)
            os._exit(0)
        os.read(ready_r, 1)
        print(pid, flush=True)
        os.kill(os.getpid(), signal.SIGKILL)
        """,
        path,
        done,
    )
    child = int(proc.stdout)
    try:
        assert proc.returncode == -signal.SIGKILL, proc.stderr
        fd = os.open(path + "-shm", os.O_RDWR)
        try:
            # Every lock SQLite takes on the -shm file: write, checkpoint and recovery locks, the
            # readers' marks and the dead man switch.
            fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 9, 120)
        finally:
            os.close(fd)
    finally:
        open(done, "w").close()
        try:
            os.kill(child, signal.SIGKILL)
        except ProcessLookupError:
            pass
    assert stored_ids(path) == ["p1"]


def test_multiprocessing_fork_pool_with_an_open_engine(tmp_path):
    proc = run_child(
        """
        import multiprocessing
        d = sys.argv[1]
        core = EngineCore.open(d + "/parent.db", "warn")
        write(core, "p1")

        def work(i):
            try:
                count(core)
                inherited = "no error"
            except TarnelError as e:
                inherited = str(e)
            own = EngineCore.open("%s/worker%d.db" % (d, i), "warn")
            write(own, "w%d" % i)
            n = count(own)
            own.close()
            return inherited, n

        with multiprocessing.get_context("fork").Pool(2) as pool:
            results = pool.map(work, range(4))
        write(core, "p2")
        print(json.dumps({"results": results, "parent": count(core)}))
        core.close()
        """,
        str(tmp_path),
    )
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout)
    assert report == {"results": [[INHERITED, 1]] * 4, "parent": 2}


# A forked child keeps its parent's SQLite state in memory, the records of the files the parent
# had open among it; an open of one of those files in the child must start afresh, or the child
# would write through a WAL index that no other process sees. The parent opens, writes and
# forks, then closes; the child (or each task of a fork pool's one worker, in turn) opens the
# same file and writes. A read-only sqlite3 connection in a third process, when there is one,
# keeps the -wal and -shm in place across the parent's close.
FORKED_OPENER = """
import multiprocessing, sqlite3, subprocess
path, how = sys.argv[1], sys.argv[2]
core = EngineCore.open(path, "warn")
for i in range(10):
    write(core, "p%d" % i)
reader = None
if how == "child beside a reader":
    reader = subprocess.Popen(
        [sys.executable, "-c", "import sqlite3, sys\\n"
         "c = sqlite3.connect('file:%s?mode=ro' % sys.argv[1], uri=True)\\n"
         "for line in sys.stdin:\\n"
         "    print(c.execute('SELECT count(*) FROM nodes').fetchone()[0], flush=True)\\n",
         path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    reader.stdin.write("\\n"); reader.stdin.flush(); reader.stdout.readline()

def work(prefix):
    try:
        own = EngineCore.open(path, "warn")
        for i in range(20):
            write(own, "%s%d" % (prefix, i))
        n = count(own)
        own.close()
        return n
    except Exception as e:
        return type(e).__name__ + ": " + str(e)

report = {}
if how == "fork pool":
    with multiprocessing.get_context("fork").Pool(1) as pool:
        core.close()
        report["child"] = pool.map(work, ["a", "b"], chunksize=1)
else:
    go_r, go_w = os.pipe()
    done_r, done_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.read(go_r, 1)
        os.write(done_w, json.dumps([work("a")]).encode())
        os._exit(0)
    core.close()
    os.write(go_w, b"x")
    report["child"] = json.loads(os.read(done_r, 100000))
    os.waitpid(pid, 0)
if reader is not None:
    reader.stdin.write("\\n"); reader.stdin.flush()
    report["reader"] = int(reader.stdout.readline())
core = EngineCore.open(path, "warn")
report["reopened"] = count(core)
write(core, "q")
core.close()
if reader is not None:
    reader.stdin.close()
    reader.wait()
print(json.dumps(report))
"""


@pytest.mark.parametrize("how, seen", [("child", [30]), ("child beside a reader", [30]),
                                       ("fork pool", [30, 50])])
def test_forked_child_opens_its_parents_file_once_the_parent_closed_it(tmp_path, how, seen):
    path = str(tmp_path / "shared.db")
    proc = run_child(FORKED_OPENER, path, how)
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout)
    expected = {"child": seen, "reopened": seen[-1]}
    if how == "child beside a reader":
        expected["reader"] = seen[-1]
    assert report == expected
    assert len(stored_ids(path)) == seen[-1] + 1


def test_fork_during_open_leaves_no_lock_in_the_child(tmp_path):
    # A thread forks children, each of which lives on for a while, as the main thread opens and
    # closes an engine: no child may keep a lock descriptor that an open made but had not yet
    # registered for closing in a forked child, or the file stays in use for the child's life.
    # (An open that meets a child in the middle of its fork, before the child has let go of the
    # descriptors, may be refused; the children are all past that before the last open.)
    proc = run_child(
        """
        import signal
        path = sys.argv[1]
        stop = threading.Event()
        children = []
        started_r, started_w = os.pipe()

        def forker():
            # Paced and capped: a thread that forks without pause holds the fork lock nearly
            # all the time, so each open waits long for its turn and the children pile up.
            while not stop.is_set() and len(children) < 2000:
                pid = os.fork()
                if pid == 0:
                    os.close(1)  # the test reads the parent's output up to its end
                    os.close(2)
                    os.write(started_w, b"x")
                    time.sleep(60)
                    os._exit(0)
                children.append(pid)
                time.sleep(0.0005)

        thread = threading.Thread(target=forker)
        thread.start()
        written = 0
        for i in range(300):
            try:
                core = EngineCore.open(path, "warn")
            except TarnelError:
                continue
            if i % 30 == 0:
                write(core, "n%d" % i)
                written += 1
            core.close()
        stop.set()
        thread.join()
        for _ in children:
            os.read(started_r, 1)
        try:
            core = EngineCore.open(path, "warn")  # the children all still live
            report = [written, count(core)]
            core.close()
        except TarnelError as e:
            report = [written, str(e)]
        for pid in children:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        print(json.dumps(report))
        """,
        str(tmp_path / "forked.db"),
    )
    assert proc.returncode == 0, proc.stderr
    written, seen = json.loads(proc.stdout)
    assert seen == written > 0

# ---- log handlers that call the engine back ----

def test_log_handler_calling_back_from_an_engine_thread_does_not_hang_close(tmp_path):
    proc = run_child(
        """
        engine = []
        seen = []

        class CallsBack(logging.Handler):
            def emit(self, record):
                if not engine:
                    return
                try:
                    engine[0].telemetry_snapshot()
                    seen.append((record.getMessage().split()[0], "no error"))
                except TarnelError as e:
                    seen.append((record.getMessage().split()[0], str(e)))

        writer_log = logging.getLogger("tarneldb_engine.writer")
        writer_log.setLevel(logging.INFO)
        writer_log.addHandler(CallsBack())
        engine.append(EngineCore.open(sys.argv[1], "warn"))
        write(engine[0], "a")
        engine[0].close()  # the writer logs while close joins it
        print(json.dumps(sorted(set(seen))))
        """,
        str(tmp_path / "handler.db"),
    )
    assert proc.returncode == 0, proc.stderr
    refused = ("engine methods cannot be called on the engine's own threads (from a log handler, "
               "for example)")
    # "write committed" is handled on the writing thread, once its call is done: the handler may
    # call the engine there. "writer thread shutting down" comes from the writer thread itself.
    assert json.loads(proc.stdout) == [["write", "no error"], ["writer", refused]]


def test_a_write_is_logged_on_its_callers_thread_and_the_writer_does_not_wait_for_it(tmp_path):
    # The handler of the first write's "write committed" waits (at most 20 s) for a second write,
    # made by another thread, to return: the writer thread must be free to make it meanwhile.
    # Each event is handled on the thread that made the write, after the counters have moved and
    # before its call returns.
    proc = run_child(
        """
        callers = {}
        order = []
        second_returned = threading.Event()

        def labelled(label):
            callers[label] = threading.get_ident()
            core.submit_write(json.dumps({"label": label}))
            order.append([label, "returned"])
            if label == "second":
                second_returned.set()

        class Waits(logging.Handler):
            def handle(self, record):
                # Without the handler's lock, which the first record holds while it waits.
                self.emit(record)

            def emit(self, record):
                message = record.getMessage()
                if not message.startswith("write committed"):
                    return
                label = message.split("label=")[1].split()[0]
                try:
                    writes = core.telemetry_snapshot()["writes_total"]
                except TarnelError as e:
                    writes = str(e)
                on = "caller" if callers.get(label) == threading.get_ident() else "other"
                order.append([label, "handled", on, writes])
                if label == "first":
                    threading.Thread(target=labelled, args=("second",)).start()
                    order.append([label, "saw second return", second_returned.wait(20)])

        writer_log = logging.getLogger("tarneldb_engine.writer")
        writer_log.setLevel(logging.INFO)
        writer_log.addHandler(Waits())
        core = EngineCore.open(sys.argv[1], "warn")
        labelled("first")
        second_returned.wait(30)
        core.close()
        print(json.dumps(order))
        """,
        str(tmp_path / "waits.db"),
    )
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == [
        ["first", "handled", "caller", 1],
        ["second", "handled", "caller", 2],
        ["second", "returned"],
        ["first", "saw second return", True],
        ["first", "returned"],
    ]


def test_log_handler_reading_again_inside_a_read_while_close_waits(tmp_path):
    proc = run_child(
        """
        inner = []

        class ReadsAgain(logging.Handler):
            def emit(self, record):
                if inner:
                    return
                closer = threading.Thread(target=core.close)
                closer.start()
                time.sleep(0.3)  # close now waits for the read that logged
                inner.append(count(core))
                try:
                    core.close()
                except TarnelError as e:
                    inner.append(str(e))
                inner.append(closer)

        log = logging.getLogger("tarneldb_engine.coordinator")
        log.setLevel(logging.WARNING)
        log.addHandler(ReadsAgain())
        core = EngineCore.open(sys.argv[1], "warn")
        write(core, "a")
        # A vector search on a kind without a vector table logs a warning on this thread.
        vector = {"root_kind": "Doc", "steps": [{"type": "vector_search", "query": "[0.5]",
                                                 "limit": 3}]}
        outer = json.loads(core.execute_ast(json.dumps(vector)))
        inner[-1].join(30)
        try:
            count(core)
        except TarnelError as e:
            after = str(e)
        print(json.dumps([outer["was_degraded"], inner[0], inner[1], after]))
        """,
        str(tmp_path / "reentry.db"),
    )
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == [
        True,
        1,
        "close() cannot run inside another call on the same engine on this thread (from a log "
        "handler, for example)",
        "engine is closed",
    ]


def test_a_fork_while_sqlite_logs_with_its_open_files_mutex_held_does_not_hang(tmp_path):
    # A -shm that is a symbolic link: SQLite fails to open it, and says so in its log while it
    # holds the mutex over its open files, which the engine's fork handler takes. The handler of
    # that event waits until the main thread has forked; the fork must not wait for the event in
    # turn, as it would if the event were handed to Python from inside SQLite.
    proc = run_child(
        """
        path = sys.argv[1]
        core = EngineCore.open(path, "warn")
        write(core, "a")
        core.close()
        os.symlink(path + ".elsewhere", path + "-shm")
        handled = threading.Event()
        forked = threading.Event()
        messages = []

        class WaitsForTheFork(logging.Handler):
            def emit(self, record):
                messages.append(record.getMessage())
                handled.set()
                forked.wait(60)

        logging.getLogger("tarneldb_engine.sqlite").addHandler(WaitsForTheFork())
        outcome = []

        def opener():
            try:
                EngineCore.open(path, "warn").close()
                outcome.append("opened")
            except TarnelError as e:
                outcome.append(type(e).__name__)

        thread = threading.Thread(target=opener)
        thread.start()
        assert handled.wait(60)
        pid = os.fork()
        if pid == 0:
            os._exit(7)
        forked.set()
        _, status = os.waitpid(pid, 0)
        thread.join()
        print(json.dumps([os.waitstatus_to_exitcode(status), outcome,
                          any(path + "-shm" in m for m in messages)]))
        """,
        str(tmp_path / "linked.db"),
        timeout=30,
    )
    assert proc.returncode == 0, proc.stderr
    status, outcome, named = json.loads(proc.stdout)
    assert (status, len(outcome), named) == (7, 1, True)
    assert outcome[0] != "opened"



@pytest.fixture(scope="session")
def pause_thread_state(tmp_path_factory):
    """A library to preload that holds an engine thread as it makes its Python thread state."""
    source = os.path.join(os.path.dirname(__file__), "helpers", "pause_thread_state.c")
    built = str(tmp_path_factory.mktemp("preload") / "pause_thread_state.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-o", built, source, "-ldl"], check=True)
    return built


@pytest.mark.parametrize("options", [[], ["-X", "tracemalloc"]], ids=["", "tracemalloc"])
def test_a_fork_while_an_engine_thread_makes_its_python_thread_state_does_not_hang(
        tmp_path, pause_thread_state, options):
    # The writer thread's first event makes its Python thread state. The preloaded library holds
    # it there, with the interpreter's lock of its thread states held, while the main thread
    # forks: a child that inherits that lock held waits for it forever as it starts. Tracing
    # allocations makes the thread wait for the interpreter lock, held by the forking thread, as
    # it makes its thread state.
    code = PRELUDE + textwrap.dedent("""
        import ctypes, signal
        pause = ctypes.CDLL(sys.argv[2])
        logging.getLogger("tarneldb_engine").setLevel(logging.INFO)
        logging.getLogger("tarneldb_engine").addHandler(logging.NullHandler())
        opened = []
        forked = threading.Event()

        def opener():
            opened.append(EngineCore.open(sys.argv[1], "warn"))
            forked.wait()  # a thread that ends takes the lock held

        thread = threading.Thread(target=opener)
        pause.pause_thread_state_arm()
        thread.start()
        while not pause.pause_thread_state_held():
            time.sleep(0.01)
        pid = os.fork()
        if pid == 0:
            os._exit(7)
        forked.set()
        for _ in range(2000):
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            time.sleep(0.01)
        else:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            status = None
        thread.join()
        opened[0].close()
        print(json.dumps(None if status is None else os.waitstatus_to_exitcode(status)))
    """)
    proc = subprocess.run(
        [sys.executable, *options, "-c", code, str(tmp_path / "paused.db"), pause_thread_state],
        env={**os.environ, "LD_PRELOAD": pause_thread_state},
        capture_output=True, text=True, timeout=40)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == 7  # None: the child hung


# ---- interpreter exit ----

def test_engine_threads_logging_while_the_interpreter_exits(tmp_path):
    # An exit callback that runs after the module's own opens an engine whose threads keep
    # logging while the interpreter finalizes, and a daemon thread keeps writing. Nothing may
    # crash.
    code = """
import atexit, json, logging, sys, threading, time

def late():
    core = EngineCore.open(sys.argv[1], "warn")
    def keep_writing():
        for i in range(100000):
            core.submit_write(json.dumps({"label": "w", "nodes": [{
                "row_id": "r%d" % i, "logical_id": "n%d" % i, "kind": "Doc",
                "properties": "{}"}]}))
    threading.Thread(target=keep_writing, daemon=True).start()
    time.sleep(0.2)

atexit.register(late)  # before the import: runs after the module's exit hook
logging.getLogger("tarneldb_engine.writer").setLevel(logging.INFO)
logging.getLogger("tarneldb_engine.writer").addHandler(logging.NullHandler())
from _tarneldb import EngineCore
"""
    proc = subprocess.run([sys.executable, "-c", code, str(tmp_path / "exit.db")],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr


def test_an_open_short_of_file_descriptors_fails_whole_and_says_what_to_do(tmp_path):
    # From no descriptor free to what an engine holds: the first engine of a process (which also
    # takes the three the process's engines share), one beside an engine already open, and a new
    # file beside it. An open meets the limit at the lock file, the database file, a connection
    # or the -shm's lock; each used to fail in its own class and words (IoError, SchemaError,
    # SqliteError), and with a few short of enough the open succeeded and then refused the first
    # write (WriterRejectedError). Now each either fails as one IoError, saying what to do, or
    # opens an engine that writes and reads; the engine already open goes on, and the failed
    # opens lose nothing and leave no file.
    result = run_child("""
        import resource
        from _tarneldb import IoError
        folder = sys.argv[1]
        path, beside = os.path.join(folder, "fd.db"), os.path.join(folder, "beside.db")
        os.mkdir(os.path.join(folder, "new"))
        EngineCore.open(path, "warn").close()
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)

        def attempt(target, free, tag):
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit_leaving(free), hard))
            try:
                try:
                    core = EngineCore.open(target, "warn")
                except IoError as e:
                    return str(e).replace(target, "<path>")
                with core:
                    write(core, tag)
                    count(core)
                return "opened"
            finally:
                resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))

        rows, opened = {}, 0
        for case in ("alone", "beside", "new"):
            other = EngineCore.open(beside, "warn") if case != "alone" else None
            rows[case] = []
            for free in range(27):
                target = os.path.join(folder, "new", "%d.db" % free) if case == "new" else path
                rows[case].append(attempt(target, free, case + str(free)))
                if rows[case][-1] != "opened":
                    assert not [f for f in os.listdir(os.path.join(folder, "new"))
                                if f.startswith("%d.db" % free)]
                opened += rows[case][-1] == "opened" and case != "new"
                if other is not None:
                    write(other, case + str(free))
                    assert count(other) == len(rows[case]) + (27 if case == "new" else 0)
            if other is not None:
                other.close()
        with EngineCore.open(path, "warn") as core:
            assert count(core) == opened
        print(json.dumps(rows))
    """, str(tmp_path))
    assert result.returncode == 0, result.stderr
    rows = json.loads(result.stdout.strip().splitlines()[-1])
    said = ("no file descriptor left to open <path> (Too many open files): an engine holds 22 "
            "while it is open, and the first engine of a process 3 more; raise the limit of open "
            "files (ulimit -n, RLIMIT_NOFILE)")
    for case, enough in (("alone", 24), ("beside", 22), ("new", 22)):
        outcomes = rows[case]
        assert set(outcomes) <= {said, "opened"}, (case, outcomes)
        for free in (0, 3, 12):  # none free, a few, enough for the lock and some connections
            assert outcomes[free] == said, (case, free)
        assert outcomes[enough:] == ["opened"] * (27 - enough), (case, outcomes)


def test_an_administration_call_short_of_file_descriptors_says_what_to_do(tmp_path):
    # The calls that open a connection of their own, with no descriptor free for it: each fails
    # as an open does, saying what to do (they said "unable to open database file (Too many open
    # files)"), and the engine goes on.
    result = run_child("""
        import resource
        path = sys.argv[1]
        core = EngineCore.open(path, "warn")
        write(core, "a")
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        calls = {
            "purge_logical_id": lambda: core.purge_logical_id("a"),
            "excise_source": lambda: core.excise_source("no such source"),
            "check_integrity": core.check_integrity,
            "check_semantics": core.check_semantics,
            "safe_export": lambda: core.safe_export(path + ".copy", False),
            "rebuild_projections": lambda: core.rebuild_projections("fts"),
        }
        said = {}
        for name, call in calls.items():
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit_leaving(0), hard))
            taken = []
            try:
                while True:  # none left at all
                    taken.append(os.open("/", os.O_RDONLY))
            except OSError:
                pass
            try:
                call()
                said[name] = "done"
            except TarnelError as e:
                said[name] = type(e).__name__ + ": " + str(e).replace(path, "<path>")
            finally:
                for fd in taken:
                    os.close(fd)
                resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        write(core, "b")
        said["rows"] = count(core)
        core.close()
        print(json.dumps(said))
    """, str(tmp_path / "admin.db"))
    assert result.returncode == 0, result.stderr
    said = json.loads(result.stdout.strip().splitlines()[-1])
    remedy = ("IoError: no file descriptor left to open <path> (Too many open files): an "
              "administration call that opens a connection of its own holds 2 more while it runs; "
              "raise the limit of open files (ulimit -n, RLIMIT_NOFILE)")
    assert said == {"purge_logical_id": remedy, "excise_source": remedy, "check_integrity": remedy,
                    "check_semantics": remedy, "safe_export": remedy,
                    "rebuild_projections": remedy, "rows": 2}, said


# ---- many engines opened and closed at once ----


def test_engines_opened_and_closed_from_many_threads_at_once_never_hang_or_fail(tmp_path):
    # A service closing its databases in parallel, a pool of per-tenant jobs each in `with
    # EngineCore.open(...)`. First the process's only two engines, closed from two threads at the
    # same moment (a barrier), round after round; then eight threads each opening two files of
    # its own, writing one node to each and closing both at once, in step with every other thread.
    # The process's one custody thread is ended by exactly one of the last closers, and an open
    # meeting that end gets a working one: no hang, no abort, every write kept, and no thread or
    # descriptor left. TARNELDB_STRESS_ROUNDS runs it longer (CI samples 15 rounds of each).
    rounds = int(os.environ.get("TARNELDB_STRESS_ROUNDS", "15"))
    proc = run_child(
        """
        rounds, folder = int(sys.argv[1]), sys.argv[2]
        fds_before = len(os.listdir("/proc/self/fd"))
        failures = []

        def tenant(t, threads, files, barrier):
            try:
                for r in range(rounds):
                    cores = [EngineCore.open(os.path.join(folder, f"t{threads}-{t}-{i}.db"), "warn")
                             for i in range(files)]
                    for core in cores:
                        write(core, f"n{r}")
                    barrier.wait()
                    closers = [threading.Thread(target=core.close) for core in cores[1:]]
                    for closer in closers:
                        closer.start()
                    cores[0].close()
                    for closer in closers:
                        closer.join()
            except BaseException as e:
                failures.append(repr(e))
                barrier.abort()

        for threads, files in ((2, 1), (8, 2)):
            barrier = threading.Barrier(threads)
            workers = [threading.Thread(target=tenant, args=(t, threads, files, barrier))
                       for t in range(threads)]
            for w in workers:
                w.start()
            for w in workers:
                w.join()
            assert not failures, failures
            for t in range(threads):
                for i in range(files):
                    path = os.path.join(folder, f"t{threads}-{t}-{i}.db")
                    with EngineCore.open(path, "warn") as core:
                        ast = {"root_kind": "Doc", "steps": [], "final_limit": rounds + 1}
                        nodes = json.loads(core.execute_ast(json.dumps(ast)))["nodes"]
                        assert len(nodes) == rounds, path
        names = [open(f"/proc/self/task/{task}/comm").read().strip()
                 for task in os.listdir("/proc/self/task")]
        assert not [n for n in names if n.startswith("tarneldb-")], names
        assert len(os.listdir("/proc/self/fd")) == fds_before
        print("ok")
        """,
        str(rounds),
        str(tmp_path),
        timeout=60 + rounds * 6,
    )
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert proc.stdout.strip() == "ok"
