"""Operational collections from Python: registration, description, disabling and the changes of
filter fields, contracts and secondary indexes, and operational writes through submit_write.

The database file is inspected with Python's sqlite3 only after the engine is closed: the module
carries its own SQLite, and two copies of SQLite in one process must not use one file at once.
"""

import json
import sqlite3

import pytest

import _tarneldb
from _tarneldb import EngineCore

FILTERS = json.dumps([{"name": "actor", "type": "string", "modes": ["exact", "prefix"]},
                      {"name": "ts", "type": "timestamp", "modes": ["range"]}])
LOG_INDEXES = json.dumps([{"kind": "append_only_field_time", "name": "by_actor", "field": "actor",
                           "value_type": "string", "time_field": "ts"}])
STATE_INDEXES = json.dumps([{"kind": "latest_state_field", "name": "by_status", "field": "status",
                             "value_type": "string"}])


@pytest.fixture
def db_path(tmp_path):
    return str(tmp_path / "ops.db")


@pytest.fixture
def engine(db_path):
    core = EngineCore.open(db_path, "warn")
    yield core
    core.close()


def register(core, name, kind, **extra):
    request = {"name": name, "kind": kind, "schema_json": "{}",
               "retention_json": '{"mode":"keep_all"}', "format_version": 1}
    request.update(extra)
    return json.loads(core.register_operational_collection(json.dumps(request)))


def submit(core, *writes, nodes=()):
    return json.loads(core.submit_write(json.dumps(
        {"label": "ops", "nodes": list(nodes), "operational_writes": list(writes)})))


def append(collection, key, payload):
    return {"type": "append", "collection": collection, "record_key": key,
            "payload_json": json.dumps(payload), "source_ref": "src"}


def put(collection, key, payload):
    return dict(append(collection, key, payload), type="put")


def query(path, sql):
    with sqlite3.connect(path) as conn:
        return conn.execute(sql).fetchall()


def test_register_describe_and_disable(engine, db_path):
    assert engine.describe_operational_collection("log") == "null"
    record = register(engine, " log ", "append_only_log")
    assert list(record) == ["name", "kind", "schema_json", "retention_json", "filter_fields_json",
                            "validation_json", "secondary_indexes_json", "format_version",
                            "created_at", "disabled_at"]
    assert record == dict(record, name=" log ", kind="append_only_log", filter_fields_json="[]",
                          validation_json="", secondary_indexes_json="[]", format_version=1,
                          disabled_at=None)
    assert json.loads(engine.describe_operational_collection(" log ")) == record
    assert engine.describe_operational_collection("log") == "null"

    first = json.loads(engine.disable_operational_collection(" log "))
    second = json.loads(engine.disable_operational_collection(" log "))
    assert first["disabled_at"] is not None and second == first
    with pytest.raises(_tarneldb.InvalidWriteError, match="^operational collection ' log ' is disabled$"):
        submit(engine, append(" log ", "k", {}))
    with pytest.raises(_tarneldb.InvalidWriteError,
                       match="^operational collection 'nope' is not registered$"):
        engine.disable_operational_collection("nope")
    with pytest.raises(_tarneldb.SqliteError, match="UNIQUE constraint failed"):
        register(engine, " log ", "latest_state")
    engine.close()
    events = query(db_path, "SELECT event_type, subject, metadata_json FROM provenance_events "
                            "ORDER BY rowid")
    assert events == [
        ("operational_collection_registered", " log ",
         '{"format_version":1,"kind":"append_only_log"}'),
        ("operational_collection_disabled", " log ",
         '{"changed":true,"disabled_at":%d}' % first["disabled_at"]),
        ("operational_collection_disabled", " log ",
         '{"changed":false,"disabled_at":%d}' % first["disabled_at"]),
    ]


