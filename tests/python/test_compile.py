"""compile_ast and compile_grouped_ast: exact compiled JSON, and the same answers on a closed engine."""

import pytest

import _tarneldb

ROOT_SQL = (
    "WITH RECURSIVE\\nbase_candidates AS (\\n                    SELECT DISTINCT src.logical_id\\n"
    "                    FROM nodes src\\n                    WHERE src.superseded_at IS NULL\\n"
    "                      AND src.kind = ?1\\n                    LIMIT 25\\n                )\\n"
    "SELECT DISTINCT n.row_id, n.logical_id, n.kind, n.properties, n.content_ref\\n"
    "FROM base_candidates bc\\nJOIN nodes n ON n.logical_id = bc.logical_id\\n"
    "    AND n.superseded_at IS NULL\\nWHERE 1 = 1\\nLIMIT 25"
)

FLAT_AST = '{"root_kind":"Doc"}'
FLAT_JSON = (
    '{"sql":"' + ROOT_SQL + '","binds":[{"type":"text","value":"Doc"}],"shape_hash":4859540756983586462,'
    '"driving_table":"nodes","hints":{"recursion_limit":0,"hard_limit":1000}}'
)

# Slot filters and edge slots are not written; the edge slot still shapes both hashes.
GROUPED_AST = (
    '{"root_kind":"Doc","expansions":[{"slot":"kids","direction":"out","label":"cites","max_depth":2,'
    '"filter":{"type":"filter_kind_eq","kind":"Memo"}}],'
    '"edge_expansions":[{"slot":"links","direction":"in","label":"links","max_depth":9}]}'
)
GROUPED_JSON = (
    '{"root":{"sql":"' + ROOT_SQL + '","binds":[{"type":"text","value":"Doc"}],'
    '"shape_hash":8412940050494251233,"driving_table":"nodes","hints":{"recursion_limit":0,"hard_limit":1000}},'
    '"expansions":[{"slot":"kids","direction":"out","label":"cites","max_depth":2,"filter":null,"edge_filter":null}],'
    '"shape_hash":15916800206747706554,"hints":{"recursion_limit":2,"hard_limit":1000}}'
)

AST_LIMIT = 16 * 1024 * 1024


@pytest.fixture(params=["open", "closed"])
def core(request, tmp_path):
    engine = _tarneldb.EngineCore.open(str(tmp_path / "compile.db"), "warn")
    if request.param == "closed":
        engine.close()
    yield engine
    engine.close()


def test_compile_ast_returns_the_exact_compiled_query(core):
    assert core.compile_ast(FLAT_AST) == FLAT_JSON
    assert core.compile_ast(ast_json=FLAT_AST) == FLAT_JSON


def test_compile_grouped_ast_returns_the_exact_compiled_query(core):
    assert core.compile_grouped_ast(GROUPED_AST) == GROUPED_JSON
    # The flat compile accepts edge slots and gives the same statement as the grouped root.
    flat_with_edges = (
        '{"root_kind":"Doc","edge_expansions":[{"slot":"links","direction":"in","label":"links","max_depth":9}]}'
    )
    assert core.compile_ast(flat_with_edges) == GROUPED_JSON[len('{"root":') : GROUPED_JSON.index(',"expansions"')]


@pytest.mark.parametrize(
    "method, ast, message",
    [
        ("compile_ast", "", "invalid query AST JSON: EOF while parsing a value at line 1 column 0"),
        ("compile_ast", "{}", "invalid query AST JSON: missing field `root_kind` at line 1 column 2"),
        (
            "compile_grouped_ast",
            '{"root_kind":"Doc","steps":[{"type":"traverse","direction":"IN","label":"l","max_depth":1}]}',
            "invalid query AST JSON: unknown variant `IN`, expected `in` or `out` at line 1 column 90",
        ),
        (
            "compile_ast",
            '{"root_kind":"Doc","final_limit":-1}',
            "invalid query AST JSON: invalid value: integer `-1`, expected u64 at line 1 column 35",
        ),
    ],
)
def test_malformed_ast_raises_value_error(core, method, ast, message):
    with pytest.raises(ValueError) as info:
        getattr(core, method)(ast)
    assert str(info.value) == message


@pytest.mark.parametrize("method", ["compile_ast", "compile_grouped_ast"])
def test_ast_size_limit_counts_bytes(core, method):
    at_limit = FLAT_AST + " " * (AST_LIMIT - len(FLAT_AST))
    assert getattr(core, method)(at_limit).startswith("{")
    with pytest.raises(ValueError) as info:
        getattr(core, method)(at_limit + " ")
    assert str(info.value) == "AST JSON exceeds maximum size of 16777216 bytes"
    # Two-byte characters count twice: fewer characters than the limit, more bytes.
    with pytest.raises(ValueError) as info:
        getattr(core, method)("\u00e9" * (AST_LIMIT // 2 + 1))
    assert str(info.value) == "AST JSON exceeds maximum size of 16777216 bytes"


def slots(count, depth=1):
    items = ",".join(f'["s{i}","out","l",{depth}]' for i in range(count))
    return '{"root_kind":"Doc","expansions":[' + items + "]}"


@pytest.mark.parametrize(
    "method, ast, message",
    [
        ("compile_ast", slots(1), "flat query compilation does not support expansions; use compile_grouped"),
        (
            "compile_ast",
            '{"root_kind":"Doc","steps":[["semantic_search","a",1],["raw_vector_search",[1],1]]}',
            "query AST contains both SemanticSearch and RawVectorSearch steps; these surfaces are mutually exclusive",
        ),
        ("compile_grouped_ast", slots(9), "too many expansion slots: max 8, got 9"),
        ("compile_grouped_ast", slots(1, 51), "traversal depth 51 exceeds maximum of 50"),
        (
            "compile_grouped_ast",
            '{"root_kind":"Doc","expansions":[["x","out","l",1]],"edge_expansions":[["x","in","l",1]]}',
            "duplicate expansion slot name: x",
        ),
    ],
)
def test_refused_ast_raises_compile_error(core, method, ast, message):
    with pytest.raises(_tarneldb.CompileError) as info:
        getattr(core, method)(ast)
    assert str(info.value) == message
    assert isinstance(info.value, _tarneldb.TarnelError)


def test_slot_limits_at_their_bounds(core):
    assert core.compile_grouped_ast(slots(8, 50)).startswith('{"root":')


def test_argument_binding(core):
    with pytest.raises(TypeError) as info:
        core.compile_ast(1)
    assert str(info.value) == "argument 'ast_json': 'int' object is not an instance of 'str'"
    with pytest.raises(TypeError) as info:
        core.compile_grouped_ast()
    assert str(info.value) == "EngineCore.compile_grouped_ast() missing 1 required positional argument: 'ast_json'"
    for name in ("compile_ast", "compile_grouped_ast"):
        method = getattr(_tarneldb.EngineCore, name)
        assert method.__text_signature__ == "($self, ast_json)"
        assert method.__doc__ is None
