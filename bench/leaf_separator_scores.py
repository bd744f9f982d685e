"""How far the upgrade's rewrite of the leaf separator moves search answers on the same data.

Earlier releases joined a node's property leaves with the word "tarneldbphrasebreaksentinel"
between blanks; the first open by this release rewrites it to a blank, nine private-use
characters and a blank, of the same 29 bytes. A word tokenizer reads either as one word, so the
length of every row and the statistics of every ordinary word stay the same. A trigram table does
not: each leaf boundary held 29 characters, now 11, so 18 fewer trigrams a boundary, and the
trigrams of the old word (`tar`, `ent`, `ine`, `rea`, `sen`, ...) were in every row with two
leaves, where bm25 gave them next to no weight.

The store: N nodes for each tokenizer preset, each a kind of its own indexed by a recursive path
over one to six leaves, each leaf a sentence of this repository's documentation (English prose).
Two copies of it: "earlier", whose property rows hold the old word as an earlier release wrote
them (searched by this engine as they are: the copy records the rewrite as done), and
"rewritten", the same rows with the rewrite left to do, which the first open does. The same
queries (one word, two words, and an OR of two, drawn from the same prose by frequency; words
found within the old word are left out, as they match it on the earlier copy) run through
`execute_search` (mode "text_search", limit 10) on both. An answer counts as moved when its ids
differ in membership or order; the baseline is the earlier copy's own answer. The "global-cjk"
preset is left out: its tokenizer is the engine's own, which Python's sqlite3, making the earlier
copy, does not have (it reads the old word and the new run as one word each, as unicode61 does).

    .venv/bin/python bench/leaf_separator_scores.py [--nodes 10000] [--queries 800] [--dir DIR]
"""

import argparse
import json
import os
import random
import re
import shutil
import sqlite3
import statistics
import tempfile

import _tarneldb
from _tarneldb import EngineCore

SEPARATOR = " \ue6f3\ue1b8\uf2c5\ue94d\uf61a\ueb07\ue42e\uf0d9\ue7b2 "
FORMER_SEPARATOR = " tarneldbphrasebreaksentinel "
HERE = os.path.dirname(os.path.abspath(__file__))
PRESETS = sorted(p for p in _tarneldb.list_tokenizer_presets() if p != "global-cjk")


def machine_load():
    one, five, _ = os.getloadavg()
    return f"load average {one:.2f} (1 min) / {five:.2f} (5 min) on {os.cpu_count()} CPUs"


def sentences():
    """The prose of the repository's documentation, a sentence at a time (code blocks left out)."""
    out = []
    for name in ("docs/guide.md", "docs/file-custody.md", "README.md", "bench/README.md"):
        with open(os.path.join(HERE, "..", name), encoding="utf-8") as f:
            text = re.sub(r"```.*?```", " ", f.read(), flags=re.S)
        for s in re.split(r"(?<=[.;:])\s+", re.sub(r"[`*|#\[\]()]", " ", text)):
            words = s.split()
            if 4 <= len(words) <= 40:
                out.append(" ".join(words))
    return out


def kind_of(preset):
    return "K" + re.sub(r"[^a-z]", "", preset)


def build(path, n, prose):
    rng = random.Random(7)
    with EngineCore.open(path, "warn") as core:
        for preset in PRESETS:
            kind = kind_of(preset)
            core.set_fts_profile(json.dumps({"kind": kind, "tokenizer": preset}))
            core.register_fts_property_schema_with_entries(json.dumps({
                "kind": kind, "entries": [{"path": "$.m", "mode": "recursive"}]}))
            for start in range(0, n, 2000):
                nodes = []
                for i in range(start, min(n, start + 2000)):
                    leaves = {f"l{j}": rng.choice(prose) for j in range(rng.randint(1, 6))}
                    nodes.append({"row_id": f"{kind}-r{i}", "logical_id": f"{kind}-{i}",
                                  "kind": kind, "properties": json.dumps({"m": leaves})})
                core.submit_write(json.dumps({"label": "prose", "nodes": nodes}))


def property_tables(db):
    return [r[0] for r in db.execute(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'fts_props_%' "
        "AND sql LIKE 'CREATE VIRTUAL TABLE%'")]


def make_copies(built, earlier, rewritten):
    shutil.copyfile(built, earlier)
    with sqlite3.connect(earlier) as db:
        for table in property_tables(db):
            db.execute(f"UPDATE {table} SET text_content = replace(text_content, ?, ?)",
                       (SEPARATOR, FORMER_SEPARATOR))
    with sqlite3.connect(earlier) as db:
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    shutil.copyfile(earlier, rewritten)
    with sqlite3.connect(rewritten) as db:
        db.execute("DELETE FROM tarnel_schema_migrations WHERE version = 26")
        db.execute("DROP TABLE fts_leaf_separator_rewrite")
    with sqlite3.connect(rewritten) as db:
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")


