"""Vector administration from Python: embedding profiles, vector index kinds, vector profiles,
status, the request formats and their errors, and the embedder-bound methods."""

import json
import logging

import pytest

import _tarneldb

NOT_CONFIGURED = (
    "embedder not configured: open the Engine with a non-None EmbedderChoice to regenerate "
    "vector embeddings"
)
REGENERATION = {"kind": "Doc", "profile": "p", "chunking_policy": "c", "preprocessing_policy": "n"}


@pytest.fixture
def core(tmp_path):
    engine = _tarneldb.EngineCore.open(str(tmp_path / "vectors.db"), "warn", vector_dimension=3)
    yield engine
    engine.close()


def write_docs(core, ids, kind="Doc", vectors=None):
    nodes = [{"row_id": "r-" + i, "logical_id": i, "kind": kind, "properties": "{}"} for i in ids]
    chunks = [{"id": "c-" + i, "node_logical_id": i, "text_content": "text " + i} for i in ids]
    vec_inserts = [{"chunk_id": "c-" + i, "embedding": v} for i, v in (vectors or {}).items()]
    core.submit_write(
        json.dumps({"label": "w", "nodes": nodes, "chunks": chunks, "vec_inserts": vec_inserts})
    )


def status(core, kind):
    return json.loads(core.get_vec_index_status(kind))


def test_configured_index_answers_nearest_neighbours(core):
    with pytest.raises(_tarneldb.TarnelError) as refused:
        core.configure_vec_kind(json.dumps({"kind": "Doc"}))
    assert str(refused.value) == (
        "no active embedding profile configured; call configure_embedding first"
    )
    assert json.loads(core.configure_embedding(json.dumps({"model_identity": "m", "dimensions": 3}))) == {
        "outcome": "activated",
        "profile_id": 1,
    }
    write_docs(core, ["a", "b"])
    assert core.configure_vec_kind(json.dumps({"kind": "Doc"})) == (
        '{"kind":"Doc","enqueued_backfill_rows":2,"was_already_enabled":false}'
    )
    assert core.get_vec_index_status("Doc") == (
        '{"kind":"Doc","enabled":true,"state":"fresh","pending_incremental":0,'
        '"pending_backfill":2,"last_error":null,"last_completed_at":null,"embedding_identity":"m"}'
    )
    # Chunks written after enabling are queued as incremental work; explicit vectors are stored.
    write_docs(core, ["c", "d"], vectors={"c": [1.0, 0.0, 0.0], "d": [0.0, 1.0, 0.0]})
    assert status(core, "Doc")["pending_incremental"] == 2

    def nearest(step):
        rows = json.loads(core.execute_ast(json.dumps({"root_kind": "Doc", "steps": [step]})))
        assert rows["was_degraded"] is False
        return [n["logical_id"] for n in rows["nodes"]]

    assert nearest({"type": "raw_vector_search", "vector": [0.1, 0.9, 0.0], "limit": 2}) == ["d", "c"]
    assert nearest({"type": "vector_search", "query": "[0.9, 0.1, 0.0]", "limit": 1}) == ["c"]
    with pytest.raises(_tarneldb.TarnelError) as mismatch:
        nearest({"type": "raw_vector_search", "vector": [0.1, 0.9], "limit": 2})
    assert str(mismatch.value) == "vector dimension mismatch: expected 3, got 2"

    profile = json.loads(core.get_vec_profile("Doc"))
    assert (profile["model_identity"], profile["model_version"], profile["dimensions"]) == ("", None, 3)


@pytest.mark.parametrize("step_type", ["raw_vector_search", "semantic_search"])
def test_a_kind_without_a_vector_index_is_refused_with_advice_a_python_caller_can_follow(
        core, step_type):
    core.configure_embedding(json.dumps({"model_identity": "m", "dimensions": 3}))
    write_docs(core, ["a"], vectors={"a": [1.0, 0.0, 0.0]})
    step = ({"type": step_type, "vector": [1.0, 0.0, 0.0], "limit": 1}
            if step_type == "raw_vector_search" else {"type": step_type, "text": "a", "limit": 1})

    def search(kind):
        return json.loads(core.execute_ast(json.dumps({"root_kind": kind, "steps": [step]})))

    with pytest.raises(_tarneldb.TarnelError) as refused:
        search("")
    # An empty root kind names no kind: no advice to index a kind called "".
    assert str(refused.value) == (
        'a vector search needs a root_kind: semantic_search and raw_vector_search read the vector '
        'table of that one kind, and root_kind "" names none; search each vector-indexed kind '
        'with its own call')
    with pytest.raises(_tarneldb.TarnelError) as refused:
        search("Doc")
    advice = ('call configure_vec_kind(json.dumps({"kind": "Doc", "source": "chunks"})) before '
              'running semantic_search/raw_vector_search')
    assert str(refused.value) == 'kind "Doc" is not vector-indexed; ' + advice
    # The advice is the module's own call: following it word for word indexes the kind.
    eval(advice.removeprefix("call ").split(" before")[0], {"json": json},
         {"configure_vec_kind": core.configure_vec_kind})
    # (A semantic search then degrades: an engine opened from Python has no query embedder.)
    assert search("Doc")["was_degraded"] is (step_type == "semantic_search")


