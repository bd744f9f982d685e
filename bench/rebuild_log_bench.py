"""The write-ahead log's peak while a kind's property is made searchable.

Builds a store of --nodes nodes (default 20,000; the size that once passed 1 GiB is 100,000) of a
`substring-trigram` kind, one text property of --text bytes each (3,000), plus 2,000 small notes
with a chunk each for the readers. Then, on a fresh copy of the store per case, makes the property
searchable and samples the size of the log file (`<db>-wal`) every 5 ms until the index is in:

  - async:  register_fts_property_schema_async, waited for until the progress reads COMPLETE;
  - eager:  register_fts_property_schema, which fills the table before it returns;

each with no reads, and beside --readers threads (4) of short reads (a text search of the notes,
limit 10, one after another). Baseline in the same run: the log's peak while the store itself was
written (requests of 100 nodes, the same readers beside them).

Goal: the log's peak under about 64 MiB beside short reads, and under 1 GiB whatever the reads
(what the guide and the README promise), and the index complete (one row per node).

--before DIR runs the same cases with an earlier build first (a copy of its _tarneldb*.so and
_tarneldb.libs/), each case in a subprocess on its own copy of the same store.

Run: .venv/bin/python bench/rebuild_log_bench.py [--nodes N] [--text BYTES] [--readers N]
                                                 [--cases async,eager] [--before DIR] [--dir DIR]
"""

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time

MIB = 1024 * 1024
WORDS = ("alpha beta gamma delta epsilon zeta theta kappa lambda sigma omega parse header "
         "budget report quarter revenue deploy cluster kernel socket buffer packet").split()


def load_average(label):
    one, five, _ = os.getloadavg()
    print(f"load average at {label}: {one:.2f} (1 min), {five:.2f} (5 min)", flush=True)


class LogSampler:
    """The largest size the log file had, sampled every 5 ms on a thread of its own."""

    def __init__(self, db):
        self.path = db + "-wal"
        self.peak = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            try:
                self.peak = max(self.peak, os.path.getsize(self.path))
            except OSError:
                pass
            time.sleep(0.005)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


class Readers:
    """`count` threads of short reads: a text search of the notes, one after another."""

    def __init__(self, engine, count):
        self.engine, self.count = engine, count
        self.reads = 0
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._run, args=(i,), daemon=True)
                         for i in range(count)]

    def _run(self, seed):
        rng = random.Random(seed)
        while not self._stop.is_set():
            request = {"root_kind": "Note", "strict_query": rng.choice(WORDS),
                       "mode": "text_search", "limit": 10}
            self.engine.execute_search(json.dumps(request))
            self.reads += 1

    def __enter__(self):
        for t in self._threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        for t in self._threads:
            t.join()


def text_of(i, size, rng):
    words = [f"doc{i}x"]
    length = len(words[0])
    while length < size:
        word = rng.choice(WORDS) + str(rng.randrange(100000))
        words.append(word)
        length += len(word) + 1
    return " ".join(words)


def build_store(engine_core, db, nodes, size, readers):
    """Writes the store and returns the log's peak meanwhile (the baseline)."""
    engine = engine_core.open(db, "warn")
    engine.set_fts_profile(json.dumps({"kind": "Doc", "tokenizer": "substring-trigram"}))
    rng = random.Random(7)
    notes = [{"row_id": f"nr{i}", "logical_id": f"note{i:05d}", "kind": "Note",
              "properties": "{}"} for i in range(2000)]
    chunks = [{"id": f"c{i}", "node_logical_id": f"note{i:05d}",
               "text_content": " ".join(rng.choice(WORDS) for _ in range(30))} for i in range(2000)]
    engine.submit_write(json.dumps({"label": "notes", "nodes": notes, "chunks": chunks}))
    with LogSampler(db) as sampler, Readers(engine, readers):
        for start in range(0, nodes, 100):
            batch = [{"row_id": f"r{i}", "logical_id": f"doc{i:07d}", "kind": "Doc",
                      "properties": json.dumps({"body": text_of(i, size, rng)})}
                     for i in range(start, min(nodes, start + 100))]
            engine.submit_write(json.dumps({"label": "load", "nodes": batch}))
    engine.close()
    return sampler.peak


