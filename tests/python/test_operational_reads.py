"""Operational collections through the public module: reads, traces, repairs, history checks,
retention, compaction and purge, with exact JSON."""

import json
import sqlite3

import pytest

import _tarneldb
from _tarneldb import EngineCore

FILTER_FIELDS = json.dumps(
    [
        {"name": "actor", "type": "string", "modes": ["exact", "prefix"]},
        {"name": "ts", "type": "timestamp", "modes": ["range"]},
    ]
)
BY_ACTOR = json.dumps(
    [
        {
            "kind": "append_only_field_time",
            "name": "by_actor",
            "field": "actor",
            "value_type": "string",
            "time_field": "ts",
        }
    ]
)


@pytest.fixture
def engine(tmp_path):
    path = str(tmp_path / "ops.db")
    with EngineCore.open(path, "warn") as e:
        for name, kind, retention, fields, validation, indexes in (
            ("log", "append_only_log", '{"mode":"keep_last","max_rows":2}', FILTER_FIELDS, "", BY_ACTOR),
            ("state", "latest_state", '{"mode":"keep_all"}', "[]",
             '{"format_version":1,"mode":"enforce","fields":[]}', "[]"),
        ):
            e.register_operational_collection(json.dumps(
                {"name": name, "kind": kind, "schema_json": "{}", "retention_json": retention,
                 "filter_fields_json": fields, "validation_json": validation,
                 "secondary_indexes_json": indexes, "format_version": 1}))
        yield e


def write(engine, *items):
    engine.submit_write(json.dumps({"label": "ops", "operational_writes": list(items)}))


def append(key, payload):
    return {"type": "append", "collection": "log", "record_key": key,
            "payload_json": json.dumps(payload), "source_ref": "s"}


def read(engine, filters, limit=None):
    request = {"collection_name": "log", "filters": filters}
    if limit is not None:
        request["limit"] = limit
    return json.loads(engine.read_operational_collection(json.dumps(request)))


def test_read_by_index_and_by_filter_returns_the_same_rows(engine, tmp_path):
    write(engine, append("a", {"actor": "ann", "ts": 30}), append("b", {"actor": "ann"}),
          append("c", {"actor": "ann", "ts": 10}), append("d", {"actor": "bob", "ts": 50}))
    report = read(engine, [{"mode": "exact", "field": "actor", "value": "ann"}], limit=2)
    assert [r["record_key"] for r in report["rows"]] == ["a", "c"]
    row = report["rows"][0]
    assert list(report) == ["collection_name", "row_count", "applied_limit", "was_limited", "rows"]
    assert (report["row_count"], report["applied_limit"], report["was_limited"]) == (2, 2, True)
    assert list(row) == ["id", "collection_name", "record_key", "op_kind", "payload_json",
                         "source_ref", "created_at"]
    assert (row["op_kind"], row["payload_json"], row["source_ref"]) == (
        "append", '{"actor": "ann", "ts": 30}', "s")
    indexed = read(engine, [{"mode": "prefix", "field": "actor", "value": "an"}])
    con = sqlite3.connect(str(tmp_path / "ops.db"))
    con.execute("UPDATE operational_collections SET secondary_indexes_json = '[]'")
    con.commit()
    con.close()
    filtered = read(engine, [{"mode": "prefix", "field": "actor", "value": "an"}])
    assert [r["record_key"] for r in indexed["rows"]] == ["a", "c", "b"]
    assert [r["record_key"] for r in filtered["rows"]] == ["c", "b", "a"]


@pytest.mark.parametrize(
    "request_json, error, message",
    [
        ('{"collection_name":"log","filters":[{"mode":"exact","field":"actor","value":1.5}]}',
         ValueError,
         "invalid operational read JSON: data did not match any variant of untagged enum "
         "OperationalFilterValue at line 1 column 80"),
        # The place is past the whole clause, which is read before its value.
        ('{"collection_name":"log","filters":[{"mode":"exact","value":9223372036854775808,\n'
         '"field":"actor"}\n]}',
         ValueError,
         "invalid operational read JSON: data did not match any variant of untagged enum "
         "OperationalFilterValue at line 2 column 16"),
        ('{"collection_name":"log","filters":[]}', _tarneldb.InvalidWriteError,
         "operational read requires at least one filter clause"),
        ('{"collection_name":"state","filters":[{"mode":"range","field":"ts","lower":1}]}',
         _tarneldb.InvalidWriteError,
         "operational collection 'state' must be append_only_log to read"),
        ('{"collection_name":"log","filters":[{"mode":"range","field":"ts"}]}',
         _tarneldb.InvalidWriteError,
         "operational read range filter for 'ts' must specify a lower or upper bound"),
    ],
)
def test_read_refusals(engine, request_json, error, message):
    with pytest.raises(error) as caught:
        engine.read_operational_collection(request_json)
    assert str(caught.value) == message


