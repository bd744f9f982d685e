"""Background property FTS rebuild while writes continue.

Builds a kind with 200,000 nodes, then reports in one run:
  - single-node write latency (median, p99) before any rebuild and during a background rebuild
    (goal: p99 during at most 2x before);
  - the background rebuild's rows per second next to an eager rebuild of the same data.

Run: .venv/bin/python bench/fts_rebuild_bench.py [--nodes N]   (not part of the tests)
"""

import argparse
import json
import os
import statistics
import tempfile
import threading
import time

from _tarneldb import EngineCore

WORDS = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda omicron".split()


def props(i, salt=""):
    return json.dumps({"title": f"{WORDS[i % 12]} report {i}{salt}",
                       "body": f"{WORDS[(i * 7) % 12]} {WORDS[(i * 5) % 12]} notes {i}",
                       "tag": WORDS[(i * 3) % 12]})


def load(engine, count):
    for start in range(0, count, 5000):
        nodes = [{"row_id": f"r{i}", "logical_id": f"n{i:07d}", "kind": "Doc", "properties": props(i)}
                 for i in range(start, min(count, start + 5000))]
        engine.submit_write(json.dumps({"label": "load", "nodes": nodes}))


def write_one(engine, count, i):
    target = (i * 7919) % count
    node = {"row_id": f"w{i}", "logical_id": f"n{target:07d}", "kind": "Doc",
            "properties": props(target, f" edit {i}"), "upsert": True}
    started = time.perf_counter()
    engine.submit_write(json.dumps({"label": "edit", "nodes": [node]}))
    return time.perf_counter() - started


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=200_000)
    args = parser.parse_args()
    count = args.nodes
    with tempfile.TemporaryDirectory() as tmp:
        engine = EngineCore.open(os.path.join(tmp, "bench.db"), "warn")
        load(engine, count)
        engine.register_fts_property_schema("Doc", '["$.title"]')

        started = time.perf_counter()
        engine.register_fts_property_schema("Doc", '["$.title", "$.body"]')
        eager_seconds = time.perf_counter() - started

        before = [write_one(engine, count, i) for i in range(1, 1001)]

        during, stop = [], threading.Event()

        def writer():
            i = 10_000
            while not stop.is_set():
                i += 1
                during.append(write_one(engine, count, i))

        thread = threading.Thread(target=writer)
        thread.start()
        time.sleep(0.2)
        started = time.perf_counter()
        engine.register_fts_property_schema_async("Doc", '["$.title", "$.body", "$.tag"]')
        while True:
            state = json.loads(engine.get_property_fts_rebuild_progress("Doc"))["state"]
            if state in ("COMPLETE", "FAILED"):
                break
            time.sleep(0.01)
        background_seconds = time.perf_counter() - started
        stop.set()
        thread.join()
        engine.close()

    print(f"nodes: {count}, rebuild state: {state}")
    print(f"eager rebuild:      {eager_seconds:7.2f} s  {count / eager_seconds:10.0f} rows/s")
    print(f"background rebuild: {background_seconds:7.2f} s  {count / background_seconds:10.0f} rows/s"
          f"  (ratio to eager {eager_seconds / background_seconds:.2f})")
    b_med, b_p99 = statistics.median(before) * 1e3, percentile(before, 0.99) * 1e3
    d_med, d_p99 = statistics.median(during) * 1e3, percentile(during, 0.99) * 1e3
    print(f"write latency before: median {b_med:.2f} ms, p99 {b_p99:.2f} ms ({len(before)} writes)")
    print(f"write latency during: median {d_med:.2f} ms, p99 {d_p99:.2f} ms ({len(during)} writes)")
    print(f"p99 during / before: {d_p99 / b_p99:.2f} (goal <= 2)")


if __name__ == "__main__":
    main()
