"""execute_ast, execute_grouped_ast and explain_ast end to end: write a small graph, read it back."""

import json

import pytest

import _tarneldb

PROPS = {"a": '{"title":"alpha","n":1}', "b": '{"title":"beta","n":2}', "c": '{"title":"gamma","n":3}'}


def node(logical_id, kind="Doc", content_ref=None):
    item = {"row_id": "row-" + logical_id, "logical_id": logical_id, "kind": kind, "properties": PROPS.get(logical_id, "{}")}
    if content_ref is not None:
        item["content_ref"] = content_ref
    return item


def edge(logical_id, source, target, properties="{}"):
    return {
        "row_id": "row-" + logical_id,
        "logical_id": logical_id,
        "source_logical_id": source,
        "target_logical_id": target,
        "kind": "cites",
        "properties": properties,
    }


def node_row(logical_id, kind="Doc", content_ref=None):
    return {
        "row_id": "row-" + logical_id,
        "logical_id": logical_id,
        "kind": kind,
        "properties": PROPS.get(logical_id, "{}"),
        "content_ref": content_ref,
        "last_accessed_at": None,
    }


@pytest.fixture
def core(tmp_path):
    engine = _tarneldb.EngineCore.open(str(tmp_path / "query.db"), "warn")
    engine.submit_write(
        json.dumps(
            {
                "label": "graph",
                "nodes": [node("a", content_ref="blob:a"), node("b"), node("c"), node("m", kind="Memo")],
                "edges": [edge("e1", "a", "b", '{"w":1}'), edge("e2", "a", "c", '{"w":5}')],
            }
        )
    )
    yield engine
    engine.close()


def by_id(logical_id):
    return {"type": "filter_logical_id_eq", "logical_id": logical_id}


def ast(*steps, **extra):
    return json.dumps({"root_kind": "Doc", "steps": list(steps), **extra})


def test_execute_ast_returns_exact_rows(core):
    text = core.execute_ast(ast(by_id("a")))
    assert text == json.dumps(
        {"nodes": [node_row("a", content_ref="blob:a")], "runs": [], "steps": [], "actions": [], "was_degraded": False},
        separators=(",", ":"),
    )
    rows = json.loads(core.execute_ast(ast({"type": "filter_json_integer_gte", "path": "$.n", "value": 2})))
    assert sorted(n["logical_id"] for n in rows["nodes"]) == ["b", "c"]
    # Only edge slots: the root query runs and nothing of the slots comes back.
    only_edges = ast(by_id("b"), edge_expansions=[{"slot": "x", "direction": "out", "label": "cites", "max_depth": 1}])
    assert json.loads(core.execute_ast(only_edges))["nodes"] == [node_row("b")]


def test_execute_ast_traverses_and_limits(core):
    rows = json.loads(core.execute_ast(ast(by_id("a"), {"type": "traverse", "direction": "out", "label": "cites", "max_depth": 1})))
    assert sorted(n["logical_id"] for n in rows["nodes"]) == ["a", "b", "c"]
    limited = json.loads(core.execute_ast(ast(final_limit=1)))
    assert len(limited["nodes"]) == 1


@pytest.mark.parametrize("depth, reached, slot", [
    (0, ["a"], []),  # the walk takes no step: the start node alone, and no slot row
    (1, ["a", "b", "c"], ["b", "c"]),
    (50, ["a", "b", "c"], ["b", "c"]),
])
def test_traversal_depths_from_0_to_50(core, depth, reached, slot):
    walk = {"type": "traverse", "direction": "out", "label": "cites", "max_depth": depth}
    rows = json.loads(core.execute_ast(ast(by_id("a"), walk)))
    assert sorted(n["logical_id"] for n in rows["nodes"]) == reached
    expansion = {"slot": "s", "direction": "out", "label": "cites", "max_depth": depth}
    grouped = json.loads(core.execute_grouped_ast(ast(by_id("a"), expansions=[expansion])))
    assert [n["logical_id"] for n in grouped["expansions"][0]["roots"][0]["nodes"]] == slot


def test_traversal_deeper_than_50_is_refused(core):
    walk = {"type": "traverse", "direction": "out", "label": "cites", "max_depth": 51}
    with pytest.raises(_tarneldb.CompileError, match="^traversal depth 51 exceeds maximum of 50$"):
        core.execute_ast(ast(by_id("a"), walk))


