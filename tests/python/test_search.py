"""execute_search end to end: chunk text written through submit_write, searched in each mode."""

import json
import os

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


# Every entry point that runs (or compiles) a search text, as a call of (engine, text) whose
# result can be compared.
def _ast(text, **extra):
    return json.dumps({"root_kind": "Doc", "steps": [{"type": "text_search", "query": text, "limit": 10}], **extra})


_SLOT = [{"slot": "s", "direction": "out", "label": "cites", "max_depth": 1}]
ENTRY_POINTS = {
    "execute_search text_search": lambda core, text: search(core, text),
    "execute_search search": lambda core, text: search(core, text, mode="search"),
    "execute_search fallback_search": lambda core, text: search(core, text, mode="fallback_search", relaxed_query="x"),
    "execute_search relaxed_query": lambda core, text: search(core, "nothing", mode="fallback_search", relaxed_query=text),
    "execute_ast": lambda core, text: json.loads(core.execute_ast(_ast(text))),
    "execute_grouped_ast": lambda core, text: json.loads(core.execute_grouped_ast(_ast(text, expansions=_SLOT))),
    "compile_ast": lambda core, text: json.loads(core.compile_ast(_ast(text))),
    "compile_grouped_ast": lambda core, text: json.loads(core.compile_grouped_ast(_ast(text, expansions=_SLOT))),
    "explain_ast": lambda core, text: json.loads(core.explain_ast(_ast(text))),
}


def _words(count, joint=" "):
    return joint.join("w%d" % i for i in range(count))


def _not_chain(items):
    """x NOT w1 w2 NOT w3 w4 ...: `items` distinct terms, every NOT an operator."""
    out = ["x"]
    for i in range(1, items):
        out.append(("NOT w%d" if i % 2 else "w%d") % i)
    return " ".join(out)


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize(
    "text, same_as",
    [
        (" ".join(["budget"] * 20_000), "budget"),
        (" OR ".join(["budget"] * 20_000), "budget"),
        (" ".join(["annual", "budget"] * 5_000), "annual budget"),
    ],
    ids=["word", "or", "pair"],
)
def test_a_repeated_word_is_searched_once_on_every_entry_point(core, entry, text, same_as):
    # A repeat matches the same rows, and FTS5 works on every copy of it (for minutes, once the
    # text runs to tens of thousands of words), so every entry point leaves repeats out of the
    # MATCH text it runs, and compile_ast shows that text.
    call = ENTRY_POINTS[entry]
    assert call(core, text) == call(core, same_as)


MAX_TERMS = 128
# How every refusal for the count ends: what the caller can do about the text.
REMEDY = ("; search with at most 128 words at a time (each word of a phrase counts, quoted or not), "
          "or look a long text up on a kind with the substring-trigram tokenizer")


# The entry points that run a search text (compile_ast and the like do not know which indexes a
# text would reach, and so what each would look up of it: they refuse no text for its count).
RUNNING = {name: call for name, call in ENTRY_POINTS.items() if name.startswith("execute_")}


@pytest.mark.parametrize("entry", RUNNING)
@pytest.mark.parametrize(
    "text, terms",
    [
        (_words(MAX_TERMS + 1), MAX_TERMS + 1),
        (_words(5_000, " OR "), 5_000),
        (_not_chain(511), 511),
        # A word counts once, wanted, excluded or both.
        (" ".join(["budget"] + ["NOT m%d m%d m%d" % (i, i, i) for i in range(150)]), 151),
        # Every word FTS5 looks up counts, so a long phrase or a term of many parts costs what
        # as many words do.
        ('"%s"' % _words(300), 300),
        (_words(300, "-"), 300),
        (" OR ".join('"q%d %s"' % (i, " ".join("p%dx%d" % (i, j) for j in range(4))) for i in range(40)), 200),
    ],
    ids=["129 words", "5000 alternatives", "511 NOT items", "150 NOTs", "phrase of 300 words",
         "300 parts joined by hyphens", "40 phrases of 5 words"],
)
def test_a_search_text_with_too_many_terms_is_refused_on_every_entry_point(core, entry, text, terms):
    # Refused before anything runs, with the limit named: no FTS5 error about its expression
    # depth, no search that runs for seconds.
    with pytest.raises(_tarneldb.CompileError) as info:
        RUNNING[entry](core, text)
    assert str(info.value) == f"too many search terms: max {MAX_TERMS}, got {terms}" + REMEDY
    if entry == "execute_ast":
        # Compiled, the same text is only written out: the engine counts it where it runs.
        assert json.loads(core.compile_ast(_ast(text)))["binds"][0]
