"""Graph walks on small dense graphs: grouped slots and traverse steps, this build against an
earlier one in the same run.

Builds, per size, a file of N nodes with D out-edges each (label "link", distinct random targets,
fixed seed) and times, from one root, node and edge slots of depths 2 to 50 (final_limit 1000,
and 10 at depth 50), eight node and eight edge slots of depth 50 together, and a traverse step of
depth 50 with final_limit from 1,000 to 10,000,000. A walk's cost should follow the nodes and
edges it can reach: the figures should stay flat from depth 4 to 50 and across final_limit.

Each case runs once per side in its own process, stopped after --timeout seconds (shown as "> T"),
so a call that would hold an engine for minutes costs only the timeout. The earlier build is the
directory given with --before (a copy of an earlier build's `_tarneldb*.so` and `_tarneldb.libs/`,
put first on that process's PYTHONPATH); the two sides alternate case by case. Each side reports
the median of up to three calls (one when a call takes over a second), the rows returned and the
distinct nodes (or edges) among them.

    .venv/bin/python bench/dense_graph_bench.py --before /path/to/earlier-build [--timeout 30]
        [--sizes 300x20,2000x100]
"""

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time

WORKER = r"""
import json, statistics, sys, time
from _tarneldb import EngineCore
path, kind, ast_text = sys.argv[1], sys.argv[2], sys.argv[3]
with EngineCore.open(path, "warn") as engine:
    call = engine.execute_grouped_ast if kind == "grouped" else engine.execute_ast
    times = []
    while len(times) < 3 and sum(times) < 1.0:
        start = time.perf_counter()
        out = json.loads(call(ast_text))
        times.append(time.perf_counter() - start)
    if kind == "grouped":
        ids = []
        for slot in out["expansions"]:
            ids += [(slot["slot"], n["logical_id"]) for n in slot["roots"][0]["nodes"]]
        for slot in out["edge_expansions"]:
            ids += [(slot["slot"], p["edge"]["logical_id"]) for p in slot["roots"][0]["pairs"]]
    else:
        ids = [n["logical_id"] for n in out["nodes"]]
    print(json.dumps({"seconds": statistics.median(times), "rows": len(ids),
                      "distinct": len(set(map(tuple, ids) if kind == "grouped" else ids))}))
"""


def machine_load():
    one, five, _ = os.getloadavg()
    return f"load average {one:.2f} (1 min) / {five:.2f} (5 min) on {os.cpu_count()} CPUs"


def build(path, nodes, degree, seed=7):
    from _tarneldb import EngineCore
    rng = random.Random(seed)
    ids = [f"n{i:05d}" for i in range(nodes)]
    with EngineCore.open(path, "warn") as engine:
        engine.submit_write(json.dumps({"label": "nodes", "nodes": [
            {"row_id": "r" + i, "logical_id": i, "kind": "Node", "properties": "{}", "source_ref": "b"}
            for i in ids]}))
        edges = []
        for s, source in enumerate(ids):
            for t in rng.sample([k for k in range(nodes) if k != s], degree):
                eid = f"e{s}-{t}"
                edges.append({"row_id": "r" + eid, "logical_id": eid, "source_logical_id": source,
                              "target_logical_id": ids[t], "kind": "link", "properties": "{}",
                              "source_ref": "b"})
        for start in range(0, len(edges), 10000):
            engine.submit_write(json.dumps({"label": "edges", "edges": edges[start:start + 10000]}))
    return ids[0]


def cases(root):
    by_root = {"type": "filter_logical_id_eq", "logical_id": root}

    def slots(node, edge, depth):
        return ([{"slot": f"n{i}", "direction": "out", "label": "link", "max_depth": depth}
                 for i in range(node)],
                [{"slot": f"e{i}", "direction": "out", "label": "link", "max_depth": depth}
                 for i in range(edge)])

    out = []
    for what, node, edge in (("node slot", 1, 0), ("edge slot", 0, 1)):
        for depth, limit in ((2, 1000), (3, 1000), (4, 1000), (6, 1000), (50, 1000), (50, 10)):
            n, e = slots(node, edge, depth)
            out.append((f"{what} depth {depth} final_limit {limit}", "grouped",
                        {"root_kind": "Node", "steps": [by_root], "expansions": n,
                         "edge_expansions": e, "final_limit": limit}))
    n, e = slots(8, 8, 50)
    out.append(("8 node + 8 edge slots depth 50", "grouped",
                {"root_kind": "Node", "steps": [by_root], "expansions": n, "edge_expansions": e,
                 "final_limit": 1000}))
    for limit in (1000, 10_000, 100_000, 1_000_000, 10_000_000):
        out.append((f"traverse depth 50 final_limit {limit:,}", "flat",
                    {"root_kind": "Node", "steps": [by_root, {"type": "traverse", "direction": "out",
                                                              "label": "link", "max_depth": 50}],
                     "final_limit": limit}))
    return out


def run_case(python, module_dir, path, kind, ast, timeout):
    env = dict(os.environ)
    if module_dir:
        env["PYTHONPATH"] = module_dir + os.pathsep + env.get("PYTHONPATH", "")
    try:
        done = subprocess.run([python, "-c", WORKER, path, kind, json.dumps(ast)], env=env,
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    if done.returncode != 0:
        return {"error": done.stderr.strip().splitlines()[-1] if done.stderr else "failed"}
    return json.loads(done.stdout.strip().splitlines()[-1])


def show(result, timeout):
    if result is None:
        return f"> {timeout:g} s", "-"
    if "error" in result:
        return "error", result["error"][:40]
    return f"{result['seconds']:.3f} s", f"{result['rows']}/{result['distinct']}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--before", help="directory holding an earlier build's module")
    parser.add_argument("--timeout", type=float, default=30.0, help="seconds per case and side")
    parser.add_argument("--sizes", default="300x20,2000x100", help="NODESxDEGREE, comma-separated")
    parser.add_argument("--dir", help="where to create the working directory")
    args = parser.parse_args()
    print(machine_load())
    sides = ([("before", args.before)] if args.before else []) + [("after", None)]
    with tempfile.TemporaryDirectory(dir=args.dir) as work:
        for size in args.sizes.split(","):
            nodes, degree = (int(x) for x in size.split("x"))
            path = os.path.join(work, f"dense-{nodes}x{degree}.db")
            started = time.perf_counter()
            root = build(path, nodes, degree)
            print(f"\n{nodes} nodes x {degree} out-edges ({nodes * degree:,} edges), built in "
                  f"{time.perf_counter() - started:.1f} s; rows/distinct per side")
            header = f"{'case':<44}" + "".join(f"{name:>12}{'rows':>12}" for name, _ in sides)
            print(header + (f"{'ratio':>10}" if len(sides) == 2 else ""))
            for name, kind, ast in cases(root):
                results = [run_case(sys.executable, d, path, kind, ast, args.timeout) for _, d in sides]
                line = f"{name:<44}" + "".join(f"{t:>12}{r:>12}" for t, r in
                                               (show(x, args.timeout) for x in results))
                if len(sides) == 2 and results[1] and "seconds" in results[1]:
                    before = results[0]["seconds"] if results[0] and "seconds" in results[0] else args.timeout
                    prefix = ">" if results[0] is None else ""
                    line += f"{prefix + format(before / max(results[1]['seconds'], 1e-6), '.0f') + 'x':>10}"
                print(line, flush=True)
    print("\n" + machine_load())


if __name__ == "__main__":
    main()
