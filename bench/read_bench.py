"""Read latency of EngineCore.execute_ast / execute_grouped_ast against the same SQL run through
Python's sqlite3 on the same file.

Builds a file of N nodes ("Document", JSON properties) with E outgoing "cites" edges per node,
then times three queries: a root query with a property filter and a limit, a traversal from one
node, and a grouped query with two expansion slots. The engine's figure includes json.loads of
the result text. The baseline runs the statement that explain_ast reports (the compiled SQL in
the read side's last-access wrapper) with the binds that compile_ast reports, and for the grouped
query the two per-slot expansion statements the read side builds (printed by the engine's own
builder, bench/statements.cpp), and turns the rows into Python dicts. The baseline runs in a
separate process on the same file (never through a second SQLite inside this process while the
engine has the file open), on a libsqlite3 built from the engine's own amalgamation
(baseline_sqlite.py); rounds alternate between the two sides and each side's figure is the median
per call (a round gives each query about --budget seconds per side). Goal: engine within 1.0x of
bare SQL.

    .venv/bin/python bench/read_bench.py [--nodes 100000] [--edges-per-node 2] [--rounds 5] [--budget 0.5]
"""

import argparse
import json
import os
import random
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

import baseline_sqlite

READER_PRAGMAS = ("PRAGMA foreign_keys = ON", "PRAGMA busy_timeout = 5000", "PRAGMA temp_store = MEMORY",
                  "PRAGMA mmap_size = 3000000000")
NODE_KEYS = ("row_id", "logical_id", "kind", "properties", "content_ref", "last_accessed_at")
EDGE_KEYS = ("row_id", "logical_id", "source_logical_id", "target_logical_id", "kind", "properties",
             "source_ref", "confidence")


def machine_load():
    one, five, _ = os.getloadavg()
    return f"load average {one:.2f} (1 min) / {five:.2f} (5 min) on {os.cpu_count()} CPUs"


# ---- baseline worker: a separate process that owns the sqlite3 connection ----

def run_flat(conn, sql, binds):
    return {"nodes": [dict(zip(NODE_KEYS, r)) for r in conn.execute(sql, binds)],
            "runs": [], "steps": [], "actions": [], "was_degraded": False}


def run_grouped(conn, q):
    roots = [dict(zip(NODE_KEYS, r)) for r in conn.execute(q["sql"], q["binds"])]
    ids = [r["logical_id"] for r in roots]
    expansions = []
    for slot in q["slots"]:
        reached = {}
        for start in range(0, len(ids), 200):
            batch = ids[start:start + 200]
            sql = slot["statements"][str(len(batch))]
            for row in conn.execute(sql, batch + [slot["label"]]):
                reached.setdefault(row[0], []).append(dict(zip(NODE_KEYS, row[1:])))
        expansions.append({"slot": slot["slot"],
                           "roots": [{"root_logical_id": i, "nodes": reached.get(i, [])} for i in ids]})
    return {"roots": roots, "expansions": expansions, "edge_expansions": [], "was_degraded": False}


def worker(db_path):
    conn = sqlite3.connect(db_path, isolation_level=None, check_same_thread=False)
    for pragma in READER_PRAGMAS:
        conn.execute(pragma)
    print(json.dumps({"sqlite": sqlite3.sqlite_version}), flush=True)
    for line in sys.stdin:
        q = json.loads(line)
        run = (lambda: run_grouped(conn, q)) if q["kind"] == "grouped" else (lambda: run_flat(conn, q["sql"], q["binds"]))
        secs, result = [], None
        for _ in range(q["iters"]):
            t0 = time.perf_counter()
            result = run()
            secs.append(time.perf_counter() - t0)
        size = len(result["nodes"]) if "nodes" in result else sum(
            len(r["nodes"]) for s in result["expansions"] for r in s["roots"]) + len(result["roots"])
        print(json.dumps({"secs": secs, "rows": size}), flush=True)


