"""The costliest search texts on a trigram kind, beside a plain search of one word.

The store: N nodes (--rows, 3,000 by default, as many as hold the word "budget") of kind "Doc"
indexed with the "substring-trigram" preset, each a line of some 90 characters that holds
"budget", a seven-character id and a few words; with --chunks each line is its node's chunk
text as well. Every case runs through execute_search (1 MiB request limit) or execute_ast's
text_search step (16 MiB), root kind "Doc", limit 10, against a baseline in the same run on the
same engine: "budget" alone, a plain search that finds every row and checks none. A row check
runs for every row that the index finds for the case's text.

The cases: the worst texts up to each entry point's request limit, among them those that the
engine answers (one word repeated, which counts once, also as an OR; 2,048 terms with 2,047 of
them excluded, each row looking for all of them; an OR of 500, 2,000 and 2,048 ids, each
looked up by one window; 2,048 phrases of 400 characters; one phrase of 16 MiB) and those that it
refuses before searching (more terms than the row check takes, up to 16 MiB, as NOTs, an OR or
plain words; an OR of pairs of a few ids, more alternatives than the row check reads, to 1 and
16 MiB).
The matched paths of 1,000 hits (attribution_requested, limit 1,000) of one word repeated to
1 MiB are timed against the same search without attribution, which leaves the repeats out.
Rounds alternate case and baseline; the figures are medians.
Goal: every text answered or refused within about a second, at a small multiple of the baseline
(a refusal is timed like an answer).

    .venv/bin/python bench/trigram_cost_bench.py [--rows 3000] [--rounds 5] [--chunks] [--dir DIR]
        [--only TEXT]
"""

import argparse
import json
import os
import statistics
import tempfile
import time

SEARCH_LIMIT = 1024 * 1024 - 200  # room for the request's other fields
AST_LIMIT = 16 * 1024 * 1024 - 200


def machine_load():
    one, five, _ = os.getloadavg()
    return f"load average {one:.2f} (1 min) / {five:.2f} (5 min) on {os.cpu_count()} CPUs"


def line(i):
    return f"2026-12-{1 + i % 28:02d} worker-{i % 9} budget review a{i:06x} for team {i % 40} ok"


def build(core, n, chunks):
    core.set_fts_profile(json.dumps({"kind": "Doc", "tokenizer": "substring-trigram"}))
    core.register_fts_property_schema("Doc", '["$.t"]')
    for start in range(0, n, 2000):
        ids = range(start, min(n, start + 2000))
        nodes = [{"row_id": f"r{i}", "logical_id": f"d{i}", "kind": "Doc",
                  "properties": json.dumps({"t": line(i)})} for i in ids]
        texts = [{"id": f"c{i}", "node_logical_id": f"d{i}", "text_content": line(i)}
                 for i in ids] if chunks else []
        core.submit_write(json.dumps({"label": "bench", "nodes": nodes, "chunks": texts}))


