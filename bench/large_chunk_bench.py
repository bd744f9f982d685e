"""Search time on one large chunk that holds the searched word many times.

For each size (0.25, 0.5, 1 and 2 MB by default), a file holds one "Document" node with one chunk of
that many bytes of generated text in which the word "needle" comes back every few words (about one
match per 27 bytes). The engine side times execute_search for "needle" (mode "text_search",
limit 10, json.loads of the result included) and execute_ast of a text_search step with the
same word. The baseline, in a separate process on the same file and on the engine's own SQLite
(baseline_sqlite.py), times the statement that cut a chunk hit's snippet before: FTS5's
snippet() with the chunk search's arguments, for the same row and word; it is the cost the
search paid per hit before its snippet was cut in linear time. Rounds alternate between the sides;
figures are medians. Goal: execute_search within about a second at 2 MB, and its time growing at
most linearly with the chunk (per-MB figure flat).

    .venv/bin/python bench/large_chunk_bench.py [--sizes 0.25,0.5,1,2] [--rounds 3] [--no-baseline]
"""

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

import baseline_sqlite
from _tarneldb import EngineCore

FILLER = "the of and to in is was that for it with as his on be at by had are".split()

BASELINE = r"""
import sqlite3, sys, time, json
path, rounds = sys.argv[1], int(sys.argv[2])
conn = sqlite3.connect(path)
secs = []
for _ in range(rounds):
    t0 = time.perf_counter()
    row = conn.execute("SELECT snippet(fts_nodes, 3, '[', ']', '\u2026', 32) FROM fts_nodes "
                       "WHERE fts_nodes MATCH ?1", ('"needle"',)).fetchone()
    secs.append(time.perf_counter() - t0)
print(json.dumps({"version": sqlite3.sqlite_version, "secs": secs, "snippet": row[0]}))
"""


def machine_load():
    one, five, _ = os.getloadavg()
    return f"load average {one:.2f} (1 min) / {five:.2f} (5 min) on {os.cpu_count()} CPUs"


def chunk_text(size, rng):
    words, length = [], 0
    while length < size:
        word = "needle" if rng.random() < 0.2 else rng.choice(FILLER)
        if rng.random() < 0.05:
            word += "."
        words.append(word)
        length += len(word) + 1
    return " ".join(words)[:size]


def build(path, size):
    text = chunk_text(size, random.Random(size))
    with EngineCore.open(path, "warn") as core:
        core.submit_write(json.dumps({"label": "big", "nodes": [
            {"row_id": "r1", "logical_id": "doc-1", "kind": "Document", "properties": "{}",
             "source_ref": "bench"}], "chunks": [
            {"id": "c1", "node_logical_id": "doc-1", "text_content": text}]}))
    return text.split().count("needle") + text.split().count("needle.")


def engine_round(path):
    search = json.dumps({"root_kind": "Document", "strict_query": "needle", "limit": 10,
                         "mode": "text_search"})
    ast = json.dumps({"root_kind": "Document", "steps": [{"type": "text_search", "query": "needle",
                                                          "limit": 10}]})
    with EngineCore.open(path, "warn") as core:
        t0 = time.perf_counter()
        hits = json.loads(core.execute_search(search))
        t1 = time.perf_counter()
        json.loads(core.execute_ast(ast))
        t2 = time.perf_counter()
    return t1 - t0, t2 - t1, hits


def baseline_round(path, rounds):
    out = subprocess.run([sys.executable, "-c", BASELINE, path, str(rounds)], check=True,
                         capture_output=True, text=True, env=baseline_sqlite.baseline_env())
    return json.loads(out.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="0.25,0.5,1,2", help="chunk sizes in MB, comma-separated")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--no-baseline", action="store_true", help="skip the old snippet's timing")
    parser.add_argument("--dir", default=None, help="where the temporary directory is made")
    args = parser.parse_args()
    print(machine_load())
    rows = []
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        for mb in (float(s) for s in args.sizes.split(",")):
            path = os.path.join(tmp, f"chunk-{mb}.db")
            matches = build(path, int(mb * 1024 * 1024))
            search, step, before = [], [], []
            for r in range(args.rounds):
                sides = ["e", "b"] if r % 2 == 0 else ["b", "e"]
                for side in sides:
                    if side == "e":
                        s, t, hits = engine_round(path)
                        search.append(s)
                        step.append(t)
                    elif not args.no_baseline:
                        result = baseline_round(path, 1)
                        if r == 0:
                            baseline_sqlite.check_versions(result["version"])
                        before += result["secs"]
                        old_snippet = result["snippet"]
            if before and old_snippet != hits["hits"][0]["snippet"]:
                print(f"{mb} MB: the engine's snippet differs from the old one")
            rows.append((mb, matches, statistics.median(search), statistics.median(step),
                         statistics.median(before) if before else None))
    print(f"\n{'chunk MB':>8} {'matches':>8} {'execute_search s':>17} {'per MB s':>9} "
          f"{'text_search step s':>19} {'old snippet s':>14} {'old/new':>8}")
    for mb, matches, s, t, b in rows:
        old = f"{b:>14.3f}" if b is not None else f"{'-':>14}"
        ratio = f"{b / s:>8.1f}" if b is not None else f"{'-':>8}"
        print(f"{mb:>8.2f} {matches:>8} {s:>17.3f} {s / mb:>9.3f} {t:>19.4f} {old} {ratio}")
    print(machine_load())


if __name__ == "__main__":
    main()
