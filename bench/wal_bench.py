"""WAL size and latencies under steady writes with and without overlapping reads.

Builds a store of --nodes documents (one chunk each, a property full-text schema on the kind;
about 6 MB), then runs on fresh copies of it, each for --seconds:
  - writers only: --writers threads upserting random documents (chunk_policy "replace", one per
    request) through submit_write;
  - the same writers next to N reader threads, for each N of --reader-threads (default: the one
    count --readers), each reading in a loop. --reads mixed: execute_ast (filter + limit 20) and
    execute_search of one word, alternately; --reads point: execute_ast of one document by its
    logical id (json.loads included either way); --reads python: the same Python work as a point
    read (json.dumps, json.loads) with no engine call, to tell the interpreter lock apart.
A sampler reads the size of the -wal file every 5 ms. For each run it prints the WAL's peak
size, the WAL restarts done and deferred (counted from the writer's log events, which takes a
logging handler at debug on tarneldb_engine.writer; --no-log leaves logging alone and prints no
counts), write p50 / p99 and (with readers) read p50 / p99 / max, and the number of failed calls.
Goal: peak WAL under 64 MiB with readers, restarts done; read p99 at most that of the engine
before the change at the same thread count (run the same script with that build first on
PYTHONPATH, alternating with this one).

    .venv/bin/python bench/wal_bench.py [--seconds 60] [--writers 2] [--readers 3] [--dir DIR]
    .venv/bin/python bench/wal_bench.py --quick        # 10-second runs
    .venv/bin/python bench/wal_bench.py --nodes 10000 --seconds 20 --reader-threads 16,64,128 \
        --no-writers-only [--reads point] [--store FILE]
"""

import argparse
import json
import logging
import os
import random
import shutil
import tempfile
import threading
import time

import _tarneldb
from _tarneldb import EngineCore

WORDS = ("graph node edge chunk memory agent retrieval search vector index query write record "
         "system model document source kind label token ranking projection embedding").split()


def machine_load():
    one, five, _ = os.getloadavg()
    return f"load average {one:.2f} (1 min) / {five:.2f} (5 min) on {os.cpu_count()} CPUs"


def document(i, rng, salt=""):
    title = " ".join(rng.choices(WORDS, k=4))
    props = {"title": title, "category": f"c{i % 10}", "rank": i, "salt": salt}
    node = {"row_id": f"r{i}-{salt}", "logical_id": f"doc-{i}", "kind": "Doc",
            "properties": json.dumps(props), "source_ref": "bench", "upsert": True,
            "chunk_policy": "replace"}
    chunk = {"id": f"c{i}-{salt}", "node_logical_id": f"doc-{i}",
             "text_content": " ".join(rng.choices(WORDS, k=60))}
    return node, chunk


def build(path, nodes):
    core = EngineCore.open(path, "warn")
    core.register_fts_property_schema("Doc", '["$.title"]')
    rng = random.Random(7)
    for start in range(0, nodes, 1000):
        items, chunks = [], []
        for i in range(start, min(nodes, start + 1000)):
            node, chunk = document(i, rng, "0")
            node["upsert"] = False
            items.append(node)
            chunks.append(chunk)
        core.submit_write(json.dumps({"label": "fill", "nodes": items, "chunks": chunks}))
    core.close()


def percentile(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p))]


