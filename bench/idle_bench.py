"""What idle engines cost, and how soon a move or a deleted log is noticed.

One process holds 1, 200 and 800 engines (`--engines`) opened on files of their own in eight
folders, and does nothing with them: once the opens' own work is over (`--settle` seconds), the
process's processor time (user + system) and the voluntary context switches of the engines'
threads are measured over `--seconds`. Then, beside `--beside` idle engines, one more engine is
written to, and its file is moved (or its -wal removed) under it: the time until the engine has
noticed and folded its log into the file it has (the file's modification time changes), over
`--trials` trials of each.

The baseline is the same measurement on an earlier build in the same run (`--before PYTHON`, an
interpreter whose `_tarneldb` is that build; e.g. /work/main/.venv/bin/python), each side in a
fresh process, the two sides alternating. The goal: processor time per second near zero and flat
in the number of engines, and the time to notice as it was.

    .venv/bin/python bench/idle_bench.py --before /work/main/.venv/bin/python
    .venv/bin/python bench/idle_bench.py --engines 1,200 --seconds 5 --trials 5   # a quick look
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap

CHILD = textwrap.dedent(
    r"""
    import json, os, resource, sys, time
    from _tarneldb import EngineCore

    mode, folder, engines, settle, seconds, trials = sys.argv[1], sys.argv[2], *map(float, sys.argv[3:7])
    engines, trials = int(engines), int(trials)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    def node(core, logical_id):
        core.submit_write(json.dumps({"label": "w", "nodes": [{
            "row_id": "row-" + logical_id, "logical_id": logical_id, "kind": "Doc",
            "properties": "{}", "source_ref": "s"}]}))

    def engine_wakes():
        total = 0
        for task in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{task}/comm") as f:
                    if not f.read().startswith("tarneldb-"):
                        continue
                with open(f"/proc/self/task/{task}/status") as f:
                    for line in f:
                        if line.startswith("voluntary_ctxt_switches:"):
                            total += int(line.split()[1])
            except FileNotFoundError:
                pass
        return total

    def cpu():
        r = resource.getrusage(resource.RUSAGE_SELF)
        return r.ru_utime + r.ru_stime

    cores = []
    for i in range(engines):
        sub = os.path.join(folder, f"f{i % 8}")
        os.makedirs(sub, exist_ok=True)
        cores.append(EngineCore.open(os.path.join(sub, f"tenant{i}.db"), "warn"))

    if mode == "idle":
        time.sleep(settle)
        # The scans of the threads' counters stay outside the processor time measured.
        w0 = engine_wakes()
        c0, t0 = cpu(), time.monotonic()
        time.sleep(seconds)
        c1, t1 = cpu(), time.monotonic()
        w1 = engine_wakes()
        print(json.dumps({"cpu_per_s": (c1 - c0) / (t1 - t0), "wakes_per_s": (w1 - w0) / (t1 - t0)}))
    else:
        noticed = {"move": [], "log": []}
        for trial in range(trials):
            for kind in ("move", "log"):
                path = os.path.join(folder, f"{kind}{trial}.db")
                core = EngineCore.open(path, "warn")
                node(core, "a")
                time.sleep(0.3)
                before = os.stat(path).st_mtime_ns
                target = path
                start = time.monotonic()
                if kind == "move":
                    target = path + ".moved"
                    os.rename(path, target)
                else:
                    os.unlink(path + "-wal")
                while os.stat(target).st_mtime_ns == before and time.monotonic() - start < 10:
                    time.sleep(0.0002)
                noticed[kind].append((time.monotonic() - start) * 1000)
                core.close()
        print(json.dumps(noticed))
    for core in cores:
        core.close()
    """
)


def run(python, mode, engines, args):
    with tempfile.TemporaryDirectory(dir=args.dir) as folder:
        out = subprocess.run(
            [python, "-c", CHILD, mode, folder, str(engines), str(args.settle), str(args.seconds),
             str(args.trials)],
            capture_output=True, text=True, check=True, timeout=3600)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--engines", default="1,200,800")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--settle", type=float, default=3)
    parser.add_argument("--trials", type=int, default=10)
    parser.add_argument("--beside", type=int, default=200)
    parser.add_argument("--before", help="an interpreter whose _tarneldb is the earlier build")
    parser.add_argument("--dir")
    args = parser.parse_args()
    sides = [("before", args.before)] if args.before else []
    sides.append(("this build", sys.executable))
    print("load average at start:", os.getloadavg())
    for engines in map(int, args.engines.split(",")):
        for name, python in sides:
            r = run(python, "idle", engines, args)
            print(f"{engines:4d} idle engines, {name:10s}: {r['cpu_per_s'] * 100:6.2f} % of a core, "
                  f"{r['wakes_per_s']:8.1f} thread wakes/s")
    for name, python in sides:
        r = run(python, "notice", args.beside, args)
        for kind, label in (("move", "file moved"), ("log", "-wal removed")):
            times = r[kind]
            print(f"{label:12s} beside {args.beside} idle engines, {name:10s}: noticed and folded in "
                  f"median {statistics.median(times):6.1f} ms, max {max(times):6.1f} ms")
    print("load average at end:", os.getloadavg())


if __name__ == "__main__":
    main()
