"""What a search text finds on a trigram kind, a word kind and chunk text, through execute_search,
execute_ast and execute_grouped_ast, on one kind and over every kind (root_kind ""): fixed cases,
and random queries checked against a plain reading of the guide's grammar."""

import json
import random
import re

import pytest

from _tarneldb import EngineCore


@pytest.fixture
def engine(tmp_path):
    core = EngineCore.open(str(tmp_path / "terms.db"), "warn")
    yield core
    core.close()


def write(engine, nodes, chunks=()):
    engine.submit_write(json.dumps({"label": "t", "nodes": [
        {"row_id": "row-" + logical_id, "logical_id": logical_id, "kind": kind,
         "properties": json.dumps(props)} for logical_id, kind, props in nodes],
        "chunks": [{"id": f"k{i}", "node_logical_id": owner, "text_content": text}
                   for i, (owner, text) in enumerate(chunks)]}))


def setup_kinds(engine, nodes, chunks=()):
    """Cmd is a trigram kind ($.line), Doc a word kind ($.title), Note has chunks only."""
    engine.set_fts_profile(json.dumps({"kind": "Cmd", "tokenizer": "substring-trigram"}))
    write(engine, nodes, chunks)
    engine.register_fts_property_schema("Cmd", '["$.line"]')
    engine.register_fts_property_schema("Doc", '["$.title"]')


def searched(engine, kind, text, mode="fallback_search"):
    request = {"root_kind": kind, "strict_query": text, "mode": mode, "limit": 500}
    hits = json.loads(engine.execute_search(json.dumps(request)))["hits"]
    return sorted({h["node"]["logical_id"] for h in hits})


def queried(engine, kind, text):
    ast = {"root_kind": kind, "final_limit": 500,
           "steps": [{"type": "text_search", "query": text, "limit": 500}]}
    return sorted(n["logical_id"] for n in json.loads(engine.execute_ast(json.dumps(ast)))["nodes"])


def grouped(engine, kind, text):
    ast = {"root_kind": kind, "final_limit": 500,
           "steps": [{"type": "text_search", "query": text, "limit": 500}], "expansions": []}
    rows = json.loads(engine.execute_grouped_ast(json.dumps(ast)))
    return sorted(n["logical_id"] for n in rows["roots"])


_SHORT_TERM_ROWS = {
    "only": "0 ok 24-03- x",  # "0", "ok" and a run of the date, not the date
    "date": "2024-03-25 ok", "time": "at 20:30:37", "ok": "ok fine",
    "tar": "tar -xzf a.tgz", "tarcp": "tar cp a.tgz b", "tmp": "tmp * here", "tmpa": "tmp a",
    "a": "a line",
}


@pytest.mark.parametrize("text, mode, expected", [
    # Within the lookup budget each side is looked up whole, and "0" finds nothing by itself.
    ("0 OR 2024-03-25 OR 20:30:37", "fallback_search", ["date", "time"]),
    # An OR alternative of short terms only finds nothing.
    ("tar cp OR -x", "fallback_search", ["tarcp"]),
    ("tmp * OR a", "fallback_search", ["tmp"]),
    ("ok OR a", "fallback_search", []),
    # The relaxed form of a line with an unknown word is such an OR: "ok" finds nothing by itself.
    ("zzunknown ok 2024-03-25", "text_search", ["date"]),
    ("zzunknown 0 2024-03-25 20:30:37", "text_search", ["date", "time"]),
])
def test_a_short_term_finds_no_trigram_row_by_itself(engine, text, mode, expected):
    setup_kinds(engine, [(k, "Cmd", {"line": v}) for k, v in _SHORT_TERM_ROWS.items()])
    assert searched(engine, "Cmd", text, mode) == expected
    assert searched(engine, "", text, mode) == expected
    if mode == "fallback_search":
        assert queried(engine, "Cmd", text) == expected
        assert queried(engine, "", text) == expected


