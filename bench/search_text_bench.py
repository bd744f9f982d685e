"""Time to answer (or refuse) search texts that make FTS5 look up many tokens, on a 10,000-node store.

The store: N nodes of kind "Doc" with one chunk of 200 words each, and N nodes of kind "Code" whose
property "t" (200 words) is indexed by a property full-text schema under the "substring-trigram"
preset; the words come from a vocabulary of 300 ("w0" .. "w299"), so every word of a search
text is found in about half of the rows, as a common word is. The texts:
- 128 (the limit), 1,000, 3,000 and 10,000 words joined by em dashes, drawn from 8 common words
  (one "word" to a count that takes every character outside ASCII for a letter; one token per
  word to FTS5), searched on "Doc";
- 42 phrases of 3 words joined by OR (126 words, within the word limit), searched on "Code",
  whose trigram index looks up every three-character window of each phrase; and one phrase of
  130 characters of common words (128 windows, the limit);
- words repeated across the alternatives of an OR, which count once: 70 words in each of two
  alternatives (72 distinct, 142 in all), every pair of 64 and of 65 common words as an OR (8,064
  and 8,320 terms in all, the checks' bound between them; on "Doc" and "Code"), and one phrase of
  2,048 words going round 100 common ones; and 1 MiB of distinct words (refused).
Each text goes through execute_search (mode "text_search", limit 10) and execute_ast (a
text_search step, limit 10); a refusal (CompileError) is timed like an answer.

Before / after in the same run: --before names a Python whose _tarneldb is an earlier build (for
example the main checkout's .venv/bin/python); each round runs every case once in a worker process
of each interpreter, alternately, on the same file. The figures are the medians of the rounds.
Goal: every case answered or refused within about a second after the mend.

    .venv/bin/python bench/search_text_bench.py [--nodes 10000] [--words 200] [--rounds 3]
                                                [--before PYTHON]
"""

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

VOCAB = ["w%d" % i for i in range(300)]


def machine_load():
    one, five, _ = os.getloadavg()
    return f"load average {one:.2f} (1 min) / {five:.2f} (5 min) on {os.cpu_count()} CPUs"


def cases():
    rng = random.Random(7)
    common = VOCAB[:8]  # a phrase of a few common words repeated is the dearest to match
    out = []
    for n in (128, 1000, 3000, 10000):
        out.append((f"{n:,} words joined by em dashes", "Doc",
                    "\u2014".join(rng.choice(common) for _ in range(n))))
    phrases = [" ".join(rng.sample(VOCAB, 3)) for _ in range(42)]
    out.append(("42 phrases of 3 words (trigram)", "Code", " OR ".join('"%s"' % p for p in phrases)))
    at_cap = " ".join(rng.choice(common) for _ in range(40))[:130]
    out.append(("a phrase of 128 windows (trigram)", "Code", '"%s"' % at_cap))
    # Words repeated across the alternatives of an OR: few distinct, many looked up in all.
    shared = " ".join(VOCAB[:70])
    out.append(("72 distinct words, 142 in all", "Doc", f"{shared} w200 OR {shared} w201"))
    for n in (64, 65):
        pairs = " OR ".join(f"{a} {b}" for a in VOCAB[:n] for b in VOCAB[:n] if a != b)
        for kind in ("Doc", "Code"):
            out.append((f"every pair of {n} words{' (trigram)' if kind == 'Code' else ''}", kind, pairs))
    out.append(("a phrase of 2,048 of 100 words", "Doc",
                '"%s"' % " ".join(VOCAB[i % 100] for i in range(2048))))
    # The largest text a search request holds, of distinct words: refused.
    out.append(("1 MiB of distinct words", "Doc", " ".join("x%07d" % i for i in range((1 << 20) // 9 - 100))))
    return out


def build(db_path, n, words):
    import _tarneldb

    rng = random.Random(1)
    core = _tarneldb.EngineCore.open(db_path, "warn")
    core.set_fts_profile(json.dumps({"kind": "Code", "tokenizer": "substring-trigram"}))
    core.register_fts_property_schema("Code", '["$.t"]')
    batch = 500
    for start in range(0, n, batch):
        nodes, chunks = [], []
        for i in range(start, min(n, start + batch)):
            text = " ".join(rng.choice(VOCAB) for _ in range(words))
            nodes.append({"row_id": f"d{i}", "logical_id": f"d{i}", "kind": "Doc", "properties": "{}"})
            chunks.append({"id": f"c{i}", "node_logical_id": f"d{i}", "text_content": text})
            nodes.append({"row_id": f"k{i}", "logical_id": f"k{i}", "kind": "Code",
                          "properties": json.dumps({"t": " ".join(rng.choice(VOCAB) for _ in range(words))})})
        core.submit_write(json.dumps({"label": "bench", "nodes": nodes, "chunks": chunks}))
    core.close()


def worker(db_path):
    """Runs every case once on each entry point; prints {case|entry: [seconds, outcome]}."""
    import _tarneldb

    core = _tarneldb.EngineCore.open(db_path, "warn")
    out = {}
    for name, kind, text in cases():
        calls = {
            "execute_search": lambda: core.execute_search(json.dumps(
                {"root_kind": kind, "strict_query": text, "mode": "text_search", "limit": 10})),
            "execute_ast": lambda: core.execute_ast(json.dumps(
                {"root_kind": kind, "steps": [{"type": "text_search", "query": text, "limit": 10}]})),
        }
        for entry, call in calls.items():
            t0 = time.perf_counter()
            try:
                call()
                outcome = "answered"
            except _tarneldb.CompileError:
                outcome = "refused"
            out[f"{name}|{entry}"] = [time.perf_counter() - t0, outcome]
    core.close()
    print(json.dumps(out))


def run_side(python, db_path):
    done = subprocess.run([python, os.path.abspath(__file__), "--worker", db_path], check=True,
                          capture_output=True, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--nodes", type=int, default=10000, help="nodes of each kind")
    ap.add_argument("--words", type=int, default=200, help="words of each chunk and property")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--before", help="a Python whose _tarneldb is the earlier build")
    ap.add_argument("--dir", help="work in this directory instead of a fresh temporary one")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        return worker(args.worker)

    print(f"search_text_bench: {machine_load()}")
    sides = [("after", sys.executable)] + ([("before", args.before)] if args.before else [])
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        db_path = os.path.join(tmp, "search_text.db")
        build(db_path, args.nodes, args.words)
        runs = {name: [] for name, _ in sides}
        for r in range(args.rounds):
            for name, python in (sides if r % 2 == 0 else sides[::-1]):
                runs[name].append(run_side(python, db_path))

    print(f"\n== {args.nodes:,} nodes per kind, median of {args.rounds} rounds ==")
    head = f"{'text':<40}{'entry point':<16}"
    for name, _ in sides:
        head += f"{name + ' s':>10}{'':<2}{name:<9}"
    print(head)
    for key in runs["after"][0]:
        case, entry = key.split("|")
        line = f"{case:<40}{entry:<16}"
        for name, _ in sides:
            seconds = statistics.median(run[key][0] for run in runs[name])
            line += f"{seconds:>10.3f}{'':<2}{runs[name][0][key][1]:<9}"
        print(line)
    print("goal: every text answered or refused within about a second after the mend")
    print(f"done: {machine_load()}")


if __name__ == "__main__":
    sys.exit(main())
