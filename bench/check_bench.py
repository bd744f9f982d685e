"""Cost of the integrity and semantic checks as the database grows, and of safe_export next to
Python's sqlite3 online backup of the same file.

Checks: builds databases of N nodes (three chunks each, a property FTS schema and a few retired
versions) for each N in --sizes, times check_integrity and check_semantics on each, and prints the
time per node; linear growth shows as a flat time per node from the smallest size to the largest.

Export: builds one file of about --export-mb MiB, then alternately (--rounds times) runs
safe_export(dest, False) through an engine (manifest and SHA-256 included) and, in a subprocess
with the engine closed, sqlite3.Connection.backup of the same file to another destination.
Goal: engine within 1.5x of the backup.

    .venv/bin/python bench/check_bench.py [--sizes 10000,100000] [--export-mb 1024] [--rounds 3]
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

from _tarneldb import EngineCore

WORDS = ("graph node edge chunk memory agent retrieval search vector index query write record "
         "system model document source kind label token ranking projection embedding").split()


def machine_load():
    one, five, _ = os.getloadavg()
    return f"load average {one:.2f} (1 min) / {five:.2f} (5 min) on {os.cpu_count()} CPUs"


def fill(core, nodes, chunk_words, batch=500, seed=7):
    rng = random.Random(seed)
    for start in range(0, nodes, batch):
        items, chunks = [], []
        for i in range(start, min(nodes, start + batch)):
            items.append({"row_id": f"r{i}", "logical_id": f"doc-{i}", "kind": "Doc",
                          "properties": json.dumps({"title": " ".join(rng.choices(WORDS, k=4))}),
                          "source_ref": "bench"})
            for j in range(3):
                chunks.append({"id": f"c{i}-{j}", "node_logical_id": f"doc-{i}",
                               "text_content": " ".join(rng.choices(WORDS, k=chunk_words))})
        core.submit_write(json.dumps({"label": "fill", "nodes": items, "chunks": chunks}))


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def bench_checks(tmp, sizes):
    print("checks: seconds and microseconds per node")
    for n in sizes:
        path = os.path.join(tmp, f"checks-{n}.db")
        with EngineCore.open(path, "warn") as core:
            fill(core, n, chunk_words=12)
            integrity = min(timed(core.check_integrity) for _ in range(3))
            semantic = min(timed(core.check_semantics) for _ in range(3))
        print(f"  {n:>8} nodes, {3 * n:>8} chunks: check_integrity {integrity:7.3f} s "
              f"({integrity / n * 1e6:6.2f} us/node)   check_semantics {semantic:7.3f} s "
              f"({semantic / n * 1e6:6.2f} us/node)")


BACKUP = """
import sqlite3, sys, time
src = sqlite3.connect(sys.argv[1])
dst = sqlite3.connect(sys.argv[2])
t = time.perf_counter()
src.backup(dst, pages=100)
dst.close(); src.close()
print(time.perf_counter() - t)
"""


def bench_export(tmp, megabytes, rounds, baseline_python):
    path = os.path.join(tmp, "export-src.db")
    nodes = max(1000, megabytes * 1024 * 1024 // 2400)
    with EngineCore.open(path, "warn") as core:
        fill(core, nodes, chunk_words=90)
    size = os.path.getsize(path) + (os.path.getsize(path + "-wal")
                                    if os.path.exists(path + "-wal") else 0)
    print(f"export: source of {size / 2**20:.0f} MiB ({nodes} nodes, {3 * nodes} chunks)")
    engine_times, backup_times = [], []
    for r in range(rounds):
        dest = os.path.join(tmp, f"engine-copy-{r}.db")
        with EngineCore.open(path, "warn") as core:
            engine_times.append(timed(lambda: core.safe_export(dest, False)))
        os.remove(dest)
        os.remove(dest + ".export-manifest.json")
        copy = os.path.join(tmp, f"backup-copy-{r}.db")
        out = subprocess.run([baseline_python, "-c", BACKUP, path, copy], check=True,
                             capture_output=True, text=True)
        backup_times.append(float(out.stdout))
        os.remove(copy)
    e, b = statistics.median(engine_times), statistics.median(backup_times)
    print(f"  safe_export (copy + page count + SHA-256 + manifest): {e:.3f} s (median)")
    print(f"  sqlite3 backup, 100 pages per step:                  {b:.3f} s (median)")
    print(f"  ratio engine / backup: {e / b:.2f}x (goal <= 1.5x)")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--sizes", default="10000,100000")
    ap.add_argument("--export-mb", type=int, default=1024)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--dir", default=None)
    ap.add_argument("--baseline-python", default=sys.executable)
    ap.add_argument("--skip-export", action="store_true")
    args = ap.parse_args()
    print(machine_load())
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        bench_checks(tmp, [int(s) for s in args.sizes.split(",")])
        if not args.skip_export:
            bench_export(tmp, args.export_mb, args.rounds, args.baseline_python)
    print(machine_load())


if __name__ == "__main__":
    main()