def test_searching_a_kind_before_its_vector_table_exists_logs_no_sqlite_error(core, caplog):
    write_docs(core, ["a"])
    step = {"type": "vector_search", "query": "[0.1, 0.2, 0.3]", "limit": 2}

    def search():
        return json.loads(core.execute_ast(json.dumps({"root_kind": "Doc", "steps": [step]})))

    with caplog.at_level(logging.DEBUG):
        assert search()["was_degraded"] and search()["was_degraded"]
        core.configure_embedding(json.dumps({"model_identity": "m", "dimensions": 3}))
        core.configure_vec_kind(json.dumps({"kind": "Doc"}))
        core.submit_write(json.dumps(
            {"label": "v", "vec_inserts": [{"chunk_id": "c-a", "embedding": [0.1, 0.2, 0.3]}]}))
        # The first search once the table exists, on connections that had not seen it yet.
        assert [n["logical_id"] for n in search()["nodes"]] == ["a"]
    # Only the engine's own once-per-engine notice; nothing from SQLite.
    assert [(r.levelname, r.name, r.getMessage()) for r in caplog.records
            if r.levelno > logging.INFO or r.name == "tarneldb_engine.sqlite"] == [
        ("WARNING", "tarneldb_engine.coordinator",
         "vector table absent, degrading to non-vector query")]


def test_retired_nodes_take_no_places_among_the_nearest(core):
    core.configure_embedding(json.dumps({"model_identity": "m", "dimensions": 3}))
    core.configure_vec_kind(json.dumps({"kind": "Doc"}))
    # Five retired nodes nearest the query, two live ones farther away.
    retired = {"r%d" % i: [1.0, 0.01 * i, 0.0] for i in range(5)}
    write_docs(core, [*retired, "l1", "l2"],
               vectors={**retired, "l1": [0.6, 0.8, 0.0], "l2": [0.0, 1.0, 0.0]})
    core.submit_write(json.dumps(
        {"label": "gone", "node_retires": [{"logical_id": i} for i in retired]}))

    def raw(limit):
        return {"root_kind": "Doc", "steps": [
            {"type": "raw_vector_search", "vector": [1.0, 0.0, 0.0], "limit": limit}]}

    def step(limit):
        return {"root_kind": "Doc", "steps": [
            {"type": "vector_search", "query": "[1.0, 0.0, 0.0]", "limit": limit}]}

    def flat(ast):
        rows = json.loads(core.execute_ast(json.dumps(ast)))
        assert rows["was_degraded"] is False
        return [n["logical_id"] for n in rows["nodes"]]

    def grouped(ast):
        rows = json.loads(core.execute_grouped_ast(json.dumps({**ast, "expansions": []})))
        assert rows["was_degraded"] is False
        return [n["logical_id"] for n in rows["roots"]]

    for limit, live in [(1, ["l1"]), (2, ["l1", "l2"]), (5, ["l1", "l2"]), (6, ["l1", "l2"]),
                        (7, ["l1", "l2"])]:
        # The side path keeps the distance order; the step's nodes come as a set.
        assert flat(raw(limit)) == live, limit
        assert grouped(raw(limit)) == live, limit
        assert sorted(flat(step(limit))) == live, limit
        assert sorted(grouped(step(limit))) == live, limit

    # A restored node takes its place again.
    core.restore_logical_id("r3")
    assert flat(raw(2)) == ["r3", "l1"]
    assert sorted(flat(step(2))) == ["l1", "r3"]


