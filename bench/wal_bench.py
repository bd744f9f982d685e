"""WAL size and latencies under steady writes with and without overlapping reads.

Builds a store of --nodes documents (one chunk each, a property full-text schema on the kind;
about 6 MB), then runs on fresh copies of it, each for --seconds:
  - writers only: --writers threads upserting random documents (chunk_policy "replace", one per
    request) through submit_write;
  - the same writers next to N reader threads, for each N of --reader-threads (default: the one
    count --readers), each reading in a loop. --reads mixed: execute_ast (filter + limit 20) and
    execute_search of one word, alternately; --reads point: execute_ast of one document by its
    logical id (json.loads included either way); --reads python: the same Python work as a point
    read (json.dumps, json.loads) with no engine call, to tell the interpreter lock apart;
    --reads steady: each reader turns through a point read, a grouped read (--grouped-roots
    roots of a category with the documents they cite, --grouped-depth deep), a text search and a raw vector search, and each
    write is a document with two chunks and their two vectors, every other one a new document
    (the store then has vectors on the kind and "cites" edges; build it with the same --reads);
    --reads long: one thread runs a long grouped read after another (--grouped-roots roots,
    --grouped-depth deep over --cites out-edges per document: seconds each) while the other
    readers make point reads and the writers write as in the steady mix; it prints the longest
    stretch in which no point read finished, the slowest write and the long reads' lengths.
    --writes existing: every write replaces an existing document (none is added), so the long
    reads do not lengthen as the run goes.
    With --before DIR (a copy of an earlier build's _tarneldb*.so and _tarneldb.libs/) it runs
    the same on that build first, in a subprocess on a copy of the same store, and prints this
    build's figures as ratios to that one's: peak WAL, longest stretch without a point read,
    slowest write, writes and point reads per second.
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
    .venv/bin/python bench/wal_bench.py --reads steady --readers 16 --writers 3 --seconds 180 \
        --no-writers-only    # the steady mix; also prints the WAL's size every 10 s
    .venv/bin/python bench/wal_bench.py --reads long --nodes 10000 --cites 10 --grouped-roots 200 \
        --grouped-depth 6 --readers 4 --writers 3 --seconds 60 --no-writers-only --before DIR
    .venv/bin/python bench/wal_bench.py --reads long --nodes 10000 --cites 10 --grouped-roots 200 \
        --grouped-depth 4,5 --writes existing --readers 4 --writers 3 --seconds 600 \
        --no-writers-only --before DIR    # the long reads kept long, depths 4 and 5 in turn
"""

import argparse
import itertools
import json
import logging
import os
import random
import shutil
import subprocess
import sys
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


DIM = 8


def unit(rng):
    v = [rng.gauss(0, 1) for _ in range(DIM)]
    n = sum(x * x for x in v) ** 0.5 or 1.0
    return [x / n for x in v]


CHUNK_WORDS = [60]  # words of each written chunk's text (--chunk-bytes sets it)


def document(i, rng, salt=""):
    title = " ".join(rng.choices(WORDS, k=4))
    props = {"title": title, "category": f"c{i % 10}", "rank": i, "salt": salt}
    node = {"row_id": f"r{i}-{salt}", "logical_id": f"doc-{i}", "kind": "Doc",
            "properties": json.dumps(props), "source_ref": "bench", "upsert": True,
            "chunk_policy": "replace"}
    chunk = {"id": f"c{i}-{salt}", "node_logical_id": f"doc-{i}",
             "text_content": " ".join(rng.choices(WORDS, k=CHUNK_WORDS[0]))}
    return node, chunk


def steady_write(i, rng, salt):
    """A document with two chunks and their two vectors."""
    node, chunk = document(i, rng, salt)
    second = dict(chunk, id=chunk["id"] + "b")
    return {"nodes": [node], "chunks": [chunk, second],
            "vec_inserts": [{"chunk_id": c["id"], "embedding": unit(rng)} for c in (chunk, second)]}


def open_core(path, reads_kind):
    if reads_kind in ("steady", "long"):
        return EngineCore.open(path, "warn", vector_dimension=DIM)
    return EngineCore.open(path, "warn")


