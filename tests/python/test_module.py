"""The _tarneldb module itself: its attributes, exception classes, functions and import rules."""

import json
import os
import re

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
    assert _tarneldb.__version__ == "0.5.6"


@pytest.mark.parametrize("name", ["TarnelError", *SUBCLASSES])
def test_exception_class_shape(name):
    cls = getattr(_tarneldb, name)
    assert (cls.__module__, cls.__name__, cls.__qualname__) == ("_tarneldb", name, name)
    assert cls.__doc__ is None
    expected_base = Exception if name == "TarnelError" else _tarneldb.TarnelError
    assert cls.__bases__ == (expected_base,)
    # Our IoError is our own class, unrelated to the interpreter's I/O errors.
    assert not issubclass(cls, OSError)


def test_engine_core_is_a_class_python_cannot_instantiate():
    cls = _tarneldb.EngineCore
    assert isinstance(cls, type)
    assert (cls.__module__, cls.__name__) == ("_tarneldb", "EngineCore")
    assert cls.__doc__ is None
    with pytest.raises(TypeError):
        cls()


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
