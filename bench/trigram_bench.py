"""Short terms and pasted text on a trigram kind of 200,000 log lines.

The store: N nodes of kind "LogLine" whose property "line" is indexed by a property full-text
schema under the "substring-trigram" preset: web server lines ("... "GET /api/v2/orders?id=..."
502 ..."), shell audit lines ("COMMAND=/bin/ls -la /var/log/app3"), lines of option names that
hold the long term of a short-term query without its short term ("--label7 --lang2 --rfc3164"),
one in fifty a long line with a payload of a few hundred characters and one in fifty a Java error
line of some 1,600 characters and 430 word pieces ("... at c.a.o.svc.Step12.run(Step12.java:52)
~[app-1.4.12.jar:?] ..."). With --chunks each line is its node's chunk text as well.

The cases, each through execute_search (root kind "LogLine", mode "text_search", limit 10),
against a baseline in the same run on the same engine and file:
- short-term queries ("ls -la", "rm -rf", "df -lh"), whose trigram arm looks up the long term
  and checks every row it finds for the whole query inside the statement; baseline: the long
  term alone ("-la"), a plain search that looks up the same rows and checks none;
- pasted lines of 100, 185, 500 and 1,000 characters (prefixes of stored lines), whose arm
  looks up at most 48 windows of the text and checks the rows; baseline: the text's first 60
  characters, a plain search of 58 windows;
- pasted Java lines of 185 and 1,000 characters, unquoted and (1,000) as a phrase: over 128 word
  pieces, the chunk index looks up at most 24 of the words and checks its rows too; baseline as
  above;
Rounds alternate case and baseline; the figures are medians over the rounds. Goal: each case
answered with the rows holding the whole query, within about a second, at a small multiple of
its baseline.

    .venv/bin/python bench/trigram_bench.py [--lines 200000] [--rounds 7] [--chunks] [--dir DIR]
"""

import argparse
import json
import os
import random
import statistics
import tempfile
import time


def machine_load():
    one, five, _ = os.getloadavg()
    return f"load average {one:.2f} (1 min) / {five:.2f} (5 min) on {os.cpu_count()} CPUs"


def log_line(rng, i):
    kind = i % 50
    stamp = f"2026-12-{1 + i % 28:02d}T{i % 24:02d}:{i % 60:02d}:{(i * 7) % 60:02d}.{i % 1000:03d}Z"
    if kind == 0:
        payload = "".join(rng.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")
                          for _ in range(rng.randrange(600, 1100)))
        return f"{stamp} worker-{i % 9} job[{i}]: upload failed payload={payload} retry={i % 5}"
    if kind == 1:
        frames = " ".join(f"at c.a.o.svc.Step{(i + j) % 97}.run(Step{(i + j) % 97}.java:{40 + j})"
                          f" ~[app-1.4.{j}.jar:?]" for j in range(24))
        return (f"{stamp} ERROR [http-nio-8080-exec-{i % 9}] c.a.o.web.OrderController - request"
                f" id={i:x}-{i % 91} failed: java.lang.IllegalStateException: order {i} is closed"
                f" {frames}")
    if kind < 20:
        flags = rng.choice(["-la", "-rf", "-a", "-lh", "-rn"])
        cmd = {"-la": "ls", "-rf": "rm", "-a": "cp", "-lh": "df", "-rn": "grep"}[flags]
        return (f"{stamp} host-{i % 40} sudo: user{i % 300} : TTY=pts/{i % 9} ; PWD=/home/user{i % 300}"
                f" ; USER=root ; COMMAND=/bin/{cmd} {flags} /var/log/app{i % 17}")
    if kind < 30:
        return f"{stamp} build-{i % 12} opts: --label{i % 97} --lang{i % 13} --rfc{i % 3000} --las{i % 7}"
    return (f"{stamp} web-{i % 16:02d} nginx[{2000 + i % 500}]: 10.{i % 256}.{(i // 256) % 256}.7 - - "
            f"\"GET /api/v2/orders?customer={rng.randrange(10**6)}&status=open HTTP/1.1\" "
            f"{rng.choice([200, 200, 200, 404, 502])} {rng.randrange(100, 9000)}")


def build(core, n, chunks):
    rng = random.Random(1)
    core.set_fts_profile(json.dumps({"kind": "LogLine", "tokenizer": "substring-trigram"}))
    core.register_fts_property_schema("LogLine", '["$.line"]')
    lines = []
    batch = 2000
    for start in range(0, n, batch):
        nodes = []
        for i in range(start, min(n, start + batch)):
            line = log_line(rng, i)
            lines.append(line)
            nodes.append({"row_id": f"r{i}", "logical_id": f"l{i}", "kind": "LogLine",
                          "properties": json.dumps({"line": line})})
        texts = [{"id": f"c{n['logical_id']}", "node_logical_id": n["logical_id"],
                  "text_content": json.loads(n["properties"])["line"]} for n in nodes] if chunks else []
        core.submit_write(json.dumps({"label": "bench", "nodes": nodes, "chunks": texts}))
    return lines


def cases(lines):
    rng = random.Random(3)
    out = [(q, q, q.split()[1]) for q in ("ls -la", "rm -rf", "df -lh")]
    long_lines = [l for l in lines if len(l) >= 1000]
    for size in (100, 185, 500, 1000):
        pool = long_lines if size > 300 else lines
        line = rng.choice([l for l in pool[:5000] if len(l) >= size])[:size].rstrip()
        out.append((f"pasted {size} characters", line, line[:60]))
    java_lines = [l for l in lines[:5000] if " ERROR [http-nio" in l]
    for size in (185, 1000):
        line = rng.choice(java_lines)[:size].rstrip()
        out.append((f"java {size} characters", line, line[:60]))
    out.append(("java 1000 as a phrase", f'"{line}"', line[:60]))
    return out


def timed(core, text):
    request = json.dumps({"root_kind": "LogLine", "strict_query": text, "mode": "text_search",
                          "limit": 10})
    start = time.perf_counter()
    reply = json.loads(core.execute_search(request))
    return time.perf_counter() - start, reply


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--lines", type=int, default=200_000)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--chunks", action="store_true", help="each line is its node's chunk too")
    ap.add_argument("--dir", default=None)
    args = ap.parse_args()
    import _tarneldb

    print(machine_load())
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        core = _tarneldb.EngineCore.open(os.path.join(tmp, "logs.db"), "warn")
        start = time.perf_counter()
        lines = build(core, args.lines, args.chunks)
        print(f"built {args.lines:,} lines in {time.perf_counter() - start:.1f} s")
        print(f"{'case':<24} {'hits':>5} {'strict':>7} {'held':>5} {'case ms':>9} {'base ms':>9} {'ratio':>6}")
        for name, text, base in cases(lines):
            times, base_times = [], []
            for _ in range(args.rounds):
                seconds, reply = timed(core, text)
                times.append(seconds)
                base_times.append(timed(core, base)[0])
            hits = reply["hits"]
            texts = [json.loads(h["node"]["properties"])["line"] for h in hits]
            words = text.strip('"').split()
            held = sum(all(w.lower() in t.lower() for w in words) for t in texts)
            strict = sum(h["match_mode"] == "strict" for h in hits)
            case_ms = statistics.median(times) * 1000
            base_ms = statistics.median(base_times) * 1000
            print(f"{name:<24} {len(hits):>5} {strict:>7} {held:>5} {case_ms:>9.1f} {base_ms:>9.1f}"
                  f" {case_ms / base_ms:>6.2f}")
        core.close()
    print(machine_load())


if __name__ == "__main__":
    main()
