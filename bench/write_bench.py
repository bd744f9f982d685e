"""Write throughput of EngineCore.submit_write against plain sqlite3 inserts, and the peak memory
of one large write request.

Throughput: writes N nodes with one chunk each, in requests of B nodes, through submit_write (the
time of a request includes json.dumps of the request and json.loads of the receipt). In the same
run the same rows go into the same tables (nodes, chunks, fts_nodes) of a second file that the
engine bootstrapped and closed; that file is written through Python's sqlite3 with executemany,
one BEGIN IMMEDIATE ... COMMIT per batch, with the engine's writer pragmas. The two are timed
batch by batch, alternately, so a change in machine load hits both. Goal: engine >= 0.8 of raw.

Memory: a subprocess opens an engine, reads one request of about --mem-mb MiB (below the 64 MiB
limit) from a file, returns freed heap to the system, resets the resident-set high-water mark and
submits the request; the peak resident set above the level just before the call, divided by the
request's size, is the figure. Goal: under 4x.

    .venv/bin/python bench/write_bench.py [--nodes 50000] [--batch 500] [--mem-mb 60] [--skip-mem]
"""

import argparse
import ctypes
import json
import os
import random
import resource
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

WORDS = ("the of and to in is that for it as with was on be by this are from at or an have not "
         "which but all were when we there can more if no out so what up about into than them "
         "graph node edge chunk memory agent retrieval search vector index query write record "
         "system model document source kind label token ranking projection embedding").split()

# The engine's read-write connection runs with these; the raw baseline uses the same ones so the
# comparison is about the write path, not about durability settings.
WRITER_PRAGMAS = ("PRAGMA foreign_keys = ON", "PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL",
                  "PRAGMA busy_timeout = 5000", "PRAGMA temp_store = MEMORY",
                  "PRAGMA mmap_size = 3000000000", "PRAGMA journal_size_limit = 536870912")


def machine_load():
    one, five, _ = os.getloadavg()
    return f"load average {one:.2f} (1 min) / {five:.2f} (5 min) on {os.cpu_count()} CPUs"


