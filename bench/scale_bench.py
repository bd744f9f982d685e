"""How the cost of one small operation grows with the store: the same calls on stores of 10,000,
100,000 and 1,000,000 documents, in one run, reported per size and as growth (cost at the largest
size / cost at the smallest).

The store, per size N: N documents with two chunks each (about 20 words of Zipf-distributed English
each; one chunk in twenty carries an uncommon word). Even documents are of kind "Document", which has
a property full-text schema on "$.title" and a 32-float vector per chunk; odd ones are of kind
"Note" (chunks only). Each document cites the one before it (an edge of kind "cites"), and each
wrote one append to the operational log "events" (filter fields actor and ts, an
append_only_field_time index). 10 documents per excision source are spread over the store; the
others come from 50 ordinary sources. The store is written through submit_write in requests of
1,000 documents.

Per size, the median per call of --calls calls (or as many as --budget seconds allow, at least 5)
of, each on its own documents:
  upsert-replace       a Note upserted with chunk_policy "replace" and two new chunks
  upsert-replace+vec   a Document upserted the same way, with a vector per new chunk
  retire               a Document retired (node_retires)
  restore              restore_logical_id of each retired Document
  excise-10            excise_source of a source that wrote 10 documents
  append               one operational append
  lookup               execute_ast by logical id
  grouped read         execute_grouped_ast by logical id, a slot out and a slot in along "cites"
  text search          execute_search (text_search, kind Note, limit 10) of a selective term and of
                       two terms, next to the hand-written statement with the same reply columns
                       (ids, kind, snippet, score) run through sqlite3 on the engine's SQLite in a
                       worker process on the same file (search_bench.py's baseline; rounds alternate)
Then, with the engine closed, check_integrity and check_semantics, each in a subprocess (killed after
--check-timeout seconds), reported as time per node. Engine figures include json.loads of the
reply; write requests are made before the clock starts.

Goals: the writes and the checks' time per node at most 1.3x from the smallest size to the largest;
text search within 1.1x of the same-columns statement at each size.

--keep DIR keeps each built store as DIR/scale-<N>.db (built when absent, reused otherwise); every
run measures a fresh copy of it, and the time of the first open of that copy is printed (it includes
any open-time upgrade of a file an earlier build wrote). --upgrade-from FILE only times the first
open of a copy of FILE (see bench/README.md).

    .venv/bin/python bench/scale_bench.py [--sizes 10000,100000,1000000] [--calls 200] [--budget 60]
                                          [--keep DIR] [--check-timeout 600] [--dir DIR]
    .venv/bin/python bench/scale_bench.py --upgrade-from DIR/scale-1000000.db
"""

import argparse
import bisect
import itertools
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import search_bench
from search_bench import RARE, VOCAB, Baseline, pick_baseline_python, render_fts5, same_columns_sql

DIM = 32
BATCH = 1000
EXCISE_DOCS = 10
BUILD_FORMAT = 1  # bumped when the store's shape changes, so that kept files are rebuilt
WRITE_MEASURES = ("upsert-replace", "upsert-replace+vec", "retire", "restore", "excise-10", "append")
READ_MEASURES = ("lookup", "grouped read")
SEARCH_KIND = "Note"


def machine_load():
    one, five, _ = os.getloadavg()
    return f"load average {one:.2f} (1 min) / {five:.2f} (5 min) on {os.cpu_count()} CPUs"


def lid(i):
    return f"doc-{i:08d}"


def kind_of(i):
    return "Document" if i % 2 == 0 else "Note"


class Plan:
    """Which documents each measure works on, fixed by the size and the number of calls, so that a
    kept store serves any later run with the same --calls or fewer."""

    def __init__(self, n, calls):
        if n < 20 * calls + EXCISE_DOCS * calls:
            raise SystemExit(f"a store of {n} documents is too small for {calls} calls per measure")
        rng = random.Random(n)
        # Excision sources: documents spread evenly over the store, ten per source.
        stride = n // (EXCISE_DOCS * calls)
        self.excise = {i: f"excise-{k // EXCISE_DOCS:04d}"
                       for k, i in enumerate(range(1, stride * EXCISE_DOCS * calls, stride))}
        free = [i for i in range(n) if i not in self.excise]
        documents = [i for i in free if kind_of(i) == "Document"]
        notes = [i for i in free if kind_of(i) == "Note"]
        picked = rng.sample(documents, 2 * calls)
        self.upsert_vec, self.retire = picked[:calls], picked[calls:]
        self.upsert = rng.sample(notes, calls)
        self.lookup = rng.sample(range(1, n), calls)

    def source(self, i):
        return self.excise.get(i) or f"load-{i % 50}"