@pytest.mark.parametrize("text, expected", [
    ("-rf", ["rm"]), ("C++", ["cpp"]), ("*.py", ["py"]), ("95%", ["pct"]), ("id=", ["id"]),
])
def test_a_term_of_three_characters_is_looked_up_whatever_they_are(engine, text, expected):
    # The trigram index has a window for each: the search answered nothing, counting only the
    # letters and digits, where a query's text_search step found the rows.
    rows = {"rm": "rm -rf /tmp", "cpp": "g++ -std=C++20", "py": "ls *.py", "pct": "disk 95% full",
            "id": "select id=7", "none": "rf c py 95 id"}
    setup_kinds(engine, [(k, "Cmd", {"line": v}) for k, v in rows.items()])
    for kind in ("Cmd", ""):
        assert searched(engine, kind, text) == expected, kind
        assert queried(engine, kind, text) == expected, kind


def test_a_query_over_every_kind_answers_every_kinds_rows(engine):
    # With root_kind "", the step answered the property rows of the first kind with a table only,
    # and no chunk rows.
    setup_kinds(engine, [("c1", "Cmd", {"line": "deploy budget.sh"}),
                         ("d1", "Doc", {"title": "budget review"}),
                         ("n1", "Note", {}), ("d2", "Doc", {"title": "other"})],
                [("n1", "the budget notes"), ("d2", "a budget memo")])
    union = sorted(set().union(*(queried(engine, k, "budget") for k in ("Cmd", "Doc", "Note"))))
    assert union == ["c1", "d1", "d2", "n1"]
    assert queried(engine, "", "budget") == union
    assert grouped(engine, "", "budget") == union
    assert searched(engine, "", "budget") == union
    # The step's other steps apply to the rows of every kind.
    ast = {"root_kind": "", "steps": [{"type": "text_search", "query": "budget", "limit": 50},
                                      {"type": "filter_kind_eq", "kind": "Doc"}]}
    rows = json.loads(engine.execute_ast(json.dumps(ast)))["nodes"]
    assert sorted(n["logical_id"] for n in rows) == ["d1", "d2"]


# ---- A plain reading of the grammar, on random stores and queries ----------------------------
#
# A query is a list of alternatives (joined by OR), each a list of items: ("t", text) a term,
# ("p", text) a phrase, ("n", text) a negated term, only ever last in its alternative (where
# "a b NOT c" excludes c alone however NOT is read).

_FRAGMENTS = ["rm", "-rf", "/tmp", "tar", "-xzf", "a.tgz", "cp", "ok", "-la", "grep", "log",
              "C++", "*.py", "95%", "id=7", "2024-03-25", "20:30:37", "24-03-", "0", "|", "*",
              "a", "tmp", "main.cpp"]
_TERMS = ["0", "-x", "a", "*", "|", "ok", "cp", "rm", "-rf", "C++", "*.py", "95%", "id=", "tar",
          "tmp", "2024-03-25", "20:30:37", "24-03-", "grep", "log", "xzf", "a.tgz", "/tmp", "zz9"]


def render(query):
    def item(kind, text):
        return {"t": text, "p": f'"{text}"', "n": f"NOT {text}"}[kind]
    return " OR ".join(" ".join(item(*i) for i in alt) for alt in query)


def words(text):
    # The default tokenizer's words of this ASCII vocabulary (which the stemmer leaves alone, or
    # stems alike in texts and queries).
    return re.findall(r"[a-z0-9]+", text.lower())


def word_holds(item_text, text):
    wanted, have = words(item_text), words(text)
    return bool(wanted) and any(have[i:i + len(wanted)] == wanted for i in range(len(have)))


def alternative_holds(alt, text, trigram):
    held = [t for k, t in alt if k != "n"]
    excluded = [t for k, t in alt if k == "n"]
    if trigram:
        # Substrings without case; a text of fewer than three characters finds nothing by
        # itself, and beside a longer one narrows.
        contains = lambda t: t.lower() in text.lower()
        if not any(len(t) >= 3 for t in held):
            return False
    else:
        # Words in order; a text without a word is left out (and alone finds nothing).
        contains = lambda t: word_holds(t, text)
        held = [t for t in held if words(t)]
        if not held:
            return False
    return all(contains(t) for t in held) and not any(contains(t) for t in excluded)