def build(path, nodes, reads_kind, cites=3):
    core = open_core(path, reads_kind)
    core.register_fts_property_schema("Doc", '["$.title"]')
    steady = reads_kind in ("steady", "long")
    if steady:
        core.configure_embedding(json.dumps({"model_identity": "bench", "dimensions": DIM}))
        core.configure_vec_kind(json.dumps({"kind": "Doc"}))
    rng = random.Random(7)
    for start in range(0, nodes, 1000):
        request = {"label": "fill", "nodes": [], "chunks": [], "vec_inserts": [], "edges": []}
        for i in range(start, min(nodes, start + 1000)):
            if steady:
                one = steady_write(i, rng, "0")
                for key, rows in one.items():
                    request[key] += rows
                for k in range(cites):  # each document cites `cites` others
                    request["edges"].append({
                        "row_id": f"e{i}-{k}", "logical_id": f"cite-{i}-{k}", "kind": "cites",
                        "source_logical_id": f"doc-{i}",
                        "target_logical_id": f"doc-{rng.randrange(nodes)}",
                        "properties": "{}", "source_ref": "bench"})
            else:
                node, chunk = document(i, rng, "0")
                request["nodes"].append(node)
                request["chunks"].append(chunk)
            request["nodes"][-1]["upsert"] = False
        core.submit_write(json.dumps({k: v for k, v in request.items() if v}))
    core.close()


def point_read(rng, nodes):
    return "execute_ast", {"root_kind": "Doc",
                           "steps": [{"type": "filter_logical_id_eq",
                                      "logical_id": f"doc-{rng.randrange(nodes)}"}],
                           "final_limit": 1}


