"""Provenance administration end to end: trace_source, excise_source, purge_logical_id,
restore_logical_id and purge_provenance_events, with their reports, errors and counters, and the
reads and searches that must agree with the state they leave.

The file is prepared and inspected with Python's sqlite3 only while no engine is open on it.
"""

import contextlib
import json
import sqlite3
import threading

import pytest

import _tarneldb
from _tarneldb import EngineCore


def submit(core, request):
    return json.loads(core.submit_write(json.dumps({"label": "t", **request})))


def node(logical_id, source, title, kind="Doc", **extra):
    return {"row_id": f"{logical_id}-{source}-{title}", "logical_id": logical_id, "kind": kind,
            "properties": json.dumps({"title": title}), "source_ref": source, "upsert": True, **extra}


def chunk(chunk_id, logical_id, text):
    return {"id": chunk_id, "node_logical_id": logical_id, "text_content": text}


def sql(path, statement, *params):
    # Closed on return, not when collected: a connection of Python's own SQLite left open while
    # the engine works on the file would read it through a stale cache.
    with contextlib.closing(sqlite3.connect(path)) as conn, conn:
        return conn.execute(statement, params).fetchall()


def hits(core, text):
    request = {"root_kind": "", "strict_query": text, "mode": "text_search", "limit": 10}
    rows = json.loads(core.execute_search(json.dumps(request)))
    return sorted(h["node"]["logical_id"] for h in rows["hits"])


