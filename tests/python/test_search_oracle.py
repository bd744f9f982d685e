"""execute_search's strict answers against a plain reading of the guide's search grammar, on random
queries over a small random store: blanks mean AND, OR in capitals means either, NOT in capitals
excludes the one word or phrase after it, double quotes make a phrase. A word kind matches words
(letters and digits, folded, accents dropped, stemmed); a trigram kind matches substrings, case
folded, and a term shorter than three characters finds no row by itself. A node's property text is
its leaves: a term or phrase matches within one of them, and nothing the engine puts between
them."""

import functools
import json
import os
import random
import unicodedata

import pytest

import _tarneldb
from _tarneldb import EngineCore

# The words of the store and of the queries. A word kind stems them as the default tokenizer
# does; these are the forms that stem to another word of the list (every other word is its own
# stem).
STEMS = {"budgets": "budget", "reports": "report", "planning": "plan", "notes": "note",
         "errors": "error", "logs": "log", "deployed": "deploy"}
WORDS = ["budget", "budgets", "Budget", "report", "reports", "memo", "plan", "planning", "review",
         "café", "cafe", "grep", "port", "ort", "tmp", "/tmp", "notes", "note", "error", "errors",
         "log", "logs", "deploy", "deployed", "q3-review"]
SHORT = ["rm", "ls", "x", "ok", "q3", "-rf", "-la"]  # -rf and -la: three characters, two letters
WORDLESS = ["-", "...", "|"]
# Words that the leaves hold too, and fragments of the word that earlier files held between two
# leaves ("tar", "ase", "ARN", ...): ordinary words, looked up as any other.
LEAF_WORDS = ["tar", "sentinel", "breakfast", "phrase", "tin", "else"]
FORMER_SEPARATOR_PARTS = ["tar", "ase", "ent", "rea", "tin", "nel", "sent", "break", "phrase",
                          "ARN", "eldb", "Sentinel", "kse"]
# The private-use characters the engine puts between two leaves, and pieces of them, which a
# search must not find there.
SEPARATOR = "\ue6f3\ue1b8\uf2c5\ue94d\uf61a\ueb07\ue42e\uf0d9\ue7b2"
SEPARATOR_PARTS = FORMER_SEPARATOR_PARTS + [SEPARATOR, SEPARATOR[:3], SEPARATOR[3:7],
                                            SEPARATOR[6:], "x" + SEPARATOR[:2]]

# The kinds and how each reads a node: "chunk" its chunk, the others their property leaves, a
# scalar path's text and then the leaves of a recursive path ("weighted": both recursive, with
# weights, so one column each).
KINDS = {"Chunked": "chunk", "Words": "word", "Tri": "trigram", "TriW": "trigram"}
SCHEMAS = {
    "Words": [{"path": "$.text", "mode": "scalar"}, {"path": "$.more", "mode": "recursive"}],
    "Tri": [{"path": "$.text", "mode": "scalar"}, {"path": "$.more", "mode": "recursive"}],
    "TriW": [{"path": "$.text", "mode": "recursive", "weight": 2.0},
             {"path": "$.more", "mode": "recursive", "weight": 1.0}],
}

# Whether queries that reach a trigram kind may hold alternatives without a word of the list
# (alternatives of terms shorter than three characters, or of three characters with fewer than
# three letters and digits, such as "-rf").
TRIGRAM_SHORT_ALTERNATIVES = True

# How many random queries the first test asks; TARNEL_SEARCH_ORACLE_QUERIES asks for more.
QUERIES = int(os.environ.get("TARNEL_SEARCH_ORACLE_QUERIES", "300"))


def _fold(text):
    return "".join(c for c in unicodedata.normalize("NFD", text.lower())
                   if unicodedata.category(c) != "Mn")


@functools.lru_cache(maxsize=None)
def words_of(text):
    """The words a word kind makes of a text: runs of letters, digits and private-use characters,
    folded and stemmed."""
    out, word = [], ""
    for c in _fold(text) + " ":
        if c.isalnum() or unicodedata.category(c) == "Co":
            word += c
        elif word:
            out.append(STEMS.get(word, word))
            word = ""
    return tuple(out)


# ---- The grammar, as the guide states it, for the texts the generator below writes: operators
# ---- only between items, never first or last, never two in a row.

def parse(text):
    """[[(negated, phrase, text), ...], ...]: the alternatives of a text and their items."""
    tokens, i = [], 0
    while i < len(text):
        if text[i] == " ":
            i += 1
        elif text[i] == '"':
            end = text.index('"', i + 1)
            tokens.append((True, text[i + 1:end]))
            i = end + 1
        else:
            end = text.find(" ", i)
            end = len(text) if end < 0 else end
            tokens.append((False, text[i:end]))
            i = end
    alternatives, items, negate = [], [], False
    for quoted, word in tokens:
        if not quoted and word == "OR":
            alternatives.append(items)
            items = []
        elif not quoted and word == "NOT":
            negate = True
        else:
            items.append((negate, quoted, word))
            negate = False
    return alternatives + [items]