class Text:
    """Chunk text: Zipf-weighted common words, one chunk in twenty with an uncommon word."""

    def __init__(self, rng):
        self.rng = rng
        self.cum = list(itertools.accumulate(1.0 / (r + 1) ** 1.07 for r in range(len(VOCAB))))

    def chunk(self, words=20):
        rng = self.rng
        text = [VOCAB[bisect.bisect(self.cum, rng.random() * self.cum[-1])] for _ in range(words)]
        if rng.random() < 0.05:
            text[rng.randrange(words)] = rng.choice(RARE)
        return " ".join(text)


def vector(rng):
    return [round(rng.uniform(-1.0, 1.0), 4) for _ in range(DIM)]


def register(core):
    core.register_fts_property_schema("Document", '["$.title"]')
    core.register_operational_collection(json.dumps({
        "name": "events", "kind": "append_only_log", "schema_json": "{}", "format_version": 1,
        "retention_json": json.dumps({"mode": "keep_all"}),
        "filter_fields_json": json.dumps([{"name": "actor", "type": "string", "modes": ["exact"]},
                                          {"name": "ts", "type": "timestamp", "modes": ["range"]}]),
        "secondary_indexes_json": json.dumps([{"kind": "append_only_field_time", "name": "by_actor",
                                               "field": "actor", "value_type": "string", "time_field": "ts"}])}))


def document(i, text, rng, row_id=None, **extra):
    node = {"row_id": row_id or f"row-{i:08d}", "logical_id": lid(i), "kind": kind_of(i),
            "properties": json.dumps({"title": text.chunk(4), "n": i}), "source_ref": extra.pop("source", "load"),
            **extra}
    return node


def chunks_of(i, text, rng, tag="", with_vectors=None):
    with_vectors = kind_of(i) == "Document" if with_vectors is None else with_vectors
    chunks = [{"id": f"c{tag}-{i:08d}-{j}", "node_logical_id": lid(i), "text_content": text.chunk()} for j in range(2)]
    vecs = [{"chunk_id": c["id"], "embedding": vector(rng)} for c in chunks] if with_vectors else []
    return chunks, vecs


def build(path, n, plan):
    import _tarneldb

    rng = random.Random(7)
    text = Text(rng)
    with _tarneldb.EngineCore.open(path, "warn", vector_dimension=DIM) as core:
        register(core)
        for first in range(0, n, BATCH):
            nodes, chunks, edges, vecs, ops = [], [], [], [], []
            for i in range(first, min(n, first + BATCH)):
                nodes.append(document(i, text, rng, source=plan.source(i)))
                c, v = chunks_of(i, text, rng)
                chunks += c
                vecs += v
                if i:
                    edges.append({"row_id": f"erow-{i:08d}", "logical_id": f"cite-{i:08d}", "source_logical_id": lid(i),
                                  "target_logical_id": lid(i - 1), "kind": "cites", "properties": "{}",
                                  "source_ref": plan.source(i)})
                ops.append({"type": "append", "collection": "events", "record_key": f"load-{i}",
                            "payload_json": json.dumps({"actor": f"actor-{i % 1000}", "ts": 1_700_000_000 + i}),
                            "source_ref": "load"})
            core.submit_write(json.dumps({"label": "load", "nodes": nodes, "chunks": chunks, "edges": edges,
                                          "vec_inserts": vecs, "operational_writes": ops}, separators=(",", ":")))


def copy_store(src, dst):
    for suffix in ("", "-wal"):
        if os.path.exists(src + suffix):
            shutil.copyfile(src + suffix, dst + suffix)


