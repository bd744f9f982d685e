"""Writes while long administration work runs: a retention run, an excision and a property
rebuild over 100,000 rows. A write waits for such work as for any other writer, within its own
time limit, instead of failing with "database is locked" after SQLite's busy timeout; a
retention run commits in steps, so writes get in while it runs, and what it recorded always
matches what it deleted, also after the process is killed in the middle.

The excision and the rebuild's swap each hold the write lock for one transaction over every
node, and a write waits for the lock at most its own 30 seconds (then it fails with
WriterTimedOutError, saying that it was not stored). The nodes' text is kept small enough that
those transactions stay far within that wait on a machine many times slower than usual (a busy
one); that a write waits past the busy timeout is shown, with a lock held for a set time, by the
writer's own tests."""

import contextlib
import itertools
import json
import signal
import sqlite3
import subprocess
import sys
import threading

from _tarneldb import EngineCore

ROWS = 100_000
NOTES = itertools.count()
WORDS = [f"w{i}" for i in range(4000)]
LOG = json.dumps({
    "name": "log", "kind": "append_only_log", "schema_json": "{}",
    "retention_json": '{"mode":"keep_last","max_rows":1}', "filter_fields_json": "[]",
    "validation_json": "", "secondary_indexes_json": "[]", "format_version": 1})


def title(i):
    # Enough words per node that indexing 100,000 of them takes a second or two, not so many
    # that one transaction over all of them nears a write's 30 seconds on a loaded machine; the
    # last word is the node's own.
    return " ".join(WORDS[(i * 7 + k * 13) % len(WORDS)] for k in range(10)) + f" own{i}"


def fill(core):
    """100,000 Doc nodes (no property schema yet, so writing them indexes nothing) and 100,000
    mutations of the log."""
    for start in range(0, ROWS, 10_000):
        core.submit_write(json.dumps({"label": "fill", "nodes": [
            {"row_id": f"r{i}", "logical_id": f"n{i}", "kind": "Doc", "source_ref": "bulk",
             "properties": json.dumps({"title": title(i)})}
            for i in range(start, start + 10_000)]}))
    core.register_operational_collection(LOG)
    append_mutations(core, ROWS)


def append_mutations(core, count):
    for start in range(0, count, 10_000):
        core.submit_write(json.dumps({"label": "log", "operational_writes": [
            {"type": "append", "collection": "log", "record_key": f"k{i}", "payload_json": "{}"}
            for i in range(start, min(count, start + 10_000))]}))


def candidates(core):
    plan = json.loads(core.plan_operational_retention(2**40, ["log"]))
    return plan["items"][0]["candidate_deletions"]


@contextlib.contextmanager
def writing(core, running):
    """Writes one node at a time from another thread until the block ends, with a short pause
    after each (a thread that writes, not one that keeps the lock busy). Yields the outcome: the
    errors, and how many writes returned while `running()` said the admin work was under way
    (checked after each write)."""
    outcome = {"errors": [], "during": 0, "done": 0}
    stop = threading.Event()

    def loop():
        while not stop.is_set():
            i = next(NOTES)
            try:
                core.submit_write(json.dumps({"label": "w", "nodes": [
                    {"row_id": f"w{i}", "logical_id": f"note{i}", "kind": "Note",
                     "properties": "{}", "source_ref": "writer"}]}))
            except Exception as e:  # noqa: BLE001 - every failure is the finding
                outcome["errors"].append(repr(e))
                continue
            outcome["done"] += 1
            if running():
                outcome["during"] += 1
            stop.wait(0.002)

    thread = threading.Thread(target=loop)
    thread.start()
    try:
        yield outcome
    finally:
        stop.set()
        thread.join()


def in_thread(work):
    """Runs `work` in a thread; returns (thread, result holder, running flag)."""
    result = {}
    running = threading.Event()

    def run():
        running.set()
        try:
            result["value"] = work()
        except Exception as e:  # noqa: BLE001
            result["error"] = repr(e)
        finally:
            running.clear()

    thread = threading.Thread(target=run)
    return thread, result, running