def holds_words(text, item):
    """An item on a word kind: its words stand in the text one after the other. None for an item
    without a word, which the kind leaves out."""
    wanted = words_of(item)
    if not wanted:
        return None
    have = words_of(text)
    return any(have[i:i + len(wanted)] == wanted for i in range(len(have) - len(wanted) + 1))


def holds_substring(text, item):
    return item.lower() in text.lower()


def matches(kind, leaves, query):
    """Whether a node of `kind` whose texts are `leaves` matches `query`: each item within one
    leaf (a chunk is one text)."""
    if KINDS[kind] == "chunk":
        leaves = [" ".join(leaves)]
    for items in parse(query):
        wanted, excluded, looked_up = [], [], False
        for negated, _, item in items:
            if KINDS[kind] == "trigram":
                found = any(holds_substring(leaf, item) for leaf in leaves)
                # A term of fewer than three characters finds no row by itself.
                looked_up |= not negated and len(item) >= 3
            else:
                held = [holds_words(leaf, item) for leaf in leaves]
                if held[0] is None:
                    continue
                found = any(held)
                looked_up |= not negated
            (excluded if negated else wanted).append(found)
        if looked_up and all(wanted) and not any(excluded):
            return True
    return False


# ---- The store and the queries.

def random_text(rng):
    pool = WORDS * 3 + SHORT + WORDLESS + LEAF_WORDS
    return " ".join(rng.choice(pool) for _ in range(rng.randrange(2, 9)))


def random_leaves(rng):
    """A node's texts: the scalar path's, then one to three leaves of the recursive path."""
    return [random_text(rng) for _ in range(rng.randrange(1, 5))]


def long_text(rng, n):
    """A pasted text of `n` distinct words followed by word-less items: more than 64 items, which
    the search writes in groups."""
    return " ".join(["w%d" % i for i in rng.sample(range(1000), n)] + WORDLESS + ["--", "==="])


def random_item(rng, docs, long_only=False):
    roll = rng.random()
    if roll < 0.2:
        # Two neighbouring words of a node, at times the last of one leaf and the first of the next.
        words = " ".join(rng.choice(docs)).split()
        if len(words) >= 2:
            at = rng.randrange(len(words) - 1)
            return '"%s %s"' % (words[at], words[at + 1])
    if roll < 0.3:
        # A word beside a piece of what the engine puts between leaves.
        word = rng.choice(" ".join(rng.choice(docs)).split())
        return rng.choice(['"%s tar"', '"%s Tarn"', '"l %s"', '"sentinel %s"',
                           '"%s ' + SEPARATOR[:3] + '"', '"' + SEPARATOR[-3:] + ' %s"']) % word
    if long_only or roll < 0.75:
        return rng.choice(WORDS + LEAF_WORDS + SEPARATOR_PARTS)
    return rng.choice(SHORT + WORDLESS)


def random_query(rng, docs, trigram):
    alternatives = []
    for _ in range(rng.choice([1, 1, 1, 2, 3])):
        # On a trigram kind each alternative holds a term of at least three letters, which the
        # index looks up; the rest is checked on the rows it finds.
        items = [random_item(rng, docs, long_only=trigram)]
        for _ in range(rng.randrange(0, 3)):
            items.append(random_item(rng, docs))
        for _ in range(rng.choice([0, 0, 1, 1, 2])):
            items.insert(rng.randrange(1, len(items) + 1), "NOT " + random_item(rng, docs))
        alternatives.append(" ".join(items))
    return " OR ".join(alternatives)


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    rng = random.Random(2026)
    docs = [random_leaves(rng) for _ in range(60)] + [[long_text(rng, 90)] for _ in range(3)]
    core = EngineCore.open(str(tmp_path_factory.mktemp("oracle") / "oracle.db"), "warn")
    for kind, read_as in KINDS.items():
        if read_as == "trigram":
            core.set_fts_profile(json.dumps({"kind": kind, "tokenizer": "substring-trigram"}))
    nodes, chunks = [], []
    for kind in KINDS:
        for i, leaves in enumerate(docs):
            logical_id = "%s-%d" % (kind, i)
            props = {}
            if kind != "Chunked":
                props = {"text": leaves[0],
                         "more": {"leaf%d" % n: leaf for n, leaf in enumerate(leaves[1:])}}
            nodes.append({"row_id": "r-" + logical_id, "logical_id": logical_id, "kind": kind,
                          "properties": json.dumps(props)})
            if kind == "Chunked":
                chunks.append({"id": "c-" + logical_id, "node_logical_id": logical_id,
                               "text_content": " ".join(leaves)})
    core.submit_write(json.dumps({"label": "store", "nodes": nodes, "chunks": chunks}))
    for kind, entries in SCHEMAS.items():
        core.register_fts_property_schema_with_entries(json.dumps({"kind": kind,
                                                                   "entries": entries}))
    yield core, docs
    core.close()


