"""The size on disk of a trigram property index, against a word index of the same text.

The store: the log lines of bench/trigram_bench.py, each the property "line" of a node, written
to two kinds: "LogLine" under the "substring-trigram" preset and "LogWords" under the default
tokenizer (the baseline, in the same file). After the engine is closed, SQLite's dbstat table
gives the pages of each kind's property full-text table and its shadow tables; the figures are
those sizes against the bytes of text written.

    .venv/bin/python bench/trigram_index_size.py [--lines 20000] [--dir DIR]
"""

import argparse
import json
import os
import random
import sqlite3
import tempfile

from trigram_bench import log_line

KINDS = {"LogLine": "substring-trigram", "LogWords": "recall-optimized-english"}


def table_sizes(path):
    """{kind's property table: (bytes of its text copy, bytes of the rest)} from dbstat."""
    db = sqlite3.connect(path)
    pages = dict(db.execute("SELECT name, sum(pgsize) FROM dbstat GROUP BY name"))
    tables = [name for (name,) in db.execute(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'fts_props_%' "
        "AND sql LIKE 'CREATE VIRTUAL TABLE%'")]
    out = {}
    for table in tables:
        tokenizer = db.execute("SELECT sql FROM sqlite_master WHERE name = ?", (table,)).fetchone()[0]
        shadow = {name: size for name, size in pages.items() if name.startswith(table + "_")}
        content = sum(size for name, size in shadow.items() if name.startswith(table + "_content"))
        out[table] = ("trigram" in tokenizer, content, sum(shadow.values()) - content)
    db.close()
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--lines", type=int, default=20_000)
    ap.add_argument("--dir", default=None)
    args = ap.parse_args()
    import _tarneldb

    rng = random.Random(1)
    lines = [log_line(rng, i) for i in range(args.lines)]
    text_bytes = sum(len(line.encode()) for line in lines)
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        path = os.path.join(tmp, "size.db")
        with _tarneldb.EngineCore.open(path, "warn") as core:
            for kind, preset in KINDS.items():
                core.set_fts_profile(json.dumps({"kind": kind, "tokenizer": preset}))
                core.register_fts_property_schema(kind, '["$.line"]')
            for start in range(0, len(lines), 2000):
                nodes = [{"row_id": f"{kind}-{i}", "logical_id": f"{kind}-{i}", "kind": kind,
                          "properties": json.dumps({"line": lines[i]})}
                         for kind in KINDS for i in range(start, min(len(lines), start + 2000))]
                core.submit_write(json.dumps({"label": "size", "nodes": nodes}))
        sizes = table_sizes(path)
    mb = 1e6
    print(f"{args.lines:,} lines, {text_bytes / mb:.1f} MB of text")
    print(f"{'index':<10} {'text copy MB':>13} {'index MB':>9} {'index/text':>11} {'all/text':>9}")
    word_index = None
    for trigram, content, index in sorted(sizes.values(), reverse=True):
        name = "trigram" if trigram else "word"
        if not trigram:
            word_index = index
        print(f"{name:<10} {content / mb:>13.1f} {index / mb:>9.1f} {index / text_bytes:>10.1f}x"
              f" {(content + index) / text_bytes:>8.1f}x")
    trigram_index = [index for trigram, _, index in sizes.values() if trigram][0]
    print(f"trigram index / word index: {trigram_index / word_index:.1f}x")


if __name__ == "__main__":
    main()
