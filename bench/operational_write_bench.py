"""Operational write throughput of EngineCore.submit_write against plain sqlite3 inserts of the same
rows.

The engine side registers an append_only_log collection through register_operational_collection,
with two filter fields ("actor", a string, and "ts", a timestamp) and one append_only_field_time
secondary index (actor by ts), and appends N mutations to it through submit_write in requests of B
(the time of a request includes json.dumps of the request and json.loads of the receipt). In the
same run the same rows go into a second file that the engine bootstrapped and registered the same
collection in, then closed: per mutation one operational_mutations row (with its mutation_order),
its two operational_filter_values rows and its operational_secondary_index_entries row, through
Python's sqlite3 with executemany, one BEGIN IMMEDIATE ... COMMIT per batch, with the engine's
writer pragmas. The baseline runs in a separate process on a libsqlite3 built from the engine's
own amalgamation (baseline_sqlite.py), so both sides run the same SQLite; the two sides are timed
batch by batch, alternately, so a change in machine load hits both. Goal: engine >= 0.8 of raw.

    .venv/bin/python bench/operational_write_bench.py [--rows 100000] [--batch 500]
"""

import argparse
import json
import os
import random
import sqlite3
import subprocess
import sys
import tempfile
import time

import baseline_sqlite
from write_bench import WORDS, WRITER_PRAGMAS, alternate, machine_load, print_rates

COLLECTION = "events"
FILTER_FIELDS = [{"name": "actor", "type": "string", "modes": ["exact"]},
                 {"name": "ts", "type": "timestamp", "modes": ["range"]}]
SECONDARY_INDEXES = [{"kind": "append_only_field_time", "name": "by_actor", "field": "actor",
                      "value_type": "string", "time_field": "ts"}]
REGISTRATION = {"name": COLLECTION, "kind": "append_only_log", "schema_json": "{}",
                "retention_json": json.dumps({"mode": "keep_all"}), "format_version": 1,
                "filter_fields_json": json.dumps(FILTER_FIELDS),
                "secondary_indexes_json": json.dumps(SECONDARY_INDEXES)}

INSERT_MUTATION = ("INSERT INTO operational_mutations (id, collection_name, record_key, op_kind, payload_json, "
                   "source_ref, created_at, mutation_order) VALUES (?1, ?2, ?3, 'append', ?4, ?5, unixepoch(), ?6)")
INSERT_FILTER_VALUE = ("INSERT INTO operational_filter_values (mutation_id, collection_name, field_name, "
                       "string_value, integer_value) VALUES (?1, ?2, ?3, ?4, ?5)")
INSERT_INDEX_ENTRY = ("INSERT INTO operational_secondary_index_entries (collection_name, index_name, "
                      "subject_kind, mutation_id, record_key, sort_timestamp, slot1_text) "
                      "VALUES (?1, 'by_actor', 'mutation', ?2, ?3, ?4, ?5)")
TABLES = ("operational_mutations", "operational_filter_values", "operational_secondary_index_entries")


def batches(rows, batch):
    """Every batch as a list of (record_key, payload_json, source_ref, actor, ts); the same in both
    processes (a fixed seed, drawn in order)."""
    rng = random.Random(2026)
    out = []
    for first in range(0, rows, batch):
        items = []
        for i in range(first, min(first + batch, rows)):
            actor, ts = f"actor{rng.randrange(1000)}", 1_700_000_000 + i
            payload = json.dumps({"actor": actor, "ts": ts, "action": rng.choice(WORDS),
                                  "detail": " ".join(rng.choice(WORDS) for _ in range(8))},
                                 separators=(",", ":"))
            items.append((f"event-{i:08d}", payload, f"bench/{i // 1000}", actor, ts))
        out.append(items)
    return out


def engine_request(k, items):
    return {"label": f"ops-{k}", "operational_writes": [
        {"type": "append", "collection": COLLECTION, "record_key": key, "payload_json": payload,
         "source_ref": source} for key, payload, source, _, _ in items]}


# ---- the baseline process ----

ULID_ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"