def row_matches(query, text, trigram):
    return any(alternative_holds(alt, text, trigram) for alt in query)


def relaxed(query):
    # The first four terms and phrases of a query without OR, each an alternative of its own.
    if len(query) != 1:
        return None
    kept = [i for i in query[0] if i[0] != "n"]
    return [[i] for i in kept[:4]] if len(kept) >= 2 else None


def nothing_on_a_trigram_root(query):
    # No alternative holds a term or phrase of three characters, and the match text has at most
    # two letters and digits (a repeat within an alternative, or of an alternative, is written
    # once; OR and NOT count).
    if any(len(t) >= 3 for alt in query for k, t in alt if k != "n"):
        return False
    alternatives = {tuple(dict.fromkeys(alt)) for alt in query}
    letters = 2 * (len(alternatives) - 1)
    for alt in alternatives:
        letters += sum(sum(c.isalnum() for c in t) + 3 * (k == "n") for k, t in alt)
    return letters <= 2


class Store:
    def __init__(self, rng):
        line = lambda: " ".join(rng.choice(_FRAGMENTS) for _ in range(rng.randrange(1, 5)))
        self.nodes = ([(f"c{i}", "Cmd", {"line": line()}) for i in range(50)]
                      + [(f"d{i}", "Doc", {"title": line()}) for i in range(30)]
                      + [(f"n{i}", "Note", {}) for i in range(15)])
        self.chunks = [(rng.choice(self.nodes)[0], line()) for _ in range(40)]
        self.kind = {k: kind for k, kind, _ in self.nodes}

    def expected(self, kind, query, root_shortcut=True):
        if root_shortcut and kind == "Cmd" and nothing_on_a_trigram_root(query):
            return []
        out = {owner for owner, text in self.chunks
               if kind in ("", self.kind[owner]) and row_matches(query, text, False)}
        for logical_id, node_kind, props in self.nodes:
            if kind not in ("", node_kind) or node_kind == "Note":
                continue
            trigram = node_kind == "Cmd"
            if row_matches(query, props["line" if trigram else "title"], trigram):
                out.add(logical_id)
        return sorted(out)


def random_query(rng):
    query = []
    for _ in range(rng.choice([1, 1, 2, 3])):
        alt = []
        for _ in range(rng.randrange(1, 4)):
            if rng.random() < 0.15:
                alt.append(("p", " ".join(rng.choice(_FRAGMENTS) for _ in range(2))))
            else:
                alt.append(("t", rng.choice(_TERMS)))
        if rng.random() < 0.2:
            alt.append(("n", rng.choice(_TERMS)))
        query.append(alt)
    return query


def test_random_queries_answer_as_the_grammar_reads_them(engine):
    rng = random.Random(58)
    store = Store(rng)
    setup_kinds(engine, store.nodes, store.chunks)
    for _ in range(150):
        query = random_query(rng)
        text = render(query)
        union = set()
        for kind in ("Cmd", "Doc", "Note"):
            expected = store.expected(kind, query)
            assert searched(engine, kind, text) == expected, (kind, text)
            # A query's step has no short cut for a trigram root kind: chunk words still count.
            rows = queried(engine, kind, text)
            assert rows == store.expected(kind, query, root_shortcut=False), (kind, text)
            union.update(rows)
        every = store.expected("", query)
        assert searched(engine, "", text) == every, text
        assert queried(engine, "", text) == every == sorted(union), text
        assert grouped(engine, "", text) == every, text
        # The default mode falls back to the relaxed form when the query finds nothing.
        loose = relaxed(query)
        for kind in ("Cmd", ""):
            expected = store.expected(kind, query)
            if not expected and loose:
                expected = store.expected(kind, loose)
            assert searched(engine, kind, text, "text_search") == expected, (kind, text)