def fill(unit, limit):
    """`unit` repeated (joined by a blank) up to `limit` bytes."""
    return " ".join([unit] * (limit // (len(unit) + 1)))


def distinct_nots(limit):
    out, size, i = ["budget"], 6, 0
    while size < limit - 20:
        word = f" NOT w{i}"
        out.append(word)
        size += len(word)
        i += 1
    return "".join(out)


def pairs_of_ids(n, limit):
    """An OR of pairs of `n` ids, to `limit` bytes: few distinct terms, each in many
    alternatives."""
    out, size = [], 0
    for i in range(n):
        for j in range(n):
            if i == j:
                continue
            pair = f"a{(i * 7) % 3000:06x} a{(j * 7) % 3000:06x}"
            if size + len(pair) + 4 > limit:
                return " OR ".join(out)
            out.append(pair)
            size += len(pair) + 4
    return " OR ".join(out)


def cases():
    def ids_of(n):
        return " OR ".join(f"a{(i * 7) % 3000:06x}" for i in range(n))

    ids = ids_of(2048)
    phrases = " ".join(f'"{("p%04d" % i) * 80}"' for i in range(2048))
    return [
        ("search", "one word to 1 MiB", fill("budget", SEARCH_LIMIT)),
        ("ast", "one word to 16 MiB", fill("budget", AST_LIMIT)),
        ("search", "2,048 terms, 2,047 NOT", "budget x1 " + " ".join(f"NOT w{i}" for i in range(2046))),
        ("search", "OR of 500 ids", ids_of(500)),
        ("search", "OR of 2,000 ids", ids_of(2000)),
        ("search", "OR of 2,048 ids", ids),
        ("search", "2,048 phrases of 400", phrases[:SEARCH_LIMIT]),
        ("search", "NOTs to 1 MiB (refused)", distinct_nots(SEARCH_LIMIT)),
        ("ast", "NOTs to 16 MiB (refused)", distinct_nots(AST_LIMIT)),
        ("ast", "OR of ids to 16 MiB (refused)",
         " OR ".join(f"a{i:07x}" for i in range(AST_LIMIT // 12))),
        ("ast", "one word OR'd to 16 MiB", fill("budget OR", AST_LIMIT) + " budget"),
        ("ast", "distinct words to 16 MiB", " ".join(f"w{i}" for i in range(AST_LIMIT // 9))),
        ("ast", "one phrase of 16 MiB", '"' + fill("budget review", AST_LIMIT - 2) + '"'),
        ("search", "every pair of 100 ids (refused)", pairs_of_ids(100, SEARCH_LIMIT)),
        ("ast", "pairs of 2,000 ids to 16 MiB (refused)", pairs_of_ids(2000, AST_LIMIT)),
        ("attributed", "1,000 paths, one word to 1 MiB", fill("budget", SEARCH_LIMIT)),
    ]


# The baseline of each entry point: its text and the entry point that runs it ("" for the case's
# own text).
BASELINES = {"search": ("search", "budget"), "ast": ("ast", "budget"), "attributed": ("wide", "")}


def timed(core, entry, text):
    start = time.perf_counter()
    try:
        if entry in ("search", "attributed", "wide"):
            request = {"root_kind": "Doc", "strict_query": text, "mode": "text_search", "limit": 10}
            if entry != "search":
                request["limit"] = 1000
                request["attribution_requested"] = entry == "attributed"
            reply = json.loads(core.execute_search(json.dumps(request)))
            outcome = f"{len(reply['hits'])} hits"
        else:
            reply = json.loads(core.execute_ast(json.dumps(
                {"root_kind": "Doc", "steps": [{"type": "text_search", "query": text, "limit": 10}]})))
            outcome = f"{len(reply['nodes'])} rows"
    except Exception as error:  # a refusal is timed like an answer
        outcome = type(error).__name__
    return time.perf_counter() - start, outcome


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rows", type=int, default=3000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--chunks", action="store_true", help="each line is its node's chunk too")
    ap.add_argument("--dir", default=None)
    ap.add_argument("--only", default="", help="run the cases whose name holds this text")
    args = ap.parse_args()
    import _tarneldb

    print(machine_load())
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        core = _tarneldb.EngineCore.open(os.path.join(tmp, "cost.db"), "warn")
        build(core, args.rows, args.chunks)
        core.close()
        core = _tarneldb.EngineCore.open(os.path.join(tmp, "cost.db"), "warn")
        print(f"{args.rows:,} rows{' with chunks' if args.chunks else ''}")
        print(f"{'case':<44} {'bytes':>10} {'outcome':>14} {'case ms':>9} {'base ms':>8} {'ratio':>7}")
        for entry, name, text in cases():
            if args.only not in name:
                continue
            times, base_times = [], []
            for _ in range(args.rounds):
                seconds, outcome = timed(core, entry, text)
                times.append(seconds)
                base_entry, base_text = BASELINES[entry]
                base_times.append(timed(core, base_entry, base_text or text)[0])
            case_ms = statistics.median(times) * 1000
            base_ms = statistics.median(base_times) * 1000
            print(f"{entry + ' ' + name:<44} {len(text.encode()):>10,} {outcome:>14} {case_ms:>9.1f}"
                  f" {base_ms:>8.1f} {case_ms / base_ms:>7.1f}")
        core.close()
    print(machine_load())


if __name__ == "__main__":
    main()