@pytest.mark.parametrize("extra, message", [
    ({"name": " \t"}, "operational collection name must not be empty"),
    ({"schema_json": ""}, "operational collection schema_json must not be empty"),
    ({"retention_json": ""}, "operational collection retention_json must not be empty"),
    # A policy that retention could never run is refused with the error the run would give.
    ({"retention_json": '{"mode":"keep_last","max_rows":0}'},
     "retention_json max_rows must be greater than zero"),
    ({"retention_json": '{"mode":"keep_last"}'},
     "invalid retention_json: missing field `max_rows` at line 1 column 20"),
    ({"retention_json": '{"mode":"keep_first"}'},
     "invalid retention_json: unknown variant `keep_first`, expected one of `keep_all`, "
     "`purge_before_seconds`, `keep_last` at line 1 column 21"),
    ({"retention_json": '{"mode":"purge_before_seconds","max_age_seconds":0}'},
     "retention_json max_age_seconds must be greater than zero"),
    ({"retention_json": '{"mode":"purge_before_seconds","max_age_seconds":-5}'},
     "retention_json max_age_seconds must be greater than zero"),
    ({"retention_json": "{}", "filter_fields_json": "["},
     "invalid retention_json: missing field `mode` at line 1 column 2"),
    ({"filter_fields_json": ""}, "operational collection filter_fields_json must not be empty"),
    ({"validation_json": "{}", "format_version": 0},
     "invalid validation_json: missing field `format_version` at line 1 column 2"),
    ({"secondary_indexes_json": STATE_INDEXES},
     "secondary index 'by_status' only supports latest_state collections"),
    ({"format_version": -3, "filter_fields_json": "["},
     "operational collection format_version must be positive"),
    ({"filter_fields_json": "["},
     "invalid filter_fields_json: EOF while parsing a list at line 1 column 1"),
])
def test_bad_registrations_are_refused_and_store_nothing(engine, db_path, extra, message):
    with pytest.raises(_tarneldb.InvalidWriteError) as raised:
        fields = {k: v for k, v in extra.items() if k != "name"}
        register(engine, extra.get("name", "log"), "append_only_log", **fields)
    assert str(raised.value) == message
    engine.close()
    assert query(db_path, "SELECT count(*) FROM operational_collections") == [(0,)]
    assert query(db_path, "SELECT count(*) FROM provenance_events") == [(0,)]


def test_register_request_is_checked_before_the_engine(engine):
    with pytest.raises(ValueError, match="^operational collection JSON exceeds maximum size of "
                                         "1048576 bytes$"):
        engine.register_operational_collection(" " * (1024 * 1024 + 1))
    with pytest.raises(ValueError, match="^invalid operational collection JSON: missing field `kind`"):
        engine.register_operational_collection(json.dumps(
            {"name": "x", "schema_json": "{}", "retention_json": "{}", "format_version": 1}))
    with pytest.raises(ValueError, match="filter fields JSON exceeds maximum size"):
        engine.update_operational_collection_filters("x", " " * (1024 * 1024 + 1))
    engine.close()
    with pytest.raises(_tarneldb.TarnelError, match="^engine is closed$"):
        register(engine, "log", "append_only_log")


def test_writes_store_filter_values_index_entries_and_current_rows(engine, db_path):
    register(engine, "log", "append_only_log", filter_fields_json=FILTERS,
             secondary_indexes_json=LOG_INDEXES)
    register(engine, "state", "latest_state", secondary_indexes_json=STATE_INDEXES,
             validation_json=json.dumps({"format_version": 1, "mode": "report_only", "fields": [
                 {"name": "status", "type": "string", "enum": ["open", "done"]}]}))
    node = {"row_id": "r1", "logical_id": "n1", "kind": "Doc", "properties": "{}",
            "source_ref": "src"}
    receipt = submit(engine, append("log", "a", {"actor": "ann", "ts": 10, "extra": 1.5}),
                     append("log", "b", {"actor": 7, "ts": 1.5}),
                     put("state", "s", {"status": "open"}), put("state", "s", {"status": "gone"}),
                     nodes=[node])
    assert receipt["warnings"] == [
        "invalid operational payload for collection 'state' put 's': field 'status' must be one "
        'of ["open","done"]']
    # A latest_state collection refuses appends; the whole request, nodes included, is refused.
    with pytest.raises(_tarneldb.InvalidWriteError,
                       match="^operational collection 'state' is latest_state and only accepts "
                             "Put/Delete$"):
        submit(engine, append("state", "s", {}), nodes=[dict(node, row_id="r2", logical_id="n2")])
    engine.close()
    assert query(db_path, "SELECT logical_id FROM nodes") == [("n1",)]
    assert query(db_path, "SELECT m.record_key, f.field_name, f.string_value, f.integer_value "
                          "FROM operational_filter_values f JOIN operational_mutations m "
                          "ON m.id = f.mutation_id ORDER BY m.mutation_order, f.field_name") == [
        ("a", "actor", "ann", None), ("a", "ts", None, 10)]
    assert query(db_path, "SELECT index_name, subject_kind, record_key, sort_timestamp, slot1_text "
                          "FROM operational_secondary_index_entries ORDER BY index_name") == [
        ("by_actor", "mutation", "a", 10, "ann"),
        ("by_status", "current", "s",
         query(db_path, "SELECT updated_at FROM operational_current")[0][0], "gone")]