# Characters outside ASCII that FTS5's tokenizers split words at, as a blank or a hyphen would.
SEPARATORS = {"em dash": "\u2014", "emoji": "\U0001f600", "zero width space": "\u200b",
              "middle dot": "\u00b7", "ideographic comma": "\u3001", "fullwidth comma": "\uff0c"}


@pytest.mark.parametrize("entry", RUNNING)
@pytest.mark.parametrize("separator", SEPARATORS.values(), ids=SEPARATORS)
def test_words_joined_by_punctuation_outside_ascii_count_one_by_one(core, entry, separator):
    # Each word is looked up on its own, so 10,000 of them in one "word" ran for seconds.
    call = RUNNING[entry]
    with pytest.raises(_tarneldb.CompileError) as info:
        call(core, _words(MAX_TERMS + 1, separator))
    assert str(info.value) == f"too many search terms: max {MAX_TERMS}, got {MAX_TERMS + 1}" + REMEDY
    call(core, _words(MAX_TERMS, separator))  # as many as allowed still run
    # The most a search may hold is answered.
    ENTRY_POINTS[entry](core, _words(MAX_TERMS))
    ENTRY_POINTS[entry](core, _not_chain(MAX_TERMS))
    ENTRY_POINTS[entry](core, '"%s"' % _words(MAX_TERMS))
    ENTRY_POINTS[entry](core, _words(MAX_TERMS, "-"))


# 70 words shared by two alternatives: 72 distinct words, 142 looked up in all.
_SHARED = " ".join("s%d" % i for i in range(70))
# A pasted log line of 298 characters that holds "memo OR report": given twice, its other words
# stand in two alternatives each.
_LOG_LINE = ("ts=2026-03-14T09:26:53.589Z lvl=warn svc=billing pod=inv-7f3c9-x2k ns=prod-eu "
             "msg=memo OR report req=4f2e-9a1b-77cd-0e dur=12s q=87 try=3/5 ip=10.0.3.17 "
             "ua=curl/8.1.2 u=j.doe@acme.io path=/api/v2/t/42/inv/9931?p=2&s=50 code=503 "
             "up=10.0.7.4:8443 err=ECONNRESET shard=a7f3 trace=5b8e2f1c span=0d4a ok")


def test_a_word_in_several_alternatives_of_an_or_counts_once(core):
    # The count is of distinct words, as the guide says: a word repeated in each alternative of an
    # OR was counted once per alternative, so 72 distinct words were refused as 142 and a pasted
    # line given twice as more than 128. The index looks a few of the words up and checks each
    # row it finds against the whole text: a row holding the shared words without x or y, or the
    # line's words without "memo", is not found.
    assert len(_LOG_LINE) == 298
    core.register_fts_property_schema("Doc", '["$.t"]')
    nodes = [{"row_id": "row-" + n, "logical_id": n, "kind": "Doc", "properties": json.dumps({"t": t})}
             for n, t in [("sx", _SHARED + " x"), ("sz", _SHARED + " z"), ("log", "no log here")]]
    chunks = [{"id": "chunk-" + n, "node_logical_id": n, "text_content": t}
              for n, t in [("sx", "nothing shared"), ("sz", _SHARED + " y"), ("log", _LOG_LINE)]]
    core.submit_write(json.dumps({"label": "shared", "nodes": nodes, "chunks": chunks}))
    shared = _SHARED + " x OR " + _SHARED + " y"
    twice = _LOG_LINE + " " + _LOG_LINE
    for text, found in [(shared, {("sx", "property"), ("sz", "chunk")}), (twice, {("log", "chunk")}),
                        (_SHARED + " x OR " + _SHARED + " q", {("sx", "property")})]:
        for root_kind in ("Doc", ""):
            hits = search(core, text, root_kind=root_kind, attribution_requested=True)["hits"]
            assert {(h["node"]["logical_id"], h["source"]) for h in hits} == found, (text[:20], root_kind)
            for hit in hits:
                assert hit["attribution"]["matched_paths"] == (
                    ["$.t"] if hit["source"] == "property" else ["text_content"])
        rows = json.loads(core.execute_ast(_ast(text)))["nodes"]
        assert {n["logical_id"] for n in rows} == {n for n, _ in found}
    # 129 distinct words are still refused, however they are spread over the alternatives.
    over = " ".join("s%d" % i for i in range(129))
    for text in (over, over + " OR " + _SHARED):
        with pytest.raises(_tarneldb.CompileError) as info:
            search(core, text)
        assert str(info.value).startswith(f"too many search terms: max {MAX_TERMS}, got 129")


