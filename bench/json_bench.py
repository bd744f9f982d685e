"""Throughput of the JSON core against Python's json module on the same documents.

Generates a write request (nodes with logical_id, kind, properties as a JSON string and
source_ref; chunks; edges) and a search result (hits with node rows, float scores, nulls) of about
10 MB each, runs the C++ bench on them and times json.loads / json.dumps (compact, non-ASCII kept)
in this process. Prints MB/s for each and the ratio C++ / Python.

    python3 bench/json_bench.py [--bench build/bench/bench/tarnel_json_bench] [--mb 10] [--rounds 10]
"""

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time

WORDS = ("graph node edge chunk search vector index query write label kind source café naïve "
         "résumé projection ranking token").split()


def sentence(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def properties(rng, i):
    return json.dumps({"title": sentence(rng, 5), "rank": i, "score": rng.random(),
                       "tags": [rng.choice(WORDS) for _ in range(3)], "note": 'say "hi"\n'},
                      separators=(",", ":"), ensure_ascii=False)


def write_request(rng, target_bytes):
    nodes, chunks, edges = [], [], []
    size, i = 0, 0
    while size < target_bytes:
        lid = f"doc-{i:08d}"
        node = {"row_id": f"row-{i:08d}", "logical_id": lid, "kind": "Document",
                "properties": properties(rng, i), "source_ref": f"src/{i % 97}"}
        chunk = {"id": f"chunk-{i:08d}", "node_logical_id": lid, "text_content": sentence(rng, 40)}
        edge = {"row_id": f"erow-{i:08d}", "logical_id": f"edge-{i:08d}", "source_logical_id": lid,
                "target_logical_id": f"doc-{(i * 7) % (i + 1):08d}", "kind": "cites",
                "properties": "{}", "source_ref": None}
        nodes.append(node)
        chunks.append(chunk)
        edges.append(edge)
        size += sum(len(json.dumps(x, ensure_ascii=False)) for x in (node, chunk, edge))
        i += 1
    return {"label": "bench", "nodes": nodes, "edges": edges, "chunks": chunks}


def search_result(rng, target_bytes):
    hits, size, i = [], 0, 0
    while size < target_bytes:
        hit = {"node": {"row_id": f"row-{i:08d}", "logical_id": f"doc-{i:08d}", "kind": "Document",
                        "properties": properties(rng, i), "content_ref": None,
                        "last_accessed_at": 1700000000 + i if i % 3 else None},
               "score": -rng.random() * 20, "modality": "text", "source": "chunk",
               "match_mode": "strict", "snippet": sentence(rng, 12), "written_at": 1700000000 + i,
               "projection_row_id": f"chunk-{i:08d}", "vector_distance": None}
        hits.append(hit)
        size += len(json.dumps(hit, ensure_ascii=False))
        i += 1
    return {"hits": hits, "was_degraded": False, "fallback_used": False,
            "strict_hit_count": len(hits), "relaxed_hit_count": 0, "vector_hit_count": 0}


def best(rounds, fn):
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    default_bench = os.path.join(here, "..", "build", "bench", "bench", "tarnel_json_bench")
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default=default_bench)
    ap.add_argument("--mb", type=float, default=10)
    ap.add_argument("--rounds", type=int, default=10)
    args = ap.parse_args()

    rng = random.Random(1214)
    target = int(args.mb * 1_000_000)
    request_text = json.dumps(write_request(rng, target), separators=(",", ":"), ensure_ascii=False)
    result_text = json.dumps(search_result(rng, target), separators=(",", ":"), ensure_ascii=False)

    with tempfile.TemporaryDirectory() as tmp:
        req_path, res_path = os.path.join(tmp, "request.json"), os.path.join(tmp, "result.json")
        with open(req_path, "w", encoding="utf-8") as f:
            f.write(request_text)
        with open(res_path, "w", encoding="utf-8") as f:
            f.write(result_text)
        out = subprocess.run([args.bench, req_path, res_path, str(args.rounds)], check=True,
                             capture_output=True, text=True).stdout

    cpp = {}
    for line in out.splitlines():
        name, nbytes, seconds = line.split()
        cpp[name] = int(nbytes) / float(seconds) / 1e6

    req_bytes = len(request_text.encode("utf-8"))
    res_bytes = len(result_text.encode("utf-8"))
    result_obj = json.loads(result_text)
    py = {
        "read_request": req_bytes / best(args.rounds, lambda: json.loads(request_text)) / 1e6,
        "read_result": res_bytes / best(args.rounds, lambda: json.loads(result_text)) / 1e6,
        "write_result": res_bytes / best(args.rounds, lambda: json.dumps(
            result_obj, separators=(",", ":"), ensure_ascii=False)) / 1e6,
    }

    print(f"documents: write request {req_bytes / 1e6:.1f} MB, result {res_bytes / 1e6:.1f} MB; "
          f"best of {args.rounds} rounds")
    print(f"{'measurement':<34}{'C++ MB/s':>10}{'Python MB/s':>13}{'ratio':>8}")
    labels = {"read_request": "read write request into records",
              "read_result": "read result into records",
              "write_result": "write result from records"}
    for key in ("read_request", "read_result", "write_result"):
        print(f"{labels[key]:<34}{cpp[key]:>10.0f}{py[key]:>13.0f}{cpp[key] / py[key]:>8.2f}")


if __name__ == "__main__":
    sys.exit(main())
