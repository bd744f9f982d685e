"""The _tarneldb module itself: its attributes, exception classes, functions and import rules."""

import contextlib
import importlib.metadata
import json
import os
import re
import sqlite3

import pytest

import _tarneldb

SUBCLASSES = [
    "SqliteError",
    "SchemaError",
    "InvalidWriteError",
    "CapabilityMissingError",
    "WriterRejectedError",
    "WriterTimedOutError",
    "BridgeError",
    "DatabaseLockedError",
    "IoError",
    "CompileError",
]

PRESETS = {
    "recall-optimized-english": "porter unicode61 remove_diacritics 2",
    "precision-optimized": "unicode61 remove_diacritics 2",
    "global-cjk": "icu",
    "substring-trigram": "trigram",
    "source-code": "unicode61 tokenchars '._-$@'",
}

ULID = re.compile(r"^[0-9A-HJKMNP-TV-Z]{26}$")
ROW_ID = re.compile(r"^([0-9a-f]{16})-([0-9a-f]{8})-([0-9a-f]{16})$")


def test_module_attributes_in_order():
    assert _tarneldb.__all__ == [
        "EngineCore",
        "TarnelError",
        *SUBCLASSES,
        "new_id",
        "new_row_id",
        "list_tokenizer_presets",
        "__version__",
    ]
    assert all(hasattr(_tarneldb, name) for name in _tarneldb.__all__)
    assert _tarneldb.__doc__ == ""
    # The module tells the version of the package installed, which pip read from the same line
    # of pyproject.toml the build did.
    assert _tarneldb.__version__ == importlib.metadata.version("tarneldb")


@pytest.mark.parametrize("name", ["TarnelError", *SUBCLASSES])
def test_exception_class_shape(name):
    cls = getattr(_tarneldb, name)
    assert (cls.__module__, cls.__name__, cls.__qualname__) == ("_tarneldb", name, name)
    assert cls.__doc__ is None
    expected_base = Exception if name == "TarnelError" else _tarneldb.TarnelError
    assert cls.__bases__ == (expected_base,)
    # Our IoError is our own class, unrelated to the interpreter's I/O errors.
    assert not issubclass(cls, OSError)


def test_result_that_cannot_be_written_raises_its_methods_class(tmp_path):
    """Each method family reports a result holding stored text that is not UTF-8 in its own
    words: the query and property-schema methods as ValueError, search and the admin entry points
    as BridgeError."""
    path = str(tmp_path / "bad.db")
    core = _tarneldb.EngineCore.open(path, "warn")
    core.submit_write(json.dumps({
        "label": "l",
        "nodes": [{"row_id": "r", "logical_id": "a", "kind": "Doc", "properties": "{}"}],
        "chunks": [{"id": "c", "node_logical_id": "a", "text_content": "budget"}],
    }))
    core.set_fts_profile(json.dumps({"kind": "Doc", "tokenizer": "unicode61"}))
    core.register_fts_property_schema("Doc", '["$.t"]')
    core.close()
    with contextlib.closing(sqlite3.connect(path)) as conn, conn:
        conn.execute("UPDATE nodes SET properties = CAST(x'7b2274223a22ff227d' AS TEXT)")
        conn.execute("UPDATE projection_profiles SET config_json = "
                     "CAST(x'7b22746f6b656e697a6572223a22ff227d' AS TEXT)")
        conn.execute("UPDATE fts_property_schemas SET separator = CAST(x'ff' AS TEXT)")
    search = {"root_kind": "Doc", "strict_query": "budget", "mode": "text_search", "limit": 5}
    value, bridge = ValueError, _tarneldb.BridgeError
    cases = [
        (lambda c: c.execute_ast('{"root_kind":"Doc"}'), value, "failed to serialize payload"),
        (lambda c: c.execute_grouped_ast('{"root_kind":"Doc","steps":[],"expansions":[]}'),
         value, "failed to serialize payload"),
        (lambda c: c.describe_fts_property_schema("Doc"), value, "failed to serialize payload"),
        (lambda c: c.list_fts_property_schemas(), value, "failed to serialize payload"),
        (lambda c: c.execute_search(json.dumps(search)), bridge, "search response serialize"),
        (lambda c: c.get_fts_profile("Doc"), bridge, "admin response serialize"),
        (lambda c: c.describe_kind("Doc"), bridge, "admin response serialize"),
    ]
    with _tarneldb.EngineCore.open(path, "warn") as core:
        for call, cls, prefix in cases:
            with pytest.raises(cls) as info:
                call(core)
            assert (type(info.value), str(info.value)) == (
                cls, prefix + ": text is not valid UTF-8")