def steady_read(n, rng, nodes, grouped_roots, grouped_depth):
    """The n-th read of a steady-mix reader: point, grouped, search, vector in turn. A list of
    depths is taken in turn, one per grouped read."""
    if isinstance(grouped_depth, (list, tuple)):
        grouped_depth = grouped_depth[(n // 4) % len(grouped_depth)]
    turn = n % 4
    if turn == 0:
        return point_read(rng, nodes)
    if turn == 1:
        return "execute_grouped_ast", {
            "root_kind": "Doc",
            "steps": [{"type": "filter_json_text_eq", "path": "$.category",
                       "value": f"c{rng.randrange(10)}"}],
            "final_limit": grouped_roots,
            "expansions": [{"slot": "cites", "direction": "out", "label": "cites",
                            "max_depth": grouped_depth}]}
    if turn == 2:
        return "execute_search", {"root_kind": "Doc", "strict_query": rng.choice(WORDS),
                                  "mode": "text_search", "limit": 20}
    return "execute_ast", {"root_kind": "Doc",
                           "steps": [{"type": "raw_vector_search", "vector": unit(rng),
                                      "limit": 10}]}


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
        self.held = []  # how long each attempt held the writes, in seconds

    def emit(self, record):
        message = record.getMessage()
        if message.startswith("wal checkpoint completed"):
            self.done += 1
        elif message.startswith("wal checkpoint deferred"):
            self.deferred += 1
        else:
            return
        for word in message.split():
            if word.startswith("writes_held_ms="):
                self.held.append(int(word.split("=", 1)[1]) / 1e3)


def longest_gap(ends, started_at, stopped_at):
    """The longest stretch of the run in which none of `ends` (finish times) fell: its length,
    start and end."""
    points = [started_at] + sorted(ends) + [stopped_at]
    return max((b - a, a, b) for a, b in zip(points, points[1:]))


def committed_row_ids(path, row_ids):
    """Which of `row_ids` the closed file holds (read with Python's sqlite3 once the engine is
    closed)."""
    import sqlite3
    if not row_ids:
        return []
    db = sqlite3.connect(path)
    try:
        return [r for r in row_ids
                if db.execute("SELECT 1 FROM nodes WHERE row_id = ?", (r,)).fetchone()]
    finally:
        db.close()


def run(path, nodes, seconds, writers, readers, reads_kind="mixed", count_restarts=True,
        grouped_roots=100, grouped_depth=1, existing_only=False, long_readers=1,
        admin_every=0.0):
    events = None
    if count_restarts:
        events = CheckpointEvents()
        logging.getLogger("tarneldb_engine.writer").addHandler(events)
    core = open_core(path, reads_kind)
    stop = threading.Event()
    writes, reads, failures, peak = [], [], [], [0]
    steady_writes = reads_kind in ("steady", "long")
    grow = itertools.count(nodes) if steady_writes and not existing_only else None
    point_ends, long_reads, long_parses = [], [], []
    timed_out_rows, admin_calls, admin_failures = [], [0], []
    started_at = time.monotonic()
    by_10s = []  # the peak WAL size in each 10-second stretch

    def writer(seed):
        rng = random.Random(seed)
        n = 0
        while not stop.is_set():
            n += 1
            if steady_writes:
                # Half the writes add a document, so the store and the reads' work grow.
                i = rng.randrange(nodes) if grow is None or n % 2 else next(grow)
                one = dict(steady_write(i, rng, f"{seed}-{n}"), label="edit")
            else:
                node, chunk = document(rng.randrange(nodes), rng, f"{seed}-{n}")
                one = {"label": "edit", "nodes": [node], "chunks": [chunk]}
            request = json.dumps(one)
            started = time.perf_counter()
            try:
                core.submit_write(request)
            except Exception as e:  # counted, reported below
                failures.append(f"write: {type(e).__name__}: {e}")
                if type(e).__name__ == "WriterTimedOutError":
                    timed_out_rows.append(one["nodes"][0]["row_id"])
                continue
            writes.append(time.perf_counter() - started)

    def reader(seed):
        rng = random.Random(seed)
        n = 0
        while not stop.is_set():
            n += 1
            if reads_kind == "long":
                method, ast = point_read(rng, nodes)
                text = json.dumps(ast)
                call = getattr(core, method)
            elif reads_kind == "steady":
                method, ast = steady_read(n, rng, nodes, grouped_roots, grouped_depth)
                text = json.dumps(ast)
                call = getattr(core, method)
            elif reads_kind == "short":  # a text search and a point read, back to back
                search = json.dumps({"root_kind": "Doc", "strict_query": rng.choice(WORDS),
                                     "mode": "text_search", "limit": 20})
                started = time.perf_counter()
                try:
                    json.loads(core.execute_search(search))
                except Exception as e:
                    failures.append(f"read: {type(e).__name__}: {e}")
                    continue
                reads.append(time.perf_counter() - started)
                method, ast = point_read(rng, nodes)
                text = json.dumps(ast)
                call = core.execute_ast
            elif reads_kind in ("point", "python"):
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
            if reads_kind == "long":
                point_ends.append(time.perf_counter())

    def admin():
        """An administration call that takes the write lock and is quick (a purge of the audit
        events older than 1970) every admin_every seconds: its failures are counted."""
        while not stop.wait(admin_every):
            admin_calls[0] += 1
            try:
                core.purge_provenance_events(1, '{"dry_run": false}')
            except Exception as e:
                admin_failures.append(f"admin: {type(e).__name__}: {e}")

    def long_reader(seed=300):
        """One long grouped read after another."""
        rng = random.Random(seed)
        n = 0
        while not stop.is_set():
            _, ast = steady_read(1 + 4 * n, rng, nodes, grouped_roots, grouped_depth)
            n += 1
            started = time.perf_counter()
            try:
                text = core.execute_grouped_ast(json.dumps(ast))
                answered = time.perf_counter()
                json.loads(text)
            except Exception as e:
                failures.append(f"long read: {type(e).__name__}: {e}")
                continue
            parsed = time.perf_counter()
            long_reads.append(parsed - started)
            # The parse holds the interpreter lock, which the point readers need too.
            long_parses.append((answered, parsed, len(text)))

    def sampler():
        wal = path + "-wal"
        while not stop.is_set():
            try:
                size = os.path.getsize(wal)
            except OSError:
                size = 0
            peak[0] = max(peak[0], size)
            stretch = int((time.monotonic() - started_at) // 10)
            while len(by_10s) <= stretch:
                by_10s.append(0)
            by_10s[stretch] = max(by_10s[stretch], size)
            time.sleep(0.005)

    threads = [threading.Thread(target=writer, args=(100 + k,)) for k in range(writers)]
    threads += [threading.Thread(target=reader, args=(200 + k,)) for k in range(readers)]
    if reads_kind == "long":
        threads += [threading.Thread(target=long_reader, args=(300 + k,))
                    for k in range(long_readers)]
    if admin_every > 0:
        threads.append(threading.Thread(target=admin))
    threads.append(threading.Thread(target=sampler))
    measured_from = time.perf_counter()
    for t in threads:
        t.start()
    time.sleep(seconds)
    measured_to = time.perf_counter()
    stop.set()
    for t in threads:
        t.join()
    core.close()
    result = {"peak": peak[0], "writes": writes, "reads": reads, "failures": failures,
              "by_10s": by_10s, "timed_out": len(timed_out_rows),
              "timed_out_committed": len(committed_row_ids(path, timed_out_rows)),
              "admin_calls": admin_calls[0], "admin_failures": admin_failures}
    if reads_kind == "long":
        result["longest_gap"], gap_from, gap_to = longest_gap(
            [e for e in point_ends if e <= measured_to], measured_from, measured_to)
        result["parses"] = [(b - a, n) for a, b, n in long_parses]
        result["parses_in_gap"] = [b - a for a, b, _ in long_parses if a < gap_to and b > gap_from]
        result["long_reads"] = long_reads
        result["point_reads"] = len(point_ends)
    if events:
        logging.getLogger("tarneldb_engine.writer").removeHandler(events)
        result["restarts"] = (events.done, events.deferred)
        result["held"] = events.held
    return result


def report(name, r, seconds, alone=None):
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
    print(f"    slowest acknowledged write {max(r['writes'], default=0):.2f} s; write time-outs "
          f"{r['timed_out']}, found committed {r['timed_out_committed']}; administration calls "
          f"failed {len(r['admin_failures'])} of {r['admin_calls']}")
    if alone:
        print(f"    writes per second {len(r['writes']) / seconds:.1f}, "
              f"{len(r['writes']) / max(1, len(alone['writes'])):.2f}x the writers alone "
              f"({len(alone['writes']) / seconds:.1f})")
    print(f"    SUMMARY peak_wal_mib {r['peak'] / 2**20:.1f} writes_per_s {len(r['writes']) / seconds:.1f}"
          f" vs_alone {len(r['writes']) / max(1, len(alone['writes'])) if alone else float('nan'):.2f}"
          f" slowest_write_s {max(r['writes'], default=0):.2f} timeouts {r['timed_out']}"
          f" timeouts_committed {r['timed_out_committed']} admin_failed {len(r['admin_failures'])}"
          f" admin_calls {r['admin_calls']}")
    if r.get("held"):
        print(f"    writes held {sum(r['held']):.1f} s of {seconds:.0f} by the restarts, "
              f"{max(r['held']):.2f} s at most, {sum(1 for h in r['held'] if h >= 1)} holds of 1 s "
              f"or more")
    for f in r["admin_failures"][:3]:
        print("   ", f)
    if "longest_gap" in r:
        lengths = r["long_reads"]
        print(f"    longest stretch without a finished point read {r['longest_gap']:.2f} s; "
              f"slowest write {ms(max(r['writes'], default=0)) / 1e3:.2f} s; "
              f"long reads finished {len(lengths)}, "
              f"{min(lengths, default=0):.1f} to {max(lengths, default=0):.1f} s each")
        parses = r["parses"]
        print(f"    long reads' answers {max((n for _, n in parses), default=0) / 2**20:.1f} MiB "
              f"at most, parsed (json.loads, holding the interpreter lock) in up to "
              f"{max((t for t, _ in parses), default=0):.2f} s; parses overlapping the longest "
              f"stretch: {', '.join(f'{t:.2f} s' for t in r['parses_in_gap']) or 'none'}")
        print(f"    LONGEST_GAP {r['longest_gap']:.3f} PEAK_WAL {r['peak']} "
              f"SLOWEST_WRITE {max(r['writes'], default=0):.3f} "
              f"WRITES_PER_S {len(r['writes']) / seconds:.2f} "
              f"POINT_READS_PER_S {r['point_reads'] / seconds:.2f} "
              f"LONG_READS {len(lengths)}")
    if len(r["by_10s"]) > 1:
        print("    peak WAL (MiB) per 10 s:",
              " ".join(f"{b / 2**20:.0f}" for b in r["by_10s"]))
    for f in r["failures"][:5]:
        print("   ", f)


def size_long_read(base, nodes, roots, depth, target):
    """Roots, then depth, for a grouped read that takes about `target` seconds on the store
    alone (a copy of it)."""
    with tempfile.TemporaryDirectory(dir=os.path.dirname(base)) as tmp:
        path = os.path.join(tmp, "size.db")
        shutil.copyfile(base, path)
        core = open_core(path, "long")
        rng = random.Random(9)
        try:
            for _ in range(8):
                _, ast = steady_read(1, rng, nodes, roots, depth)
                started = time.perf_counter()
                core.execute_grouped_ast(json.dumps(ast))
                took = time.perf_counter() - started
                print(f"    sizing: {roots} roots, depth {depth}: {took:.1f} s", flush=True)
                if took >= 0.8 * target:
                    break
                most = max(1, nodes // 10)
                if roots < most:
                    roots = min(most, max(roots + 1, int(roots * target / max(took, 0.01))))
                else:
                    depth = [d + 1 for d in depth] if isinstance(depth, list) else depth + 1
        finally:
            core.close()
    return roots, depth


def compare_with_before(args, base):
    """--reads long --before DIR: the same run on the earlier build, then on this one, each in a
    subprocess on a copy of the same store."""
    figures = {}
    for side, path in (("before", args.before), ("this build", None)):
        env = dict(os.environ)
        if path:
            env["PYTHONPATH"] = os.pathsep.join(filter(None, [path, env.get("PYTHONPATH")]))
        argv = [a for a in sys.argv[1:]]
        at = argv.index("--before")
        del argv[at:at + 2]
        argv += ["--store", base]
        print(f"--- {side}", flush=True)
        out = subprocess.run([sys.executable, os.path.abspath(__file__)] + argv, env=env,
                             capture_output=True, text=True)
        print(out.stdout + out.stderr, end="", flush=True)
        for line in out.stdout.splitlines():
            if "LONGEST_GAP" in line:
                words = line.split()
                figures[side] = {k: float(v) for k, v in zip(words[::2], words[1::2])}
    if len(figures) == 2:
        now, then = figures["this build"], figures["before"]
        for key, name in (("LONGEST_GAP", "longest stretch without a point read (s)"),
                          ("PEAK_WAL", "peak WAL (MiB)"), ("SLOWEST_WRITE", "slowest write (s)"),
                          ("WRITES_PER_S", "writes per second"),
                          ("POINT_READS_PER_S", "point reads per second"),
                          ("LONG_READS", "long reads finished")):
            scale = 2**20 if key == "PEAK_WAL" else 1
            ratio = now[key] / then[key] if then[key] else float("nan")
            print(f"{name:<42} {now[key] / scale:10.2f}, {ratio:.2f}x the earlier build's "
                  f"{then[key] / scale:.2f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=float, default=60.0, help="length of each run")
    ap.add_argument("--quick", action="store_true", help="10-second runs")
    ap.add_argument("--nodes", type=int, default=3000)
    ap.add_argument("--writers", type=int, default=2)
    ap.add_argument("--readers", type=int, default=3)
    ap.add_argument("--reader-threads", default=None,
                    help="comma-separated reader thread counts, one run each (default: --readers)")
    ap.add_argument("--reads", choices=("mixed", "point", "python", "steady", "long", "short"),
                    default="mixed",
                    help="python: the point reads' Python work alone, without calling the engine")
    ap.add_argument("--grouped-roots", type=int, default=100,
                    help="--reads steady: the roots of each grouped read (at most a tenth of --nodes)")
    ap.add_argument("--grouped-depth", default="1",
                    help="--reads steady or long: how deep each grouped read follows the "
                         "citations; a comma-separated list is taken in turn")
    ap.add_argument("--writes", choices=("grow", "existing"), default="grow",
                    help="--reads steady or long: existing replaces existing documents only; "
                         "grow (the default) adds a new document every other write")
    ap.add_argument("--cites", type=int, default=3,
                    help="--reads steady or long: the citations (out-edges) of each document")
    ap.add_argument("--before", default=None,
                    help="--reads long: a folder with an earlier build's module, run first")
    ap.add_argument("--long-readers", type=int, default=1,
                    help="--reads long: the threads that run long grouped reads")
    ap.add_argument("--long-read-seconds", type=float, default=0.0,
                    help="--reads long: size the grouped reads (their roots, then their depth) "
                         "so that one takes about this long on the store alone")
    ap.add_argument("--chunk-bytes", type=int, default=0,
                    help="the written chunks' text length (default: 60 words)")
    ap.add_argument("--admin-every", type=float, default=0.0,
                    help="an administration call that writes every this many seconds")
    ap.add_argument("--no-writers-only", action="store_true", help="skip the run without readers")
    ap.add_argument("--no-log", action="store_true",
                    help="no logging handler: restarts are not counted")
    ap.add_argument("--store", default=None,
                    help="keep the built store in this file and reuse it when it exists")
    ap.add_argument("--dir", default=None, help="work in this directory instead of a fresh temporary one")
    args = ap.parse_args()
    seconds = 10.0 if args.quick else args.seconds
    depths = [int(d) for d in str(args.grouped_depth).split(",")]
    depth = depths[0] if len(depths) == 1 else depths
    counts = ([int(n) for n in args.reader_threads.split(",")] if args.reader_threads
              else [args.readers])

    if not args.no_log:
        # The engine reads a logger's level at its first event, which the store's build makes.
        writer_log = logging.getLogger("tarneldb_engine.writer")
        writer_log.setLevel(logging.DEBUG)
        writer_log.propagate = False
    if args.chunk_bytes:
        CHUNK_WORDS[0] = max(1, args.chunk_bytes // 7)  # words of about 6 letters and a space
    print(machine_load())
    print(f"module: {_tarneldb.__file__}")
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        base = args.store or os.path.join(tmp, "base.db")
        if not os.path.exists(base):
            build(base, args.nodes, args.reads, args.cites)
        if args.before:
            return compare_with_before(args, base)
        print(f"store: {args.nodes} documents, {os.path.getsize(base) / 2**20:.1f} MiB; "
              f"{args.writers} writer threads, {args.reads} reads, {seconds:.0f} s per run")
        roots = args.grouped_roots
        if args.reads == "long" and args.long_read_seconds > 0:
            roots, depth = size_long_read(base, args.nodes, roots, depth, args.long_read_seconds)
        if args.reads == "long":
            print(f"long reads: {args.long_readers} threads, {roots} roots, depth {depth}")
        runs = [] if args.no_writers_only else [("writers only", 0)]
        runs += [(f"with {n} readers", n) for n in counts]
        alone = None
        for name, readers in runs:
            path = os.path.join(tmp, f"run-{readers}.db")
            shutil.copyfile(base, path)
            r = run(path, args.nodes, seconds, args.writers, readers, args.reads,
                    not args.no_log, roots, depth, args.writes == "existing",
                    args.long_readers if readers else 0, args.admin_every)
            report(name, r, seconds, alone)
            if readers == 0:
                alone = r
            os.remove(path)
    print("goal: peak WAL under 64 MiB with readers, restarts done; read p99 no worse than the "
          "engine before the change at the same thread count")
    print(machine_load())


if __name__ == "__main__":
    main()
