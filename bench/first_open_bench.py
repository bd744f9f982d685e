"""What an open costs: the first open of a new file (which applies every migration of the schema
and makes the file), and a re-open of a store of --sizes nodes (each with one chunk), which finds
the schema current and applies nothing. This build cannot write a store as an earlier release
wrote it, so the cost of a migration over existing rows is not measured here: the migrations run
on an empty file.

Baseline in the same run: a plain sqlite3 open of the same file on the engine's SQLite, a read of
`sqlite_master` and a close. Each figure is the median of --rounds opens (and closes).

    .venv/bin/python bench/first_open_bench.py [--sizes 0,10000,100000] [--rounds 7] [--dir DIR]
"""

import argparse
import json
import os
import statistics
import sqlite3
import subprocess
import sys
import tempfile
import time

from _tarneldb import EngineCore

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import baseline_sqlite  # noqa: E402

BASELINE = """
import sqlite3, sys, time, statistics
path, rounds = sys.argv[1], int(sys.argv[2])
times = []
for _ in range(rounds):
    t = time.perf_counter()
    c = sqlite3.connect(path)
    c.execute("SELECT count(*) FROM sqlite_master").fetchone()
    c.close()
    times.append(time.perf_counter() - t)
print(statistics.median(times))
"""


def fill(path, nodes):
    core = EngineCore.open(path, "warn")
    for start in range(0, nodes, 500):
        core.submit_write(json.dumps({"label": "fill", "nodes": [{
            "row_id": "r%d" % i, "logical_id": "n%d" % i, "kind": "Doc",
            "properties": json.dumps({"title": "document %d" % i}), "source_ref": "s"}
            for i in range(start, min(nodes, start + 500))], "chunks": [{
                "id": "c%d" % i, "node_logical_id": "n%d" % i,
                "text_content": "text of document %d" % i}
                for i in range(start, min(nodes, start + 500))]}))
    core.close()


def timed_open(path):
    t = time.perf_counter()
    core = EngineCore.open(path, "warn")
    opened = time.perf_counter() - t
    core.close()
    return opened


def baseline(path, rounds):
    env = dict(os.environ, LD_LIBRARY_PATH=str(baseline_sqlite.library_dir()))
    out = subprocess.run([sys.executable, "-c", BASELINE, path, str(rounds)], env=env,
                         check=True, capture_output=True, text=True).stdout
    return float(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sizes", default="0,10000,100000")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--dir")
    args = parser.parse_args()
    print("load average at start: %.2f %.2f %.2f" % os.getloadavg())
    with tempfile.TemporaryDirectory(dir=args.dir) as d:
        firsts = []
        for n in range(args.rounds):
            firsts.append(timed_open(os.path.join(d, "new-%d.db" % n)))
        first = statistics.median(firsts)
        base = baseline(os.path.join(d, "new-0.db"), args.rounds)
        print("first open of a new file (26 migrations): %.1f ms; plain sqlite3 open of it %.2f ms"
              " (%.0fx)" % (first * 1e3, base * 1e3, first / base))
        for size in [int(s) for s in args.sizes.split(",")]:
            path = os.path.join(d, "store-%d.db" % size)
            fill(path, size)
            reopen = statistics.median(timed_open(path) for _ in range(args.rounds))
            base = baseline(path, args.rounds)
            print("re-open of %d nodes (%.1f MB): %.1f ms; plain sqlite3 open %.2f ms (%.0fx); "
                  "first open / re-open %.2f" % (size, os.path.getsize(path) / 1e6, reopen * 1e3,
                                                 base * 1e3, reopen / base, first / reopen))
    print("load average at end: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
