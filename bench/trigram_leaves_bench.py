"""Terms on a trigram kind whose nodes have several leaves.

The store: N nodes of kind "Cmd" whose property "cmd" (an object of a host, a user and a shell
line) is indexed by a recursive path under the "substring-trigram" preset, so every node's stored
text holds the engine's leaf separator (a blank, nine private-use characters, a blank) between its
three leaves. One line in a hundred runs `tar`, one in a hundred `zip`; no line holds "arn".

The cases, each through execute_search (root kind "Cmd", mode "text_search", limit 10), against a
baseline in the same run on the same engine and file:
- `tar` (a command of one line in a hundred, and a fragment of the word earlier releases put
  between leaves) and `ARN` (in no leaf: no hit); baseline `web`, held by every node's host,
  which the index answers alone (every node ranked);
- `"else tar"` (a phrase that no leaf holds) and `zip NOT tar`; baseline `zip`, as rare as `tar`,
  which the index answers alone;
- three of the separator's own characters (no hit): the one text that can meet the separator,
  looked up without its NOTs and each row found checked within its leaves; baseline `web`.
Rounds alternate case and baseline; the figures are medians over the rounds. What it shows:
ordinary terms cost what the index costs, as on a kind without leaves; only a text holding the
separator's characters costs a check of every node with two leaves or more.

    .venv/bin/python bench/trigram_leaves_bench.py [--nodes 100000] [--rounds 7] [--dir DIR]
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


def line(rng, i):
    if i % 100 == 0:
        return f"tar -czf /backup/app{i % 17}.tgz /srv/app{i % 17}"
    if i % 100 == 50:
        return f"zip -r /backup/site{i % 13}.zip /srv/site{i % 13}"
    return rng.choice(["ls -la /var/log/app", "git pull origin main", "systemctl restart nginx",
                       "df -h /", "grep -rn timeout /etc/nginx"]) + f" # {i}"


def build(core, n):
    rng = random.Random(1)
    core.set_fts_profile(json.dumps({"kind": "Cmd", "tokenizer": "substring-trigram"}))
    core.register_fts_property_schema_with_entries(json.dumps({
        "kind": "Cmd", "entries": [{"path": "$.cmd", "mode": "recursive"}]}))
    batch = 2000
    for start in range(0, n, batch):
        nodes = [{"row_id": f"r{i}", "logical_id": f"c{i}", "kind": "Cmd",
                  "properties": json.dumps({"cmd": {"host": f"web-{i % 40}",
                                                    "user": f"user{i % 300}",
                                                    "line": line(rng, i)}})}
                 for i in range(start, min(n, start + batch))]
        core.submit_write(json.dumps({"label": "bench", "nodes": nodes}))


def timed(core, text):
    request = json.dumps({"root_kind": "Cmd", "strict_query": text, "mode": "text_search",
                          "limit": 10})
    start = time.perf_counter()
    reply = json.loads(core.execute_search(request))
    return time.perf_counter() - start, reply


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--nodes", type=int, default=100_000)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--dir", default=None)
    args = ap.parse_args()
    import _tarneldb

    print(machine_load())
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        core = _tarneldb.EngineCore.open(os.path.join(tmp, "cmds.db"), "warn")
        start = time.perf_counter()
        build(core, args.nodes)
        print(f"built {args.nodes:,} nodes in {time.perf_counter() - start:.1f} s")
        print(f"{'case':<14} {'base':<5} {'hits':>5} {'case ms':>9} {'base ms':>9} {'ratio':>7}")
        separator_part = "\ue42e\uf0d9\ue7b2"
        for text, base in (("tar", "web"), ("ARN", "web"), ('"else tar"', "zip"),
                           ("zip NOT tar", "zip"), (separator_part, "web")):
            times, base_times = [], []
            for _ in range(args.rounds):
                seconds, reply = timed(core, text)
                times.append(seconds)
                base_times.append(timed(core, base)[0])
            case_ms = statistics.median(times) * 1000
            base_ms = statistics.median(base_times) * 1000
            shown = "U+E42E.." if text == separator_part else text
            print(f"{shown:<14} {base:<5} {len(reply['hits']):>5} {case_ms:>9.1f} {base_ms:>9.1f}"
                  f" {case_ms / base_ms:>7.1f}")
        core.close()
    print(machine_load())


if __name__ == "__main__":
    main()