def strict_hits(core, root_kind, text):
    request = {"root_kind": root_kind, "strict_query": text, "mode": "fallback_search",
               "limit": 1000}
    return sorted(h["node"]["logical_id"]
                  for h in json.loads(core.execute_search(json.dumps(request)))["hits"])


def query_rows(core, root_kind, text):
    ast = {"root_kind": root_kind, "steps": [{"type": "text_search", "query": text, "limit": 1000}]}
    return sorted(n["logical_id"] for n in json.loads(core.execute_ast(json.dumps(ast)))["nodes"])


def expected(docs, root_kind, query):
    kinds = [root_kind] if root_kind else list(KINDS)
    return sorted("%s-%d" % (kind, i) for kind in kinds for i, leaves in enumerate(docs)
                  if matches(kind, leaves, query))


def test_strict_answers_agree_with_the_guide_on_random_queries(store):
    core, docs = store
    rng = random.Random(58)
    wrong = []
    for n in range(QUERIES):
        root_kind = ["Chunked", "Words", "Tri", "TriW", ""][n % 5]
        trigram = KINDS.get(root_kind, "trigram") == "trigram" and not TRIGRAM_SHORT_ALTERNATIVES
        query = random_query(rng, docs, trigram=trigram)
        want = expected(docs, root_kind, query)
        got = strict_hits(core, root_kind, query)
        if got != want:
            wrong.append((root_kind, query, sorted(set(got) - set(want)),
                          sorted(set(want) - set(got))))
        # A query's text_search step reads the text the same way.
        if query_rows(core, root_kind, query) != want:
            wrong.append(("execute_ast " + root_kind, query))
    assert not wrong, "%d of %d queries answered otherwise, (kind, query, extra, missing): %s" % (
        len(wrong), QUERIES, wrong[:5])


def test_pasted_texts_agree_with_the_guide(store):
    # A pasted text of more than 64 items, as it is, with words after a NOT, and with an
    # exclusion of its own words, on every kind.
    core, docs = store
    rng = random.Random(59)
    wrong = []
    for [text] in docs[-3:]:
        words = text.split()
        variants = [text, "%s NOT %s %s" % (words[0], rng.choice(WORDS), " ".join(words[1:])),
                    "%s NOT %s" % (text, words[5]), "%s NOT zzz NOT %s" % (text, rng.choice(WORDS))]
        for query in variants:
            for root_kind in ("Chunked", "Words", "Tri", "TriW", ""):
                want = expected(docs, root_kind, query)
                got = strict_hits(core, root_kind, query)
                if got != want:
                    wrong.append((root_kind, query[:40], got, want))
    assert not wrong, wrong


def test_long_or_lists_and_repeats_agree_with_the_guide(store):
    # An Or of more alternatives than a word index may look up (129 to 300): a trigram kind looks
    # up a window of each and answers as the guide reads it, short alternatives included; a word
    # kind still refuses it, and says what to do about the text.
    core, docs = store
    rng = random.Random(60)
    fillers = ["zq%03d" % i for i in range(400)]
    wrong = []
    for _ in range(12):
        words = (rng.sample(fillers, rng.randrange(129, 300)) + rng.sample(WORDS, 3)
                 + rng.sample(SHORT, 2) + ['"%s"' % rng.choice(docs)[0].split()[0]])
        rng.shuffle(words)
        query = " OR ".join(words)
        want = expected(docs, "Tri", query)
        if strict_hits(core, "Tri", query) != want or query_rows(core, "Tri", query) != want:
            wrong.append(("Tri", query[:60]))
        for root_kind in ("Words", "Chunked", ""):
            with pytest.raises(_tarneldb.CompileError) as info:
                strict_hits(core, root_kind, query)
            message = str(info.value)
            if not (message.startswith("too many search terms: max 128, got ")
                    and "; search with at most 128 words at a time" in message):
                wrong.append((root_kind, message))
    # Repeats match nothing more: each alternative of a random query written many times over, so
    # that the text holds hundreds of items (and, on a trigram kind, more windows than it looks
    # up), answers as the query does.
    for n in range(120):
        root_kind = ["Chunked", "Words", "Tri", ""][n % 4]
        query = random_query(rng, docs, trigram=False)
        times = rng.choice([2, 40, 150])
        repeated = " OR ".join(" ".join([alternative] * times)
                               for alternative in query.split(" OR "))
        want = expected(docs, root_kind, query)
        if strict_hits(core, root_kind, repeated) != want:
            wrong.append((root_kind, times, query))
        if query_rows(core, root_kind, repeated) != want:
            wrong.append(("execute_ast " + root_kind, times, query))
    assert not wrong, "%d answered otherwise: %s" % (len(wrong), wrong[:5])
