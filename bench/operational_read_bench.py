"""Operational reads and retention against bare SQL on the same file and the same SQLite.

Builds an append_only_log collection of N mutations (payload {"actor", "kind", "ts"}; 1,000
actors, 10 kinds) with "actor" and "kind" as filter fields and an append_only_field_time index on
actor/ts, written through submit_write. Then times, as the median per call:
- a read by the secondary index (exact actor, range on ts, limit 100),
- a read by a filter field (exact kind, limit 100),
each next to the statement that path runs, executed through sqlite3 in a separate process on the
same file and on the engine's own SQLite (bench/baseline_sqlite.py; rows turned into dicts; the
engine's figure includes json.loads of the report).
Finally a plan and a retention run that removes half the rows ("keep_last" N/2), at 100,000 and
at N rows, reported as the plan's and the run's times and the run's time per removed row. Goal:
reads within 1.2x of bare SQL; retention linear.

    .venv/bin/python bench/operational_read_bench.py [--rows 1000000] [--calls 200]
        [--db PATH] [--reads-only]

--db keeps the read collection in PATH (built when absent, reused as is otherwise, so its --rows
must match); --reads-only skips the retention runs. The baseline's rows must equal the engine's,
or the bench stops.
"""

import argparse
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

from _tarneldb import EngineCore

import baseline_sqlite

SELECT = ("SELECT m.id, m.collection_name, m.record_key, m.op_kind, m.payload_json, m.source_ref, "
          "m.created_at ")
INDEX_SQL = (SELECT + "FROM operational_secondary_index_entries s JOIN operational_mutations m ON "
             "m.id = s.mutation_id WHERE s.collection_name = ?1 AND s.index_name = ?2 AND "
             "s.subject_kind = 'mutation' AND s.slot1_text = ?3 AND s.sort_timestamp >= ?4 "
             "ORDER BY s.sort_timestamp DESC, m.mutation_order DESC LIMIT ?5")
FILTER_SQL = (SELECT + "FROM operational_mutations m JOIN operational_filter_values f0 ON "
              "f0.mutation_id = m.id AND f0.collection_name = m.collection_name AND "
              "f0.field_name = ?2 AND f0.string_value = ?3 WHERE m.collection_name = ?1 "
              "ORDER BY m.mutation_order DESC LIMIT ?4")
KEYS = ("id", "collection_name", "record_key", "op_kind", "payload_json", "source_ref", "created_at")
BASELINE = """
import sqlite3, statistics, sys, time
path, calls = sys.argv[1], int(sys.argv[2])
con = sqlite3.connect(path)
con.execute("PRAGMA busy_timeout = 5000")
con.execute("PRAGMA mmap_size = 3000000000")  # as the engine's read connections
keys = %r
def run(sql, binds):
    times = []
    for _ in range(calls):
        t = time.perf_counter()
        rows = [dict(zip(keys, r)) for r in con.execute(sql, binds)]
        times.append(time.perf_counter() - t)
    return statistics.median(times), len(rows)
print(repr(sqlite3.sqlite_version))
print(run(%r, ("log", "by_actor", "actor7", 0, 101)))
print(run(%r, ("log", "kind", "kind3", 101)))
for sql, binds in ((%r, ("log", "by_actor", "actor7", 0, 101)), (%r, ("log", "kind", "kind3", 101))):
    print(repr([dict(zip(keys, r)) for r in con.execute(sql, binds)][:100]))
"""