def test_engine_core_is_a_class_python_cannot_instantiate():
    cls = _tarneldb.EngineCore
    assert isinstance(cls, type)
    assert (cls.__module__, cls.__name__) == ("_tarneldb", "EngineCore")
    assert cls.__doc__ is None
    with pytest.raises(TypeError):
        cls()


METHOD_ORDER = """
open close telemetry_snapshot __enter__ __exit__ compile_ast compile_grouped_ast explain_ast
execute_ast execute_search execute_grouped_ast submit_write touch_last_accessed check_integrity
check_semantics rebuild_projections rebuild_missing_projections restore_vector_profiles
regenerate_vector_embeddings trace_source excise_source restore_logical_id purge_logical_id
safe_export register_fts_property_schema register_fts_property_schema_with_entries
register_fts_property_schema_async get_property_fts_rebuild_progress describe_fts_property_schema
list_fts_property_schemas remove_fts_property_schema register_operational_collection
describe_operational_collection update_operational_collection_filters
update_operational_collection_validation update_operational_collection_secondary_indexes
trace_operational_collection read_operational_collection rebuild_operational_current
validate_operational_collection_history rebuild_operational_secondary_indexes
plan_operational_retention run_operational_retention disable_operational_collection
compact_operational_collection purge_operational_collection purge_provenance_events
set_fts_profile get_fts_profile set_vec_profile configure_embedding get_vec_profile
preview_projection_impact configure_vec_kind get_vec_index_status drain_vector_projection
capabilities current_config describe_kind configure_vec_kinds
""".split()


def test_engine_core_method_table_order():
    methods = [name for name, value in vars(_tarneldb.EngineCore).items()
               if isinstance(value, staticmethod) or type(value).__name__ == "method_descriptor"]
    assert len(METHOD_ORDER) == 60
    assert methods == METHOD_ORDER


# The methods that write nothing to the database, so that a hold of the writes cannot meet them.
# Every other method must be a case of the table in tests/cpp/engine/writes_in_a_hold_test.cpp,
# which holds each to waiting out a hold within its bound.
WRITES_NOTHING = set("""
open close telemetry_snapshot __enter__ __exit__ compile_ast compile_grouped_ast explain_ast
execute_ast execute_search execute_grouped_ast check_integrity check_semantics trace_source
safe_export get_property_fts_rebuild_progress describe_fts_property_schema
list_fts_property_schemas describe_operational_collection trace_operational_collection
read_operational_collection validate_operational_collection_history plan_operational_retention
get_fts_profile get_vec_profile preview_projection_impact get_vec_index_status capabilities
current_config describe_kind
""".split())

HOLD_TABLE = os.path.join(os.path.dirname(__file__), "..", "cpp", "engine",
                          "writes_in_a_hold_test.cpp")


def test_every_method_that_writes_is_held_to_waiting_out_a_hold():
    with open(HOLD_TABLE, encoding="utf-8") as f:
        table = set(re.findall(r'^\s*\{"([a-z_]+)",', f.read(), re.MULTILINE))
    writing = set(METHOD_ORDER) - WRITES_NOTHING
    assert writing - table == set(), "methods that write, missing from the hold table"
    assert table - writing == set(), "cases of the hold table that are no method that writes"


