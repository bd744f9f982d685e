"""execute_search end to end: chunk text written through submit_write, searched in each mode."""

import json

import pytest

import _tarneldb


@pytest.fixture
def core(tmp_path):
    engine = _tarneldb.EngineCore.open(str(tmp_path / "search.db"), "warn")
    nodes = [
        {"row_id": "row-a", "logical_id": "a", "kind": "Doc", "properties": '{"status":"open"}', "content_ref": "blob:a"},
        {"row_id": "row-b", "logical_id": "b", "kind": "Doc", "properties": '{"status":"closed"}'},
        {"row_id": "row-m", "logical_id": "m", "kind": "Memo", "properties": "{}"},
    ]
    chunks = [
        {"id": "chunk-a", "node_logical_id": "a", "text_content": "quarterly budget report"},
        {"id": "chunk-b", "node_logical_id": "b", "text_content": "annual budget summary"},
        {"id": "chunk-m", "node_logical_id": "m", "text_content": "budget memo"},
    ]
    engine.submit_write(json.dumps({"label": "docs", "nodes": nodes, "chunks": chunks}))
    yield engine
    engine.close()


def search(core, strict, mode="text_search", **extra):
    request = {"root_kind": "Doc", "strict_query": strict, "mode": mode, "limit": 10, **extra}
    return json.loads(core.execute_search(json.dumps(request)))


def normalized(rows):
    """The response with the two values that depend on ranking and the clock checked and set aside."""
    for hit in rows["hits"]:
        assert isinstance(hit.pop("score"), float)
        assert isinstance(hit.pop("written_at"), int)
    return rows


def test_text_search_returns_chunk_hits(core):
    rows = normalized(search(core, "quarterly", filters=[{"type": "filter_content_ref_not_null"}]))
    assert rows == {
        "hits": [
            {
                "node": {
                    "row_id": "row-a",
                    "logical_id": "a",
                    "kind": "Doc",
                    "properties": '{"status":"open"}',
                    "content_ref": "blob:a",
                    "last_accessed_at": None,
                },
                "modality": "text",
                "source": "chunk",
                "match_mode": "strict",
                "snippet": "[quarterly] budget report",
                "projection_row_id": "chunk-a",
                "vector_distance": None,
                "attribution": None,
            }
        ],
        "was_degraded": False,
        "fallback_used": False,
        "strict_hit_count": 1,
        "relaxed_hit_count": 0,
        "vector_hit_count": 0,
    }


def test_a_word_repeated_many_times_is_answered_like_the_word(core):
    # FTS5 ranks and cuts snippets at a cost that grows with the square of the number of phrases
    # matching one place: before repeats were left out of the search, this text ran for hours.
    once = normalized(search(core, "budget", attribution_requested=True))
    repeated = normalized(search(core, " ".join(["budget"] * 100_000), attribution_requested=True))
    assert repeated == once
    assert sorted(h["node"]["logical_id"] for h in once["hits"]) == ["a", "b"]


def test_filters_and_root_kind_narrow_the_hits(core):
    assert sorted(h["node"]["logical_id"] for h in search(core, "budget")["hits"]) == ["a", "b"]
    assert sorted(h["node"]["logical_id"] for h in search(core, "budget", root_kind="")["hits"]) == ["a", "b", "m"]
    fused = search(core, "budget", filters=[{"type": "filter_json_fused_text_eq", "path": "$.status", "value": "closed"}])
    residual = search(core, "budget", filters=[{"value": "closed", "path": "$.status", "type": "filter_json_text_eq"}])
    assert [h["node"]["logical_id"] for h in fused["hits"]] == ["b"]
    assert [h["node"]["logical_id"] for h in residual["hits"]] == ["b"]
    empty_in = search(core, "budget", filters=[{"type": "filter_json_fused_text_in", "path": "$.status", "values": []}])
    assert empty_in["hits"] == []


def test_attribution_is_null_unless_requested(core):
    plain = search(core, "budget")["hits"]
    assert len(plain) == 2 and all(h["attribution"] is None for h in plain)
    hits = search(core, "budget", attribution_requested=True)["hits"]
    assert hits and all(h["attribution"] == {"matched_paths": ["text_content"]} for h in hits)


def test_modes_and_fallback(core):
    # Without a query embedder "search" answers like "text_search".
    assert normalized(search(core, "budget", mode="search")) == normalized(search(core, "budget"))
    # "text_search" ignores relaxed_query; its own relaxed branch comes from the strict query.
    relaxed = search(core, "quarterly nothing", relaxed_query="annual")
    assert [(h["node"]["logical_id"], h["match_mode"]) for h in relaxed["hits"]] == [("a", "relaxed")]
    assert relaxed["fallback_used"] is True and relaxed["relaxed_hit_count"] == 1
    # "fallback_search" uses exactly the relaxed query, and only when one is given.
    fallback = search(core, "", mode="fallback_search", relaxed_query="annual")
    assert [(h["node"]["logical_id"], h["match_mode"]) for h in fallback["hits"]] == [("b", "relaxed")]
    assert fallback["fallback_used"] is True and fallback["strict_hit_count"] == 0
    none = search(core, "nothing", mode="fallback_search")
    assert (none["hits"], none["fallback_used"], none["relaxed_hit_count"]) == ([], False, 0)
    zero = search(core, "budget", limit=0)
    assert (zero["hits"], zero["fallback_used"], zero["strict_hit_count"]) == ([], False, 0)


def test_request_errors(core):
    with pytest.raises(ValueError) as info:
        core.execute_search("not json")
    assert str(info.value) == "search request parse: expected ident at line 1 column 2"
    with pytest.raises(ValueError) as info:
        core.execute_search('{"root_kind":"Doc","strict_query":"a","mode":"search"}')
    assert str(info.value) == "search request parse: missing field `limit` at line 1 column 54"
    # No size limit: a request padded past 16 MiB is read like any other.
    big = json.dumps({"root_kind": "Doc", "strict_query": "budget", "mode": "text_search", "limit": 10})
    assert len(json.loads(core.execute_search(big + " " * (16 * 1024 * 1024)))["hits"]) == 2
    core.close()
    with pytest.raises(_tarneldb.TarnelError) as info:
        core.execute_search("not json")
    assert str(info.value) == "engine is closed"
    with pytest.raises(TypeError):
        core.execute_search(request_json=None)


def test_method_signature():
    method = _tarneldb.EngineCore.execute_search
    assert method.__text_signature__ == "($self, request_json)"
    assert method.__doc__ == (
        "Execute an adaptive or fallback text search and return the serialized\n"
        "[`search_ffi::PySearchRows`] as a JSON string. The `request_json`\n"
        "envelope is a [`search_ffi::PySearchRequest`] (mode, strict\n"
        "query, optional relaxed query, filters, limit, attribution flag)."
    )