class CheckpointEvents(logging.Handler):
    """Counts the writer's "wal checkpoint completed" and "wal checkpoint deferred" events."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.done = 0
        self.deferred = 0

    def emit(self, record):
        message = record.getMessage()
        if message.startswith("wal checkpoint completed"):
            self.done += 1
        elif message.startswith("wal checkpoint deferred"):
            self.deferred += 1


def run(path, nodes, seconds, writers, readers, reads_kind="mixed", count_restarts=True):
    events = None
    if count_restarts:
        events = CheckpointEvents()
        writer_log = logging.getLogger("tarneldb_engine.writer")
        writer_log.setLevel(logging.DEBUG)
        writer_log.propagate = False
        writer_log.addHandler(events)
    core = EngineCore.open(path, "warn")
    stop = threading.Event()
    writes, reads, failures, peak = [], [], [], [0]

    def writer(seed):
        rng = random.Random(seed)
        n = 0
        while not stop.is_set():
            n += 1
            node, chunk = document(rng.randrange(nodes), rng, f"{seed}-{n}")
            request = json.dumps({"label": "edit", "nodes": [node], "chunks": [chunk]})
            started = time.perf_counter()
            try:
                core.submit_write(request)
            except Exception as e:  # counted, reported below
                failures.append(f"write: {type(e).__name__}: {e}")
                continue
            writes.append(time.perf_counter() - started)

    def reader(seed):
        rng = random.Random(seed)
        n = 0
        while not stop.is_set():
            n += 1
            if reads_kind in ("point", "python"):
                text = json.dumps({"root_kind": "Doc",
                                   "steps": [{"type": "filter_logical_id_eq",
                                              "logical_id": f"doc-{rng.randrange(nodes)}"}],
                                   "final_limit": 1})
                call = core.execute_ast if reads_kind == "point" else json.dumps
            elif n % 2:
                text = json.dumps({"root_kind": "Doc",
                                   "steps": [{"type": "filter_json_text_eq", "path": "$.category",
                                              "value": f"c{rng.randrange(10)}"}],
                                   "final_limit": 20})
                call = core.execute_ast
            else:
                text = json.dumps({"root_kind": "Doc", "strict_query": rng.choice(WORDS),
                                   "mode": "text_search", "limit": 20})
                call = core.execute_search
            started = time.perf_counter()
            try:
                json.loads(call(text))
            except Exception as e:
                failures.append(f"read: {type(e).__name__}: {e}")
                continue
            reads.append(time.perf_counter() - started)

    def sampler():
        wal = path + "-wal"
        while not stop.is_set():
            try:
                peak[0] = max(peak[0], os.path.getsize(wal))
            except OSError:
                pass
            time.sleep(0.005)

    threads = [threading.Thread(target=writer, args=(100 + k,)) for k in range(writers)]
    threads += [threading.Thread(target=reader, args=(200 + k,)) for k in range(readers)]
    threads.append(threading.Thread(target=sampler))
    for t in threads:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join()
    core.close()
    result = {"peak": peak[0], "writes": writes, "reads": reads, "failures": failures}
    if events:
        writer_log.removeHandler(events)
        result["restarts"] = (events.done, events.deferred)
    return result


def report(name, r, seconds):
    ms = lambda v: v * 1e3
    line = (f"{name:<22} peak WAL {r['peak'] / 2**20:8.1f} MiB   "
            f"writes {len(r['writes']) / seconds:6.0f}/s p50 {ms(percentile(r['writes'], 0.5)):6.2f} ms "
            f"p99 {ms(percentile(r['writes'], 0.99)):7.2f} ms")
    if r["reads"]:
        line += (f"   reads {len(r['reads']) / seconds:6.0f}/s p50 {ms(percentile(r['reads'], 0.5)):6.2f} ms "
                 f"p99 {ms(percentile(r['reads'], 0.99)):7.2f} ms max {ms(max(r['reads'])):7.1f} ms")
    if "restarts" in r:
        line += f"   restarts done {r['restarts'][0]} / deferred {r['restarts'][1]}"
    line += f"   failed calls {len(r['failures'])}"
    print(line)
    for f in r["failures"][:5]:
        print("   ", f)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=float, default=60.0, help="length of each run")
    ap.add_argument("--quick", action="store_true", help="10-second runs")
    ap.add_argument("--nodes", type=int, default=3000)
    ap.add_argument("--writers", type=int, default=2)
    ap.add_argument("--readers", type=int, default=3)
    ap.add_argument("--reader-threads", default=None,
                    help="comma-separated reader thread counts, one run each (default: --readers)")
    ap.add_argument("--reads", choices=("mixed", "point", "python"), default="mixed",
                    help="python: the point reads' Python work alone, without calling the engine")
    ap.add_argument("--no-writers-only", action="store_true", help="skip the run without readers")
    ap.add_argument("--no-log", action="store_true",
                    help="no logging handler: restarts are not counted")
    ap.add_argument("--store", default=None,
                    help="keep the built store in this file and reuse it when it exists")
    ap.add_argument("--dir", default=None, help="work in this directory instead of a fresh temporary one")
    args = ap.parse_args()
    seconds = 10.0 if args.quick else args.seconds
    counts = ([int(n) for n in args.reader_threads.split(",")] if args.reader_threads
              else [args.readers])

    print(machine_load())
    print(f"module: {_tarneldb.__file__}")
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        base = args.store or os.path.join(tmp, "base.db")
        if not os.path.exists(base):
            build(base, args.nodes)
        print(f"store: {args.nodes} documents, {os.path.getsize(base) / 2**20:.1f} MiB; "
              f"{args.writers} writer threads, {args.reads} reads, {seconds:.0f} s per run")
        runs = [] if args.no_writers_only else [("writers only", 0)]
        runs += [(f"with {n} readers", n) for n in counts]
        for name, readers in runs:
            path = os.path.join(tmp, f"run-{readers}.db")
            shutil.copyfile(base, path)
            report(name, run(path, args.nodes, seconds, args.writers, readers, args.reads,
                             not args.no_log), seconds)
            os.remove(path)
    print("goal: peak WAL under 64 MiB with readers, restarts done; read p99 no worse than the "
          "engine before the change at the same thread count")
    print(machine_load())


if __name__ == "__main__":
    main()