def run_case(db, case, readers, nodes):
    """One case on `db` (a copy of the store), in this process; returns its figures."""
    from _tarneldb import EngineCore

    engine = EngineCore.open(db, "warn")
    started = time.perf_counter()
    with LogSampler(db) as sampler, Readers(engine, readers) as reads:
        if case == "eager":
            engine.register_fts_property_schema("Doc", '["$.body"]')
        else:
            engine.register_fts_property_schema_async("Doc", '["$.body"]')
            while True:
                progress = json.loads(engine.get_property_fts_rebuild_progress("Doc"))
                if progress["state"] in ("COMPLETE", "FAILED"):
                    break
                time.sleep(0.01)
            if progress["state"] != "COMPLETE":
                raise SystemExit(f"rebuild failed: {progress['error_message']}")
    seconds = time.perf_counter() - started
    found = json.loads(engine.execute_search(json.dumps(
        {"root_kind": "Doc", "strict_query": f"doc{nodes // 2}x", "mode": "text_search",
         "limit": 10})))
    engine.close()
    return {"peak": sampler.peak, "seconds": seconds, "reads": reads.reads,
            "found": [h["node"]["logical_id"] for h in found["hits"]]}


def in_subprocess(module_dir, db, case, readers, nodes):
    env = dict(os.environ)
    if module_dir:
        env["PYTHONPATH"] = module_dir + os.pathsep + env.get("PYTHONPATH", "")
    out = subprocess.run([sys.executable, __file__, "--one-case", case, "--db", db,
                          "--readers", str(readers), "--nodes", str(nodes)], env=env, check=True,
                         capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--nodes", type=int, default=20_000)
    ap.add_argument("--text", type=int, default=3000, help="bytes of text per node")
    ap.add_argument("--readers", type=int, default=4)
    ap.add_argument("--cases", default="async,eager")
    ap.add_argument("--before", default=None, help="a copy of an earlier build's module")
    ap.add_argument("--dir", default=None)
    ap.add_argument("--one-case", default=None, help=argparse.SUPPRESS)
    ap.add_argument("--db", default=None, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.one_case:
        print(json.dumps(run_case(args.db, args.one_case, args.readers, args.nodes)))
        return

    from _tarneldb import EngineCore

    load_average("start")
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        store = os.path.join(tmp, "store.db")
        baseline = build_store(EngineCore, store, args.nodes, args.text, args.readers)
        print(f"store: {args.nodes} nodes of {args.text} bytes ({os.path.getsize(store) / MIB:.0f}"
              f" MiB); log peak while it was written beside {args.readers} readers: "
              f"{baseline / MIB:.1f} MiB", flush=True)
        sides = [("before", args.before)] if args.before else []
        sides.append(("this build", None))
        for case in args.cases.split(","):
            for readers in (0, args.readers):
                for side, module_dir in sides:
                    db = os.path.join(tmp, f"{case}-{readers}.db")
                    shutil.copy(store, db)
                    got = in_subprocess(module_dir, db, case, readers, args.nodes)
                    complete = got["found"] == [f"doc{args.nodes // 2:07d}"]
                    print(f"{case:5} {readers} readers  {side:10}  log peak "
                          f"{got['peak'] / MIB:8.1f} MiB ({got['peak'] / max(baseline, 1):6.2f}x "
                          f"the writes')  {got['seconds']:7.1f} s  {got['reads']:7} reads  "
                          f"{'complete' if complete else 'INCOMPLETE'}", flush=True)
                    for suffix in ("", "-wal", "-shm", ".lock"):
                        if os.path.exists(db + suffix):
                            os.remove(db + suffix)
    load_average("end")


if __name__ == "__main__":
    main()