@pytest.mark.parametrize(
    "name, doc",
    [
        ("new_id", None),
        ("new_row_id", None),
        (
            "list_tokenizer_presets",
            "Return the well-known tokenizer presets mapped to their FTS5 tokenizer\n"
            "strings. This is the single source of truth for the Python SDK \u2014\n"
            "`tarneldb._admin.TOKENIZER_PRESETS` is computed from this function at\n"
            "module load time.",
        ),
    ],
)
def test_functions_take_no_arguments(name, doc):
    function = getattr(_tarneldb, name)
    assert function.__text_signature__ == "()"
    assert function.__doc__ == doc
    assert function.__module__ == "_tarneldb"
    with pytest.raises(TypeError):
        function(1)
    with pytest.raises(TypeError):
        function(x=1)


def test_new_id_is_a_fresh_ulid():
    ids = [_tarneldb.new_id() for _ in range(50)]
    assert all(ULID.match(i) for i in ids), ids
    assert len(set(ids)) == len(ids)


def test_new_row_id_counter_advances_by_one():
    first, second = _tarneldb.new_row_id(), _tarneldb.new_row_id()
    a, b = ROW_ID.match(first), ROW_ID.match(second)
    assert a and b, (first, second)
    assert int(b.group(3), 16) == int(a.group(3), 16) + 1
    assert int(a.group(1), 16) > 1_600_000_000  # Unix seconds, not some other clock
    assert int(a.group(2), 16) < 1_000_000_000  # sub-second nanoseconds


def test_first_row_id_of_a_process_has_counter_zero(run_python):
    out = run_python("import _tarneldb; print(_tarneldb.new_row_id())").stdout.strip()
    assert ROW_ID.match(out), out
    assert out.endswith("-" + "0" * 16)


def test_list_tokenizer_presets_returns_a_new_dict_each_call():
    first = _tarneldb.list_tokenizer_presets()
    assert first == PRESETS
    first["recall-optimized-english"] = "changed"
    del first["global-cjk"]
    second = _tarneldb.list_tokenizer_presets()
    assert second is not first
    assert second == PRESETS


def test_second_import_in_one_process_fails(run_python):
    proc = run_python(
        """
        import sys
        import _tarneldb
        del sys.modules["_tarneldb"]
        try:
            import _tarneldb
        except ImportError as e:
            print("refused:", e)
        else:
            print("imported twice")
        """
    )
    assert proc.stdout.startswith("refused: Failed to initialize python logging"), proc.stdout


# The module body logs where it found sqlite-vec: a real event, crossing the bridge like any engine
# event. Whether it reaches Python depends on the logger's level when its target first logs.
@pytest.mark.parametrize("logger_level, delivered", [("DEBUG", True), ("INFO", False)])
def test_log_events_become_logging_records(run_python, logger_level, delivered):
    proc = run_python(
        f"""
        import json, logging, os
        records = []
        class Capture(logging.Handler):
            def emit(self, record):
                records.append(record)
        logging.getLogger().addHandler(Capture())
        logging.getLogger().setLevel(logging.DEBUG)
        logging.getLogger("tarneldb_binding").setLevel(logging.{logger_level})
        import _tarneldb
        print(json.dumps({{
            "module_dir": os.path.dirname(_tarneldb.__file__),
            "records": [
                {{"name": r.name, "levelno": r.levelno, "message": r.getMessage(),
                  "pathname": r.pathname, "lineno": r.lineno, "args": r.args}}
                for r in records if r.name.startswith("tarneldb")
            ],
        }}))
        """
    )
    out = json.loads(proc.stdout)
    if not delivered:
        assert out["records"] == []
        return
    [record] = out["records"]
    vec_path = os.path.join(out["module_dir"], "_tarneldb.libs", "vec0.so")
    assert record["name"] == "tarneldb_binding.python"
    assert record["levelno"] == 10
    assert record["message"] == f"sqlite-vec extension located path={vec_path}"
    assert os.path.isfile(vec_path)
    assert record["pathname"].endswith("module.cpp")
    assert record["lineno"] > 0
    assert record["args"] == []
