"""Cost of EngineCore.excise_source against a bare SQL delete of the same rows.

A file holds --nodes nodes with one chunk each; --small of them come from source "small", --large
from source "large", the rest from other sources, shuffled together. Each measurement starts from
a fresh copy of that file: the engine side opens an engine on its copy and times one
excise_source call (the whole operation: retiring the source's rows, deleting their chunks and
vectors, rebuilding both full-text projections, the audit row and the trace afterwards); the
baseline opens its own copy with Python's sqlite3 and times one transaction that deletes the same
nodes, their chunks and their fts_nodes rows. A source that wrote nothing is excised too: its time
is the part of an excision that does not depend on the source (the full-text rebuilds). The two
sides alternate, --rounds times; figures are medians. Growth from the small to the large source
should stay at or below the ratio of their sizes (linear).

    .venv/bin/python bench/excise_bench.py [--nodes 100000] [--small 1000] [--large 10000] [--rounds 3]
"""

import argparse
import contextlib
import json
import os
import random
import shutil
import sqlite3
import statistics
import tempfile
import time

from _tarneldb import EngineCore

WORDS = ("graph node edge chunk memory agent retrieval search vector index query write record "
         "system model document source kind label token ranking projection embedding").split()


def machine_load():
    one, five, _ = os.getloadavg()
    return f"load average {one:.2f} (1 min) / {five:.2f} (5 min) on {os.cpu_count()} CPUs"


def build(path, nodes, small, large, seed=7):
    rng = random.Random(seed)
    sources = ["small"] * small + ["large"] * large + [f"other-{i % 50}" for i in range(nodes - small - large)]
    rng.shuffle(sources)
    with EngineCore.open(path, "warn") as core:
        for first in range(0, nodes, 500):
            batch_nodes, batch_chunks = [], []
            for i in range(first, min(first + 500, nodes)):
                lid = f"doc-{i:08d}"
                batch_nodes.append({"row_id": f"row-{i:08d}", "logical_id": lid, "kind": "Document",
                                    "properties": json.dumps({"n": i}), "source_ref": sources[i]})
                batch_chunks.append({"id": f"chunk-{i:08d}", "node_logical_id": lid,
                                     "text_content": " ".join(rng.choice(WORDS) for _ in range(12))})
            core.submit_write(json.dumps({"label": "load", "nodes": batch_nodes, "chunks": batch_chunks}))


def engine_excise(path, source):
    with EngineCore.open(path, "warn") as core:
        start = time.perf_counter()
        core.excise_source(source)
        return time.perf_counter() - start


def bare_delete(path, source):
    with contextlib.closing(sqlite3.connect(path, isolation_level=None)) as conn:
        conn.execute("PRAGMA foreign_keys = ON")
        start = time.perf_counter()
        conn.execute("BEGIN IMMEDIATE")
        ids = "SELECT logical_id FROM nodes WHERE source_ref = ?"
        conn.execute(f"DELETE FROM fts_nodes WHERE chunk_id IN (SELECT id FROM chunks WHERE node_logical_id IN ({ids}))",
                     (source,))
        conn.execute(f"DELETE FROM chunks WHERE node_logical_id IN ({ids})", (source,))
        conn.execute("DELETE FROM nodes WHERE source_ref = ?", (source,))
        conn.execute("COMMIT")
        return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--small", type=int, default=1_000)
    parser.add_argument("--large", type=int, default=10_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--dir", default=None, help="where the temporary directory is made")
    args = parser.parse_args()
    print(machine_load())
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        base = os.path.join(tmp, "base.db")
        start = time.perf_counter()
        build(base, args.nodes, args.small, args.large)
        print(f"built {args.nodes} nodes with chunks in {time.perf_counter() - start:.1f} s")

        cases = [("nothing", 0), ("small", args.small), ("large", args.large)]
        engine = {name: [] for name, _ in cases}
        bare = {name: [] for name, _ in cases}
        for _ in range(args.rounds):
            for name, _ in cases:
                for side, run, store in (("e", engine_excise, engine), ("b", bare_delete, bare)):
                    copy = os.path.join(tmp, f"{side}.db")
                    shutil.copyfile(base, copy)
                    store[name].append(run(copy, name))
                    for suffix in ("", "-wal", "-shm", ".lock"):
                        with contextlib.suppress(FileNotFoundError):
                            os.remove(copy + suffix)

        med = {name: (statistics.median(engine[name]), statistics.median(bare[name])) for name, _ in cases}
        fixed = med["nothing"][0]
        print(f"\n{'source':<8} {'rows':>6} {'excise ms':>10} {'per row us':>11} {'beyond fixed us/row':>20} "
              f"{'bare ms':>8} {'bare us/row':>12} {'excise/bare':>12}")
        for name, rows in cases:
            e, b = med[name]
            per = f"{e / rows * 1e6:.1f}" if rows else "-"
            beyond = f"{(e - fixed) / rows * 1e6:.1f}" if rows else "-"
            bare_per = f"{b / rows * 1e6:.1f}" if rows else "-"
            print(f"{name:<8} {rows:>6} {e * 1e3:>10.1f} {per:>11} {beyond:>20} {b * 1e3:>8.1f} {bare_per:>12} "
                  f"{e / b:>12.1f}")
        size = args.large / args.small
        e_growth = med["large"][0] / med["small"][0]
        small_var, large_var = med["small"][0] - fixed, med["large"][0] - fixed
        beyond = f"x{large_var / small_var:.2f}" if small_var > 0 and large_var > 0 else "n/a (within noise)"
        b_growth = med["large"][1] / med["small"][1]
        print(f"\ngrowth from {args.small} to {args.large} rows (x{size:.0f}): excise x{e_growth:.2f} "
              f"(beyond the fixed part {beyond}), bare delete x{b_growth:.2f}")
        print(f"fixed part (full-text rebuilds over {args.nodes} chunks): {fixed * 1e3:.1f} ms")
    print(machine_load())


if __name__ == "__main__":
    main()
