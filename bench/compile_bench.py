"""Cost of compiling query ASTs through EngineCore.compile_ast / compile_grouped_ast.

Compiles a mix of ASTs (flat with filters, traversal, grouped with several slots, text search,
raw-vector search) many times and reports microseconds per call beside two references measured in
the same run on the same JSON text:
- a bare call into the module: reading `_tarneldb.__version__` and taking `len` of the text, the
  floor of any call that hands the text over (the ratio to it shows the compiler's own share);
- `json.loads` of the text, which only parses the JSON that the compiler must also read.
Compiling needs no database work but needs an open EngineCore; one is opened on a temporary file.
There is no fixed goal: the figures show how much of a query's cost the compile step takes.

    .venv/bin/python bench/compile_bench.py [--calls 20000] [--rounds 5]
"""

import argparse
import json
import os
import statistics
import sys
import tempfile
import time


def machine_load():
    one, five, _ = os.getloadavg()
    return f"load average {one:.2f} (1 min) / {five:.2f} (5 min) on {os.cpu_count()} CPUs"


def asts():
    flat = {"root_kind": "Document",
            "steps": [{"type": "filter_json_text_eq", "path": "$.category", "value": "c7"},
                      {"type": "filter_json_integer_gt", "path": "$.rank", "value": 500},
                      {"type": "filter_source_ref_eq", "source_ref": "bench/read"}],
            "final_limit": 50}
    traversal = {"root_kind": "Document",
                 "steps": [{"type": "filter_logical_id_eq", "logical_id": "doc-00000042"},
                           {"type": "traverse", "direction": "out", "label": "cites", "max_depth": 3},
                           {"type": "filter_json_bool_eq", "path": "$.published", "value": True}],
                 "final_limit": 100}
    grouped = {"root_kind": "Document",
               "steps": [{"type": "filter_json_text_eq", "path": "$.category", "value": "c3"}],
               "expansions": [
                   {"slot": "cites", "direction": "out", "label": "cites", "max_depth": 1},
                   {"slot": "cited_by", "direction": "in", "label": "cites", "max_depth": 1,
                    "filter": {"type": "filter_json_integer_gte", "path": "$.rank", "value": 10}},
                   {"slot": "authors", "direction": "out", "label": "written_by", "max_depth": 1,
                    "filter": {"type": "filter_kind_eq", "kind": "Person"}},
                   {"slot": "related", "direction": "out", "label": "related", "max_depth": 2,
                    "edge_filter": {"type": "edge_property_compare", "path": "$.weight", "op": "gte",
                                    "value": 2}}],
               "edge_expansions": [{"slot": "tags", "direction": "out", "label": "tagged", "max_depth": 1}],
               "final_limit": 20}
    text = {"root_kind": "Document",
            "steps": [{"type": "text_search", "query": "vector index OR \"graph memory\" NOT draft", "limit": 10},
                      {"type": "filter_json_text_eq", "path": "$.category", "value": "c1"}],
            "final_limit": 10}
    vector = {"root_kind": "Passage",
              "steps": [{"type": "raw_vector_search", "vector": [round((i % 17) / 17.0, 6) for i in range(384)],
                         "limit": 10}]}
    return [("flat: 3 filters + limit", False, flat),
            ("traversal: depth 3 + filter", False, traversal),
            ("grouped: 4 node slots + 1 edge slot", True, grouped),
            ("text search + filter", False, text),
            ("raw vector, 384 floats", False, vector)]


def per_call(fn, text, calls):
    t0 = time.perf_counter()
    for _ in range(calls):
        fn(text)
    return (time.perf_counter() - t0) / calls


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--calls", type=int, default=20000, help="calls per measurement per round")
    ap.add_argument("--rounds", type=int, default=5, help="alternating rounds; the median round counts")
    ap.add_argument("--dir", help="work in this directory instead of a fresh temporary one")
    args = ap.parse_args()

    import _tarneldb

    def bare(text):
        # The floor of handing a text to the module: one attribute read on it plus len of the text.
        _tarneldb.__version__
        return len(text)

    print(f"compile_bench: {machine_load()}")
    results = []
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        core = _tarneldb.EngineCore.open(os.path.join(tmp, "compile.db"), "warn")
        try:
            for name, grouped, ast in asts():
                text = json.dumps(ast, separators=(",", ":"))
                compile_fn = core.compile_grouped_ast if grouped else core.compile_ast
                try:
                    json.loads(compile_fn(text))
                except Exception as e:  # report and go on with the other shapes
                    print(f"{name}: does not compile: {type(e).__name__}: {e}")
                    continue
                c, b, j = [], [], []
                for _ in range(args.rounds):
                    c.append(per_call(compile_fn, text, args.calls))
                    b.append(per_call(bare, text, args.calls))
                    j.append(per_call(json.loads, text, args.calls))
                results.append((name, len(text.encode("utf-8")), statistics.median(c), statistics.median(b),
                                statistics.median(j)))
        finally:
            core.close()

    print(f"\n== compile cost, median of {args.rounds} rounds x {args.calls} calls ==")
    print(f"{'AST':<36}{'bytes':>7}{'compile us':>12}{'bare us':>9}{'x bare':>8}{'loads us':>10}{'x loads':>9}")
    for name, size, c, b, j in results:
        print(f"{name:<36}{size:>7}{c * 1e6:>12.2f}{b * 1e6:>9.3f}{c / b:>8.0f}{j * 1e6:>10.2f}{c / j:>9.2f}")
    print("(bare: _tarneldb.__version__ + len(text); loads: json.loads of the same text)")
    print("goal: none fixed; the compile step's own share of a query's cost")
    print(f"done: {machine_load()}")


if __name__ == "__main__":
    sys.exit(main())