def build(path, rows):
    engine = EngineCore.open(path, "warn")
    engine.register_operational_collection(json.dumps({
        "name": "log", "kind": "append_only_log", "schema_json": "{}", "format_version": 1,
        "retention_json": json.dumps({"mode": "keep_last", "max_rows": rows // 2}),
        "filter_fields_json": json.dumps([{"name": "actor", "type": "string", "modes": ["exact"]},
                                          {"name": "kind", "type": "string", "modes": ["exact"]},
                                          {"name": "ts", "type": "timestamp", "modes": ["range"]}]),
        "secondary_indexes_json": json.dumps([{"kind": "append_only_field_time", "name": "by_actor",
                                               "field": "actor", "value_type": "string",
                                               "time_field": "ts"}])}))
    batch = 5000
    for start in range(0, rows, batch):
        writes = [{"type": "append", "collection": "log", "record_key": f"k{i}",
                   "payload_json": json.dumps({"actor": f"actor{i % 1000}", "kind": f"kind{i % 10}",
                                               "ts": i}), "source_ref": "bench"}
                  for i in range(start, min(rows, start + batch))]
        engine.submit_write(json.dumps({"label": "bench", "operational_writes": writes}))
    return engine


def median_call(fn, calls):
    times = []
    for _ in range(calls):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def retention_per_row(rows):
    """Seconds of the plan and of the run, and the run's time per removed row (us)."""
    with tempfile.TemporaryDirectory() as tmp:
        engine = build(os.path.join(tmp, "r.db"), rows)
        t = time.perf_counter()
        plan = json.loads(engine.plan_operational_retention(0, ["log"]))
        planned = time.perf_counter() - t
        t = time.perf_counter()
        report = json.loads(engine.run_operational_retention(0, ["log"]))
        elapsed = time.perf_counter() - t
        engine.close()
        removed = report["items"][0]["deleted_mutations"]
        if removed != plan["items"][0]["candidate_deletions"] or removed != rows - rows // 2:
            sys.exit(f"retention at {rows} rows removed {removed}, planned "
                     f"{plan['items'][0]['candidate_deletions']}")
        return planned, elapsed, elapsed / removed * 1e6, removed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--calls", type=int, default=200)
    ap.add_argument("--db", help="keep the read collection in this file (reused when present)")
    ap.add_argument("--reads-only", action="store_true", help="skip the retention runs")
    args = ap.parse_args()
    print(f"load average {os.getloadavg()[0]:.2f} on {os.cpu_count()} CPUs; {args.rows} mutations")
    with tempfile.TemporaryDirectory() as tmp:
        path = args.db or os.path.join(tmp, "ops.db")
        engine = EngineCore.open(path, "warn") if os.path.exists(path) else build(path, args.rows)
        by_index = json.dumps({"collection_name": "log", "filters": [
            {"mode": "exact", "field": "actor", "value": "actor7"},
            {"mode": "range", "field": "ts", "lower": 0}]})
        by_filter = json.dumps({"collection_name": "log", "filters": [
            {"mode": "exact", "field": "kind", "value": "kind3"}]})
        ours_index = median_call(lambda: json.loads(engine.read_operational_collection(by_index)), args.calls)
        ours_filter = median_call(lambda: json.loads(engine.read_operational_collection(by_filter)), args.calls)
        sqls = (INDEX_SQL, FILTER_SQL)
        out = subprocess.run([sys.executable, "-c", BASELINE % ((KEYS,) + sqls + sqls), path,
                              str(args.calls)], capture_output=True, text=True, check=True,
                             env=baseline_sqlite.baseline_env()).stdout
        version, *lines = out.split("\n")
        baseline_sqlite.check_versions(eval(version))
        base_index, base_filter = (eval(line)[0] for line in lines[:2])
        for name, request, line in (("index", by_index, lines[2]), ("filter", by_filter, lines[3])):
            rows = json.loads(engine.read_operational_collection(request))["rows"]
            if rows != eval(line) or not rows:
                engine.close()
                sys.exit(f"read by {name}: the bare SQL returned other rows than the engine")
        engine.close()
    print(f"read by index:  engine {ours_index * 1e3:.3f} ms, sqlite3 {base_index * 1e3:.3f} ms, "
          f"ratio {ours_index / base_index:.2f}")
    print(f"read by filter: engine {ours_filter * 1e3:.3f} ms, sqlite3 {base_filter * 1e3:.3f} ms, "
          f"ratio {ours_filter / base_filter:.2f}")
    if args.reads_only:
        return
    small = min(100_000, args.rows)
    plan_small, run_small, per_small, removed_small = retention_per_row(small)
    plan_large, run_large, per_large, removed_large = retention_per_row(args.rows)
    print(f"retention: plan {plan_small:.2f} s, run {run_small:.2f} s removing {removed_small} "
          f"({per_small:.2f} us/row); plan {plan_large:.2f} s, run {run_large:.2f} s removing "
          f"{removed_large} ({per_large:.2f} us/row); ratio {per_large / per_small:.2f}")


if __name__ == "__main__":
    main()