def new_id():
    """An id of the engine's shape: 26 characters of base 32 holding the Unix time in milliseconds
    and 80 random bits, so ids of one millisecond fall in random order (as the engine's do, which
    shapes the indexes keyed on the mutation id)."""
    value = (time.time_ns() // 1_000_000) << 80 | int.from_bytes(os.urandom(10), "big")
    return "".join(ULID_ALPHABET[(value >> shift) & 31] for shift in range(125, -1, -5))


def raw_rows(items, first_order):
    """The rows the engine derives for one batch, with mutation_order counting on from the
    previous batch."""
    mutations, values, entries = [], [], []
    for n, (key, payload, source, actor, ts) in enumerate(items):
        mid = new_id()
        mutations.append((mid, COLLECTION, key, payload, source, first_order + n))
        values.append((mid, COLLECTION, "actor", actor, None))
        values.append((mid, COLLECTION, "ts", None, ts))
        entries.append((COLLECTION, mid, key, ts, actor))
    return mutations, values, entries


def worker(db_path, rows, batch):
    conn = sqlite3.connect(db_path, isolation_level=None)
    for pragma in WRITER_PRAGMAS:
        conn.execute(pragma)
    work = batches(rows, batch)
    print(json.dumps({"sqlite": sqlite3.sqlite_version}), flush=True)
    order = 1
    for line in sys.stdin:
        mutations, values, entries = raw_rows(work[int(line)], order)
        order += len(mutations)
        t0 = time.perf_counter()
        conn.execute("BEGIN IMMEDIATE")
        conn.executemany(INSERT_MUTATION, mutations)
        conn.executemany(INSERT_FILTER_VALUE, values)
        conn.executemany(INSERT_INDEX_ENTRY, entries)
        conn.execute("COMMIT")
        print(time.perf_counter() - t0, flush=True)
    conn.close()


class Baseline:
    def __init__(self, db_path, rows, batch):
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--worker", db_path, str(rows),
                                      str(batch)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     env=baseline_sqlite.baseline_env())
        self.sqlite_version = json.loads(self.proc.stdout.readline())["sqlite"]

    def batch(self, k):
        self.proc.stdin.write(f"{k}\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("baseline worker ended")
        return float(line)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


# ---- the run ----

def count_rows_in_subprocess(path):
    """Row counts of the three tables, read in another process once the engine has closed the file."""
    code = ("import sqlite3, sys\nc = sqlite3.connect(sys.argv[1])\n"
            f"print([c.execute(f'SELECT count(*) FROM {{t}}').fetchone()[0] for t in {TABLES!r}])")
    out = subprocess.run([sys.executable, "-c", code, path], capture_output=True, text=True, check=True)
    return tuple(json.loads(out.stdout))


def run(args, tmp):
    import _tarneldb

    engine_path = os.path.join(tmp, "engine.db")
    raw_path = os.path.join(tmp, "raw.db")
    # The raw file gets the engine's schema and the same registered collection from the engine
    # itself; it is closed before the baseline touches it.
    for path in (engine_path, raw_path):
        with _tarneldb.EngineCore.open(path, "warn") as core:
            core.register_operational_collection(json.dumps(REGISTRATION))

    work = batches(args.rows, args.batch)
    requests = [engine_request(k, items) for k, items in enumerate(work)]
    baseline = Baseline(raw_path, args.rows, args.batch)
    baseline_sqlite.check_versions(baseline.sqlite_version)
    core = _tarneldb.EngineCore.open(engine_path, "warn")
    try:
        engine_total, engine_submit, raw_total = alternate(core, requests, baseline.batch)
    finally:
        core.close()
        baseline.close()

    print(f"\n== operational write throughput: {args.rows} appends, 2 filter fields, 1 secondary index, "
          f"requests of {args.batch} ({len(requests)} requests) ==")
    print_rates(args.rows, engine_total, engine_submit, raw_total)
    # The first and last tenth of the requests show whether a request's cost grows with the log.
    tenth = max(1, len(requests) // 10)
    ratio_first = sum(raw_total[:tenth]) / sum(engine_total[:tenth])
    ratio_last = sum(raw_total[-tenth:]) / sum(engine_total[-tenth:])
    print(f"engine vs raw over the first tenth of the requests {ratio_first:.2f}, over the last tenth "
          f"{ratio_last:.2f}")
    e_counts, r_counts = count_rows_in_subprocess(engine_path), count_rows_in_subprocess(raw_path)
    print(f"check (mutations, filter values, index entries): engine {e_counts}, raw {r_counts}"
          f"{'' if e_counts == r_counts else '  MISMATCH'}")
    if e_counts != r_counts:
        sys.exit("the baseline did not write the rows the engine wrote: its figure compares nothing")


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--worker":
        return worker(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rows", type=int, default=100_000, help="appends to write")
    ap.add_argument("--batch", type=int, default=500, help="appends per write request")
    ap.add_argument("--dir", help="work in this directory instead of a fresh temporary one")
    args = ap.parse_args()
    print(f"operational_write_bench: {machine_load()}")
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        run(args, tmp)
    print(f"done: {machine_load()}")


if __name__ == "__main__":
    sys.exit(main())