def test_read_json_too_large(engine):
    with pytest.raises(ValueError, match="operational read JSON exceeds maximum size of 1048576 bytes"):
        engine.read_operational_collection(" " * (1024 * 1024 + 1))


def test_trace_and_repairs(engine):
    write(engine,
          {"type": "put", "collection": "state", "record_key": "k", "payload_json": "{}", "source_ref": "s"},
          {"type": "delete", "collection": "state", "record_key": "k", "source_ref": "s"})
    trace = json.loads(engine.trace_operational_collection("state", record_key="k"))
    assert [m["op_kind"] for m in trace["mutations"]] == ["put", "delete"]
    assert (trace["record_key"], trace["mutation_count"], trace["current_count"]) == ("k", 2, 0)
    assert json.loads(engine.trace_operational_collection("log"))["record_key"] is None
    assert engine.rebuild_operational_current() == '{"collections_rebuilt":1,"current_rows_rebuilt":0}'
    assert engine.rebuild_operational_secondary_indexes("log") == (
        '{"collection_name":"log","mutation_entries_rebuilt":0,"current_entries_rebuilt":0}')
    assert engine.validate_operational_collection_history("state") == (
        '{"collection_name":"state","checked_rows":1,"invalid_row_count":0,"issues":[]}')
    with pytest.raises(_tarneldb.InvalidWriteError, match="'log' is not latest_state"):
        engine.rebuild_operational_current("log")
    with pytest.raises(_tarneldb.InvalidWriteError, match="'nope' is not registered"):
        engine.trace_operational_collection("nope")


def test_retention_compaction_and_purge(engine, tmp_path):
    write(engine, *[append(f"k{i}", {"actor": "x", "ts": i}) for i in range(4)])
    plan = json.loads(engine.plan_operational_retention(100, ["log", "state"]))
    assert [(i["action_kind"], i["candidate_deletions"]) for i in plan["items"]] == [
        ("keep_last", 2), ("noop", 0)]
    dry = json.loads(engine.run_operational_retention(100, dry_run=True))
    assert (dry["dry_run"], dry["collections_acted_on"], dry["items"][0]["rows_remaining"]) == (True, 1, 2)
    run = json.loads(engine.run_operational_retention(100, ["log"]))
    assert run == {"executed_at": 100, "collections_examined": 1, "collections_acted_on": 1,
                   "dry_run": False, "items": [{"collection_name": "log", "action_kind": "keep_last",
                                                "deleted_mutations": 2, "before_timestamp": None,
                                                "max_rows": 2, "rows_remaining": 2}]}
    keys = [m["record_key"] for m in json.loads(engine.trace_operational_collection("log"))["mutations"]]
    assert keys == ["k2", "k3"]
    # The removed mutations' filter values and index entries went with them.
    con = sqlite3.connect(str(tmp_path / "ops.db"))
    derived = [con.execute(f"SELECT DISTINCT m.record_key FROM {table} d JOIN operational_mutations m "
                           "ON m.id = d.mutation_id ORDER BY 1").fetchall() + con.execute(
                   f"SELECT count(*) FROM {table}").fetchall()
               for table in ("operational_filter_values", "operational_secondary_index_entries")]
    con.close()
    assert derived == [[("k2",), ("k3",), (4,)], [("k2",), ("k3",), (2,)]]
    assert json.loads(engine.plan_operational_retention(200))["items"][0]["last_run_at"] == 100
    assert engine.compact_operational_collection("log", True) == (
        '{"collection_name":"log","deleted_mutations":0,"dry_run":true,"before_timestamp":null}')
    purged = json.loads(engine.purge_operational_collection("log", 2**62))
    assert purged == {"collection_name": "log", "deleted_mutations": 2, "before_timestamp": 2**62}
    with pytest.raises(_tarneldb.InvalidWriteError, match="max_collections must be greater than zero"):
        engine.plan_operational_retention(0, max_collections=0)
    with pytest.raises(OverflowError):
        engine.plan_operational_retention(0, max_collections=-1)
    with pytest.raises(TypeError):
        engine.plan_operational_retention(0, "log")
    with pytest.raises(TypeError):
        engine.run_operational_retention(0, dry_run=None)
    with pytest.raises(TypeError):
        engine.compact_operational_collection("log")