def stored_file(args, tmp, n, plan):
    """The path of a built store of n documents: kept in --keep DIR when asked."""
    stamp = {"documents": n, "calls": args.calls, "format": BUILD_FORMAT}
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
        path = os.path.join(args.keep, f"scale-{n}.db")
        meta = path + ".build.json"
        if os.path.exists(path) and os.path.exists(meta):
            kept = json.load(open(meta))
            if kept.get("documents") == n and kept.get("format") == BUILD_FORMAT and kept.get("calls", 0) >= args.calls:
                print(f"  using the kept store {path}")
                return path
        for suffix in ("", "-wal", "-shm", ".lock", ".build.json"):
            if os.path.exists(path + suffix):
                os.remove(path + suffix)
    else:
        path = os.path.join(tmp, f"scale-{n}.db")
        meta = None
    t0 = time.perf_counter()
    build(path, n, plan)
    secs = time.perf_counter() - t0
    print(f"  built {n} documents ({2 * n} chunks) in {secs:.1f} s ({n / secs:.0f} documents/s)", flush=True)
    if meta:
        json.dump(dict(stamp, build_seconds=round(secs, 1)), open(meta, "w"))
    return path


def measure(name, prepared, call, budget):
    """Runs call(item) for each prepared item until all are done or the budget is spent (at least 5
    calls); returns the per-call seconds."""
    secs, spent = [], 0.0
    for item in prepared:
        t0 = time.perf_counter()
        call(item)
        secs.append(time.perf_counter() - t0)
        spent += secs[-1]
        if spent > budget and len(secs) >= 5:
            break
    print(f"  {name:<22} {statistics.median(secs) * 1e3:9.3f} ms median of {len(secs)} calls", flush=True)
    return statistics.median(secs), len(secs)


def measure_writes(core, n, plan, args):
    rng = random.Random(11)
    text = Text(rng)
    out = {}

    def upsert_request(i, with_vectors):
        chunks, vecs = chunks_of(i, text, rng, tag="u", with_vectors=with_vectors)
        node = document(i, text, rng, row_id=f"urow-{i:08d}", upsert=True, chunk_policy="replace",
                        source="bench/upsert")
        return json.dumps({"label": "upsert", "nodes": [node], "chunks": chunks, "vec_inserts": vecs})

    submit = lambda request: json.loads(core.submit_write(request))
    out["upsert-replace"] = measure("upsert-replace", [upsert_request(i, False) for i in plan.upsert], submit, args.budget)
    out["upsert-replace+vec"] = measure("upsert-replace+vec", [upsert_request(i, True) for i in plan.upsert_vec],
                                        submit, args.budget)
    retires = [json.dumps({"label": "retire", "node_retires": [{"logical_id": lid(i), "source_ref": "bench/retire"}]})
               for i in plan.retire]
    out["retire"] = measure("retire", retires, submit, args.budget)
    retired = [lid(i) for i in plan.retire[:out["retire"][1]]]
    out["restore"] = measure("restore", retired, lambda logical_id: json.loads(core.restore_logical_id(logical_id)),
                             args.budget)
    sources = sorted(set(plan.excise.values()))
    out["excise-10"] = measure("excise-10", sources, lambda source: json.loads(core.excise_source(source)), args.budget)
    appends = [json.dumps({"label": "append", "operational_writes": [
        {"type": "append", "collection": "events", "record_key": f"bench-{k}",
         "payload_json": json.dumps({"actor": f"actor-{k % 1000}", "ts": 1_800_000_000 + k}), "source_ref": "bench"}]})
        for k in range(args.calls)]
    out["append"] = measure("append", appends, submit, args.budget)
    return out


def measure_reads(core, plan, args):
    out = {}
    lookups = [json.dumps({"root_kind": kind_of(i), "steps": [{"type": "filter_logical_id_eq", "logical_id": lid(i)}]})
               for i in plan.lookup]
    out["lookup"] = measure("lookup", lookups, lambda ast: json.loads(core.execute_ast(ast)), args.budget)
    grouped = [json.dumps({"root_kind": kind_of(i), "steps": [{"type": "filter_logical_id_eq", "logical_id": lid(i)}],
                           "expansions": [{"slot": "cites", "direction": "out", "label": "cites", "max_depth": 1},
                                          {"slot": "cited_by", "direction": "in", "label": "cites", "max_depth": 1}]})
               for i in plan.lookup]
    out["grouped read"] = measure("grouped read", grouped, lambda ast: json.loads(core.execute_grouped_ast(ast)),
                                  args.budget)
    return out


