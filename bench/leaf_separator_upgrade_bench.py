"""What the first open by this release costs on a file whose property rows an earlier release
wrote: those rows join their leaves with a separator word, which the open rewrites to the
engine's separator (a blank, nine private-use characters, a blank) in batches, each its own
transaction, before it answers.

The store: N nodes of kind "Cmd" whose property "cmd" (a host, a user and a shell line) is
indexed by a recursive path under the "substring-trigram" preset, the costliest index to
rewrite; and, with --word, as many of kind "Note" under the default word tokenizer. The file is
then made as an earlier release left it with Python's own sqlite3 (the old word in every stored
text, the migration that lists the rewrite unrecorded), and copied once per round.

Each round times the first open (and close) of a fresh copy, the rewrite included, and notes the
largest the log file grew to meanwhile (sampled every millisecond); the baseline in the same run
is a re-open of the rewritten file, which finds nothing left to do. Figures are medians.

    .venv/bin/python bench/leaf_separator_upgrade_bench.py [--nodes 100000] [--rounds 3]
        [--word] [--dir DIR]
"""

import argparse
import json
import os
import shutil
import sqlite3
import statistics
import tempfile
import threading
import time

SEPARATOR = " \ue6f3\ue1b8\uf2c5\ue94d\uf61a\ueb07\ue42e\uf0d9\ue7b2 "
FORMER_SEPARATOR = " tarneldbphrasebreaksentinel "


def machine_load():
    one, five, _ = os.getloadavg()
    return f"load average {one:.2f} (1 min) / {five:.2f} (5 min) on {os.cpu_count()} CPUs"


def build(core, n, kind, tokenizer):
    core.set_fts_profile(json.dumps({"kind": kind, "tokenizer": tokenizer}))
    core.register_fts_property_schema_with_entries(json.dumps({
        "kind": kind, "entries": [{"path": "$.cmd", "mode": "recursive"}]}))
    for start in range(0, n, 2000):
        nodes = [{"row_id": f"{kind}-r{i}", "logical_id": f"{kind}-{i}", "kind": kind,
                  "properties": json.dumps({"cmd": {"host": f"web-{i % 40}",
                                                    "user": f"user{i % 300}",
                                                    "line": f"git pull origin main # {i}"}})}
                 for i in range(start, min(n, start + 2000))]
        core.submit_write(json.dumps({"label": "bench", "nodes": nodes}))


def make_earlier(path):
    with sqlite3.connect(path) as db:
        tables = [r[0] for r in db.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'fts_props_%' "
            "AND sql LIKE 'CREATE VIRTUAL TABLE%'")]
        for table in tables:
            db.execute(f"UPDATE {table} SET text_content = replace(text_content, ?, ?)",
                       (SEPARATOR, FORMER_SEPARATOR))
        db.execute("DELETE FROM tarnel_schema_migrations WHERE version = 26")
        db.execute("DROP TABLE fts_leaf_separator_rewrite")
    with sqlite3.connect(path) as db:
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")


def timed_open(path):
    """Seconds to open and close, and the largest size of the log file meanwhile."""
    from _tarneldb import EngineCore
    largest, done = [0], threading.Event()

    def watch():
        while not done.is_set():
            try:
                largest[0] = max(largest[0], os.path.getsize(path + "-wal"))
            except OSError:
                pass
            time.sleep(0.001)

    watcher = threading.Thread(target=watch)
    watcher.start()
    start = time.perf_counter()
    core = EngineCore.open(path, "warn")
    core.close()
    seconds = time.perf_counter() - start
    done.set()
    watcher.join()
    return seconds, largest[0]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--nodes", type=int, default=100_000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--word", action="store_true")
    ap.add_argument("--dir", default=None)
    args = ap.parse_args()
    from _tarneldb import EngineCore

    print(machine_load())
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        earlier = os.path.join(tmp, "earlier.db")
        core = EngineCore.open(earlier, "warn")
        start = time.perf_counter()
        build(core, args.nodes, "Cmd", "substring-trigram")
        if args.word:
            build(core, args.nodes, "Note", "recall-optimized-english")
        core.close()
        print(f"built {args.nodes:,} nodes a kind in {time.perf_counter() - start:.1f} s")
        make_earlier(earlier)
        firsts, logs, agains = [], [], []
        for r in range(args.rounds):
            path = os.path.join(tmp, f"round{r}.db")
            shutil.copyfile(earlier, path)
            seconds, log_bytes = timed_open(path)
            firsts.append(seconds)
            logs.append(log_bytes)
            agains.append(timed_open(path)[0])
            with sqlite3.connect(path) as db:
                for (table,) in db.execute(
                        "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE "
                        "'fts_props_%' AND sql LIKE 'CREATE VIRTUAL TABLE%'").fetchall():
                    left = db.execute(f"SELECT count(*) FROM {table} WHERE instr(text_content, ?)"
                                      " > 0", (FORMER_SEPARATOR,)).fetchone()[0]
                    assert left == 0, (table, left)
        first, again = statistics.median(firsts), statistics.median(agains)
        print(f"first open (rewrite included): {first * 1000:,.0f} ms; re-open {again * 1000:.1f}"
              f" ms; ratio {first / again:,.0f}; largest log {statistics.median(logs) / 2**20:.1f}"
              f" MiB")
    print(machine_load())


if __name__ == "__main__":
    main()