# Rows, scores and compiled statements of ordinary texts, as they were before the term limit
# came: (text, text_search hits over every kind as (logical id, score, match mode), execute_ast
# rows of Doc, the MATCH text compile_ast binds).
ORDINARY = [
    ("budget", [("m", 1.1139240506329113e-06, "strict"), ("a", 9.513513513513513e-07, "strict"),
                ("b", 9.513513513513513e-07, "strict")], ["a", "b"], '"budget"'),
    ("budget report", [("a", 0.48597559882602365, "strict")], ["a"], '"budget" "report"'),
    ("quarterly OR annual", [("a", 0.4859746474746723, "strict"), ("b", 0.4859746474746723, "strict")],
     ["a", "b"], '"quarterly" OR "annual"'),
    ("budget NOT memo", [("a", 9.513513513513513e-07, "strict"), ("b", 9.513513513513513e-07, "strict")],
     ["a", "b"], '"budget" NOT "memo"'),
    ('"budget summary"', [("b", 0.4859746474746723, "strict")], ["b"], '"budget summary"'),
    ('"annual budget summary"', [("b", 0.4859746474746723, "strict")], ["b"], '"annual budget summary"'),
    ('q3 budget OR "annual plan"', [], [], '("q3" "budget") OR "annual plan"'),
    # A NOT excludes the one word after it: "report" is wanted, and no document has it beside
    # "annual" without "quarterly"; the relaxed form answers.
    ("annual budget NOT quarterly report", [("a", 0.48597559882602365, "relaxed"),
                                            ("b", 0.48597559882602365, "relaxed"),
                                            ("m", 1.1139240506329113e-06, "relaxed")], [],
     '("annual" "budget" "report") NOT "quarterly"'),
    ("budget NOT memo report", [("a", 0.48597559882602365, "strict")], ["a"],
     '("budget" "report") NOT "memo"'),
    ("quarterly nothing", [("a", 0.4859746474746723, "relaxed")], [], '"quarterly" "nothing"'),
    (_words(63, " OR ") + " OR budget", [("m", 1.1139240506329113e-06, "strict"), ("a", 9.513513513513513e-07, "strict"),
                                          ("b", 9.513513513513513e-07, "strict")], ["a", "b"],
     " OR ".join('"w%d"' % i for i in range(63)) + ' OR "budget"'),
    # More than 64 items: the MATCH text is written in groups, which match and rank the same.
    ("budget OR " + _words(99, " OR "), [("m", 1.1139240506329113e-06, "strict"), ("a", 9.513513513513513e-07, "strict"),
                                         ("b", 9.513513513513513e-07, "strict")], ["a", "b"], None),
]


@pytest.mark.parametrize("text, hits, rows, match", ORDINARY, ids=[t[:30] for t, *_ in ORDINARY])
def test_ordinary_search_texts_answer_as_before(core, text, hits, rows, match):
    for mode in ("text_search", "search"):
        found = search(core, text, mode=mode, root_kind="")
        assert [(h["node"]["logical_id"], h["score"], h["match_mode"]) for h in found["hits"]] == hits
    assert sorted(n["logical_id"] for n in json.loads(core.execute_ast(_ast(text)))["nodes"]) == rows
    if match is not None:
        binds = json.loads(core.compile_ast(_ast(text)))["binds"]
        assert binds == [{"type": "text", "value": v} for v in (match, "Doc", match, "Doc")]