def measure_search(core, baseline, args):
    """Engine and same-columns statement, alternating in rounds; returns {label: (engine, baseline, hits)}."""
    out = {}
    # A selective term (an uncommon word: about one chunk in 2,000) and two common words.
    for name, terms in (("search, selective term", [RARE[3]]), ("search, two terms", [VOCAB[40], VOCAB[60]])):
        match = render_fts5(terms)
        request = json.dumps({"root_kind": SEARCH_KIND, "strict_query": " ".join(terms), "mode": "text_search",
                              "limit": 10})
        sql_q = {"kind": "sql", "sql": same_columns_sql(), "binds": [match, SEARCH_KIND, 10]}
        run = lambda: json.loads(core.execute_search(request))
        reply = run()
        baseline.ask(dict(sql_q, iters=3))
        per_round = max(1, args.calls // args.rounds)
        e_secs, b_secs = [], []
        for r in range(args.rounds):
            sides = [lambda: e_secs.extend(search_bench.timed(run, per_round)[0]),
                     lambda: b_secs.extend(baseline.ask(dict(sql_q, iters=per_round))["secs"])]
            for side in sides if r % 2 == 0 else reversed(sides):
                side()
        e, b = statistics.median(e_secs), statistics.median(b_secs)
        label = f"{name} '{' '.join(terms)}'"
        print(f"  {label:<40} engine {e * 1e6:8.1f} us, same-columns {b * 1e6:8.1f} us, {e / b:.2f}x "
              f"({len(reply['hits'])} hits)", flush=True)
        out[name] = (e, b)
    return out


CHECK_WORKER = """
import json, sys, time
from _tarneldb import EngineCore
with EngineCore.open(sys.argv[1], "warn", vector_dimension=int(sys.argv[2])) as core:
    t0 = time.perf_counter()
    reply = json.loads(getattr(core, sys.argv[3])())
    print(json.dumps({"secs": time.perf_counter() - t0, "warnings": reply.get("warnings", [])}), flush=True)
"""


def measure_checks(path, args):
    """check_integrity and check_semantics, each in its own subprocess (the engine of this process
    is closed), stopped after --check-timeout seconds; returns {name: seconds or None}."""
    out = {}
    for name in ("check_integrity", "check_semantics"):
        out[name] = None
        proc = subprocess.Popen([sys.executable, "-c", CHECK_WORKER, path, str(DIM), name], stdout=subprocess.PIPE,
                                text=True)
        try:
            stdout, _ = proc.communicate(timeout=args.check_timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            continue
        if stdout.strip():
            row = json.loads(stdout.splitlines()[-1])
            out[name] = row["secs"]
            if row["warnings"]:
                print(f"  note: {name} warned: {row['warnings'][:3]}")
    return out


def time_open(path):
    import _tarneldb

    t0 = time.perf_counter()
    core = _tarneldb.EngineCore.open(path, "warn", vector_dimension=DIM)
    return core, time.perf_counter() - t0


def run_size(args, tmp, n, baseline_python):
    import _tarneldb  # noqa: F401  (fails early when the module is missing)

    print(f"\n== {n} documents ==", flush=True)
    plan = Plan(n, args.calls)
    stored = stored_file(args, tmp, n, plan)
    path = os.path.join(tmp, f"work-{n}.db")
    copy_store(stored, path)
    if not args.keep:
        for suffix in ("", "-wal", "-shm", ".lock"):
            if os.path.exists(stored + suffix):
                os.remove(stored + suffix)
    core, open_secs = time_open(path)
    print(f"  first open of the copied store: {open_secs * 1e3:.1f} ms", flush=True)
    result = {"open": open_secs}
    try:
        result.update(measure_reads(core, plan, args))
        baseline = Baseline(baseline_python, path, None)
        try:
            result["search"] = measure_search(core, baseline, args)
        finally:
            baseline.close()
        result.update(measure_writes(core, n, plan, args))
    finally:
        core.close()
    checks = measure_checks(path, args)
    for name, secs in checks.items():
        shown = f"{secs:.3f} s, {secs / n * 1e6:.2f} us/node" if secs is not None else \
            f"stopped after {args.check_timeout} s"
        print(f"  {name:<22} {shown}", flush=True)
    result["checks"] = checks
    for suffix in ("", "-wal", "-shm", ".lock"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    return result


def report(sizes, results, args):
    small, large = sizes[0], sizes[-1]
    print(f"\n== cost per call (median, ms) and growth {large:,} / {small:,} documents ==")
    header = "".join(f"{n:>14,}" for n in sizes)
    print(f"{'measure':<28}{header}{'growth':>9}{'goal':>7}")
    verdicts = []

    def line(name, values, goal, unit_scale=1e3):
        shown = "".join(f"{v * unit_scale:>14.3f}" if v is not None else f"{'-':>14}" for v in values)
        growth = values[-1] / values[0] if None not in (values[0], values[-1]) and values[0] > 0 else None
        g = f"{growth:>8.2f}x" if growth is not None else f"{'-':>9}"
        print(f"{name:<28}{shown}{g}{goal or '':>7}")
        if goal and len(sizes) > 1:
            verdicts.append((name, "growth", growth, float(goal.rstrip("x"))))

    for name in WRITE_MEASURES:
        line(name, [results[n][name][0] for n in sizes], "1.3x")
    for name in READ_MEASURES:
        line(name, [results[n][name][0] for n in sizes], None)
    for name in results[small]["search"]:
        line(name, [results[n]["search"][name][0] for n in sizes], None)
    print(f"\n== checks, microseconds per node ==")
    for name in ("check_integrity", "check_semantics"):
        values = [results[n]["checks"][name] / n if results[n]["checks"][name] is not None else None for n in sizes]
        line(name + " (us/node)", values, "1.3x", unit_scale=1e6)
    print(f"\n== text search against the same-columns statement (goal <= 1.1x at each size) ==")
    for name in results[small]["search"]:
        ratios = [results[n]["search"][name][0] / results[n]["search"][name][1] for n in sizes]
        print(f"{name:<28}" + "".join(f"{r:>13.2f}x" for r in ratios))
        for n, r in zip(sizes, ratios):
            verdicts.append((f"{name} at {n:,}", "ratio", r, 1.1))
    print("\nfirst open of each copied store (ms): " +
          ", ".join(f"{n:,}: {results[n]['open'] * 1e3:.1f}" for n in sizes))
    for name, what, value, goal in verdicts:
        state = "NOT MEASURED" if value is None else "MET" if value <= goal else "NOT MET"
        shown = "-" if value is None else f"{value:.2f}x"
        print(f"goal: {name} {what} <= {goal}x  ->  {shown}  {state}")


def upgrade_only(args):
    """Times the first open of a copy of a store, e.g. one that an earlier build wrote."""
    import _tarneldb  # noqa: F401

    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        path = os.path.join(tmp, "upgrade.db")
        copy_store(args.upgrade_from, path)
        size = os.path.getsize(path)
        core, first = time_open(path)
        core.close()
        core, second = time_open(path)
        core.close()
        print(f"{args.upgrade_from} ({size / 2**20:.0f} MiB): first open {first:.3f} s, "
              f"second open {second:.3f} s (the difference is the open-time upgrade)")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="10000,100000,1000000")
    ap.add_argument("--calls", type=int, default=200, help="calls per measure at most")
    ap.add_argument("--budget", type=float, default=60.0, help="seconds per measure after which it stops (>= 5 calls)")
    ap.add_argument("--rounds", type=int, default=4, help="alternating rounds of the text searches")
    ap.add_argument("--check-timeout", type=float, default=600.0)
    ap.add_argument("--keep", help="keep the built stores in this directory and reuse them")
    ap.add_argument("--upgrade-from", help="only time the first open of a copy of this store")
    ap.add_argument("--baseline-python", help="interpreter for the search baseline")
    ap.add_argument("--dir", help="work in this directory instead of a fresh temporary one")
    args = ap.parse_args()
    print(f"scale_bench: {machine_load()}", flush=True)
    if args.upgrade_from:
        upgrade_only(args)
        print(f"done: {machine_load()}")
        return
    sizes = sorted(int(s.replace("_", "")) for s in args.sizes.split(","))
    baseline_python = pick_baseline_python(args.baseline_python)
    results = {}
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        for n in sizes:
            results[n] = run_size(args, tmp, n, baseline_python)
    report(sizes, results, args)
    print(f"done: {machine_load()}")


if __name__ == "__main__":
    sys.exit(main())
