"""Property full-text projections end to end: tokenizer profiles, property schemas (eager and in
the background), their tables in search and queries, and the projection rebuild methods."""

import json
import pathlib
import random
import sqlite3
import subprocess
import sys
import time

import pytest

import _tarneldb
from _tarneldb import BridgeError, CompileError, EngineCore, InvalidWriteError, TarnelError


def node(logical_id, kind, props, row_id=None, upsert=False):
    return {"row_id": row_id or f"row-{logical_id}", "logical_id": logical_id, "kind": kind,
            "properties": json.dumps(props), "upsert": upsert}


def write(engine, *nodes):
    engine.submit_write(json.dumps({"label": "t", "nodes": list(nodes)}))


def search(engine, kind, text, **extra):
    request = {"root_kind": kind, "strict_query": text, "mode": "text_search", "limit": 50, **extra}
    return json.loads(engine.execute_search(json.dumps(request)))


def found(engine, kind, text):
    return sorted(h["node"]["logical_id"] for h in search(engine, kind, text)["hits"])


def wait_complete(engine, kind, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        progress = json.loads(engine.get_property_fts_rebuild_progress(kind))
        if progress["state"] in ("COMPLETE", "FAILED"):
            return progress
        time.sleep(0.02)
    raise AssertionError("rebuild did not finish")


@pytest.fixture
def engine(tmp_path):
    core = EngineCore.open(str(tmp_path / "fts.db"), "warn")
    yield core
    core.close()


def test_schema_methods_round_trip_and_refuse_bad_input(engine):
    record = json.loads(engine.register_fts_property_schema("Doc", '["$.title", "$.body"]'))
    assert record == {
        "kind": "Doc", "property_paths": ["$.title", "$.body"],
        "entries": [{"path": "$.title", "mode": "scalar", "weight": None},
                    {"path": "$.body", "mode": "scalar", "weight": None}],
        "exclude_paths": [], "separator": " ", "format_version": 1}
    weighted = engine.register_fts_property_schema_with_entries(json.dumps({
        "kind": "Post", "entries": [{"path": "$.title", "mode": "scalar", "weight": 0.1},
                                    {"path": "$.body", "mode": {"recursive": None}, "weight": 2}],
        "exclude_paths": ["$.body.secret"], "separator": "|"}))
    assert json.loads(weighted)["entries"] == [
        {"path": "$.title", "mode": "scalar", "weight": 0.1},
        {"path": "$.body", "mode": "recursive", "weight": 2.0}]
    assert json.loads(engine.describe_fts_property_schema("Post"))["exclude_paths"] == ["$.body.secret"]
    assert engine.describe_fts_property_schema("None") == "null"
    assert engine.get_property_fts_rebuild_progress("Doc") == "null"
    assert [r["kind"] for r in json.loads(engine.list_fts_property_schemas())] == ["Doc", "Post"]

    cases = [
        ("[]", InvalidWriteError, "FTS property paths must not be empty"),
        ('["title"]', InvalidWriteError, "FTS property path must start with '$.' but got: title"),
        ('["$.a..b"]', InvalidWriteError, "FTS property path has empty segment(s): $.a..b"),
        ('["$.a-b"]', InvalidWriteError,
         "FTS property path segment contains invalid characters: $.a-b"),
        ('["$.a", "$.a"]', InvalidWriteError, "duplicate FTS property path: $.a"),
        ("{", ValueError, "invalid property paths JSON: "),
        ('"$.a"', ValueError, "invalid property paths JSON: "),
    ]
    for paths, error, text in cases:
        with pytest.raises(error) as info:
            engine.register_fts_property_schema("Doc", paths)
        assert str(info.value).startswith(text), paths
    with pytest.raises(BridgeError, match=r"^weight out of range: 1500 \(must satisfy"):
        engine.register_fts_property_schema_with_entries(json.dumps(
            {"kind": "Doc", "entries": [{"path": "$.a", "mode": "scalar", "weight": 1500}]}))
    with pytest.raises(ValueError, match="^admin request parse: "):
        engine.register_fts_property_schema_with_entries('{"kind": "Doc"}')
    assert engine.describe_fts_property_schema("Doc") == json.dumps(record, separators=(",", ":"))

    assert engine.remove_fts_property_schema("Doc") == '{"removed":true}'
    with pytest.raises(InvalidWriteError, match="^FTS property schema for kind 'Doc' is not registered$"):
        engine.remove_fts_property_schema("Doc")


def test_closed_engine_checks_what_it_reads_first(tmp_path):
    core = EngineCore.open(str(tmp_path / "c.db"), "warn")
    core.close()
    with pytest.raises(ValueError, match="invalid property paths JSON"):
        core.register_fts_property_schema("Doc", "not json")
    with pytest.raises(ValueError, match="^invalid projection target: FTS$"):
        core.rebuild_projections("FTS")
    for call in (lambda: core.register_fts_property_schema_with_entries("{"),
                 lambda: core.set_fts_profile("{"), lambda: core.list_fts_property_schemas()):
        with pytest.raises(TarnelError, match="^engine is closed$"):
            call()


def test_registrations_leave_no_connection_open_after_the_engine_closes(tmp_path):
    # Once every connection of the engine is closed, the last close folds the WAL back into the
    # file and removes it.
    path = tmp_path / "kept.db"
    core = EngineCore.open(str(path), "warn")
    for kind in ("A", "B", "A"):
        core.register_fts_property_schema(kind, '["$.title"]')
    core.close()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["kept.db", "kept.db.lock"]
    with EngineCore.open(str(path), "warn") as core:
        assert [s["kind"] for s in json.loads(core.list_fts_property_schemas())] == ["A", "B"]


def test_property_hits_in_search_and_queries_with_attribution(engine):
    write(engine, node("a", "Doc", {"title": "Budget review", "body": {"text": "quarterly numbers"}}),
          node("b", "Doc", {"title": "Holiday plan"}))
    engine.register_fts_property_schema_with_entries(json.dumps({
        "kind": "Doc", "entries": [{"path": "$.title", "mode": "scalar"},
                                   {"path": "$.body", "mode": "recursive"}]}))
    rows = search(engine, "Doc", "quarterly", attribution_requested=True)
    assert [(h["node"]["logical_id"], h["source"], h["attribution"]) for h in rows["hits"]] == [
        ("a", "property", {"matched_paths": ["$.body.text"]})]
    ast = {"root_kind": "Doc", "steps": [{"type": "text_search", "query": "holiday", "limit": 10}]}
    assert [n["logical_id"] for n in json.loads(engine.execute_ast(json.dumps(ast)))["nodes"]] == ["b"]


# The run of private-use characters the engine puts between leaves (with a blank on each side),
# and the word that earlier files held there.
SEPARATOR_WORD = "\ue6f3\ue1b8\uf2c5\ue94d\uf61a\ueb07\ue42e\uf0d9\ue7b2"
FORMER_SEPARATOR_WORD = "tarneldbphrasebreaksentinel"


def test_the_leaf_separator_is_never_shown_or_matched(engine):
    # The stored text joins the leaves with a separator word; the word is the engine's, not the
    # node's: no snippet shows it and no query finds it, whatever the case, in a phrase, with the
    # root kind or across all kinds, and in the text_search step.
    write(engine, node("a", "Doc", {"title": "Budget review", "body": {"net": "net stuff",
                                                                       "text": "opens a url"}}),
          node("b", "Doc", {"title": "Holiday plan"}))
    engine.register_fts_property_schema_with_entries(json.dumps({
        "kind": "Doc", "entries": [{"path": "$.title", "mode": "scalar"},
                                   {"path": "$.body", "mode": "recursive"}]}))
    for kind in ("Doc", ""):
        hits = search(engine, kind, "url")["hits"]
        assert [h["node"]["logical_id"] for h in hits] == ["a"]
        assert hits[0]["snippet"] == "Budget review net stuff opens a url"
    cases = [(SEPARATOR_WORD, []), (SEPARATOR_WORD.upper(), []), (SEPARATOR_WORD + "s", []),
             (f'"review {SEPARATOR_WORD} net"', []), (f"budget {SEPARATOR_WORD}", []),
             (f"{SEPARATOR_WORD} OR holiday", ["b"]), (f"budget NOT {SEPARATOR_WORD}", ["a"])]
    for text, expected in cases:
        for kind in ("Doc", ""):
            assert found(engine, kind, text) == expected, (text, kind)
        ast = {"root_kind": "Doc", "steps": [{"type": "text_search", "query": text, "limit": 10}]}
        nodes = json.loads(engine.execute_ast(json.dumps(ast)))["nodes"]
        assert sorted(n["logical_id"] for n in nodes) == expected, text


# Three commands, each with its title and body under $.m. The stored text of each joins them with
# the engine's leaf separator; the fragments of the word earlier files held there ("tar", "ase",
# "rea", ...) are ordinary words.
LEAF_NODES = {"n0": {"title": "email sent to ops", "body": "nothing else"},
              "n1": {"title": "git log", "body": "quarterly numbers"},
              "n2": {"title": "tar -xzf a.tgz", "body": "git pull"}}
LEAF_LAYOUTS = {
    "recursive": [{"path": "$.m", "mode": "recursive"}],
    "weighted": [{"path": "$.m", "mode": "recursive", "weight": 2.0},
                 {"path": "$.tag", "mode": "scalar", "weight": 1.0}],
    "scalar_first": [{"path": "$.m.title", "mode": "scalar"}, {"path": "$.m", "mode": "recursive"}],
}
# (query, {hit: matched_paths}): a term or phrase matches what the leaves hold, within one leaf,
# and a hit found through one side of an OR names the paths of that side.
LEAF_QUERIES = [
    ("tar", {"n2": ["$.m.title"]}),
    ("git NOT tar", {"n1": ["$.m.title"]}),
    ('"else tar"', {}), ('"Else TARN"', {}), ("ase", {}), ("rea", {}), ("tin", {}), ("nel", {}),
    ("ARN", {}), ("break", {}), ("phrase", {}), ("sent", {"n0": ["$.m.title"]}),
    ("ent", {"n0": ["$.m.title"]}), ("tar OR ase", {"n2": ["$.m.title"]}),
    ("pull NOT ent", {"n2": ["$.m.body"]}),
    ('"else email"', {}), ('"ops nothing"', {}), ('"log quarterly"', {}),  # across two leaves
    ('"sent to"', {"n0": ["$.m.title"]}), ('"l email"', {}),
    ("git pull OR tar quarterly", {"n2": ["$.m.body"]}),
    ("numbers OR tar NOT git", {"n1": ["$.m.body"]}),
    ("git OR tar", {"n1": ["$.m.title"], "n2": ["$.m.body", "$.m.title"]}),
    ("-x", {}), ("ta", {}), ("git ta", {"n2": ["$.m.body", "$.m.title"]}),
]


@pytest.mark.parametrize("layout", LEAF_LAYOUTS)
def test_trigram_terms_match_within_leaves_not_in_the_separator(engine, layout):
    engine.set_fts_profile(json.dumps({"kind": "Cmd", "tokenizer": "substring-trigram"}))
    write(engine, *(node(k, "Cmd", {"m": m, "tag": "x"}) for k, m in LEAF_NODES.items()))
    engine.register_fts_property_schema_with_entries(json.dumps({
        "kind": "Cmd", "entries": LEAF_LAYOUTS[layout]}))
    wrong = []
    for text, want in LEAF_QUERIES:
        for kind in ("Cmd", ""):
            hits = search(engine, kind, text, mode="fallback_search",
                          attribution_requested=True)["hits"]
            got = {h["node"]["logical_id"]: sorted(h["attribution"]["matched_paths"]) for h in hits}
            if got != {k: sorted(v) for k, v in want.items()}:
                wrong.append((kind, text, got))
            ast = {"root_kind": kind, "steps": [{"type": "text_search", "query": text,
                                                 "limit": 10}]}
            rows = json.loads(engine.execute_ast(json.dumps(ast)))["nodes"]
            if sorted(n["logical_id"] for n in rows) != sorted(want):
                wrong.append(("execute_ast " + kind, text))
    assert not wrong, wrong


@pytest.mark.parametrize("preset", sorted(_tarneldb.list_tokenizer_presets()))
def test_no_preset_matches_a_phrase_across_two_leaves(engine, preset):
    # The separator between leaves is a run of private-use characters, which every tokenizer
    # keeps (a word tokenizer as one word, the engine's ICU one too): a phrase stays in its leaf.
    write(engine, node("a", "Cmd", {"m": {"first": "alpha beta", "second": "gamma delta"}}))
    engine.set_fts_profile(json.dumps({"kind": "Cmd", "tokenizer": preset}))
    engine.register_fts_property_schema_with_entries(json.dumps({
        "kind": "Cmd", "entries": [{"path": "$.m", "mode": "recursive"}]}))
    for text, expected in [('"alpha beta"', ["a"]), ('"gamma delta"', ["a"]),
                           ('"beta gamma"', []), ("beta gamma", ["a"]),
                           (SEPARATOR_WORD, []), (f'"beta {SEPARATOR_WORD} gamma"', [])]:
        assert found(engine, "Cmd", text) == expected, (preset, text)


@pytest.mark.parametrize("tokenizer", ["substring-trigram", "recall-optimized-english"])
def test_a_table_as_earlier_releases_wrote_it_answers_and_is_rewritten_at_the_upgrade(tmp_path,
                                                                                    tokenizer):
    # Earlier releases put a word between the leaves, whose fragments a trigram table matched:
    # the first open by this release rewrites every stored text to the engine's separator before
    # it answers, keeps every position, and later opens change nothing.
    path = tmp_path / "old.db"
    with EngineCore.open(str(path), "warn") as core:
        core.set_fts_profile(json.dumps({"kind": "Cmd", "tokenizer": tokenizer}))
        write(core, *(node(k, "Cmd", {"m": m}) for k, m in LEAF_NODES.items()))
        core.register_fts_property_schema_with_entries(json.dumps({
            "kind": "Cmd", "entries": LEAF_LAYOUTS["recursive"]}))
    written = table_rows(path, "Cmd")
    assert written[0][2] == ("n2", f"git pull {SEPARATOR_WORD} tar -xzf a.tgz")
    with sqlite3.connect(path) as db:
        name = db.execute("SELECT name FROM sqlite_master WHERE name LIKE 'fts_props_cmd%' AND "
                          "sql LIKE 'CREATE VIRTUAL TABLE%'").fetchone()[0]
        db.execute(f"UPDATE {name} SET text_content = replace(text_content, ?, ?)",
                   (SEPARATOR_WORD, FORMER_SEPARATOR_WORD))
        db.execute("DELETE FROM tarnel_schema_migrations WHERE version = 26")
        db.execute("DROP TABLE fts_leaf_separator_rewrite")
    earlier = table_rows(path, "Cmd")
    assert earlier[0][2] == ("n2", f"git pull {FORMER_SEPARATOR_WORD} tar -xzf a.tgz")
    assert earlier[1] == written[1]
    with EngineCore.open(str(path), "warn") as core:
        assert found(core, "Cmd", "tar") == ["n2"]
        assert found(core, "Cmd", "git NOT tar") == ["n1"]
        assert found(core, "", '"else tar"') == []
        assert found(core, "Cmd", '"else email"') == []
        assert json.loads(core.capabilities())["schema_version"] == 26
    assert table_rows(path, "Cmd") == written
    with EngineCore.open(str(path), "warn") as core:
        assert found(core, "Cmd", "sent") == ["n0"]
    assert table_rows(path, "Cmd") == written


@pytest.mark.parametrize("weights", [(None, None, None), (10, 3, None), (None, None, 2)])
def test_attribution_names_scalar_paths_too(engine, weights):
    # Weights change the table's layout (one column per path) and the ranking, never the answer.
    write(engine, node("a", "Doc", {"title": "Budget review", "tags": ["q3", "budget"],
                                    "body": {"text": "budget numbers", "note": "memo"}}))
    entries = [{"path": "$.title", "mode": "scalar"}, {"path": "$.tags", "mode": "scalar"},
               {"path": "$.body", "mode": "recursive"}]
    for entry, weight in zip(entries, weights):
        if weight is not None:
            entry["weight"] = weight
    engine.register_fts_property_schema_with_entries(json.dumps({"kind": "Doc",
                                                                 "entries": entries}))
    cases = [("budget", ["$.title", "$.tags", "$.body.text"]), ("review", ["$.title"]),
             ("q3", ["$.tags"]), ("numbers", ["$.body.text"]), ("q3 OR review", ["$.title", "$.tags"]),
             ("numbers memo", ["$.body.note", "$.body.text"])]
    for text, paths in cases:
        hits = search(engine, "Doc", text, attribution_requested=True)["hits"]
        assert [h["attribution"] for h in hits] == [{"matched_paths": paths}], text


TRIGRAM_ROWS = {"t1": "rm -rf /tmp", "t2": "--rfc3164 syslog", "t3": "zz top -rf", "t4": "ls -la",
                "t5": "RM -RF CAPS", "t6": "grep -rn foo", "t7": "-rf only", "t8": "Éa -rf",
                "t9": ["ls", "-rf"]}


def substring_oracle(query, rows=TRIGRAM_ROWS):
    # The query read as substrings: every term held, every term after NOT absent, letters
    # compared without case; NOT here is only ever followed by a single last-of-run term. A query
    # whose held terms are all shorter than three characters has nothing a trigram index can look
    # up, and finds nothing.
    words = query.split()
    wanted, unwanted = [], []
    for i, word in enumerate(words):
        if word == "NOT":
            continue
        (unwanted if i and words[i - 1] == "NOT" else wanted).append(word.lower())

    def texts(value):
        return [v.lower() for v in (value if isinstance(value, list) else [value])]

    if all(len(w) < 3 for w in wanted):
        return []
    return sorted(k for k, v in rows.items()
                  if all(any(w in t for t in texts(v)) for w in wanted)
                  and not any(any(w in t for t in texts(v)) for w in unwanted))


@pytest.mark.parametrize("weight", [None, 2])
def test_short_terms_on_a_trigram_kind_hold_on_every_row_returned(engine, weight):
    # A trigram index cannot look up a term of one or two characters: the rows the other terms
    # find are checked for it, so every row returned holds the whole query as substrings.
    engine.set_fts_profile(json.dumps({"kind": "T", "tokenizer": "substring-trigram"}))
    write(engine, *(node(k, "T", {"cmd": v}) for k, v in TRIGRAM_ROWS.items()),
          node("w1", "Words", {"t": "rm rf"}))
    entry = {"path": "$.cmd", "mode": "scalar"}
    if weight:
        entry["weight"] = weight
    engine.register_fts_property_schema_with_entries(json.dumps({"kind": "T", "entries": [entry]}))
    engine.register_fts_property_schema("Words", '["$.t"]')
    def strict(kind, text):
        # Without a relaxed query, only the query as written: a relaxed form is another query.
        hits = search(engine, kind, text, mode="fallback_search")["hits"]
        return sorted(h["node"]["logical_id"] for h in hits)

    queries = ["zz -rf", "rm --rfc", "-rf NOT rm", "rm -rf", "-rf NOT zz", "ls -la", "-l -la",
               "rf -rf", "-rf NOT ls", "éa -rf", "-rf NOT éa", "ls -rf", "-rf NOT -r",
               "-r top", "a -rf"]
    for text in queries:
        expected = substring_oracle(text)
        assert strict("T", text) == expected, text
        # Over every kind the word kind still finds its words, whatever the trigram kind does.
        words = ["w1"] if text in ("rm -rf", "rf -rf", "-rf NOT zz", "-rf NOT éa",
                                   "-rf NOT -r", "-rf NOT ls") else []
        assert strict("", text) == sorted(expected + words), text
        # A query's text_search step looks up and checks as the search does.
        ast = {"root_kind": "T", "steps": [{"type": "text_search", "query": text, "limit": 50}]}
        nodes = json.loads(engine.execute_ast(json.dumps(ast)))["nodes"]
        assert sorted(n["logical_id"] for n in nodes) == expected, text
    ast = {"root_kind": "T", "steps": [{"type": "text_search", "query": "-rf", "limit": 50}]}
    nodes = json.loads(engine.execute_ast(json.dumps(ast)))["nodes"]
    assert sorted(n["logical_id"] for n in nodes) == substring_oracle("-rf")
    # A query of short terms only finds nothing; a short term beside OR finds nothing by itself.
    for text, expected in [("rm", []), ("rm rf", []), ("zz OR rfc", ["t2"])]:
        assert strict("T", text) == expected, text


def test_every_preset_makes_a_working_table(engine):
    presets = _tarneldb.list_tokenizer_presets()
    texts = {"recall-optimized-english": ("running budgets", "budget"),
             "precision-optimized": ("Café menu", "cafe"),
             "global-cjk": ("我们在东京学习日本语", "东京"),
             "substring-trigram": ("tarneldb engine", "neld"),
             "source-code": ("call foo.bar_baz() now", "foo.bar_baz")}
    assert set(texts) == set(presets)
    for i, (preset, (text, query)) in enumerate(texts.items()):
        kind = f"K{i}"
        profile = json.loads(engine.set_fts_profile(json.dumps({"kind": kind, "tokenizer": preset})))
        assert profile["tokenizer"] == presets[preset]
        write(engine, node(f"n{i}", kind, {"t": text}))
        engine.register_fts_property_schema(kind, '["$.t"]')
        assert found(engine, kind, query) == [f"n{i}"], preset
    # The CJK preset splits unspaced Japanese into words, too.
    write(engine, node("j", "K2", {"t": "私は東京に住んでいます"}))
    engine.register_fts_property_schema("K2", '["$.t"]')
    assert found(engine, "K2", "東京") == ["j"]
    assert found(engine, "K2", "東") == []  # a word, not any substring


# Texts within the word limit that the tokenizer of one preset looks up as far more tokens: the
# trigram tokenizer looks every three-character window up, the icu tokenizer splits unspaced
# ideographs into words. None of them holds a repeated word, which counts once.
_PHRASES = " OR ".join('"alpha%d beta%d gamma%d"' % (i, i, i) for i in range(42))
_TOKEN_HEAVY = {
    "substring-trigram": (_PHRASES, sum(len("alpha%d beta%d gamma%d" % (i, i, i)) - 2 for i in range(42))),
    "global-cjk": ("".join(chr(0x4E00 + 7 * i) for i in range(300)), None),
}


@pytest.mark.parametrize("preset", _TOKEN_HEAVY)
def test_a_text_is_counted_with_the_tokenizer_of_each_index_it_reaches(engine, preset):
    text, tokens = _TOKEN_HEAVY[preset]
    engine.set_fts_profile(json.dumps({"kind": "K", "tokenizer": preset}))
    write(engine, node("a", "K", {"t": "alpha1 beta1 gamma1 私は東京に住んでいます"}))
    engine.register_fts_property_schema("K", '["$.t"]')
    ast = {"root_kind": "K", "steps": [{"type": "text_search", "query": text, "limit": 10}]}
    calls = {"search": lambda: search(engine, "K", text),
             "search over every kind": lambda: search(engine, "", text),
             "execute_ast": lambda: engine.execute_ast(json.dumps(ast)),
             "execute_grouped_ast": lambda: engine.execute_grouped_ast(json.dumps(ast))}
    for name, call in calls.items():
        if preset == "substring-trigram":
            # The trigram arm looks up part of the text and checks its rows for the rest, in a
            # search and in a query's text_search step alike.
            reply = call()
            rows = json.loads(reply) if isinstance(reply, str) else reply
            ids = ([h["node"]["logical_id"] for h in rows["hits"]] if "hits" in rows
                   else [n["logical_id"] for n in rows.get("nodes", rows.get("roots", []))])
            assert sorted(ids) == ["a"], name
            continue
        with pytest.raises(_tarneldb.CompileError) as info:
            call()
        got = int(str(info.value).split("got ")[1].split()[0])
        assert got == tokens if tokens else got > 128, name
        assert 'in the full-text index of kind "K"' in str(info.value), name
    # Another kind reaches only its own index and the chunk index.
    assert search(engine, "Other", text)["hits"] == []


def test_a_search_treats_each_kind_as_its_table_tokenizes_not_as_its_profile_says(tmp_path):
    # A profile applies when the kind's table is next made: until then, and across opens, the
    # short-cut for short texts and the token counts follow the table.
    path = str(tmp_path / "profiles.db")
    with EngineCore.open(path, "warn") as engine:
        write(engine, node("p", "Plain", {"t": "ab cd"}), node("t", "Tri", {"t": "xxabyy"}))
        engine.register_fts_property_schema("Plain", '["$.t"]')
        engine.set_fts_profile(json.dumps({"kind": "Tri", "tokenizer": "substring-trigram"}))
        engine.register_fts_property_schema("Tri", '["$.t"]')
        engine.set_fts_profile(json.dumps({"kind": "Plain", "tokenizer": "substring-trigram"}))
        engine.set_fts_profile(json.dumps({"kind": "Tri", "tokenizer": "recall-optimized-english"}))
    with EngineCore.open(path, "warn") as engine:
        assert found(engine, "Plain", "ab") == ["p"]
        assert search(engine, "Plain", _PHRASES)["hits"] == []
        # Tri's table is a trigram one whatever its profile says: it looks up part of a text over
        # its count and checks its rows for the rest, rather than refusing the search.
        for kind in ("Tri", ""):
            assert search(engine, kind, _PHRASES)["hits"] == []
        assert found(engine, "Tri", "xaby") == ["t"]


@pytest.mark.parametrize("tokenizer, cause", [
    ("source_code", "no such tokenizer: source_code"),  # the preset is "source-code"
    ("unicode61 tokenchars '''", "parse error in tokenize directive"),
    ("trigram case_sensitive 2", "error in tokenizer constructor"),
])
def test_a_tokenizer_that_cannot_make_a_table_is_refused_when_it_is_set(engine, tokenizer, cause):
    # Before, it was stored, and every registration of the kind failed afterwards.
    with pytest.raises(BridgeError) as info:
        engine.set_fts_profile(json.dumps({"kind": "Doc", "tokenizer": tokenizer}))
    assert str(info.value) == f'invalid tokenizer string: "{tokenizer}": {cause}'
    assert engine.get_fts_profile("Doc") == "null"
    write(engine, node("a", "Doc", {"t": "budget"}))
    engine.register_fts_property_schema("Doc", '["$.t"]')
    assert found(engine, "Doc", "budget") == ["a"]


_COLUMN_RULE = ("(a weighted path's column is named after the path: lower case, with every character "
                "other than an ASCII letter, digit or '_' made '_')")


@pytest.mark.parametrize("paths, message", [
    (["$.Title", "$.title"], "weighted FTS property paths $.Title and $.title make the same column name 'title'"),
    (["$.a.b", "$.a_b"], "weighted FTS property paths $.a.b and $.a_b make the same column name 'a_b'"),
    (["$.rank"], "weighted FTS property path $.rank makes the column name 'rank', which a property "
                 "full-text table cannot have"),
    (["$.node_logical_id"], "weighted FTS property path $.node_logical_id makes the column name "
                            "'node_logical_id', which a property full-text table cannot have"),
], ids=["case", "dot and underscore", "reserved", "node id column"])
def test_weighted_paths_whose_columns_collide_are_refused_with_the_reason(engine, paths, message):
    entries = [{"path": p, "mode": "scalar", "weight": 2} for p in paths]
    with pytest.raises(InvalidWriteError) as info:
        engine.register_fts_property_schema_with_entries(json.dumps({"kind": "Doc", "entries": entries}))
    assert str(info.value) == f"{message} {_COLUMN_RULE}"
    assert engine.describe_fts_property_schema("Doc") == "null"
    # Unweighted, the same paths share one column and register.
    engine.register_fts_property_schema("Doc", json.dumps(paths))


def test_fts_profile_and_impact_preview(engine):
    assert engine.get_fts_profile("Doc") == "null"
    with pytest.raises(BridgeError) as info:
        engine.set_fts_profile(json.dumps({"kind": "Doc", "tokenizer": "unicode61 tokenchars '#'"}))
    assert str(info.value) == "invalid tokenizer string: \"unicode61 tokenchars '#'\""
    assert engine.get_fts_profile("Doc") == "null"
    write(engine, node("a", "Doc", {}), node("b", "Doc", {}))
    impact = json.loads(engine.preview_projection_impact("Doc", "fts"))
    assert impact == {"rows_to_rebuild": 2, "estimated_seconds": 0, "temp_db_size_bytes": 400,
                      "current_tokenizer": None, "target_tokenizer": None}
    with pytest.raises(BridgeError, match='^unknown projection facet: "FTS"$'):
        engine.preview_projection_impact("Doc", "FTS")


def test_projection_rebuilds_report_what_they_did(engine):
    write(engine, node("a", "Doc", {"title": "alpha"}))
    engine.register_fts_property_schema("Doc", '["$.title"]')
    assert json.loads(engine.rebuild_projections("all")) == {
        "targets": ["fts", "vec"], "rebuilt_rows": 1,
        "notes": ["no vec profiles registered; vec rebuild skipped"]}
    assert engine.rebuild_missing_projections() == '{"targets":["fts"],"rebuilt_rows":0,"notes":[]}'
    assert engine.restore_vector_profiles() == '{"targets":["vec"],"rebuilt_rows":0,"notes":[]}'
    assert found(engine, "Doc", "alpha") == ["a"]


def table_rows(path, kind):
    """The kind's property table and positions, row by row, read with Python's own sqlite3."""
    with sqlite3.connect(path) as db:
        name = db.execute("SELECT name FROM sqlite_master WHERE type='table' AND name LIKE "
                          "'fts_props_%' AND name LIKE ?", (f"%{kind.lower()}%",)).fetchone()[0]
        rows = sorted(db.execute(f"SELECT node_logical_id, text_content FROM {name}"))
        positions = sorted(db.execute(
            "SELECT node_logical_id, start_offset, end_offset, leaf_path FROM "
            "fts_node_property_positions WHERE kind = ?", (kind,)))
    return rows, positions


# Runs in a fresh interpreter: the witness of a restart is an info event of the rebuild thread,
# and a logger's level is fixed by its first event in a process.
BACKGROUND_REBUILD_WHILE_WRITING = """
import json, logging, sys, threading
sys.path.insert(0, sys.argv[2])
from test_fts import node, search, table_rows, wait_complete, write
from _tarneldb import EngineCore

restarts = []


class Witness(logging.Handler):
    def emit(self, record):
        if record.getMessage().startswith("rebuild restarted because the schema was registered"):
            restarts.append(record.getMessage())


rebuild_log = logging.getLogger("tarneldb_engine.rebuild_actor")
rebuild_log.setLevel(logging.INFO)
rebuild_log.addHandler(Witness())
rebuild_log.propagate = False

path = sys.argv[1]
engine = EngineCore.open(path, "warn")
count = 4000
for start in range(0, count, 1000):
    write(engine, *[node(f"n{i:05d}", "Doc", {"title": f"first {i}", "tags": {"a": f"t{i}"}})
                    for i in range(start, start + 1000)])
engine.register_fts_property_schema("Doc", '["$.title"]')
errors, stop = [], threading.Event()


def writer_and_searcher():
    i = 0
    try:
        while not stop.is_set():
            i += 1
            write(engine, node(f"n{(i * 37) % count:05d}", "Doc",
                               {"title": f"changed {i}", "tags": {"a": f"w{i}"}},
                               row_id=f"w{i}", upsert=True),
                  node(f"new{i:05d}", "Doc", {"title": f"added {i}"}))
            if i % 5 == 0:
                engine.submit_write(json.dumps({"label": "r", "node_retires": [
                    {"logical_id": f"n{(i * 11) % count:05d}"}]}))
            search(engine, "Doc", "changed")
    except Exception as e:  # noqa: BLE001 - the test reports every failure
        errors.append(repr(e))


def state():
    return json.loads(engine.get_property_fts_rebuild_progress("Doc"))["state"]


thread = threading.Thread(target=writer_and_searcher)
thread.start()
# Registered again once the rebuild thread has taken the first registration up. The thread's
# word that it started over proves the second registration met a running rebuild; a rebuild
# that finished first is simply tried again.
for _ in range(20):
    engine.register_fts_property_schema_async("Doc", '["$.title", "$.tags"]')
    while state() == "PENDING":
        pass
    engine.register_fts_property_schema_async("Doc", '["$.title", "$.tags"]')
    while not restarts and state() not in ("COMPLETE", "FAILED"):
        pass
    if restarts:
        break
engine.register_fts_property_schema_with_entries(json.dumps({
    "kind": "Doc", "entries": [{"path": "$.title", "mode": "scalar"},
                               {"path": "$.tags", "mode": "recursive"}]}))
progress = wait_complete(engine, "Doc")
stop.set()
thread.join()
background = table_rows(path, "Doc")
engine.rebuild_projections("fts")  # the eager rebuild of the final data
eager = table_rows(path, "Doc")
engine.close()
print(json.dumps({"errors": errors, "restarted": bool(restarts), "progress": progress,
                  "background": background, "eager": eager}))
"""


def test_background_rebuild_while_writing_matches_an_eager_rebuild(tmp_path):
    proc = subprocess.run(
        [sys.executable, "-c", BACKGROUND_REBUILD_WHILE_WRITING, str(tmp_path / "bg.db"),
         str(pathlib.Path(__file__).parent)],
        capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    outcome = json.loads(proc.stdout)
    assert outcome["errors"] == []
    assert outcome["restarted"]
    assert outcome["progress"]["state"] == "COMPLETE", outcome["progress"]
    background, eager = outcome["background"], outcome["eager"]
    for got, want in zip(background, eager):  # rows, then positions
        got, want = [tuple(r) for r in got], [tuple(r) for r in want]
        assert sorted(set(got) - set(want)) == [] and sorted(set(want) - set(got)) == []
        assert got == want
    assert len(eager[1]) > 4000 // 2  # the recursive path's positions are there


def test_engine_closed_mid_rebuild_reopens_consistent(tmp_path):
    path = str(tmp_path / "mid.db")
    engine = EngineCore.open(path, "warn")
    for start in range(0, 6000, 2000):
        write(engine, *[node(f"n{i:05d}", "Doc", {"title": f"word{i}"}) for i in range(start, start + 2000)])
    engine.register_fts_property_schema_async("Doc", '["$.title"]')
    engine.close()
    engine = EngineCore.open(path, "warn")
    progress = json.loads(engine.get_property_fts_rebuild_progress("Doc"))
    if progress["state"] != "FAILED":  # it had not started: the new engine runs it
        progress = wait_complete(engine, "Doc")
    assert progress["state"] in ("COMPLETE", "FAILED")
    if progress["state"] == "FAILED":
        assert progress["error_message"] in ("bridge error: engine shutdown interrupted rebuild",
                                             "interrupted by engine restart")
        engine.register_fts_property_schema_async("Doc", '["$.title"]')
        progress = wait_complete(engine, "Doc")
    assert progress["state"] == "COMPLETE"
    assert found(engine, "Doc", "word5999") == ["n05999"]
    engine.close()


STATE_READER = """
import json, sqlite3, sys
with sqlite3.connect(sys.argv[1]) as db:
    print(json.dumps(db.execute("SELECT state, error_message FROM fts_property_rebuild_state "
                                "WHERE kind = ?", (sys.argv[2],)).fetchone()))
"""


def rebuild_state(path, kind):
    """The kind's rebuild state row, read once no engine has the file, by another process: this
    one's sqlite3 may keep what it learnt of the file before another process died writing it."""
    out = subprocess.run([sys.executable, "-c", STATE_READER, path, kind], capture_output=True,
                         text=True, check=True).stdout
    return tuple(json.loads(out))


def write_docs(engine, count):
    for start in range(0, count, 3000):
        write(engine, *[{**node(f"n{i:05d}", "Doc", {"title": f"title{i}", "body": f"body{i}"}),
                         "source_ref": "s"} for i in range(start, min(start + 3000, count))])


def assert_clean(engine):
    assert json.loads(engine.check_semantics())["warnings"] == []
    assert json.loads(engine.check_integrity())["warnings"] == []


def test_rebuild_stopped_by_close_runs_again_at_the_next_open(tmp_path):
    path = str(tmp_path / "mid.db")
    engine = EngineCore.open(path, "warn")
    write_docs(engine, 30000)
    engine.register_fts_property_schema("Doc", '["$.title"]')
    for _ in range(5):  # until close() lands while the rebuild runs
        engine.register_fts_property_schema_async("Doc", '["$.title", "$.body"]')
        while json.loads(engine.get_property_fts_rebuild_progress("Doc"))["state"] == "PENDING":
            time.sleep(0.001)
        engine.close()
        if rebuild_state(path, "Doc")[0] == "FAILED":
            break
        engine = EngineCore.open(path, "warn")
    assert rebuild_state(path, "Doc") == ("FAILED", "bridge error: engine shutdown interrupted rebuild")

    engine = EngineCore.open(path, "warn")
    progress = wait_complete(engine, "Doc")
    assert (progress["state"], progress["error_message"]) == (
        "COMPLETE", "interrupted by engine shutdown; restarted at open")
    assert progress["rows_total"] == progress["rows_done"] == 30000
    assert found(engine, "Doc", "body29999") == ["n29999"]
    assert_clean(engine)
    engine.close()


KILLED_CHILD = """
import json, sys, time
from _tarneldb import EngineCore
engine = EngineCore.open(sys.argv[1], "warn")
engine.register_fts_property_schema_async("Doc", sys.argv[2])
while json.loads(engine.get_property_fts_rebuild_progress("Doc"))["state"] == "PENDING":
    time.sleep(0.001)
print("building", flush=True)
time.sleep(60)
"""


def test_rebuild_killed_at_random_moments_completes_after_reopening(tmp_path):
    path = str(tmp_path / "killed.db")
    count = 30000
    engine = EngineCore.open(path, "warn")
    write_docs(engine, count)
    engine.register_fts_property_schema("Doc", '["$.title"]')
    # The kills are spread over the time a whole background rebuild takes on this machine, so
    # that most of them land inside one however fast or slow the machine is.
    started = time.monotonic()
    engine.register_fts_property_schema_async("Doc", '["$.title", "$.body"]')
    assert wait_complete(engine, "Doc")["state"] == "COMPLETE"
    rebuild_seconds = time.monotonic() - started
    engine.register_fts_property_schema("Doc", '["$.title"]')
    engine.close()
    rng = random.Random(24)
    interrupted = 0
    for trial in range(6):
        with_body = trial % 2 == 0
        paths = '["$.title", "$.body"]' if with_body else '["$.title"]'
        child = subprocess.Popen([sys.executable, "-c", KILLED_CHILD, path, paths],
                                 stdout=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline() == "building\n"
            time.sleep(rng.uniform(0, 0.9 * rebuild_seconds))
        finally:
            child.kill()
            child.wait()
        state = rebuild_state(path, "Doc")
        interrupted += state[0] in ("BUILDING", "SWAPPING")

        engine = EngineCore.open(path, "warn")
        progress = wait_complete(engine, "Doc")
        assert progress["state"] == "COMPLETE", (trial, state, progress)
        if state[0] != "COMPLETE":
            assert progress["error_message"] == "interrupted by engine restart; restarted at open"
        assert found(engine, "Doc", f"body{trial}") == ([f"n{trial:05d}"] if with_body else [])
        assert found(engine, "Doc", f"title{count - 1}") == [f"n{count - 1:05d}"]
        assert_clean(engine)
        engine.close()
    assert interrupted >= 2  # the kills did land inside rebuilds


def test_search_goes_on_after_a_weighted_schema_is_removed(tmp_path):
    path = str(tmp_path / "removed.db")
    engine = EngineCore.open(path, "warn")
    engine.submit_write(json.dumps({"label": "t", "nodes": [{
        **node("n1", "Doc", {"title": "alpha"}), "source_ref": "s"}], "chunks": [
        {"id": "c1", "node_logical_id": "n1", "text_content": "alpha in a chunk"}]}))
    engine.register_fts_property_schema_with_entries(json.dumps({
        "kind": "Doc", "entries": [{"path": "$.title", "mode": "scalar", "weight": 2}]}))
    assert [h["source"] for h in search(engine, "Doc", "alpha")["hits"]] == ["property"]
    engine.remove_fts_property_schema("Doc")
    for reopen in (False, True):
        if reopen:
            engine.close()
            engine = EngineCore.open(path, "warn")
        hits = search(engine, "Doc", "alpha")["hits"]
        assert [(h["source"], h["snippet"]) for h in hits] == [("chunk", "[alpha] in a chunk")]
        for report in (engine.check_integrity(), engine.check_semantics()):
            (warning,) = json.loads(report)["warnings"]
            assert warning.startswith("property FTS table fts_props_doc_")
            assert warning.endswith(" has columns [title] instead of [text_content]")
    engine.register_fts_property_schema("Doc", '["$.title"]')  # a registration sets it right
    assert found(engine, "Doc", "alpha") == ["n1"]
    assert json.loads(engine.check_integrity())["warnings"] == []
    engine.close()


def test_chunk_rows_off_their_keys_still_name_their_own_nodes(tmp_path):
    # Two rows left on each other's chunk rowid, moved past the table's guard (so that the next
    # open leaves them there): a search still names each chunk's own node.
    path = str(tmp_path / "off.db")
    engine = EngineCore.open(path, "warn")
    for i, word in enumerate(["alpha", "beta", "gamma"]):
        engine.submit_write(json.dumps({"label": "t", "nodes": [node(f"n{i}", "Doc", {})],
                                        "chunks": [{"id": f"c{i}", "node_logical_id": f"n{i}",
                                                    "text_content": word}]}))
    engine.close()
    with sqlite3.connect(path) as db:
        (guard,) = db.execute("SELECT name, sql FROM sqlite_master WHERE type = 'trigger'").fetchall()
        db.execute(f'DROP TRIGGER "{guard[0]}"')
        db.execute("UPDATE fts_nodes SET rowid = 1000 WHERE chunk_id = 'c0'")
        db.execute("UPDATE fts_nodes SET rowid = 1 WHERE chunk_id = 'c1'")
        db.execute("UPDATE fts_nodes SET rowid = 2 WHERE chunk_id = 'c0'")
        db.execute(guard[1])
    db.close()
    engine = EngineCore.open(path, "warn")
    assert json.loads(engine.check_integrity())["missing_fts_rows"] == 2
    assert [found(engine, "Doc", w) for w in ["alpha", "beta", "gamma"]] == [["n0"], ["n1"], ["n2"]]
    engine.close()


def test_a_retire_after_an_older_build_wrote_to_the_file_takes_only_its_own_rows(tmp_path):
    # An older build writing to this file lets FTS5 choose its rows' rowids. What it runs for: the
    # node of the highest chunk retired, an insert, the node restored, an insert. That leaves the
    # rows of c2 and c3 on each other's chunk rowid, and the last row on its own.
    path = str(tmp_path / "older.db")
    words = ["alpha", "beta", "gamma", "delta", "epsilon"]
    engine = EngineCore.open(path, "warn")
    for i in range(3):
        engine.submit_write(json.dumps({"label": "t", "nodes": [node(f"n{i}", "Doc", {})],
                                        "chunks": [{"id": f"c{i}", "node_logical_id": f"n{i}",
                                                    "text_content": words[i]}]}))
    engine.close()
    with sqlite3.connect(path) as db:
        def insert(i):
            db.execute("INSERT INTO nodes (row_id, logical_id, kind, properties, created_at) "
                       "VALUES (?, ?, 'Doc', '{}', 1)", (f"row-n{i}", f"n{i}"))
            db.execute("INSERT INTO chunks (id, node_logical_id, text_content, created_at) "
                       "VALUES (?, ?, ?, 1)", (f"c{i}", f"n{i}", words[i]))
            db.execute("INSERT INTO fts_nodes (chunk_id, node_logical_id, kind, text_content) "
                       "VALUES (?, ?, 'Doc', ?)", (f"c{i}", f"n{i}", words[i]))
        db.execute("UPDATE nodes SET superseded_at = 2 WHERE logical_id = 'n2'")
        db.execute("DELETE FROM fts_nodes WHERE node_logical_id = 'n2'")
        insert(3)
        db.execute("UPDATE nodes SET superseded_at = NULL WHERE logical_id = 'n2'")
        db.execute("INSERT INTO fts_nodes (chunk_id, node_logical_id, kind, text_content) SELECT "
                   "id, node_logical_id, 'Doc', text_content FROM chunks WHERE node_logical_id = 'n2'")
        insert(4)
    db.close()
    with EngineCore.open(path, "warn") as engine:
        assert json.loads(engine.check_integrity())["missing_fts_rows"] == 0
        engine.submit_write(json.dumps({"label": "t", "node_retires": [{"logical_id": "n2"}]}))
        assert [found(engine, "Doc", w) for w in words] == [["n0"], ["n1"], [], ["n3"], ["n4"]]


def test_the_engines_own_full_text_writes_leave_the_file_marked_as_keyed(tmp_path):
    # Each full-text table carries a guard that removes the file's mark when a row is stored off
    # its key, and the next open then reads every full-text row: every way the engine makes such a
    # table sets the guard, and none of its ways of writing rows stores one off its key.
    path = str(tmp_path / "own.db")

    def doc(i, **extra):
        return {"label": "t",
                "nodes": [node(f"n{i}", "Doc", {"title": f"alpha {i}"}, **extra)
                          | {"source_ref": f"s{i % 2}"}],
                "chunks": [{"id": f"c{i}-{k}-{len(extra)}", "node_logical_id": f"n{i}",
                            "text_content": f"alpha {k}"} for k in range(2)]}

    with EngineCore.open(path, "warn") as engine:
        engine.register_fts_property_schema("Doc", '["$.title"]')
        for i in range(6):
            engine.submit_write(json.dumps(doc(i)))
        replace = doc(2, row_id="row-n2-again", upsert=True)
        replace["nodes"][0]["chunk_policy"] = "replace"
        engine.submit_write(json.dumps(replace))
        engine.submit_write(json.dumps({"label": "t", "node_retires": [{"logical_id": "n5"},
                                                                        {"logical_id": "n4"}]}))
        engine.restore_logical_id("n5")
        engine.purge_logical_id("n4")
        engine.excise_source("s1")
        engine.register_fts_property_schema_with_entries(json.dumps(
            {"kind": "Doc", "entries": [{"path": "$.title", "mode": "scalar", "weight": 2}]}))
        write(engine, node("m1", "Note", {"title": "alpha note"}))
        engine.register_fts_property_schema_async("Note", '["$.title"]')
        assert wait_complete(engine, "Note")["state"] == "COMPLETE"
        write(engine, node("m2", "Note", {"title": "alpha again"}))
        engine.rebuild_projections("fts")
        engine.rebuild_missing_projections()
        assert found(engine, "Note", "alpha") == ["m1", "m2"]
    with sqlite3.connect(path) as db:
        assert db.execute("SELECT count(*) FROM fts_row_keys").fetchone() == (1,)
        tables = sorted(name + "_docsize" for (name,) in db.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'fts%' AND sql LIKE "
            "'CREATE VIRTUAL TABLE%'"))
        guarded = sorted(name for (name,) in db.execute(
            "SELECT tbl_name FROM sqlite_master WHERE type = 'trigger'"))
    db.close()
    assert len(tables) == 3 and guarded == tables


def _trigram_kind(engine, kind, rows, paths=("$.cmd",), weight=None):
    engine.set_fts_profile(json.dumps({"kind": kind, "tokenizer": "substring-trigram"}))
    write(engine, *(node(k, kind, v if isinstance(v, dict) else {"cmd": v}) for k, v in rows.items()))
    entries = [dict({"path": p, "mode": "scalar"}, **({"weight": weight} if weight else {}))
               for p in paths]
    engine.register_fts_property_schema_with_entries(json.dumps({"kind": kind, "entries": entries}))


@pytest.mark.parametrize("query, rows, wanted, limits", [
    # Many short rows hold the long term and rank above the few that hold the whole query.
    ("ls -la", {**{f"o{i}": f"--{w}{i}" for i, w in enumerate(["label", "lang", "lax7"] * 40)},
                "ls1": "ls -la /var/log/syslog.1 | head", "ls2": "sudo ls -la ~/.ssh/known_hosts"},
     ["ls1", "ls2"], [5, 10]),
    ("rm -rf", {**{f"rfc{i}": f"--rfc{i}" for i in range(2000)},
                **{f"rm{i}": f"rm -rf /var/tmp/build-cache-{i}/objects" for i in range(5)}},
     [f"rm{i}" for i in range(5)], [10, 500]),
], ids=["ls -la", "rm -rf"])
def test_a_short_term_finds_the_rows_holding_the_whole_query_at_any_limit(engine, query, rows,
                                                                          wanted, limits):
    # The rows were checked for the short term only after the best few rows holding the long one
    # were read: none of those held it, so the strict answer was empty and the default mode fell
    # back to the relaxed query's rows, which do not hold it either.
    _trigram_kind(engine, "Cmd", rows)
    for limit in limits:
        reply = search(engine, "Cmd", query, limit=limit)
        assert sorted(h["node"]["logical_id"] for h in reply["hits"]) == wanted, limit
        assert {h["match_mode"] for h in reply["hits"]} == {"strict"}, limit
        assert (reply["fallback_used"], reply["was_degraded"]) == (False, False), limit


def test_random_short_term_queries_find_every_row_that_satisfies_them(engine):
    # An oracle over a random store: each strict answer holds min(limit, rows satisfying the
    # query) rows, all of which satisfy it as substrings.
    rng = random.Random(53)
    words = ["ls", "-la", "-l", "--label", "--lang", "rm", "-rf", "--rfc", "grep", "-rn", "/var",
             "/var/log", "/tmp", "cat", "a", "ab", "tail", "-f", "sudo", "ps", "aux"]
    rows = {f"r{i}": " ".join(rng.choice(words) + rng.choice(["", "", str(rng.randrange(9))])
                              for _ in range(rng.randrange(2, 6))) for i in range(1500)}
    _trigram_kind(engine, "Cmd", rows)
    shorts = [w for w in words if len(w) < 3]
    longs = [w for w in words if len(w) >= 3]
    for n in range(150):
        terms = [rng.choice(longs)] + rng.sample(shorts, rng.randrange(1, 3))
        rng.shuffle(terms)
        if n % 4 == 0:
            terms += ["NOT", rng.choice(words)]
        text = " ".join(terms)
        limit = rng.choice([5, 10])
        satisfying = substring_oracle(text, rows)
        hits = search(engine, "Cmd", text, mode="fallback_search", limit=limit)["hits"]
        got = [h["node"]["logical_id"] for h in hits]
        assert set(got) <= set(satisfying), text
        assert len(got) == min(limit, len(satisfying)), text


@pytest.mark.parametrize("weight", [None, 2])
def test_attribution_names_the_paths_where_a_short_term_matched(engine, weight):
    _trigram_kind(engine, "Cmd", {"c": {"name": "ls", "flags": "-la", "path": "/var/log"}},
                  paths=("$.name", "$.flags", "$.path"), weight=weight)
    for text, paths in [("ls -la", ["$.name", "$.flags"]), ("ls /var/log", ["$.name", "$.path"]),
                        ("-la /var", ["$.flags", "$.path"]), ("-la NOT zz", ["$.flags"]),
                        ("/var -l", ["$.flags", "$.path"])]:
        hits = search(engine, "Cmd", text, attribution_requested=True)["hits"]
        assert [h["attribution"] for h in hits] == [{"matched_paths": paths}], text


@pytest.mark.parametrize("weight", [None, 2])
def test_attribution_names_the_paths_where_the_query_matched_whatever_the_short_terms(engine, weight):
    # The row check reads the query as substrings, short terms included, where the index drops
    # them: a short term beside a NOT, or a group of short terms at the end of a long text, made
    # the index's own reading of the query miss the row, and the hit named no path.
    long_line = " ".join("wd%02d" % i for i in range(70)) + " ab cd"
    _trigram_kind(engine, "Cmd", {"c": {"cmd": "curl -s localhost | echo", "log": long_line}},
                  paths=("$.cmd", "$.log"), weight=weight)
    for text, paths in [("curl NOT é echo", ["$.cmd"]), ("curl NOT é", ["$.cmd"]),
                        (long_line, ["$.log"]), ("echo " + long_line, ["$.cmd", "$.log"])]:
        hits = search(engine, "Cmd", text, attribution_requested=True)["hits"]
        assert [(h["match_mode"], h["attribution"]) for h in hits] == [
            ("strict", {"matched_paths": paths})], text


_LOG_LINE = ("2026-12-15T23:41:07.512Z web-03 nginx[2231]: 10.20.31.7 - - \"GET "
             "/api/v2/orders?customer=88121&status=open HTTP/1.1\" 502 157 \"-\" \"Mozilla/5.0 (X11; "
             "Linux x86_64)\" upstream_response_time=30.001")


def test_a_pasted_text_on_a_trigram_kind_finds_the_rows_that_hold_it(engine):
    # Every window of three characters was a term: the 185 characters of a log line were refused
    # as too many terms, and so was any search over every kind once one kind was trigram.
    rng = random.Random(7)
    lines = {f"l{i}": _LOG_LINE.replace("88121", str(rng.randrange(10**5))).replace("502", str(i))
             for i in range(300)}
    lines["hit"] = _LOG_LINE
    lines["longer"] = "prefix " + _LOG_LINE + " suffix"
    _trigram_kind(engine, "LogLine", lines)
    write(engine, node("w", "Words", {"t": PASTED_WORDS}))
    engine.register_fts_property_schema("Words", '["$.t"]')
    long_text = "/".join(f"segment{i:03d}-{'x' * 20}" for i in range(33))[:1000]
    lines_long = {"long": "GET " + long_text + " 200", "near": "GET " + long_text[:990] + " 200"}
    write(engine, *(node(k, "LogLine", {"cmd": v}) for k, v in lines_long.items()))
    engine.register_fts_property_schema_with_entries(json.dumps(
        {"kind": "LogLine", "entries": [{"path": "$.cmd", "mode": "scalar"}]}))
    assert len(_LOG_LINE) > 180 and len(long_text) == 1000
    for kind in ("LogLine", ""):
        assert found(engine, kind, _LOG_LINE) == ["hit", "longer"], kind
        assert found(engine, kind, long_text) == ["long"], kind
        assert found(engine, kind, f'"{long_text}"') == ["long"], kind
        assert found(engine, kind, _LOG_LINE + " NOT prefix") == ["hit"], kind
    # A paragraph over every kind: the word kind answers it, the trigram kind finds no row.
    assert found(engine, "", PASTED_WORDS) == ["w"]


# Log lines as they are pasted: many short word pieces (a 1,000-character Java line of about 200,
# a 185-character audit line of about 40), which the chunk index looks up one by one.
_JAVA_LINE = ("2026-12-15 23:41:07,512 ERROR [http-nio-8080-exec-7] c.a.o.web.OrderController - "
              "request id=7f3a-91 failed: java.lang.IllegalStateException: order 88121 is closed "
              + " ".join(f"at c.a.o.svc.Step{i}.run(Step{i}.java:{40 + i}) ~[app-1.4.{i}.jar:?]"
                         for i in range(20)))[:1000]
_AUDIT_LINE = ("Dec 15 23:41:07 host-4 sudo: ops : TTY=pts/3 ; PWD=/home/ops ; USER=root ; "
               "COMMAND=/usr/bin/tar -czf /var/backups/etc-2026-12-15.tgz /etc --exclude=*.swp"
               " --one-file-system -v -p -S -b 2")


def _chunk(chunk_id, logical_id, text):
    return {"id": chunk_id, "node_logical_id": logical_id, "text_content": text}


@pytest.mark.parametrize("with_chunks", [False, True], ids=["properties", "with chunks"])
def test_a_pasted_log_line_of_many_words_finds_the_rows_holding_it(engine, with_chunks):
    # Over 128 word pieces, the text was refused on a trigram kind: by the chunk index's count,
    # which a search reaches whatever its kind, and by the compilers' count.
    assert len(_JAVA_LINE) == 1000 and len(_AUDIT_LINE) == 185
    assert len(_JAVA_LINE.replace(".", " ").replace("-", " ").split()) > 190
    rows = {"java": _JAVA_LINE, "audit": _AUDIT_LINE, "longer": "seen: " + _JAVA_LINE + " (again)",
            "java_near": _JAVA_LINE.replace("Step7.run", "Step7.stop"),
            "audit_near": _AUDIT_LINE.replace("etc-2026", "etc-2025")}
    engine.set_fts_profile(json.dumps({"kind": "Log", "tokenizer": "substring-trigram"}))
    engine.set_fts_profile(json.dumps({"kind": "Log2", "tokenizer": "substring-trigram"}))
    nodes = [node(k, "Log", {"line": v}) for k, v in rows.items()] + [node("other", "Log2", {"line": "x"})]
    chunks = []
    if with_chunks:
        # Chunk rows of nodes without a property row: the chunk index alone finds them. One
        # holds the words of the Java line out of order, which no phrase of it matches.
        nodes += [node(k, "Log", {}) for k in ("c_java", "c_audit", "c_near", "c_shuffled")]
        chunks = [_chunk("1", "c_java", "log: " + _JAVA_LINE), _chunk("2", "c_audit", _AUDIT_LINE),
                  _chunk("3", "c_near", _JAVA_LINE.replace("order 88121", "order 88122")),
                  _chunk("4", "c_shuffled", " ".join(reversed(_JAVA_LINE.split())))]
    engine.submit_write(json.dumps({"label": "t", "nodes": nodes, "chunks": chunks}))
    for kind in ("Log", "Log2"):
        engine.register_fts_property_schema(kind, '["$.line"]')
    chunked = lambda *ids: list(ids) if with_chunks else []
    cases = [(_JAVA_LINE, ["java", "longer"] + chunked("c_java", "c_shuffled")),
             (f'"{_JAVA_LINE}"', ["java", "longer"] + chunked("c_java")),
             (_AUDIT_LINE, ["audit"] + chunked("c_audit")),
             (f'"{_AUDIT_LINE}"', ["audit"] + chunked("c_audit"))]
    for text, expected in cases:
        # On the kind, and over every kind when the other reached indexes are trigram ones.
        for kind in ("Log", ""):
            reply = search(engine, kind, text, limit=10)
            assert sorted(h["node"]["logical_id"] for h in reply["hits"]) == sorted(expected), (kind, text[:30])
            assert {h["match_mode"] for h in reply["hits"]} == {"strict"}
        # A query's text_search step answers it the same way.
        ast = {"root_kind": "Log", "steps": [{"type": "text_search", "query": text, "limit": 10}]}
        nodes_found = json.loads(engine.execute_ast(json.dumps(ast)))["nodes"]
        assert sorted(n["logical_id"] for n in nodes_found) == sorted(expected), text[:30]
    # A word-tokenized kind counts the distinct words: the Java line's 190 pieces hold 76, which
    # its index looks up in part, checking its rows. A text of more distinct words than its limit
    # is refused, and over every kind the refusal names it.
    engine.submit_write(json.dumps({"label": "w", "nodes": [node("w_java", "Words", {"t": _JAVA_LINE}),
                                                            node("w_near", "Words", {"t": rows["java_near"]})]}))
    engine.register_fts_property_schema("Words", '["$.t"]')
    assert [h["node"]["logical_id"] for h in search(engine, "Words", _JAVA_LINE, limit=10)["hits"]] == ["w_java"]
    wider = _JAVA_LINE + " " + " ".join(f"zz{i}" for i in range(128))
    refusals = {}
    for kind in ("Words", ""):
        with pytest.raises(CompileError) as info:
            search(engine, kind, wider)
        refusals[kind] = str(info.value)
    assert refusals["Words"].startswith("too many search terms: max 128, got 204;")
    # The same count, then the kind and how to avoid it, then what to do about the text.
    count, remedy = refusals["Words"].split(";", 1)
    assert refusals[""] == (count + ' in the full-text index of kind "Words"; a search '
                            "that names another root kind does not reach it;" + remedy)


def test_a_query_text_search_step_answers_as_the_search_does_on_a_trigram_kind(engine):
    # The step left the trigram table out of a query with a short term (no rows), and refused a
    # pasted line of many words; it now looks up and checks as the search does.
    rows = {**{f"o{i}": f"--{w}{i}" for i, w in enumerate(["label", "lang", "rfc"] * 10)},
            "ls": "sudo ls -la ~/.ssh", "rm": "rm -rf /var/tmp/cache", "java": _JAVA_LINE,
            "audit": _AUDIT_LINE, "near": _JAVA_LINE.replace("Step7.run", "Step7.stop")}
    engine.set_fts_profile(json.dumps({"kind": "Cmd", "tokenizer": "substring-trigram"}))
    engine.submit_write(json.dumps({
        "label": "t", "nodes": [node(k, "Cmd", {"cmd": v}) for k, v in rows.items()]
        + [node("c", "Cmd", {})],
        "chunks": [_chunk("1", "c", "ran rm -rf /tmp then " + _AUDIT_LINE)]}))
    engine.register_fts_property_schema("Cmd", '["$.cmd"]')
    cases = {"ls -la": ["ls"], "rm -rf": ["c", "rm"], "rm -rf NOT cache": ["c"],
             _JAVA_LINE: ["java"], f'"{_JAVA_LINE}"': ["java"], _AUDIT_LINE: ["audit", "c"]}
    for text, expected in cases.items():
        hits = search(engine, "Cmd", text, mode="fallback_search")["hits"]
        ast = {"root_kind": "Cmd", "steps": [{"type": "text_search", "query": text, "limit": 50}]}
        nodes = json.loads(engine.execute_ast(json.dumps(ast)))["nodes"]
        assert sorted(h["node"]["logical_id"] for h in hits) == expected, text[:30]
        assert sorted(n["logical_id"] for n in nodes) == expected, text[:30]


PASTED_WORDS = ("the quarterly budget review found that spending on travel rose sharply while the "
                "training budget fell so the committee asked every department to explain its "
                "figures before the annual meeting in the spring and to propose savings of at least "
                "a tenth without cutting the support given to new staff during their first months")