def test_filters_and_root_kind_narrow_the_hits(core):
    assert sorted(h["node"]["logical_id"] for h in search(core, "budget")["hits"]) == ["a", "b"]
    assert sorted(h["node"]["logical_id"] for h in search(core, "budget", root_kind="")["hits"]) == ["a", "b", "m"]
    fused = search(core, "budget", filters=[{"type": "filter_json_fused_text_eq", "path": "$.status", "value": "closed"}])
    residual = search(core, "budget", filters=[{"value": "closed", "path": "$.status", "type": "filter_json_text_eq"}])
    assert [h["node"]["logical_id"] for h in fused["hits"]] == ["b"]
    assert [h["node"]["logical_id"] for h in residual["hits"]] == ["b"]
    empty_in = search(core, "budget", filters=[{"type": "filter_json_fused_text_in", "path": "$.status", "values": []}])
    assert empty_in["hits"] == []


@pytest.mark.parametrize("path", ["$.", "$..status", "$.status b"])
@pytest.mark.parametrize("flt", [
    {"type": "filter_json_text_eq", "value": "x"},
    {"type": "filter_json_fused_text_eq", "value": "x"},
    {"type": "filter_json_text_in", "values": ["x"]},
    {"type": "filter_json_fused_text_in", "values": ["x"]},
    {"type": "filter_json_fused_timestamp_gt", "value": 1},
], ids=lambda f: f["type"])
@pytest.mark.parametrize("mode", ["text_search", "search", "fallback_search"])
def test_a_search_filter_with_a_bad_path_is_a_compile_error(core, path, flt, mode):
    # Before, such a path reached SQLite ("bad JSON path") or was taken as it was.
    with pytest.raises(_tarneldb.CompileError) as info:
        search(core, "budget", mode=mode, filters=[{**flt, "path": path}])
    assert str(info.value) == f'invalid JSON path: must match $(.key)+ pattern, got "{path}"'


@pytest.mark.parametrize("path", ["$.", "$..status"])
def test_a_query_filter_with_an_empty_key_is_a_compile_error(core, path):
    ast = {"root_kind": "Doc", "steps": [{"type": "filter_json_text_eq", "path": path, "value": "x"}]}
    for call in (core.execute_ast, core.compile_ast):
        with pytest.raises(_tarneldb.CompileError, match="invalid JSON path"):
            call(json.dumps(ast))


def test_a_search_request_over_a_mebibyte_is_refused_unread(core):
    # Before, an 18 MB strict_query was read and searched for seconds.
    request = json.dumps({"root_kind": "Doc", "strict_query": "budget", "mode": "text_search", "limit": 10})
    at_limit = request + " " * (1024 * 1024 - len(request))
    assert len(json.loads(core.execute_search(at_limit))["hits"]) == 2
    with pytest.raises(ValueError) as info:
        core.execute_search(at_limit + " ")
    assert str(info.value) == "search request JSON exceeds maximum size of 1048576 bytes"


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


# The engine's run between two leaves: a term or phrase holding it matches nothing.
LEAF_RUN = "\ue6f3\ue1b8\uf2c5\ue94d\uf61a\ueb07\ue42e\uf0d9\ue7b2"


@pytest.mark.parametrize("text, relaxed, hits, degraded", [
    # A repeated word counts once before the first four are taken.
    ("zzq1 zzq1 zzq1 zzq1 quarterly", True, ["a"], False),
    ('zzq1 "zzq1" zzq1 zzq2 zzq3 annual', True, ["b"], False),
    ("zzq1 zzq1 zzq2 zzq3 zzq4 annual", True, [], True),
    ("zzq1 zzq1 zzq1", False, [], False),
    # An OR at the top leaves no relaxed form, even when an alternative matches nothing.
    ("quarterly annual OR " + LEAF_RUN, False, [], False),
    (LEAF_RUN + " OR quarterly annual", False, [], False),
    ("quarterly annual OR x" + LEAF_RUN + " OR \"" + LEAF_RUN + " memo\"", False, [], False),
])
def test_which_texts_have_a_relaxed_form(core, text, relaxed, hits, degraded):
    rows = search(core, text)
    assert rows["strict_hit_count"] == 0
    assert sorted(h["node"]["logical_id"] for h in rows["hits"]) == hits
    assert (rows["fallback_used"], rows["was_degraded"]) == (relaxed, degraded)