def table_counts(path):
    """Rows of every ordinary table (the shadow tables hold the virtual tables' content)."""
    with contextlib.closing(sqlite3.connect(path)) as conn:
        names = [r[0] for r in conn.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND sql NOT LIKE 'CREATE VIRTUAL%'")]
        return {n: conn.execute(f'SELECT count(*) FROM "{n}"').fetchone()[0] for n in names}


@pytest.fixture
def db_path(tmp_path):
    """A file where source A wrote n1 first and source B then updated n1, wrote n2 twice, n3 with a
    vector, the Note n4 (a kind without a vector table), an edge and operational puts."""
    path = str(tmp_path / "admin.db")
    EngineCore.open(path, "warn").close()  # creates the schema
    sql(path, "INSERT INTO fts_property_schemas (kind, property_paths_json) VALUES ('Doc', '[\"$.title\"]')")
    sql(path, "INSERT INTO operational_collections (name, kind, schema_json, retention_json) "
              "VALUES ('prefs', 'latest_state', '{}', '{}')")
    with EngineCore.open(path, "warn") as core:
        put = lambda key, value, source: {"type": "put", "collection": "prefs", "record_key": key,
                                          "payload_json": json.dumps({"v": value}), "source_ref": source}
        submit(core, {"nodes": [node("n1", "A", "alpha")], "chunks": [chunk("c1", "n1", "alpha words")],
                      "operational_writes": [put("k1", "A1", "A")]})
        submit(core, {"nodes": [node("n1", "B", "beta"), node("n2", "B", "older"), node("n3", "B", "gamma"),
                                node("n4", "B", "delta", kind="Note")],
                      "edges": [{"row_id": "eb1", "logical_id": "e1", "source_logical_id": "n3",
                                 "target_logical_id": "n1", "kind": "links", "properties": "{}", "source_ref": "B"}],
                      "chunks": [chunk("c1b", "n1", "beta words"), chunk("c3", "n3", "gamma words"),
                                 chunk("c4", "n4", "delta words")],
                      "vec_inserts": [{"chunk_id": "c3", "embedding": [1.0, 0.0]}],
                      "operational_writes": [put("k1", "B1", "B"), put("k2", "B2", "B")]})
        submit(core, {"nodes": [node("n2", "B", "newer")]})
    return path


@pytest.fixture
def core(db_path):
    engine = EngineCore.open(db_path, "warn")
    yield engine
    engine.close()


def test_trace_lists_every_row_of_a_source(core):
    trace = json.loads(core.trace_source("B"))
    assert sorted(trace.pop("node_logical_ids")) == ["n1", "n2", "n2", "n3", "n4"]
    assert len(trace.pop("operational_mutation_ids")) == 2
    assert trace == {"source_ref": "B", "node_rows": 5, "edge_rows": 1, "action_rows": 0,
                     "operational_mutation_rows": 2, "action_ids": []}
    # An unused source, with characters that need escaping, comes back whole and empty.
    odd = 'x"\\\n'
    text = core.trace_source(odd)
    assert text == ('{"source_ref":"x\\"\\\\\\n","node_rows":0,"edge_rows":0,"action_rows":0,'
                    '"operational_mutation_rows":0,"node_logical_ids":[],"action_ids":[],'
                    '"operational_mutation_ids":[]}')
    assert json.loads(text)["source_ref"] == odd
    assert json.loads(core.excise_source(odd))["node_rows"] == 0


def test_excision_takes_the_source_back_and_searches_agree(core, db_path):
    assert hits(core, "beta") == ["n1"]
    trace = json.loads(core.excise_source("B"))
    assert (trace["node_rows"], trace["edge_rows"], trace["operational_mutation_rows"]) == (5, 1, 0)
    assert trace["operational_mutation_ids"] == []
    # No hit for the excised text; n1 is A's version again (found by its property text only: its
    # chunks went with the excision), n2 is B's older version.
    assert hits(core, "beta") == []
    assert hits(core, "gamma") == []
    assert hits(core, "alpha") == ["n1"]
    assert hits(core, "older") == ["n2"]
    core.close()
    assert sql(db_path, "SELECT logical_id, row_id FROM nodes WHERE superseded_at IS NULL ORDER BY 1") == [
        ("n1", "n1-A-alpha"), ("n2", "n2-B-older")]
    assert sql(db_path, "SELECT record_key, payload_json FROM operational_current") == [("k1", '{"v": "A1"}')]
    assert sql(db_path, "SELECT event_type, subject, source_ref, metadata_json FROM provenance_events "
                        "WHERE event_type = 'excise_source'") == [("excise_source", "B", "B", "")]


def test_a_failed_excision_leaves_the_file_exactly_as_it_was(db_path):
    sql(db_path, "CREATE TRIGGER refuse BEFORE INSERT ON provenance_events WHEN NEW.event_type = "
                 "'excise_source' BEGIN SELECT RAISE(ABORT, 'forced failure'); END")
    before = table_counts(db_path)
    active = sql(db_path, "SELECT row_id FROM nodes WHERE superseded_at IS NULL ORDER BY 1")
    with EngineCore.open(db_path, "warn") as core:
        with pytest.raises(_tarneldb.SqliteError, match="^forced failure$"):
            core.excise_source("B")
        assert hits(core, "beta") == ["n1"]
    assert table_counts(db_path) == before
    assert sql(db_path, "SELECT row_id FROM nodes WHERE superseded_at IS NULL ORDER BY 1") == active


def test_purge_and_restore_with_their_reports_errors_and_counter(core):
    admin_ops = lambda: core.telemetry_snapshot()["admin_ops_total"]
    submit(core, {"node_retires": [{"logical_id": "n3", "source_ref": "B"}],
                  "edge_retires": [{"logical_id": "e1", "source_ref": "B"}]})
    assert hits(core, "gamma") == []

    assert json.loads(core.restore_logical_id("n3")) == {
        "logical_id": "n3", "was_noop": False, "restored_node_rows": 1, "restored_edge_rows": 1,
        "restored_chunk_rows": 1, "restored_fts_rows": 1, "restored_property_fts_rows": 1,
        "restored_vec_rows": 1, "skipped_edges": [], "chunks_without_vectors": [],
        "queued_vec_chunks": 0, "notes": []}
    assert hits(core, "gamma") == ["n3"]
    assert json.loads(core.restore_logical_id("n3"))["notes"] == ["logical_id already active"]
    assert json.loads(core.purge_logical_id("n3")) == {
        "logical_id": "n3", "was_noop": True, "deleted_node_rows": 0, "deleted_edge_rows": 0,
        "deleted_chunk_rows": 0, "deleted_fts_rows": 0, "deleted_vec_rows": 0,
        "notes": ["logical_id is active; purge skipped"]}

    submit(core, {"node_retires": [{"logical_id": "n3", "source_ref": "B"}]})
    assert core.purge_logical_id("n3") == (
        '{"logical_id":"n3","was_noop":false,"deleted_node_rows":1,"deleted_edge_rows":1,'
        '"deleted_chunk_rows":1,"deleted_fts_rows":0,"deleted_vec_rows":1,"notes":[]}')
    assert admin_ops() == 4
    with pytest.raises(_tarneldb.InvalidWriteError, match="^logical_id 'n3' does not exist$"):
        core.purge_logical_id("n3")
    with pytest.raises(_tarneldb.InvalidWriteError, match="^logical_id 'n3' has no rows left to restore: it was purged or never written$"):
        core.restore_logical_id("n3")
    assert admin_ops() == 6  # refused calls count too
    with pytest.raises(TypeError):
        core.purge_logical_id(3)
    assert admin_ops() == 6
    core.close()
    with pytest.raises(_tarneldb.TarnelError, match="^engine is closed$"):
        core.restore_logical_id("n3")


def test_purge_provenance_events_options_and_report(core):
    limit = 1024 * 1024
    exact = '{"dry_run":true}'.ljust(limit)
    assert json.loads(core.purge_provenance_events(0, exact)) == {
        "events_deleted": 0, "events_preserved": 0, "oldest_remaining": None}
    with pytest.raises(ValueError, match="^provenance purge options JSON exceeds maximum size of 1048576 bytes$"):
        core.purge_provenance_events(0, exact + " ")
    with pytest.raises(ValueError, match=r"^invalid options JSON: missing field `dry_run` at line 1 column 2$"):
        core.purge_provenance_events(0, "{}")

    submit(core, {"node_retires": [{"logical_id": "n4", "source_ref": "B"}]})
    core.purge_logical_id("n4")
    now = 2**62
    report = json.loads(core.purge_provenance_events(now, '{"dry_run":true}'))
    assert (report["events_deleted"], report["events_preserved"]) == (1, 1)  # node_retire goes, purge stays
    assert isinstance(report["oldest_remaining"], int)
    report = json.loads(core.purge_provenance_events(now, '{"dry_run":false}'))
    assert (report["events_deleted"], report["events_preserved"]) == (1, 1)
    assert json.loads(core.purge_provenance_events(now, '{"dry_run":false,"preserve_event_types":["x"]}')) == {
        "events_deleted": 1, "events_preserved": 0, "oldest_remaining": None}
    assert core.telemetry_snapshot()["admin_ops_total"] == 5
    core.close()
    # Options are checked before the engine is reached.
    with pytest.raises(ValueError, match="^invalid options JSON"):
        core.purge_provenance_events(0, "[]")
    with pytest.raises(_tarneldb.TarnelError, match="^engine is closed$"):
        core.purge_provenance_events(0, '{"dry_run":true}')


def test_excision_while_another_thread_writes(core, db_path):
    errors = []

    def writer():
        try:
            for i in range(100):
                submit(core, {"nodes": [node(f"w{i}", "W", f"word{i}")], "chunks": [chunk(f"cw{i}", f"w{i}", "parallel")]})
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    thread = threading.Thread(target=writer)
    thread.start()
    for _ in range(5):
        json.loads(core.excise_source("B"))
    thread.join()
    assert errors == []
    assert len(json.loads(core.trace_source("W"))["node_logical_ids"]) == 100
    assert len(hits(core, "parallel")) == 10  # the search limit; every chunk is indexed
    core.close()
    assert sql(db_path, "SELECT count(*) FROM fts_nodes WHERE text_content = 'parallel'") == [(100,)]
    assert sql(db_path, "SELECT count(*) FROM nodes WHERE source_ref = 'W' AND superseded_at IS NULL") == [(100,)]