@pytest.mark.parametrize("indexed", [True, False])
def test_a_restore_says_which_chunks_lost_their_vectors(core, indexed):
    # The vector rebuild clears a retired node's vectors on kinds with a vector index; the
    # restore lists the chunks left without one, queues them for an embedder where the kind has
    # an index, and a write of their vectors brings the node back into vector searches.
    if indexed:
        core.configure_embedding(json.dumps({"model_identity": "m", "dimensions": 3}))
        core.configure_vec_kind(json.dumps({"kind": "Doc"}))
    write_docs(core, ["a", "b"], vectors={"a": [1.0, 0.0, 0.0], "b": [0.0, 1.0, 0.0]})
    core.submit_write(json.dumps({"label": "more", "chunks": [
        {"id": "c-a2", "node_logical_id": "a", "text_content": "more of a"}], "vec_inserts": [
        {"chunk_id": "c-a2", "embedding": [0.9, 0.1, 0.0]}]}))
    core.submit_write(json.dumps({"label": "gone", "node_retires": [{"logical_id": "a"}]}))
    core.rebuild_projections("vec")

    def nearest():
        rows = json.loads(core.execute_ast(json.dumps({"root_kind": "Doc", "steps": [
            {"type": "vector_search", "query": "[1.0, 0.0, 0.0]", "limit": 1}]})))
        return [n["logical_id"] for n in rows["nodes"]]

    report = json.loads(core.restore_logical_id("a"))
    if not indexed:  # outside the repairs: the vectors stayed
        assert (report["restored_vec_rows"], report["chunks_without_vectors"],
                report["queued_vec_chunks"], report["notes"]) == (2, [], 0, [])
        assert nearest() == ["a"]
        return
    assert (report["restored_vec_rows"], report["chunks_without_vectors"],
            report["queued_vec_chunks"]) == (0, ["c-a", "c-a2"], 2)
    assert report["notes"] == [
        "2 chunks have no vector (chunks_without_vectors): vector searches do not find the node "
        "through them until their vectors are written again with vec_inserts, or an embedder "
        "drains the queued work (drain_vector_projection)"]
    assert nearest() == ["b"]
    core.submit_write(json.dumps({"label": "again", "vec_inserts": [
        {"chunk_id": "c-a", "embedding": [1.0, 0.0, 0.0]}]}))
    assert nearest() == ["a"]


def test_retired_rows_filling_the_deepest_search_mark_the_result_degraded(core):
    core.configure_embedding(json.dumps({"model_identity": "m", "dimensions": 3}))
    core.configure_vec_kind(json.dumps({"kind": "Doc"}))
    # One retired node whose 4096 chunks lie nearer than the live node's only chunk.
    chunks = [{"id": "c%d" % i, "node_logical_id": "r", "text_content": "t"} for i in range(4096)]
    core.submit_write(json.dumps({
        "label": "w",
        "nodes": [{"row_id": k, "logical_id": k, "kind": "Doc", "properties": "{}"} for k in "rl"],
        "chunks": chunks + [{"id": "cl", "node_logical_id": "l", "text_content": "t"}],
        "vec_inserts": [{"chunk_id": c["id"], "embedding": [1.0, 0.0, 0.0]} for c in chunks]
        + [{"chunk_id": "cl", "embedding": [0.0, 1.0, 0.0]}]}))
    core.submit_write(json.dumps({"label": "r", "node_retires": [{"logical_id": "r"}]}))
    steps = [{"type": "raw_vector_search", "vector": [1.0, 0.0, 0.0], "limit": 1},
             {"type": "vector_search", "query": "[1.0, 0.0, 0.0]", "limit": 1}]

    def search(step):
        rows = json.loads(core.execute_ast(json.dumps({"root_kind": "Doc", "steps": [step]})))
        return [n["logical_id"] for n in rows["nodes"]], rows["was_degraded"]

    assert [search(s) for s in steps] == [([], True), ([], True)]
    core.purge_logical_id("r")
    assert [search(s) for s in steps] == [(["l"], False), (["l"], False)]


