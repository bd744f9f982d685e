"""EngineCore's lifecycle and write methods: open options, close and release, submit_write and
touch_last_accessed with their receipts and errors, concurrency and interpreter exit.

The database file is inspected with Python's sqlite3 only after the engine is closed: the module
carries its own SQLite, and two copies of SQLite in one process must not use one file at once.
"""

import gc
import json
import logging
import os
import random
import sqlite3
import threading

import pytest

import _tarneldb
from _tarneldb import EngineCore


@pytest.fixture
def db_path(tmp_path):
    return str(tmp_path / "graph.db")


@pytest.fixture
def engine(db_path):
    core = EngineCore.open(db_path, "warn")
    yield core
    core.close()


def submit(core, request):
    return json.loads(core.submit_write(json.dumps(request)))


def node(logical_id, kind="Doc", source_ref="src", **extra):
    item = {"row_id": "row-" + logical_id, "logical_id": logical_id, "kind": kind,
            "properties": json.dumps({"title": logical_id})}
    if source_ref is not None:
        item["source_ref"] = source_ref
    item.update(extra)
    return item


def query(path, sql):
    with sqlite3.connect(path) as conn:
        return conn.execute(sql).fetchall()


# ---- open ----

@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        (("Warn",), {}, ValueError, "invalid provenance_mode: Warn"),
        (("warn",), {"telemetry_level": "debug"}, ValueError,
         "invalid telemetry_level: debug (expected counters, statements, or profiling)"),
        (("warn",), {"embedder": "Builtin"}, ValueError, "invalid embedder: Builtin (expected none or builtin)"),
        # The first bad option in the order provenance_mode, telemetry_level, embedder is reported.
        (("bad",), {"telemetry_level": "debug", "embedder": "x"}, ValueError, "invalid provenance_mode: bad"),
        (("warn",), {"telemetry_level": "x", "embedder": "x"}, ValueError,
         "invalid telemetry_level: x (expected counters, statements, or profiling)"),
        (("warn",), {"vector_dimension": -1}, OverflowError, None),
        (("warn",), {"auto_drain_vector": 1}, TypeError,
         "argument 'auto_drain_vector': 'int' object is not an instance of 'bool'"),
        ((), {}, TypeError, "EngineCore.open() missing 1 required positional argument: 'provenance_mode'"),
    ],
)
def test_open_refuses_bad_options_before_touching_the_file(db_path, args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        EngineCore.open(db_path, *args, **kwargs)
    if message is not None:
        assert str(info.value) == message
    assert not os.path.exists(db_path + ".lock")
    assert not os.path.exists(db_path)


def test_open_with_every_option(db_path):
    core = EngineCore.open(database_path=db_path, provenance_mode="require", vector_dimension=4,
                           telemetry_level="profiling", embedder="builtin", auto_drain_vector=True)
    try:
        assert isinstance(core, EngineCore)
        # Require mode is in force: an item without source_ref is refused.
        with pytest.raises(_tarneldb.InvalidWriteError) as info:
            submit(core, {"label": "x", "nodes": [node("a", source_ref=None)]})
        assert str(info.value) == "ProvenanceMode::Require: missing source_ref on: node 'a'"
    finally:
        core.close()
    with pytest.raises(TypeError):
        EngineCore()


# ---- lifecycle ----

def test_close_releases_the_database_lock(db_path):
    first = EngineCore.open(db_path, "warn")
    with pytest.raises(_tarneldb.DatabaseLockedError):
        EngineCore.open(db_path, "warn")
    assert first.close() is None
    assert first.close() is None  # a second close does nothing

    second = EngineCore.open(db_path, "warn")
    second.close()
    for call in (second.telemetry_snapshot, lambda: second.submit_write('{"label":"x"}'),
                 lambda: second.touch_last_accessed('{"logical_ids":["a"],"touched_at":1}')):
        with pytest.raises(_tarneldb.TarnelError) as info:
            call()
        assert type(info.value) is _tarneldb.TarnelError
        assert str(info.value) == "engine is closed"
    # Argument checks come before the engine is looked at.
    with pytest.raises(ValueError, match="^invalid write request JSON: "):
        second.submit_write("{}")
    assert second.__enter__() is second


def test_with_block_closes_and_lets_the_exception_through(db_path):
    with pytest.raises(RuntimeError, match="inside"):
        with EngineCore.open(db_path, "warn") as core:
            assert isinstance(core, EngineCore)
            submit(core, {"label": "w", "nodes": [node("a")]})
            raise RuntimeError("inside")
    with pytest.raises(_tarneldb.TarnelError, match="^engine is closed$"):
        core.telemetry_snapshot()
    assert core.__exit__(None, None, None) is False
    EngineCore.open(db_path, "warn").close()


def test_releasing_the_object_releases_the_engine(db_path):
    core = EngineCore.open(db_path, "warn")
    submit(core, {"label": "w", "nodes": [node("a")]})
    del core
    gc.collect()
    again = EngineCore.open(db_path, "warn")
    again.close()
    assert query(db_path, "SELECT logical_id FROM nodes") == [("a",)]


def test_method_arguments_are_bound_like_python_functions(engine):
    receipt = json.loads(engine.submit_write(request_json='{"label":"kw"}'))
    assert receipt["label"] == "kw"
    with pytest.raises(TypeError) as info:
        engine.submit_write(5)
    assert str(info.value) == "argument 'request_json': 'int' object is not an instance of 'str'"
    with pytest.raises(TypeError):
        engine.close(1)
    with pytest.raises(TypeError):
        engine.telemetry_snapshot(1)


# ---- submit_write ----

def test_graph_write_returns_its_receipt_and_is_stored(db_path):
    core = EngineCore.open(db_path, "warn")
    receipt = core.submit_write(json.dumps({
        "label": "graph",
        "nodes": [node("a"), node("b", chunk_policy="replace", content_ref="file://b")],
        "edges": [{"row_id": "e1", "logical_id": "ab", "source_logical_id": "a", "target_logical_id": "b",
                   "kind": "links", "properties": "{}", "source_ref": "src"}],
        "chunks": [{"id": "c1", "node_logical_id": "a", "text_content": "hello world", "byte_start": 0,
                    "byte_end": 11}],
        "optional_backfills": [{"target": "fts", "payload": "p"}, {"target": "vec", "payload": ""},
                               {"target": "all", "payload": "{}"}],
    }))
    assert receipt == ('{"label":"graph","optional_backfill_count":3,"warnings":[],"provenance_warnings":[]}')
    retire = submit(core, {"label": "retire", "node_retires": [{"logical_id": "b"}],
                           "edge_retires": [{"logical_id": "ab", "source_ref": "src"}]})
    assert retire == {"label": "retire", "optional_backfill_count": 0,
                      "warnings": ["node retire 'b' has no source_ref"],
                      "provenance_warnings": ["node retire 'b' has no source_ref"]}
    core.close()
    assert query(db_path, "SELECT logical_id, content_ref, superseded_at IS NULL FROM nodes ORDER BY logical_id") == [
        ("a", None, 1), ("b", "file://b", 0)]
    assert query(db_path, "SELECT logical_id, superseded_at IS NULL FROM edges") == [("ab", 0)]
    assert query(db_path, "SELECT id, text_content, byte_start, byte_end FROM chunks") == [
        ("c1", "hello world", 0, 11)]


def test_runtime_records_and_their_upserts(db_path):
    core = EngineCore.open(db_path, "warn")
    receipt = submit(core, {
        "label": "runtime",
        "runs": [{"id": "run1", "kind": "agent", "status": "running", "properties": "{}", "source_ref": "s"}],
        "steps": [{"id": "step1", "run_id": "run1", "kind": "llm", "status": "ok", "properties": "{}"}],
        "actions": [{"id": "act1", "step_id": "step1", "kind": "tool", "status": "ok", "properties": "[1]",
                     "source_ref": "s"}],
    })
    assert receipt == {"label": "runtime", "optional_backfill_count": 0,
                       "warnings": ["step 'step1' has no source_ref"],
                       "provenance_warnings": ["step 'step1' has no source_ref"]}
    submit(core, {"label": "upsert", "runs": [
        {"id": "run2", "kind": "agent", "status": "done", "properties": "{}", "source_ref": "s",
         "upsert": True, "supersedes_id": "run1"}]})
    core.close()
    assert query(db_path, "SELECT id, status, superseded_at IS NULL FROM runs ORDER BY id") == [
        ("run1", "running", 0), ("run2", "done", 1)]
    assert query(db_path, "SELECT id, run_id FROM steps") == [("step1", "run1")]
    assert query(db_path, "SELECT id, step_id, properties FROM actions") == [("act1", "step1", "[1]")]


def table_counts(path):
    """The row count of every table of the file (the engine must be closed)."""
    with sqlite3.connect(path) as conn:
        names = [r[0] for r in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")]
        return {name: conn.execute('SELECT count(*) FROM "%s"' % name.replace('"', '""')).fetchone()[0]
                for name in names}


@pytest.mark.parametrize(
    "request_json, exc, message",
    [
        ("{}", ValueError, "invalid write request JSON: missing field `label` at line 1 column 2"),
        ("", ValueError, "invalid write request JSON: EOF while parsing a value at line 1 column 0"),
        ('{"label":"x","nodes":null}', ValueError,
         "invalid write request JSON: invalid type: null, expected a sequence at line 1 column 25"),
        (json.dumps({"label": "x", "runs": [{"id": "r", "kind": "k", "status": "s", "properties": "{}",
                                               "upsert": True}]}),
         _tarneldb.InvalidWriteError, "run 'r': upsert=true requires supersedes_id to be set"),
        (json.dumps({"label": "x", "vec_inserts": [{"chunk_id": "c", "embedding": []}]}),
         _tarneldb.InvalidWriteError, "VecInsert for chunk 'c' has empty embedding"),
        (json.dumps({"label": "x", "operational_writes": [
            {"type": "put", "collection": "missing", "record_key": "k", "payload_json": "{}", "source_ref": "s"}]}),
         _tarneldb.InvalidWriteError, "operational collection 'missing' is not registered"),
        # Properties that do not parse would break every JSON-filtered read of their kind.
        (json.dumps({"label": "x", "nodes": [node("ok"), node("bad", properties="{'a': 1}")],
                     "chunks": [{"id": "c", "node_logical_id": "ok", "text_content": "t"}]}),
         _tarneldb.InvalidWriteError, "node 'bad' has properties that are not valid JSON"),
        (json.dumps({"label": "x", "edges": [{"row_id": "e", "logical_id": "e", "source_logical_id": "seed",
                                              "target_logical_id": "seed", "kind": "k", "properties": ""}]}),
         _tarneldb.InvalidWriteError, "edge 'e' has properties that are not valid JSON"),
    ],
)
def test_refused_writes_raise_and_store_nothing(db_path, request_json, exc, message):
    core = EngineCore.open(db_path, "warn")
    submit(core, {"label": "seed", "nodes": [node("seed")]})
    core.close()
    before = table_counts(db_path)
    core = EngineCore.open(db_path, "warn")
    with pytest.raises(exc) as info:
        core.submit_write(request_json)
    assert str(info.value) == message
    core.close()
    assert table_counts(db_path) == before


def test_replace_upsert_on_a_kind_without_vectors_logs_no_error(engine, caplog):
    # Nothing is wrong when a kind has no vector table: no statement may fail (and be logged as
    # a SQLite error) on the way.
    submit(engine, {"label": "first", "nodes": [node("a")]})
    with caplog.at_level(logging.WARNING, logger="tarneldb_engine"):
        submit(engine, {"label": "again", "nodes": [node("a", row_id="row-a2", upsert=True, chunk_policy="replace")]})
    assert [(r.name, r.getMessage()) for r in caplog.records] == []


def test_write_failing_inside_its_transaction_is_rolled_back(db_path):
    core = EngineCore.open(db_path, "warn")
    submit(core, {"label": "seed", "nodes": [node("a")]})
    # The second node reuses a stored row id, which only the database itself refuses, after the
    # first node and the chunk were already inserted in the same transaction.
    with pytest.raises(_tarneldb.SqliteError):
        submit(core, {"label": "bad", "nodes": [node("b"), dict(node("c"), row_id="row-a")],
                      "chunks": [{"id": "cb", "node_logical_id": "b", "text_content": "t"}]})
    snapshot = core.telemetry_snapshot()
    core.close()
    assert snapshot["writes_total"] == 1 and snapshot["errors_total"] == 1
    assert query(db_path, "SELECT logical_id FROM nodes") == [("a",)]
    assert query(db_path, "SELECT count(*) FROM chunks") == [(0,)]


def test_size_limit_is_checked_on_bytes_before_parsing(engine):
    limit = 64 * 1024 * 1024
    body = '{"label":"big"}'
    assert json.loads(engine.submit_write(body + " " * (limit - len(body))))["label"] == "big"
    with pytest.raises(ValueError) as info:
        engine.submit_write(body + " " * (limit - len(body) + 1))
    assert str(info.value) == "write request JSON exceeds maximum size of 67108864 bytes"

    # 600,000 two-byte characters: fewer characters than the 1 MiB limit, more bytes.
    with pytest.raises(ValueError) as info:
        engine.touch_last_accessed('{"logical_ids":["' + "\u00e9" * 600_000 + '"],"touched_at":1}')
    assert str(info.value) == "last_access touch request JSON exceeds maximum size of 1048576 bytes"


# ---- touch_last_accessed ----

def test_touch_last_accessed(db_path):
    core = EngineCore.open(db_path, "warn")
    submit(core, {"label": "seed", "nodes": [node("a"), node("b")]})
    assert core.touch_last_accessed('{"logical_ids":["a","a","b"],"touched_at":42}') == (
        '{"touched_logical_ids":2,"touched_at":42}')
    cases = [
        ('{"logical_ids":[],"touched_at":1}', _tarneldb.InvalidWriteError,
         "touch_last_accessed requires at least one logical_id"),
        ('{"logical_ids":["a","zz"],"touched_at":1}', _tarneldb.InvalidWriteError,
         "touch_last_accessed requires an active node for logical_id 'zz'"),
        ('{"logical_ids":["a"],"touched_at":1.5}', ValueError,
         "invalid last_access touch request JSON: invalid type: floating point `1.5`, expected i64 "
         "at line 1 column 37"),
        ('{"touched_at":1}', ValueError,
         "invalid last_access touch request JSON: missing field `logical_ids` at line 1 column 16"),
        # An integer past 64 bits is reported as the integer it is, out of the field's range.
        ('{"logical_ids":["a"],"touched_at":%d}' % 2**70, ValueError,
         "invalid last_access touch request JSON: invalid value: integer `%d`, expected i64 "
         "at line 1 column 56" % 2**70),
    ]
    for request_json, exc, message in cases:
        with pytest.raises(exc) as info:
            core.touch_last_accessed(request_json)
        assert str(info.value) == message
    core.close()
    assert query(db_path, "SELECT logical_id, last_accessed_at FROM node_access_metadata ORDER BY logical_id") == [
        ("a", 42), ("b", 42)]


# ---- concurrency, telemetry, exit ----

def test_many_threads_writing_at_once_all_get_receipts(engine):
    threads, per_thread = 8, 10
    receipts, errors = [], []

    def worker(t):
        try:
            for i in range(per_thread):
                label = f"t{t}-{i}"
                receipts.append(submit(engine, {"label": label, "nodes": [node(label)],
                                                "chunks": [{"id": "c" + label, "node_logical_id": label,
                                                            "text_content": "x"}]})["label"])
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    workers = [threading.Thread(target=worker, args=(t,)) for t in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert errors == []
    assert sorted(receipts) == sorted(f"t{t}-{i}" for t in range(threads) for i in range(per_thread))
    snapshot = engine.telemetry_snapshot()
    assert snapshot["writes_total"] == threads * per_thread
    assert snapshot["write_rows_total"] == 2 * threads * per_thread


def test_wal_stays_bounded_while_pooled_reads_overlap_steady_writes(db_path):
    # Three threads reading without pause leave SQLite no moment to start the WAL over by itself;
    # these writes grow it past 100 MiB unless the engine restarts it under the reads.
    words = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda omicron".split()
    docs, writers, writes_per_writer, per_write = 2000, 2, 250, 10

    def doc(i, rng, salt):
        logical_id = f"d{i}"
        item = {"row_id": f"r{i}-{salt}", "logical_id": logical_id, "kind": "Doc", "upsert": True,
                "chunk_policy": "replace", "source_ref": "src",
                "properties": json.dumps({"title": " ".join(rng.choices(words, k=4)), "salt": salt})}
        chunk = {"id": f"c{i}-{salt}", "node_logical_id": logical_id,
                 "text_content": " ".join(rng.choices(words, k=80))}
        return item, chunk

    def write(core, pairs):
        submit(core, {"label": "w", "nodes": [p[0] for p in pairs], "chunks": [p[1] for p in pairs]})

    core = EngineCore.open(db_path, "warn")
    core.register_fts_property_schema("Doc", '["$.title"]')
    rng = random.Random(1)
    write(core, [doc(i, rng, "0") for i in range(docs)])

    stop = threading.Event()
    peak, failures, reads, last_salt = [0], [], [0], {}

    def writer(w):
        # Each writer has its own documents, so the last salt written to each is known.
        rng = random.Random(w)
        mine = range(w, docs, writers)
        try:
            for n in range(writes_per_writer):
                pairs = [doc(rng.choice(mine), rng, f"{w}-{n}-{k}") for k in range(per_write)]
                write(core, pairs)
                for item, _ in pairs:
                    last_salt[item["logical_id"]] = json.loads(item["properties"])["salt"]
                peak[0] = max(peak[0], os.path.getsize(db_path + "-wal"))
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)

    def reader(r):
        rng = random.Random(100 + r)
        try:
            while not stop.is_set():
                word = rng.choice(words)
                hits = json.loads(core.execute_search(json.dumps(
                    {"root_kind": "Doc", "strict_query": word, "mode": "text_search", "limit": 10})))
                assert hits["hits"]
                reads[0] += 1
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)

    readers = [threading.Thread(target=reader, args=(r,)) for r in range(3)]
    writing = [threading.Thread(target=writer, args=(w,)) for w in range(writers)]
    for t in readers + writing:
        t.start()
    for t in writing:
        t.join()
    stop.set()
    for t in readers:
        t.join()

    assert failures == []
    assert reads[0] > 0
    assert peak[0] < 64 * 2**20, f"WAL reached {peak[0] / 2**20:.0f} MiB"
    stored = json.loads(core.execute_ast(json.dumps({"root_kind": "Doc", "steps": [],
                                                     "final_limit": 10 * docs})))
    salts = {n["logical_id"]: json.loads(n["properties"])["salt"] for n in stored["nodes"]}
    assert len(salts) == docs
    for logical_id, salt in last_salt.items():
        assert salts[logical_id] == salt
    core.close()


def test_telemetry_snapshot_counts_writes_and_rows(engine):
    snapshot = engine.telemetry_snapshot()
    assert list(snapshot) == ["queries_total", "writes_total", "write_rows_total", "errors_total",
                              "admin_ops_total", "cache_hits", "cache_misses", "cache_writes", "cache_spills"]
    assert all(type(v) is int for v in snapshot.values())
    assert snapshot["writes_total"] == 0 and snapshot["write_rows_total"] == 0
    submit(engine, {"label": "one", "nodes": [node("a"), node("b")],
                    "edges": [{"row_id": "e", "logical_id": "ab", "source_logical_id": "a",
                               "target_logical_id": "b", "kind": "k", "properties": "{}", "source_ref": "s"}],
                    "runs": [{"id": "r", "kind": "k", "status": "s", "properties": "{}", "source_ref": "s"}]})
    engine.touch_last_accessed('{"logical_ids":["a"],"touched_at":5}')
    snapshot = engine.telemetry_snapshot()
    # A touch counts as a write; runs are not rows.
    assert (snapshot["writes_total"], snapshot["write_rows_total"], snapshot["errors_total"]) == (2, 3, 0)


def test_interpreter_exit_with_an_open_engine_does_not_hang(run_python, db_path):
    # A daemon thread keeps writing while the interpreter exits: the exit hook closes the engine
    # under it, and a daemon thread that the interpreter ends while it waits for the interpreter
    # lock must not take the process down with it. The process ends cleanly, with the write kept.
    run_python(f"""
        import json, threading, _tarneldb
        core = _tarneldb.EngineCore.open({db_path!r}, "warn")
        def writer():
            i = 0
            while True:
                i += 1
                try:
                    core.submit_write(json.dumps({{"label": str(i), "node_retires": [{{"logical_id": "x", "source_ref": "s"}}]}}))
                except _tarneldb.TarnelError:
                    return
        threading.Thread(target=writer, daemon=True).start()
        core.submit_write(json.dumps({{"label": "main", "nodes": [{{"row_id": "r", "logical_id": "kept",
                                      "kind": "K", "properties": "{{}}", "source_ref": "s"}}]}}))
        print("done")
    """)
    EngineCore.open(db_path, "warn").close()
    assert query(db_path, "SELECT logical_id FROM nodes") == [("kept",)]