def search_own(core, i):
    request = {"root_kind": "Doc", "strict_query": f"own{i}", "mode": "text_search", "limit": 5}
    hits = json.loads(core.execute_search(json.dumps(request)))["hits"]
    return [h["node"]["logical_id"] for h in hits]


def test_writes_wait_for_retention_excision_and_a_property_rebuild(tmp_path):
    with EngineCore.open(str(tmp_path / "busy.db"), "warn") as core:
        fill(core)

        # Retention: 99,999 deletions, committed in steps; writes land between them, where a
        # read sees the run half done.
        total = candidates(core)
        with writing(core, lambda: 0 < candidates(core) < total) as writes:
            run = json.loads(core.run_operational_retention(2**40, ["log"]))
        assert writes["errors"] == []
        assert writes["during"] > 0
        assert run["items"][0]["deleted_mutations"] == total
        assert run["items"][0]["rows_remaining"] == 1

        # A property rebuild of the 100,000 nodes in the background (batches, then one swap).
        core.register_fts_property_schema_async("Doc", '["$.title"]')

        def rebuilding():
            state = json.loads(core.get_property_fts_rebuild_progress("Doc"))["state"]
            return state not in ("COMPLETE", "FAILED")

        with writing(core, rebuilding) as writes:
            while rebuilding():
                threading.Event().wait(0.05)
        assert writes["errors"] == []
        assert writes["during"] > 0
        assert json.loads(core.get_property_fts_rebuild_progress("Doc"))["state"] == "COMPLETE"
        assert search_own(core, 12345) == ["n12345"]

        # Excision rebuilds both full-text projections of everything in one transaction.
        thread, result, running = in_thread(lambda: json.loads(core.excise_source("nobody")))
        with writing(core, running.is_set) as writes:
            thread.start()
            thread.join()
        assert "error" not in result, result
        assert writes["errors"] == []
        assert writes["during"] > 0
        assert search_own(core, 54321) == ["n54321"]


CHILD = """
import json, os, signal, sys, threading
from _tarneldb import EngineCore
core = EngineCore.open(sys.argv[1], "warn")
def candidates():
    return json.loads(core.plan_operational_retention(2**40, ["log"]))["items"][0]["candidate_deletions"]
total = candidates()
threading.Thread(target=core.run_operational_retention, args=(2**40, ["log"])).start()
# Killed as soon as the run has committed something: in steps, that is its first step.
while candidates() == total:
    pass
os.kill(os.getpid(), signal.SIGKILL)
"""


def test_retention_run_killed_midway_recorded_exactly_what_it_deleted(tmp_path):
    path = str(tmp_path / "killed.db")
    with EngineCore.open(path, "warn") as core:
        core.register_operational_collection(LOG)
        append_mutations(core, 60_000)
    proc = subprocess.run([sys.executable, "-c", CHILD, path], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == -signal.SIGKILL, proc.stderr

    with contextlib.closing(sqlite3.connect(path)) as conn:
        left = conn.execute("SELECT count(*) FROM operational_mutations").fetchone()[0]
        runs = conn.execute("SELECT deleted_mutations, rows_remaining FROM "
                            "operational_retention_runs").fetchall()
        events = [json.loads(m) for (m,) in conn.execute(
            "SELECT metadata_json FROM provenance_events WHERE event_type = "
            "'operational_retention_run'")]
    assert 1 < left < 60_000
    assert runs == [(60_000 - left, left)]
    assert [e["deleted_mutations"] for e in events] == [60_000 - left]

    # The next run deletes the rest and records that.
    with EngineCore.open(path, "warn") as core:
        run = json.loads(core.run_operational_retention(2**40, ["log"]))
        assert run["items"][0]["deleted_mutations"] == left - 1
        assert candidates(core) == 0