def test_request_errors(core):
    with pytest.raises(ValueError) as info:
        core.execute_search("not json")
    assert str(info.value) == "search request parse: expected ident at line 1 column 2"
    with pytest.raises(ValueError) as info:
        core.execute_search('{"root_kind":"Doc","strict_query":"a","mode":"search"}')
    assert str(info.value) == "search request parse: missing field `limit` at line 1 column 54"
    # A request padded past 1 MiB is refused unread (see the test of the limit itself).
    big = json.dumps({"root_kind": "Doc", "strict_query": "budget", "mode": "text_search", "limit": 10})
    with pytest.raises(ValueError, match="^search request JSON exceeds maximum size of 1048576 bytes$"):
        core.execute_search(big + " " * (16 * 1024 * 1024))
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


PASTED = ("the quarterly budget review found that spending on travel rose sharply while the "
          "training budget fell so the committee asked every department to explain its figures "
          "before the annual meeting in the spring and to propose savings of at least a tenth "
          "without cutting the support given to new staff during their first months")


def test_a_refusal_names_the_kind_whose_index_is_over_its_count(core):
    # One kind indexed with "icu": unspaced Japanese is one word to the other indexes and a word
    # per word to its own.
    core.set_fts_profile(json.dumps({"kind": "Code", "tokenizer": "global-cjk"}))
    core.register_fts_property_schema("Code", '["$.t"]')
    text = "".join(chr(0x4E00 + 7 * i) for i in range(300))
    with pytest.raises(_tarneldb.CompileError) as info:
        search(core, text, root_kind="")
    got = int(str(info.value).split("got ")[1].split()[0])
    assert got > MAX_TERMS
    assert str(info.value) == (f'too many search terms: max {MAX_TERMS}, got {got} in the full-text '
                               'index of kind "Code"; a search that names another root kind does not '
                               'reach it' + REMEDY)
    assert search(core, text, root_kind="Doc")["hits"] == []
    with pytest.raises(_tarneldb.CompileError) as info:
        search(core, text, root_kind="Code")
    assert str(info.value).endswith(f'got {got} in the full-text index of kind "Code"' + REMEDY)


def test_a_trigram_kind_does_not_refuse_a_pasted_paragraph(core):
    # A trigram index made every window of three characters of each word a term, far more than
    # the words: the paragraph was refused on that kind, and over every kind once one was trigram.
    core.set_fts_profile(json.dumps({"kind": "Code", "tokenizer": "substring-trigram"}))
    core.register_fts_property_schema("Code", '["$.t"]')
    assert sum(max(len(w) - 2, 0) for w in set(PASTED.split())) > MAX_TERMS
    every_kind = search(core, PASTED, root_kind="")["hits"]
    assert sorted(h["node"]["logical_id"] for h in every_kind) == ["a", "b", "m"]
    assert [h["node"]["logical_id"] for h in search(core, PASTED, root_kind="Doc")["hits"]] == ["a", "b"]
    assert search(core, PASTED, root_kind="Code")["hits"] == []


def test_a_search_over_every_kind_is_refused_when_its_text_costs_their_indexes_too_much(core):
    # 900 KB of unspaced ideographs are one token: within every count, but each of the 51 indexes
    # parses the whole text again (seconds on 400 kinds before). Naming a root kind searches two.
    for i in range(50):
        core.register_fts_property_schema(f"K{i}", '["$.t"]')
    text = "\u4e2d" * 300_000
    request = {"root_kind": "", "strict_query": text, "mode": "text_search", "limit": 10}
    with pytest.raises(_tarneldb.CompileError) as info:
        core.execute_search(json.dumps(request, ensure_ascii=False))
    assert str(info.value).startswith("search text too large to search every kind: 900002 bytes and "
                                      "1 term in each of 51 full-text indexes (work ")
    assert str(info.value).endswith("); a search that names a root kind reaches only that kind's index")
    request["root_kind"] = "K0"
    assert json.loads(core.execute_search(json.dumps(request, ensure_ascii=False)))["hits"] == []


# The size of the texts below: a sample in CI; TARNEL_BIG_TEXT_BYTES=16776216 asks for the request
# limit of execute_ast (16 MiB, less room for the request's other fields).
BIG_TEXT = int(os.environ.get("TARNEL_BIG_TEXT_BYTES", str(1 << 20)))