class Baseline:
    def __init__(self, db_path):
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--worker", db_path],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     env=baseline_sqlite.baseline_env())
        self.sqlite_version = json.loads(self.proc.stdout.readline())["sqlite"]

    def time(self, query, iters):
        self.proc.stdin.write(json.dumps(dict(query, iters=iters)) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("baseline worker ended")
        reply = json.loads(line)
        return reply["secs"], reply["rows"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


# ---- building the file ----

def build(core, n_nodes, edges_per_node, batch):
    rng = random.Random(4242)
    for first in range(0, n_nodes, batch):
        nodes = []
        for i in range(first, min(first + batch, n_nodes)):
            props = json.dumps({"title": f"document {i}", "rank": i, "category": f"c{i % 50}",
                                "score": round(rng.random(), 6), "published": 1_600_000_000 + i * 60},
                               separators=(",", ":"))
            nodes.append({"row_id": f"row-{i:08d}", "logical_id": f"doc-{i:08d}", "kind": "Document",
                          "properties": props, "source_ref": "bench/read"})
        core.submit_write(json.dumps({"label": f"nodes-{first}", "nodes": nodes}, separators=(",", ":")))
    # Edges after all nodes, so every endpoint exists when its edge is written; at most 10,000
    # edges go into one request, the writer's limit.
    edges = []

    def flush():
        core.submit_write(json.dumps({"label": f"edges-{len(edges)}", "edges": edges}, separators=(",", ":")))
        edges.clear()

    for i in range(n_nodes):
        for k in range(edges_per_node):
            j = rng.randrange(n_nodes)
            edges.append({"row_id": f"erow-{i:08d}-{k}", "logical_id": f"edge-{i:08d}-{k}",
                          "source_logical_id": f"doc-{i:08d}", "target_logical_id": f"doc-{j:08d}",
                          "kind": "cites", "properties": json.dumps({"weight": k + 1}),
                          "source_ref": "bench/read"})
            if len(edges) == 10000:
                flush()
    if edges:
        flush()


def bind_value(b):
    v = b["value"]
    return int(v) if b["type"] == "bool" else v


def statements_tool(path):
    """The tool that prints the engine's expansion statements, built when missing."""
    if path:
        return path
    for candidate in ("build/bench/bench/tarnel_bench_statements", "build/cpp/bench/tarnel_bench_statements"):
        full = os.path.join(baseline_sqlite.ROOT, candidate)
        if os.path.exists(full):
            return full
    build = os.path.join(baseline_sqlite.ROOT, "build", "bench")
    subprocess.run(["cmake", "-S", str(baseline_sqlite.ROOT), "-B", build, "-G", "Ninja", "-DTARNEL_BUILD_BENCH=ON",
                    "-DTARNEL_BUILD_MODULE=OFF", "-DCMAKE_BUILD_TYPE=Release"], check=True)
    subprocess.run(["cmake", "--build", build, "--target", "tarnel_bench_statements"], check=True)
    return os.path.join(build, "bench", "tarnel_bench_statements")


def expansion_statements(tool, direction, max_depth, hard_limit, n_roots):
    """The engine's own node-expansion statements for the batches of n_roots roots, by batch size."""
    sizes = sorted({min(200, n_roots - start) for start in range(0, n_roots, 200)})
    out = subprocess.run([tool, "expansion", direction, str(max_depth), str(hard_limit), *map(str, sizes)],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def baseline_query(core, ast, grouped, tool):
    """The statement and binds the engine runs for this AST, for the baseline to run bare."""
    root_ast = {k: v for k, v in ast.items() if k not in ("expansions", "edge_expansions")}
    compiled = json.loads(core.compile_ast(json.dumps(root_ast)))
    plan = json.loads(core.explain_ast(json.dumps(root_ast)))
    binds = [bind_value(b) for b in compiled["binds"]]
    if not grouped:
        return {"kind": "flat", "sql": plan["sql"], "binds": binds}
    # The grouped read runs its compiled root through the same last-access wrapper that explain_ast
    # shows for flat queries.
    g = json.loads(core.compile_grouped_ast(json.dumps(ast)))
    wrapped = plan["sql"].replace(compiled["sql"], g["root"]["sql"], 1)
    n_roots = len(json.loads(core.execute_grouped_ast(json.dumps(ast)))["roots"])
    hard_limit = g["hints"]["hard_limit"]
    return {"kind": "grouped", "sql": wrapped, "binds": [bind_value(b) for b in g["root"]["binds"]],
            "hard_limit": hard_limit,
            "slots": [{"slot": s["slot"], "label": s["label"],
                       "statements": expansion_statements(tool, s["direction"], s["max_depth"], hard_limit, n_roots)}
                      for s in ast["expansions"]]}


def engine_times(run, text, iters):
    secs, result = [], None
    for _ in range(iters):
        t0 = time.perf_counter()
        result = json.loads(run(text))
        secs.append(time.perf_counter() - t0)
    return secs, result


def result_rows(result):
    if "nodes" in result:
        return len(result["nodes"])
    return len(result["roots"]) + sum(len(r["nodes"]) for s in result["expansions"] for r in s["roots"])


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--worker":
        return worker(sys.argv[2])
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--nodes", type=int, default=100000)
    ap.add_argument("--edges-per-node", type=int, default=2)
    ap.add_argument("--batch", type=int, default=5000, help="nodes per write request while building (<= 10000)")
    ap.add_argument("--rounds", type=int, default=5, help="alternating rounds of engine and baseline")
    ap.add_argument("--iters", type=int, default=200, help="at most this many calls per query per round")
    ap.add_argument("--budget", type=float, default=0.5,
                    help="seconds per query per round and side that decide the number of calls")
    ap.add_argument("--dir", help="work in this directory instead of a fresh temporary one")
    ap.add_argument("--statements-tool", help="tarnel_bench_statements (built into build/bench/ when missing)")
    args = ap.parse_args()

    import _tarneldb

    print(f"read_bench: {machine_load()}; baseline: Python sqlite3 in a subprocess on the engine's SQLite")
    tool = statements_tool(args.statements_tool)
    n = args.nodes
    start = f"doc-{n // 3:08d}"
    goals = {"root: filter + limit 50": 1.0, "traversal: out cites, depth 3": 1.2, "grouped: 20 roots, 2 slots": 1.0}
    queries = [
        ("root: filter + limit 50", False,
         {"root_kind": "Document", "steps": [{"type": "filter_json_text_eq", "path": "$.category", "value": "c7"},
                                             {"type": "filter_json_integer_gt", "path": "$.rank", "value": 1000}],
          "final_limit": 50}),
        ("traversal: out cites, depth 3", False,
         {"root_kind": "Document", "steps": [{"type": "filter_logical_id_eq", "logical_id": start},
                                             {"type": "traverse", "direction": "out", "label": "cites",
                                              "max_depth": 3}],
          "final_limit": 100}),
        ("grouped: 20 roots, 2 slots", True,
         {"root_kind": "Document", "steps": [{"type": "filter_json_text_eq", "path": "$.category", "value": "c3"}],
          "expansions": [{"slot": "cites", "direction": "out", "label": "cites", "max_depth": 1},
                         {"slot": "cited_by", "direction": "in", "label": "cites", "max_depth": 1}],
          "final_limit": 20}),
    ]

    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        db_path = os.path.join(tmp, "read.db")
        core = _tarneldb.EngineCore.open(db_path, "warn")
        t0 = time.perf_counter()
        build(core, n, args.edges_per_node, args.batch)
        print(f"built {n} nodes and {n * args.edges_per_node} edges in {time.perf_counter() - t0:.1f} s")

        prepared = []
        for name, grouped, ast in queries:
            text = json.dumps(ast, separators=(",", ":"))
            run = core.execute_grouped_ast if grouped else core.execute_ast
            prepared.append((name, run, text, baseline_query(core, ast, grouped, tool)))

        baseline = Baseline(db_path)
        baseline_sqlite.check_versions(baseline.sqlite_version)
        engine_secs = {p[0]: [] for p in prepared}
        base_secs = {p[0]: [] for p in prepared}
        rows = {}
        try:
            iters = {}
            for name, run, text, bq in prepared:  # warm both sides: caches, prepared statements, pages
                warm, result = engine_times(run, text, 5)
                _, base_rows = baseline.time(bq, 5)
                rows[name] = (result_rows(result), base_rows)
                # Slow queries get fewer calls, so a round stays near the time budget.
                iters[name] = max(3, min(args.iters, int(args.budget / max(statistics.median(warm), 1e-6))))
            for r in range(args.rounds):
                for name, run, text, bq in prepared:
                    if r % 2 == 0:
                        engine_secs[name] += engine_times(run, text, iters[name])[0]
                        base_secs[name] += baseline.time(bq, iters[name])[0]
                    else:
                        base_secs[name] += baseline.time(bq, iters[name])[0]
                        engine_secs[name] += engine_times(run, text, iters[name])[0]
        finally:
            baseline.close()
            core.close()

    print(f"\n== read latency on {n} nodes, median per call over {args.rounds} rounds ==")
    print(f"{'query':<32}{'rows':>7}{'calls':>7}{'engine us':>11}{'sqlite3 us':>12}{'ratio':>8}")
    verdicts = []
    for name, _, _, _ in prepared:
        e = statistics.median(engine_secs[name]) * 1e6
        b = statistics.median(base_secs[name]) * 1e6
        verdicts.append(f"goal: {name} within {goals[name]}x of bare SQL  ->  {e / b:.2f}x  "
                        f"{'MET' if e / b <= goals[name] else 'NOT MET'}")
        er, br = rows[name]
        shown = str(er) if er == br else f"{er}/{br}!"
        print(f"{name:<32}{shown:>7}{len(engine_secs[name]):>7}{e:>11.1f}{b:>12.1f}{e / b:>8.2f}")
    print("(engine: execute_*_ast + json.loads; sqlite3: same SQL and binds + rows to dicts; "
          "rows differing between the two are marked '!')")
    for v in verdicts:
        print(v)
    print(f"done: {machine_load()}")


if __name__ == "__main__":
    sys.exit(main())