def test_embedding_changes_and_vector_profile(core):
    configure = lambda **r: json.loads(core.configure_embedding(json.dumps(r)))
    assert configure(model_identity="m", dimensions=3)["outcome"] == "activated"
    assert configure(model_identity="m", dimensions=3, max_tokens=9) == {"outcome": "unchanged", "profile_id": 1}
    core.configure_vec_kind(json.dumps({"kind": "Doc"}))
    with pytest.raises(_tarneldb.TarnelError) as refused:
        configure(model_identity="m2", dimensions=4)
    assert "would invalidate 1 enabled vector index kinds" in str(refused.value)
    assert configure(model_identity="m2", dimensions=4, acknowledge_rebuild_impact=True) == {
        "outcome": "replaced",
        "old_profile_id": 1,
        "new_profile_id": 2,
        "stale_kinds": 1,
    }
    assert status(core, "Doc")["state"] == "stale"
    # The kind's table now takes vectors of the new size.
    assert json.loads(core.get_vec_profile("Doc"))["dimensions"] == 4
    write_docs(core, ["x"], vectors={"x": [1.0, 2.0, 3.0, 4.0]})

    assert core.get_vec_profile("*") == "null"
    text = '{"model_identity":"site","model_version":"v1","dimensions":8,"extra":[1]}'
    stored = json.loads(core.set_vec_profile(text))
    assert (stored["model_identity"], stored["model_version"], stored["dimensions"]) == ("site", "v1", 8)
    assert json.loads(core.get_vec_profile("*")) == stored


def test_list_form_checks_every_source_first(core):
    core.configure_embedding(json.dumps({"model_identity": "m", "dimensions": 3}))
    assert core.configure_vec_kinds('{"items":[]}') == "[]"
    with pytest.raises(_tarneldb.TarnelError) as refused:
        core.configure_vec_kinds(
            json.dumps({"items": [{"kind": "A", "source": "chunks"}, {"kind": "B", "source": "x"}]})
        )
    assert str(refused.value) == 'unsupported vector source mode: "x"'
    assert status(core, "A")["state"] == "unconfigured"
    outcomes = json.loads(
        core.configure_vec_kinds(
            json.dumps({"items": [{"kind": "A", "source": "chunks"}, {"kind": "B", "source": "chunks"}]})
        )
    )
    assert [o["kind"] for o in outcomes] == ["A", "B"]


@pytest.mark.parametrize(
    "method, request_json, message",
    [
        ("configure_embedding", '{"model_identity":"m"}', "missing field `dimensions` at line 1 column 22"),
        (
            "configure_embedding",
            '{"model_identity":"m","dimensions":4294967296}',
            "invalid value: integer `4294967296`, expected u32 at line 1 column 45",
        ),
        (
            "configure_embedding",
            '{"model_identity":"m","dimensions":3,"max_tokens":null}',
            "invalid type: null, expected u64 at line 1 column 54",
        ),
        (
            "configure_embedding",
            '{"model_identity":"m","dimensions":3,"acknowledge_rebuild_impact":null}',
            "invalid type: null, expected a boolean at line 1 column 70",
        ),
        ("configure_vec_kind", '{"kind":"k","source":null}', "invalid type: null, expected a string at line 1 column 25"),
        ("configure_vec_kinds", '{"items":[{"kind":"a"}]}', "missing field `source` at line 1 column 22"),
        ("configure_vec_kinds", '{"items":[],"items":[]}', "duplicate field `items` at line 1 column 19"),
        ("drain_vector_projection", '{"timeout_ms":-1}', "invalid value: integer `-1`, expected u64 at line 1 column 16"),
        (
            "drain_vector_projection",
            '{"timeout_ms":1.5}',
            "invalid type: floating point `1.5`, expected u64 at line 1 column 17",
        ),
        ("drain_vector_projection", "{}", "missing field `timeout_ms` at line 1 column 2"),
        (
            "drain_vector_projection",
            "[]",
            "invalid length 0, expected struct DrainVectorProjectionRequest with 1 element at line 1 column 2",
        ),
        (
            "set_vec_profile",
            '["m"]',
            "invalid length 2, expected struct SetVecProfileRequest with 4 elements at line 1 column 5",
        ),
        (
            "set_vec_profile",
            "5",
            "invalid type: integer `5`, expected struct SetVecProfileRequest at line 1 column 1",
        ),
        ("set_vec_profile", '{"model_identity":"m","dimensions":3} x', "trailing characters at line 1 column 39"),
    ],
)
def test_request_parse_errors(core, method, request_json, message):
    with pytest.raises(ValueError) as refused:
        getattr(core, method)(request_json)
    assert str(refused.value) == "admin request parse: " + message


