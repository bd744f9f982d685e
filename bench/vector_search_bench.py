"""Vector search cost, this build against an earlier one in the same run.

Builds a file of N nodes of kind Doc with one chunk each and a random vector of D floats per chunk
(fixed seed; an active embedding profile and an enabled vector index for Doc), then times
`execute_ast` with a `raw_vector_search` step (the side path) and with a `vector_search` step (the
query's own step), limits 10 and 100, json.loads included, over 20 fixed random query vectors.
The same cases then run on a copy of the file where the nodes owning the 50 chunks nearest each
query are retired: the rows returned show whether retired nodes took places.

The earlier build is the directory given with --before (a copy of an earlier build's
`_tarneldb*.so` and `_tarneldb.libs/`, put first on that process's PYTHONPATH). Each side runs in
its own process that opens the file, warms up, times every case and closes; the two sides
alternate round by round on the same file, and each figure is the median over the rounds of each
round's median per call. Without --before only this build runs.

    .venv/bin/python bench/vector_search_bench.py --before /path/to/earlier-build
        [--chunks 20000] [--dim 384] [--rounds 5] [--calls 40]
"""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile

WORKER = r"""
import json, statistics, sys, time
from _tarneldb import EngineCore
path, cases, calls = sys.argv[1], json.loads(sys.argv[2]), int(sys.argv[4])
with open(sys.argv[3]) as f:
    queries = json.load(f)
out = {}
with EngineCore.open(path, "warn", vector_dimension=len(queries[0])) as engine:
    for name, step_type, limit in cases:
        def ast(q):
            step = ({"type": "raw_vector_search", "vector": q, "limit": limit}
                    if step_type == "raw" else
                    {"type": "vector_search", "query": json.dumps(q), "limit": limit})
            return json.dumps({"root_kind": "Doc", "steps": [step]})
        texts = [ast(q) for q in queries]
        for t in texts[:3]:
            engine.execute_ast(t)
        times, rows = [], []
        for i in range(calls):
            t = texts[i % len(texts)]
            start = time.perf_counter()
            got = json.loads(engine.execute_ast(t))
            times.append(time.perf_counter() - start)
            rows.append(len(got["nodes"]))
        out[name] = {"seconds": statistics.median(times), "rows": statistics.mean(rows)}
print(json.dumps(out))
"""

CASES = [("raw_vector_search limit 10", "raw", 10), ("raw_vector_search limit 100", "raw", 100),
         ("vector_search step limit 10", "step", 10), ("vector_search step limit 100", "step", 100)]


def machine_load():
    one, five, _ = os.getloadavg()
    return f"load average {one:.2f} (1 min) / {five:.2f} (5 min) on {os.cpu_count()} CPUs"


def unit(rng, dim):
    v = [rng.gauss(0.0, 1.0) for _ in range(dim)]
    norm = sum(x * x for x in v) ** 0.5
    return [x / norm for x in v]


def build(path, chunks, dim, rng):
    from _tarneldb import EngineCore
    vectors = [unit(rng, dim) for _ in range(chunks)]
    with EngineCore.open(path, "warn", vector_dimension=dim) as engine:
        engine.configure_embedding(json.dumps({"model_identity": "bench", "dimensions": dim}))
        engine.configure_vec_kind(json.dumps({"kind": "Doc"}))
        for first in range(0, chunks, 1000):
            ids = [f"d{i:07d}" for i in range(first, min(chunks, first + 1000))]
            engine.submit_write(json.dumps({
                "label": "docs",
                "nodes": [{"row_id": "r" + i, "logical_id": i, "kind": "Doc", "properties": "{}",
                           "source_ref": "bench"} for i in ids],
                "chunks": [{"id": "c" + i, "node_logical_id": i, "text_content": "text " + i}
                           for i in ids],
                "vec_inserts": [{"chunk_id": "c" + i, "embedding": vectors[int(i[1:])]}
                                for i in ids]}))
    return vectors


def retire_nearest(path, vectors, queries, count):
    from _tarneldb import EngineCore
    doomed = set()
    for q in queries:
        by_distance = sorted(range(len(vectors)),
                             key=lambda k: sum((a - b) ** 2 for a, b in zip(vectors[k], q)))
        doomed.update(by_distance[:count])
    with EngineCore.open(path, "warn", vector_dimension=len(queries[0])) as engine:
        engine.submit_write(json.dumps({"label": "retire", "node_retires": [
            {"logical_id": f"d{k:07d}", "source_ref": "bench"} for k in sorted(doomed)]}))
    return len(doomed)


def run_side(module_dir, path, queries_path, calls):
    env = dict(os.environ)
    if module_dir:
        env["PYTHONPATH"] = module_dir + os.pathsep + env.get("PYTHONPATH", "")
    done = subprocess.run([sys.executable, "-c", WORKER, path, json.dumps(CASES), queries_path,
                           str(calls)], env=env, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit("worker failed: " + done.stderr.strip()[-400:])
    return json.loads(done.stdout.strip().splitlines()[-1])


def compare(title, sides, path, queries_path, rounds, calls):
    per_side = {name: {c[0]: [] for c in CASES} for name, _ in sides}
    rows = {name: {} for name, _ in sides}
    for _ in range(rounds):
        for name, module_dir in sides:
            for case, result in run_side(module_dir, path, queries_path, calls).items():
                per_side[name][case].append(result["seconds"])
                rows[name][case] = result["rows"]
    print(f"\n{title}; median ms per call over {rounds} rounds, mean rows returned")
    header = f"{'case':<32}" + "".join(f"{name:>10}{'rows':>8}" for name, _ in sides)
    print(header + (f"{'after/before':>14}" if len(sides) == 2 else ""))
    for case, _, _ in CASES:
        medians = [statistics.median(per_side[name][case]) for name, _ in sides]
        line = f"{case:<32}" + "".join(
            f"{m * 1e3:>10.3f}{rows[name][case]:>8.1f}" for m, (name, _) in zip(medians, sides))
        if len(sides) == 2:
            line += f"{medians[1] / medians[0]:>14.2f}"
        print(line, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--before", help="directory holding an earlier build's module")
    parser.add_argument("--chunks", type=int, default=20000)
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--calls", type=int, default=40, help="timed calls per case and round")
    parser.add_argument("--dir", help="where to create the working directory")
    args = parser.parse_args()
    print(machine_load())
    sides = ([("before", args.before)] if args.before else []) + [("after", None)]
    rng = random.Random(11)
    with tempfile.TemporaryDirectory(dir=args.dir) as work:
        path = os.path.join(work, "vectors.db")
        vectors = build(path, args.chunks, args.dim, rng)
        queries = [unit(rng, args.dim) for _ in range(20)]
        queries_path = os.path.join(work, "queries.json")
        with open(queries_path, "w") as f:
            json.dump(queries, f)
        compare(f"{args.chunks:,} chunks x {args.dim} floats, no retired node", sides, path,
                queries_path, args.rounds, args.calls)
        retired_path = os.path.join(work, "retired.db")
        for sidecar in ("", "-wal"):
            if os.path.exists(path + sidecar):
                shutil.copyfile(path + sidecar, retired_path + sidecar)
        retired = retire_nearest(retired_path, vectors, queries, 50)
        compare(f"the same with the {retired} nodes owning each query's 50 nearest chunks retired",
                sides, retired_path, queries_path, args.rounds, args.calls)
    print("\n" + machine_load())


if __name__ == "__main__":
    main()