def sentence(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def make_batch(rng, first, count, words):
    """One batch as the engine's request dict and as the rows of the three raw tables."""
    nodes, chunks = [], []
    for i in range(first, first + count):
        lid = f"doc-{i:08d}"
        props = json.dumps({"title": sentence(rng, 6), "rank": i, "category": f"c{i % 20}",
                            "score": round(rng.random(), 6)}, separators=(",", ":"))
        nodes.append({"row_id": f"row-{i:08d}", "logical_id": lid, "kind": "Document",
                      "properties": props, "source_ref": f"bench/{i // 1000}"})
        chunks.append({"id": f"chunk-{i:08d}", "node_logical_id": lid, "text_content": sentence(rng, words)})
    request = {"label": f"bench-{first}", "nodes": nodes, "chunks": chunks}
    node_rows = [(n["row_id"], n["logical_id"], n["kind"], n["properties"], n["source_ref"], None) for n in nodes]
    chunk_rows = [(c["id"], c["node_logical_id"], c["text_content"], None, None, None) for c in chunks]
    fts_rows = [(c["id"], c["node_logical_id"], "Document", c["text_content"]) for c in chunks]
    return request, node_rows, chunk_rows, fts_rows


def engine_batch(core, request):
    t0 = time.perf_counter()
    text = json.dumps(request, separators=(",", ":"), ensure_ascii=False)
    t1 = time.perf_counter()
    json.loads(core.submit_write(text))
    t2 = time.perf_counter()
    return t2 - t0, t2 - t1


def raw_batch(conn, node_rows, chunk_rows, fts_rows):
    t0 = time.perf_counter()
    conn.execute("BEGIN IMMEDIATE")
    conn.executemany("INSERT INTO nodes (row_id, logical_id, kind, properties, created_at, source_ref, content_ref) "
                     "VALUES (?1, ?2, ?3, ?4, unixepoch(), ?5, ?6)", node_rows)
    conn.executemany("INSERT INTO chunks (id, node_logical_id, text_content, byte_start, byte_end, created_at, "
                     "content_hash) VALUES (?1, ?2, ?3, ?4, ?5, unixepoch(), ?6)", chunk_rows)
    conn.executemany("INSERT INTO fts_nodes (chunk_id, node_logical_id, kind, text_content) VALUES (?1, ?2, ?3, ?4)",
                     fts_rows)
    conn.execute("COMMIT")
    return time.perf_counter() - t0


def print_rates(rows, engine_total, engine_submit, raw_total):
    """The table of rows per second of both sides (from the seconds of each request or batch) and
    the goal's verdict: engine >= 0.8 of raw."""
    e_rate = rows / sum(engine_total)
    s_rate = rows / sum(engine_submit)
    r_rate = rows / sum(raw_total)
    print(f"{'measurement':<46}{'rows/s':>12}{'median ms/req':>15}{'vs raw':>9}")
    print(f"{'engine: json.dumps + submit_write + loads':<46}{e_rate:>12,.0f}"
          f"{statistics.median(engine_total) * 1e3:>15.2f}{e_rate / r_rate:>9.2f}")
    print(f"{'engine: submit_write + loads only':<46}{s_rate:>12,.0f}"
          f"{statistics.median(engine_submit) * 1e3:>15.2f}{s_rate / r_rate:>9.2f}")
    print(f"{'baseline: sqlite3 executemany, 1 txn/batch':<46}{r_rate:>12,.0f}"
          f"{statistics.median(raw_total) * 1e3:>15.2f}{1.0:>9.2f}")
    ratio = e_rate / r_rate
    print(f"goal: engine >= 0.80 of raw  ->  {ratio:.2f}  {'MET' if ratio >= 0.8 else 'NOT MET'}")


def alternate(core, requests, raw_batch):
    """Submits each request and runs raw_batch(k), the baseline's batch k, alternating which side
    goes first so neither always runs on a warmer cache. Returns the seconds per request of the
    engine with and without json.dumps, and the baseline's seconds per batch."""
    engine_total, engine_submit, raw_total = [], [], []
    for k, request in enumerate(requests):
        if k % 2 == 0:
            total, submit = engine_batch(core, request)
            raw_secs = raw_batch(k)
        else:
            raw_secs = raw_batch(k)
            total, submit = engine_batch(core, request)
        engine_total.append(total)
        engine_submit.append(submit)
        raw_total.append(raw_secs)
    return engine_total, engine_submit, raw_total


def count_rows(path):
    conn = sqlite3.connect(path)
    try:
        return tuple(conn.execute(f"SELECT count(*) FROM {t}").fetchone()[0] for t in ("nodes", "chunks", "fts_nodes"))
    finally:
        conn.close()


def throughput(args, tmp):
    import _tarneldb

    engine_path = os.path.join(tmp, "engine.db")
    raw_path = os.path.join(tmp, "raw.db")
    # The raw file gets the engine's schema from the engine itself; it is closed before sqlite3
    # touches it, and the engine below only ever opens the other file.
    _tarneldb.EngineCore.open(raw_path, "warn").close()
    raw = sqlite3.connect(raw_path, isolation_level=None)
    for pragma in WRITER_PRAGMAS:
        raw.execute(pragma)
    core = _tarneldb.EngineCore.open(engine_path, "warn")

    rng = random.Random(2026)
    batches = []
    for first in range(0, args.nodes, args.batch):
        batches.append(make_batch(rng, first, min(args.batch, args.nodes - first), args.words))

    try:
        engine_total, engine_submit, raw_total = alternate(
            core, [b[0] for b in batches], lambda k: raw_batch(raw, *batches[k][1:]))
    finally:
        core.close()
        raw.close()

    print(f"\n== write throughput: {args.nodes} nodes + {args.nodes} chunks in requests of {args.batch} "
          f"({len(batches)} requests, chunk text {args.words} words) ==")
    # One node and one chunk per item; the FTS row is derived.
    print_rates(2 * args.nodes, engine_total, engine_submit, raw_total)
    e_counts, r_counts = count_rows(engine_path), count_rows(raw_path)
    print(f"check (nodes, chunks, fts_nodes): engine {e_counts}, raw {r_counts}"
          f"{'' if e_counts == r_counts else '  MISMATCH'}")


# ---- peak memory of one large request (runs in its own process) ----

def write_big_request(path, target_bytes, n_nodes):
    """Writes one request of about target_bytes to path, piece by piece, and returns its size and
    node count. The writer takes at most 10,000 nodes per request, so the bytes go into larger
    items: half into a node property, half into the node's one chunk."""
    rng = random.Random(7)
    per_item = max(200, target_bytes // n_nodes // 2 - 150)

    def text_of(chars):
        words, size = [], 0
        while size < chars:
            w = rng.choice(WORDS)
            words.append(w)
            size += len(w) + 1
        return " ".join(words)

    size, chunks, i = 0, [], 0
    with open(path, "w", encoding="utf-8") as f:
        f.write('{"label":"big","nodes":[')
        while i < n_nodes:
            lid = f"big-{i:08d}"
            props = json.dumps({"title": sentence(rng, 6), "rank": i, "body": text_of(per_item)},
                               separators=(",", ":"))
            node = json.dumps({"row_id": f"brow-{i:08d}", "logical_id": lid, "kind": "Document",
                               "properties": props, "source_ref": "bench/big"}, separators=(",", ":"))
            chunk = json.dumps({"id": f"bchunk-{i:08d}", "node_logical_id": lid, "text_content": text_of(per_item)},
                               separators=(",", ":"))
            if size + len(node) + len(chunk) + 64 > target_bytes:
                break
            f.write(("," if i else "") + node)
            chunks.append(chunk)
            size += len(node) + len(chunk) + 2
            i += 1
        f.write('],"chunks":[' + ",".join(chunks) + "]}")
    return os.path.getsize(path), i


def rss_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return None


def mem_worker(db_path, request_path):
    import _tarneldb

    core = _tarneldb.EngineCore.open(db_path, "warn")
    with open(request_path, "rb") as f:
        text = f.read().decode("utf-8")
    size = len(text)
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except OSError:
        pass
    maxrss_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    rss_before = rss_kib("VmRSS")
    hwm_reset = False
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets VmHWM to the current resident set
        hwm_reset = True
    except OSError:
        pass
    t0 = time.perf_counter()
    try:
        json.loads(core.submit_write(text))
    except Exception as e:  # e.g. the writer's 30 s reply timeout on a slow machine
        core.close()
        print(json.dumps({"error": f"{type(e).__name__}: {e}"}))
        return
    secs = time.perf_counter() - t0
    hwm_after = rss_kib("VmHWM")
    maxrss_after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    core.close()
    print(json.dumps({"size": size, "secs": secs, "rss_before_kib": rss_before, "hwm_after_kib": hwm_after,
                      "hwm_reset": hwm_reset, "maxrss_before_kib": maxrss_before,
                      "maxrss_after_kib": maxrss_after}))


def memory(args, tmp):
    req_path = os.path.join(tmp, "big_request.json")
    size, nodes = write_big_request(req_path, int(args.mem_mb * 1024 * 1024), args.mem_nodes)
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--mem-worker",
                          os.path.join(tmp, "mem.db"), req_path], capture_output=True, text=True)
    mib = 1024 * 1024
    lines = out.stdout.strip().splitlines()
    r = json.loads(lines[-1]) if out.returncode == 0 and lines else {
        "error": f"worker exit {out.returncode}: {out.stderr.strip()[-500:]}"}
    if "error" in r:
        print(f"\n== peak memory of one write request: {size / mib:.1f} MiB: NOT MEASURED ({r['error']}) ==")
        return
    print(f"\n== peak memory of one write request: {size / mib:.1f} MiB, {nodes} nodes + {nodes} chunks "
          f"(committed in {r['secs']:.2f} s) ==")
    if r["hwm_reset"]:
        extra = (r["hwm_after_kib"] - r["rss_before_kib"]) * 1024
        how = "peak RSS during submit_write minus RSS before it (high-water mark reset before the call)"
    else:
        extra = (r["maxrss_after_kib"] - r["maxrss_before_kib"]) * 1024
        how = "ru_maxrss after minus before (a lower bound: the mark could not be reset)"
    print(f"{'measurement':<46}{'MiB':>10}{'x request':>11}")
    print(f"{'request text (Python str, held by caller)':<46}{size / mib:>10.1f}{1.0:>11.2f}")
    print(f"{'extra resident memory of the call':<46}{extra / mib:>10.1f}{extra / size:>11.2f}")
    print(f"({how}; ru_maxrss before/after {r['maxrss_before_kib'] / 1024:.0f}/"
          f"{r['maxrss_after_kib'] / 1024:.0f} MiB)")
    ratio = extra / size
    print(f"goal: under 4x the request's size  ->  {ratio:.2f}x  {'MET' if ratio < 4 else 'NOT MET'}")


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--mem-worker":
        return mem_worker(sys.argv[2], sys.argv[3])
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--nodes", type=int, default=50000, help="nodes to write (one chunk each)")
    ap.add_argument("--batch", type=int, default=500, help="nodes per write request")
    ap.add_argument("--words", type=int, default=40, help="words per chunk text")
    ap.add_argument("--mem-mb", type=float, default=60, help="size of the large request in MiB (< 64)")
    ap.add_argument("--mem-nodes", type=int, default=8000,
                    help="nodes (one chunk each) in the large request; the writer allows 10,000")
    ap.add_argument("--skip-mem", action="store_true", help="skip the peak-memory measurement")
    ap.add_argument("--skip-throughput", action="store_true", help="skip the throughput measurement")
    ap.add_argument("--dir", help="work in this directory instead of a fresh temporary one")
    args = ap.parse_args()
    if args.mem_mb >= 64:
        ap.error("--mem-mb must stay below the 64 MiB request limit")

    print(f"write_bench: {machine_load()}; Python sqlite3 {sqlite3.sqlite_version}")
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        if not args.skip_throughput:
            throughput(args, tmp)
        if not args.skip_mem:
            memory(args, tmp)
    print(f"done: {machine_load()}")


if __name__ == "__main__":
    sys.exit(main())