def test_enforced_contract_refuses_the_whole_request(engine, db_path):
    contract = json.dumps({"format_version": 1, "mode": "enforce", "additional_properties": False,
                           "fields": [{"name": "n", "type": "integer", "required": True,
                                       "maximum": 2 ** 53}]})
    register(engine, "log", "append_only_log", validation_json=contract)
    cases = [({"n": 2 ** 53 + 1}, "field 'n' must be <= 9007199254740992"),
             ({"n": 1, "zeta": 0, "alpha": 0}, "field 'alpha' is not allowed"),
             ({}, "field 'n' is required"),
             ({"n": 1.0}, "field 'n' must be an integer")]
    for payload, violation in cases:
        with pytest.raises(_tarneldb.InvalidWriteError) as raised:
            submit(engine, append("log", "ok", {"n": 1}), append("log", "k", payload))
        assert str(raised.value) == ("invalid operational payload for collection 'log' append "
                                     "'k': " + violation)
    assert submit(engine, append("log", "k", {"n": 2 ** 53}))["warnings"] == []
    engine.close()
    assert query(db_path, "SELECT record_key, mutation_order FROM operational_mutations") == [
        ("k", 1)]


def test_changing_filters_contract_and_indexes_rebuilds_from_history(engine, db_path):
    register(engine, "log", "append_only_log")
    register(engine, "state", "latest_state")
    submit(engine, append("log", "a", {"actor": "ann", "ts": 5}), append("log", "b", [1]),
           put("state", "s", {"status": "open"}), put("state", "t", {"other": 1}))
    submit(engine, {"type": "delete", "collection": "state", "record_key": "t",
                    "source_ref": "src"})

    record = json.loads(engine.update_operational_collection_filters("log", FILTERS))
    assert record["filter_fields_json"] == FILTERS
    json.loads(engine.update_operational_collection_filters("state", FILTERS))
    record = json.loads(engine.update_operational_collection_secondary_indexes("log", LOG_INDEXES))
    assert record["secondary_indexes_json"] == LOG_INDEXES
    engine.update_operational_collection_secondary_indexes("state", STATE_INDEXES)
    record = json.loads(engine.update_operational_collection_validation("state", ""))
    assert record["validation_json"] == ""

    with pytest.raises(_tarneldb.InvalidWriteError) as raised:
        engine.update_operational_collection_filters("nope", "[")
    assert str(raised.value).startswith("invalid filter_fields_json: ")
    with pytest.raises(_tarneldb.InvalidWriteError,
                       match="^operational collection 'nope' is not registered$"):
        engine.update_operational_collection_secondary_indexes("nope", "[")
    with pytest.raises(_tarneldb.InvalidWriteError,
                       match="^secondary index 'by_actor' only supports append_only_log "
                             "collections$"):
        engine.update_operational_collection_secondary_indexes("state", LOG_INDEXES)
    with pytest.raises(_tarneldb.InvalidWriteError,
                       match="^operational collection filter_fields_json must not be empty$"):
        engine.update_operational_collection_filters("log", "")

    # Later writes use the new configuration.
    submit(engine, append("log", "c", {"actor": "cy", "ts": 9}))
    engine.close()
    assert query(db_path, "SELECT m.record_key, f.field_name FROM operational_filter_values f "
                          "JOIN operational_mutations m ON m.id = f.mutation_id "
                          "ORDER BY m.mutation_order, f.field_name") == [
        ("a", "actor"), ("a", "ts"), ("c", "actor"), ("c", "ts")]
    assert query(db_path, "SELECT index_name, subject_kind, record_key FROM "
                          "operational_secondary_index_entries ORDER BY index_name, record_key") == [
        ("by_actor", "mutation", "a"), ("by_actor", "mutation", "c"),
        ("by_status", "current", "s")]
    events = query(db_path, "SELECT event_type, subject, metadata_json FROM provenance_events "
                            "WHERE event_type NOT LIKE '%registered' ORDER BY rowid")
    assert events == [
        ("operational_collection_filter_fields_updated", "log",
         '{"field_count":2,"inserted_filter_values":2,"mutations_backfilled":2}'),
        ("operational_collection_filter_fields_updated", "state",
         '{"field_count":2,"inserted_filter_values":0,"mutations_backfilled":3}'),
        ("operational_collection_secondary_indexes_updated", "log",
         '{"current_entries_rebuilt":0,"index_count":1,"mutation_entries_rebuilt":1}'),
        ("operational_collection_secondary_indexes_updated", "state",
         '{"current_entries_rebuilt":1,"index_count":1,"mutation_entries_rebuilt":0}'),
        ("operational_collection_validation_updated", "state", '{"has_validation":false}'),
    ]