def test_execute_grouped_ast_expands_each_root(core):
    grouped = ast(
        {"type": "filter_json_integer_lte", "path": "$.n", "value": 2},
        expansions=[
            {"slot": "cited", "direction": "out", "label": "cites", "max_depth": 1},
            {
                "slot": "heavy",
                "direction": "out",
                "label": "cites",
                "max_depth": 1,
                "edge_filter": {"type": "edge_property_compare", "path": "$.w", "op": "gt", "value": 2},
            },
        ],
        edge_expansions=[{"slot": "edges", "direction": "out", "label": "cites", "max_depth": 1}],
    )
    rows = json.loads(core.execute_grouped_ast(grouped))
    roots = [n["logical_id"] for n in rows["roots"]]
    assert sorted(roots) == ["a", "b"]
    assert rows["was_degraded"] is False
    cited = {r["root_logical_id"]: [n["logical_id"] for n in r["nodes"]] for r in rows["expansions"][0]["roots"]}
    heavy = {r["root_logical_id"]: [n["logical_id"] for n in r["nodes"]] for r in rows["expansions"][1]["roots"]}
    assert [s["slot"] for s in rows["expansions"]] == ["cited", "heavy"]
    assert cited == {"a": ["b", "c"], "b": []}
    assert heavy == {"a": ["c"], "b": []}
    edges = {r["root_logical_id"]: r["pairs"] for r in rows["edge_expansions"][0]["roots"]}
    assert edges["b"] == []
    assert [(p["edge"]["logical_id"], p["endpoint"]["logical_id"]) for p in edges["a"]] == [("e1", "b"), ("e2", "c")]
    assert edges["a"][0]["edge"] == {
        "row_id": "row-e1",
        "logical_id": "e1",
        "source_logical_id": "a",
        "target_logical_id": "b",
        "kind": "cites",
        "properties": '{"w":1}',
        "source_ref": None,
        "confidence": None,
    }


def test_explain_ast_reports_the_wrapped_statement_and_cache_state(core):
    query = ast(by_id("a"))
    compiled = json.loads(core.compile_ast(query))
    plan = core.explain_ast(query)
    wrapped = (
        "SELECT q.row_id, q.logical_id, q.kind, q.properties, q.content_ref, am.last_accessed_at FROM ("
        + compiled["sql"]
        + ") q LEFT JOIN node_access_metadata am ON am.logical_id = q.logical_id"
    )
    expected = {
        "sql": wrapped,
        "bind_count": len(compiled["binds"]),
        "driving_table": "nodes",
        "shape_hash": compiled["shape_hash"],
        "cache_hit": False,
    }
    assert plan == json.dumps(expected, separators=(",", ":"))
    assert core.explain_ast(query) == plan
    # The same shape with another value counts as the same query.
    core.execute_ast(ast(by_id("b")))
    assert json.loads(core.explain_ast(query))["cache_hit"] is True
    assert json.loads(core.explain_ast(query))["cache_hit"] is True


@pytest.mark.parametrize("method", ["execute_ast", "explain_ast", "execute_grouped_ast"])
def test_closed_engine_reports_parse_and_compile_errors_first(core, method):
    core.close()
    call = getattr(core, method)
    with pytest.raises(ValueError) as info:
        call("{")
    assert str(info.value) == "invalid query AST JSON: EOF while parsing an object at line 1 column 1"
    if method != "execute_grouped_ast":
        with pytest.raises(_tarneldb.CompileError):
            call(ast(expansions=[{"slot": "s", "direction": "out", "label": "l", "max_depth": 1}]))
    with pytest.raises(_tarneldb.TarnelError) as info:
        call(ast())
    assert type(info.value) is _tarneldb.TarnelError
    assert str(info.value) == "engine is closed"


@pytest.mark.parametrize(
    "extra, steps, error",
    [
        ({"final_limit": 2**63 - 1}, [], None),
        ({"final_limit": 2**63}, [], "final_limit 9223372036854775808 exceeds maximum of 9223372036854775807"),
        ({"final_limit": 2**64 - 1}, [], "final_limit 18446744073709551615 exceeds maximum of 9223372036854775807"),
        ({}, [{"type": "text_search", "query": "alpha", "limit": 2**63}],
         "limit 9223372036854775808 exceeds maximum of 9223372036854775807"),
    ],
)
def test_limits_beyond_the_signed_64_bit_range_are_refused(core, extra, steps, error):
    text = ast(*steps, **extra)
    grouped = json.dumps({"root_kind": "Doc", "steps": steps, **extra,
                          "expansions": [{"slot": "s", "direction": "out", "label": "cites", "max_depth": 1}]})
    for call in (lambda: core.execute_ast(text), lambda: core.compile_ast(text),
                 lambda: core.execute_grouped_ast(grouped)):
        if error is None:
            call()
            continue
        with pytest.raises(_tarneldb.CompileError) as info:
            call()
        assert str(info.value) == error
    if error is None:
        assert len(json.loads(core.execute_ast(text))["nodes"]) == 3


def test_execute_ast_refuses_node_slots(core):
    with pytest.raises(_tarneldb.CompileError) as info:
        core.execute_ast(ast(expansions=[{"slot": "s", "direction": "out", "label": "l", "max_depth": 1}]))
    assert str(info.value) == "flat query compilation does not support expansions; use compile_grouped"


def test_last_access_comes_back_with_the_node(core):
    core.touch_last_accessed(json.dumps({"logical_ids": ["b"], "touched_at": 1234}))
    rows = json.loads(core.execute_ast(ast(by_id("b"))))
    assert rows["nodes"] == [{**node_row("b"), "last_accessed_at": 1234}]