@pytest.mark.parametrize("dimensions", [0, 8193, 100_000])
def test_dimensions_no_vector_table_can_hold_are_refused_and_change_nothing(core, dimensions):
    message = (f"vector dimension {dimensions} is not supported: vector tables hold 1 to 8192 "
               "dimensions")
    profile = core.set_vec_profile('{"model_identity":"site","dimensions":3}')
    with pytest.raises(_tarneldb.TarnelError) as refused:
        core.configure_embedding(json.dumps({"model_identity": "m", "dimensions": dimensions}))
    assert str(refused.value) == message
    with pytest.raises(_tarneldb.TarnelError) as refused:
        core.set_vec_profile(json.dumps({"model_identity": "m", "dimensions": dimensions}))
    assert str(refused.value) == message
    assert core.get_vec_profile("*") == profile

    # Nothing was activated; with a kind enabled, a refused change leaves its table as it was.
    assert json.loads(core.configure_embedding('{"model_identity":"m","dimensions":8192}'))[
        "outcome"] == "activated"
    core.configure_vec_kind('{"kind":"Doc"}')
    with pytest.raises(_tarneldb.TarnelError) as refused:
        core.configure_embedding(json.dumps({"model_identity": "m2", "dimensions": dimensions,
                                             "acknowledge_rebuild_impact": True}))
    assert str(refused.value) == message
    assert json.loads(core.configure_embedding('{"model_identity":"m","dimensions":8192}')) == {
        "outcome": "unchanged", "profile_id": 1}
    assert json.loads(core.configure_vec_kind('{"kind":"Other"}'))["kind"] == "Other"
    assert json.loads(core.get_vec_profile("Doc"))["dimensions"] == 8192


def test_requests_that_read(core):
    # Only the two required keys.
    assert json.loads(core.configure_embedding('{"model_identity":"m","dimensions":1}'))["outcome"] == "activated"
    core.configure_embedding('{"model_identity":"m","dimensions":3,"acknowledge_rebuild_impact":true}')
    # Array forms: a nullable or defaulted element may be left off at the end.
    assert json.loads(core.configure_vec_kind('["k"]'))["kind"] == "k"
    assert json.loads(core.get_vec_index_status("k"))["enabled"] is True
    for source in ["Chunks", " chunks", "vectors"]:
        with pytest.raises(_tarneldb.TarnelError) as refused:
            core.configure_vec_kind(json.dumps({"kind": "k", "source": source}))
        assert str(refused.value) == "unsupported vector source mode: " + json.dumps(source)


def test_embedder_bound_methods(core):
    with pytest.raises(_tarneldb.TarnelError) as drained:
        core.drain_vector_projection('{"timeout_ms":0}')
    assert str(drained.value) == NOT_CONFIGURED
    with pytest.raises(_tarneldb.TarnelError) as regenerated:
        core.regenerate_vector_embeddings(json.dumps(REGENERATION))
    assert str(regenerated.value) == NOT_CONFIGURED

    with pytest.raises(ValueError) as unknown:
        core.regenerate_vector_embeddings(json.dumps({**REGENERATION, "x": 1}))
    assert str(unknown.value) == (
        "invalid vector regeneration config JSON: unknown field `x`, expected one of `kind`, "
        "`profile`, `chunking_policy`, `preprocessing_policy` at line 1 column 88"
    )
    with pytest.raises(ValueError) as missing:
        core.regenerate_vector_embeddings('{"kind":"k","profile":"p","chunking_policy":"c"}')
    assert "missing field `preprocessing_policy`" in str(missing.value)
    limit = 1024 * 1024
    padded = json.dumps(REGENERATION)
    at_limit = padded + " " * (limit - len(padded))
    with pytest.raises(_tarneldb.TarnelError):
        core.regenerate_vector_embeddings(at_limit)
    with pytest.raises(ValueError) as oversized:
        core.regenerate_vector_embeddings(at_limit + " ")
    assert str(oversized.value) == (
        "vector regeneration config JSON exceeds maximum size of 1048576 bytes"
    )


def test_closed_engine(tmp_path):
    engine = _tarneldb.EngineCore.open(str(tmp_path / "closed.db"), "warn")
    engine.close()
    for method, argument in [
        ("configure_embedding", "{"),
        ("configure_vec_kind", "{"),
        ("configure_vec_kinds", "{"),
        ("drain_vector_projection", "{"),
        ("set_vec_profile", "{"),
        ("get_vec_profile", "Doc"),
        ("get_vec_index_status", "Doc"),
        ("regenerate_vector_embeddings", json.dumps(REGENERATION)),
    ]:
        with pytest.raises(_tarneldb.TarnelError) as closed:
            getattr(engine, method)(argument)
        assert str(closed.value) == "engine is closed", method
    # The regeneration config is read before the engine lock.
    with pytest.raises(ValueError):
        engine.regenerate_vector_embeddings("{")
