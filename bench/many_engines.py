"""What each open engine costs a process that holds many: descriptors, threads and memory.

Builds one tenant's database (--docs documents of one chunk each, about --words words per
chunk), copies it --engines times, then, in a fresh interpreter, opens an engine on every copy
and reads through each (a filtered read and a text search, on each of the four pooled
connections in turn), then closes them all. Before any engine, after the opens, after the reads
and after the closes it prints the process's open descriptors, its threads, its memory mappings
(bounded by vm.max_map_count) and its memory as
/proc/self/status tells it: RssAnon (the heap: SQLite's page caches, the engine's own), RssFile
(pages of mapped files: SQLite maps the database file into every connection that reads it, and a
page mapped by five connections counts five times) and RssShmem (the -shm files, mapped shared).
The figures per engine are the differences divided by --engines; the baseline is the same
process before its first engine. Nothing here is timed.

    .venv/bin/python bench/many_engines.py [--engines 200] [--docs 2000] [--dir DIR]
"""

import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile

from _tarneldb import EngineCore

WORDS = ("alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi "
         "rho sigma tau upsilon phi chi psi omega").split()


def machine_load():
    one, five, _ = os.getloadavg()
    return f"load average {one:.2f} (1 min) / {five:.2f} (5 min) on {os.cpu_count()} CPUs"


def build_tenant(path, docs, words):
    with EngineCore.open(path, "warn") as core:
        for start in range(0, docs, 500):
            nodes, chunks = [], []
            for i in range(start, min(start + 500, docs)):
                text = " ".join(WORDS[(i * 7 + k * 13) % len(WORDS)] for k in range(words))
                nodes.append({"row_id": f"r{i}", "logical_id": f"d{i}", "kind": "Doc",
                              "properties": json.dumps({"n": i}), "source_ref": "bench"})
                chunks.append({"id": f"c{i}", "node_logical_id": f"d{i}", "text_content": text})
            core.submit_write(json.dumps({"label": "build", "nodes": nodes, "chunks": chunks}))


CHILD = r"""
import json, os, resource, sys
from _tarneldb import EngineCore

def sample():
    status = {}
    for line in open("/proc/self/status"):
        key, _, value = line.partition(":")
        if key in ("RssAnon", "RssFile", "RssShmem", "Threads"):
            status[key] = int(value.split()[0])
    status["fds"] = len(os.listdir("/proc/self/fd")) - 1  # less listdir's own
    status["maps"] = sum(1 for _ in open("/proc/self/maps"))
    return status

paths = sys.argv[1:]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
samples = {"before": sample()}
engines = [EngineCore.open(p, "warn") for p in paths]
samples["opened"] = sample()
read = json.dumps({"root_kind": "Doc", "steps": [], "final_limit": 20})
search = json.dumps({"mode": "text_search", "root_kind": "Doc", "strict_query": "omega",
                     "limit": 20, "filters": []})
for core in engines:
    for _ in range(4):
        core.execute_ast(read)
        core.execute_search(search)
samples["read"] = sample()
for core in engines:
    core.close()
samples["closed"] = sample()
print(json.dumps(samples))
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--engines", type=int, default=200)
    parser.add_argument("--docs", type=int, default=2000)
    parser.add_argument("--words", type=int, default=100)
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    print(machine_load())
    work = tempfile.mkdtemp(prefix="many_engines_", dir=args.dir)
    try:
        template = os.path.join(work, "template.db")
        build_tenant(template, args.docs, args.words)
        size = os.path.getsize(template)
        paths = []
        for i in range(args.engines):
            paths.append(os.path.join(work, f"tenant{i}.db"))
            shutil.copyfile(template, paths[-1])
        proc = subprocess.run([sys.executable, "-c", CHILD, *paths], capture_output=True,
                              text=True, check=True)
        samples = json.loads(proc.stdout.strip().splitlines()[-1])
        print(f"{args.engines} engines on files of {size / 2**20:.1f} MiB "
              f"({args.docs} documents each)")
        base = samples["before"]
        print(f"{'':8} {'fds':>8} {'threads':>8} {'maps':>8} {'RssAnon':>10} {'RssFile':>10} "
              f"{'RssShmem':>10}   (per engine; memory in KiB)")
        for moment in ("opened", "read", "closed"):
            s = samples[moment]
            per = {k: (s[k] - base[k]) / args.engines for k in base}
            print(f"{moment:8} {per['fds']:8.1f} {per['Threads']:8.2f} {per['maps']:8.1f} "
                  f"{per['RssAnon']:10.0f} "
                  f"{per['RssFile']:10.0f} {per['RssShmem']:10.0f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(machine_load())


if __name__ == "__main__":
    main()