def queries(prose, count, rng):
    words = [w for s in prose for w in re.findall(r"[a-z]{3,}", s.lower())]
    words = [w for w in words if w not in FORMER_SEPARATOR]
    out = []
    for i in range(count):
        a, b = rng.choice(words), rng.choice(words)
        out.append([a, f"{a} {b}", f"{a} OR {b}"][i % 3])
    return out


def trigrams(text):
    text = text.lower()
    return {text[i:i + 3] for i in range(len(text) - 2)}


FORMER_TRIGRAMS = trigrams(FORMER_SEPARATOR)


def shares_a_former_trigram(text):
    return any(trigrams(word) & FORMER_TRIGRAMS for word in text.split() if word != "OR")


def separators_left(path):
    """How many property rows hold the old word, and how many the engine's separator."""
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
        counts = [0, 0]
        for table in property_tables(db):
            for i, sep in enumerate((FORMER_SEPARATOR, SEPARATOR)):
                counts[i] += db.execute(f"SELECT count(*) FROM {table} WHERE instr(text_content,"
                                        " ?) > 0", (sep,)).fetchone()[0]
        return counts


def answer(core, kind, text):
    request = {"root_kind": kind, "strict_query": text, "mode": "text_search", "limit": 10}
    hits = json.loads(core.execute_search(json.dumps(request)))["hits"]
    return [h["node"]["logical_id"] for h in hits], [h["score"] for h in hits]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--nodes", type=int, default=10_000)
    ap.add_argument("--queries", type=int, default=800)
    ap.add_argument("--dir", default=None)
    args = ap.parse_args()
    print(machine_load())
    prose = sentences()
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        built, earlier, rewritten = (os.path.join(tmp, f"{n}.db")
                                     for n in ("built", "earlier", "rewritten"))
        build(built, args.nodes, prose)
        make_copies(built, earlier, rewritten)
        print(f"{args.nodes:,} nodes a preset, {len(prose):,} sentences of prose; "
              f"{args.queries} queries a preset")
        total = moved_total = 0
        with EngineCore.open(earlier, "warn") as before, EngineCore.open(rewritten, "warn") as after:
            for preset in PRESETS:
                kind = kind_of(preset)
                rng = random.Random(11)
                moved = reset = top_moved = answered = 0
                ratios = []
                # Trigram answers apart: queries with a trigram of the old word, and the rest,
                # which only the rows' shorter lengths move.
                by_trigram = {True: [0, 0], False: [0, 0]}
                for text in queries(prose, args.queries, rng):
                    ids_before, scores_before = answer(before, kind, text)
                    ids_after, scores_after = answer(after, kind, text)
                    if not ids_before and not ids_after:
                        continue
                    answered += 1
                    moved += ids_before != ids_after
                    reset += set(ids_before) != set(ids_after)
                    top_moved += ids_before[:1] != ids_after[:1]
                    tally = by_trigram[shares_a_former_trigram(text)]
                    tally[0] += 1
                    tally[1] += ids_before != ids_after
                    if scores_before and scores_after and scores_before[0]:
                        ratios.append(scores_after[0] / scores_before[0])
                total += answered
                moved_total += moved
                share = 100 * moved / answered if answered else 0
                print(f"{preset:26} {answered:4} answers: {moved:4} moved ({share:4.1f} %), "
                      f"{reset:4} of them with other hits in the top 10, top hit changed in "
                      f"{top_moved:4}; top score after / before: median "
                      f"{statistics.median(ratios):.3f}, range {min(ratios):.3f} to "
                      f"{max(ratios):.3f}")
                if preset == "substring-trigram":
                    for shares, (n, m) in sorted(by_trigram.items(), reverse=True):
                        print(f"    {'with' if shares else 'without'} a trigram of the old word:"
                              f" {m} of {n} moved ({100 * m / max(n, 1):.1f} %)")
        # The earlier copy still holds the old word (this engine found nothing to rewrite
        # there); the upgraded one holds none of it.
        assert separators_left(earlier)[0] > 0 and separators_left(earlier)[1] == 0
        assert separators_left(rewritten)[0] == 0 and separators_left(rewritten)[1] > 0
        print(f"all presets: {moved_total} of {total} answers moved "
              f"({100 * moved_total / total:.1f} %)")
    print(machine_load())


if __name__ == "__main__":
    main()