def _fill(unit, size):
    return " ".join([unit] * (size // (len(unit) + 1)))


def _distinct(size):
    words = size // 9
    return " ".join("w%07d" % i for i in range(words)), words


def _nots(size):
    items = (size - 7) // 13
    return "budget " + " ".join("NOT n%07d" % i for i in range(items)), items + 1


def _ast_rows(core, root_kind, text):
    request = {"root_kind": root_kind, "steps": [{"type": "text_search", "query": text, "limit": 10}]}
    return sorted(row["logical_id"] for row in json.loads(core.execute_ast(json.dumps(request)))["nodes"])


@pytest.mark.parametrize("root_kind", ["Doc", "Code", ""], ids=["word kind", "trigram kind", "every kind"])
def test_a_text_up_to_the_request_limit_answers_or_is_refused_as_its_short_form(core, root_kind):
    # Texts of a few words repeated answer as the words do; texts of more distinct items than any
    # index takes are refused with the error a short text of that many items gets.
    core.set_fts_profile(json.dumps({"kind": "Code", "tokenizer": "substring-trigram"}))
    core.register_fts_property_schema("Code", '["$.t"]')
    core.submit_write(json.dumps({"label": "code", "nodes": [
        {"row_id": "row-c", "logical_id": "c", "kind": "Code", "properties": '{"t":"annual budget script"}'}]}))
    for text, same_as in [
        (_fill("budget", BIG_TEXT), "budget"),
        (_fill("budget OR", BIG_TEXT) + " budget", "budget"),
        (_fill("annual budget", BIG_TEXT), "annual budget"),
        (_fill("budget NOT memo", BIG_TEXT), "budget NOT memo"),
    ]:
        assert _ast_rows(core, root_kind, text) == _ast_rows(core, root_kind, same_as), same_as
    distinct, words = _distinct(BIG_TEXT)
    nots, items = _nots(BIG_TEXT)
    too_many = f"too many search terms: max {MAX_TERMS}, got "
    refusals = {
        "Doc": [(distinct, f"{too_many}{words}"), (nots, f"{too_many}{items}")],
        # Over every kind: the chunk index and the one property index, a trigram one, both check.
        "Code": [(distinct, f"search text too large to check: {words} distinct terms and phrases"),
                 (nots, f"search text too large to check: {items} distinct terms and phrases")],
    }[root_kind or "Code"]
    for text, start in refusals:
        with pytest.raises(_tarneldb.CompileError) as info:
            _ast_rows(core, root_kind, text)
        assert str(info.value).startswith(start), str(info.value)[:200]
    # One phrase of many words, two of them distinct: a trigram index looks up a few of its
    # windows, and the chunk index a few of its words.
    phrase = '"' + _fill("budget review", BIG_TEXT - 2) + '"'
    assert _ast_rows(core, root_kind, phrase) == []


def _words(n, prefix="w"):
    return " ".join(f"{prefix}{i:07d}" for i in range(n))


def _too_many(n, where=""):
    return (f"too many search terms: max {MAX_TERMS}, got {n}{where}; search with at most {MAX_TERMS} words "
            "at a time (each word of a phrase counts, quoted or not), or look a long text up on a kind "
            "with the substring-trigram tokenizer")


def _too_costly(n):
    return (f"search text too large to check: {n} distinct terms and phrases, max 2048, for a full-text "
            "index that looks the text up in part and checks each row it finds against all of them (a "
            "substring index, the chunk index beside one, or a word index given more words than it looks "
            "up); search fewer of them at a time")


_ON_DOC = ' in the full-text index of kind "Doc"; a search that names another root kind does not reach it'
# Texts where the per-index count (128 words) and the row check's bound (2,048 distinct terms and
# phrases) meet, each with what it gets in each scope: a word kind, a trigram kind, a kind with the
# chunk index only, every kind (of which one word kind and one trigram kind), and every kind
# narrowed by a kind filter to the trigram kind. None, "ok" (answered) or the whole message.
_MEETING_LIMITS = [
    ("129 words", _words(129), {"Doc": _too_many(129), "Code": "ok", "Memo": _too_many(129),
                                "": _too_many(129, _ON_DOC)}),
    ("2,049 words", _words(2049), {"Doc": _too_many(2049), "Code": _too_costly(2049),
                                   "Memo": _too_many(2049), "": _too_costly(2049)}),
    ("2,049 words repeated", _words(2049) + " " + _words(2049),
     {"Doc": _too_many(2049), "Code": _too_costly(2049), "Memo": _too_many(2049), "": _too_costly(2049)}),
    ("one term and 2,048 NOTs", "budget " + " ".join(f"NOT n{i:07d}" for i in range(2048)),
     {"Doc": _too_many(2049), "Code": _too_costly(2049), "Memo": _too_many(2049), "": _too_costly(2049)}),
    ("2,048 terms and NOTs", _words(100) + " " + " ".join(f"NOT n{i:07d}" for i in range(1948)),
     {"Doc": _too_many(2048), "Code": "ok", "Memo": _too_many(2048), "": _too_many(2048, _ON_DOC)}),
    ("an OR of 2,049 ids", " OR ".join(f"a{i:06x}" for i in range(2049)),
     {"Doc": _too_many(2049), "Code": _too_costly(2049), "Memo": _too_many(2049), "": _too_costly(2049)}),
    ("an OR of 2,048 ids", " OR ".join(f"a{i:06x}" for i in range(2048)),
     {"Doc": _too_many(2048), "Code": "ok", "Memo": _too_many(2048), "": _too_many(2048, _ON_DOC)}),
    ("a phrase of 200 words", '"' + _words(200) + '"',
     {"Doc": _too_many(200), "Code": "ok", "Memo": _too_many(200), "": _too_many(200, _ON_DOC)}),
    ("a phrase and 2,048 words", '"' + _words(200, "p") + '" ' + _words(2048),
     {"Doc": _too_many(2248), "Code": _too_costly(2049), "Memo": _too_many(2248), "": _too_costly(2049)}),
    ("one word repeated", " ".join(["budget"] * 3000), {"Doc": "ok", "Code": "ok", "Memo": "ok", "": "ok"}),
]
# Errors of the rest of the request, which win over every refusal of the text.
_REQUEST_ERRORS = [
    ("bad path", [{"type": "filter_json_text_eq", "path": "$..s", "value": "x"}],
     'invalid JSON path: must match $(.key)+ pattern, got "$..s"'),
    ("deep traversal", [{"type": "traverse", "direction": "out", "label": "cites", "max_depth": 51}],
     "traversal depth 51 exceeds maximum of 50"),
]


def _outcome(call):
    try:
        call()
    except _tarneldb.CompileError as error:
        return str(error)
    return "ok"


@pytest.mark.parametrize("entry", ["execute_search", "execute_ast"])
def test_which_limit_refuses_a_text_depends_on_the_indexes_it_reaches_and_request_errors_win(core, entry):
    # The outcome of every text, class and whole message, whichever path decides it: a refusal
    # decided before the text is read whole must be this one.
    core.set_fts_profile(json.dumps({"kind": "Code", "tokenizer": "substring-trigram"}))
    core.register_fts_property_schema("Code", '["$.t"]')
    core.register_fts_property_schema("Doc", '["$.t"]')
    core.submit_write(json.dumps({"label": "code", "nodes": [
        {"row_id": "row-c", "logical_id": "c", "kind": "Code", "properties": '{"t":"budget script"}'}]}))

    def run(scope, text, steps=()):
        kind_filter = [{"type": "filter_kind_eq", "kind": "Code"}] if scope == "kind filter" else []
        root = "" if scope == "kind filter" else scope
        if entry == "execute_search":
            filters = kind_filter + [s for s in steps if s["type"] != "traverse"]
            request = {"root_kind": root, "strict_query": text, "mode": "text_search", "limit": 10,
                       "filters": filters}
            return lambda: core.execute_search(json.dumps(request))
        request = {"root_kind": root,
                   "steps": [{"type": "text_search", "query": text, "limit": 10}] + kind_filter + list(steps)}
        return lambda: core.execute_ast(json.dumps(request))

    for name, text, expected in _MEETING_LIMITS:
        # A kind filter narrows a search to the kind's indexes; execute_ast's reads go by the root kind.
        expected = {**expected, "kind filter": expected["Code" if entry == "execute_search" else ""]}
        for scope, outcome in expected.items():
            assert _outcome(run(scope, text)) == outcome, (name, scope)
            for error_name, steps, message in _REQUEST_ERRORS:
                if entry == "execute_search" and steps[0]["type"] == "traverse":
                    continue
                assert _outcome(run(scope, text, steps)) == message, (name, scope, error_name)
