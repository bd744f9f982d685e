"""How the cost of the calls about one kind grows with the number of kinds: stores of 100, 1,000
and 2,000 kinds, each kind with a property full-text schema on "$.title" and one node, measured in
one run with this build and, with --before DIR, with an earlier build as well.

The stores are built once, by this build, as one growing file copied at each size (a kind is
registered through register_fts_property_schema and gets its node in requests of 100 nodes). Each
measurement works on a fresh copy of a store, in a subprocess of its own (one SQLite copy per
process), and the builds take turns, round after round, so that a change in the machine's load
hits both. Per size and build, the median of the rounds' figures of:
  open              EngineCore.open of the copy (the first open of it, closed at once)
  resident after open, resident after a read on each pooled connection
                    the process's resident memory (VmRSS, MiB) after that open, and after
                    READERS threads then read at once, READ_ROUNDS times over, so that each of
                    the pool's connections serves a read and holds the schema it parsed for it
  search first after open
                    the search over every kind below (of a word found nowhere yet) as the first
                    call after an open: the connection parses the schema and opens every index
  first register    the first register_fts_property_schema after the open (one more kind)
  register          register_fts_property_schema of one more kind, the later ones (median of
                    --registrations)
  first write       the first submit_write of one node of an existing kind in the process, right
                    after the registrations (the writer's connection parses the schema again)
  read after register
                    a read (execute_ast of one kind, limit 5) right after a registration: a pooled
                    connection parses the schema again
  describe_kind     describe_kind of an existing kind
  search all kinds  execute_search, text_search over every kind (root kind ""), limit 10, of a word
                    that one node of the last kind holds: "error" when the call fails
  search right after register
                    the same search as the first call after a registration
  search after register
                    the same search right after a registration, once a read has parsed the schema
                    again on the connection: the statements and the indexes are prepared and
                    opened anew
  search 128 words, search 80 KB CJK, search 900 KB CJK
                    the same search of 128 distinct short words (found nowhere, so the relaxed
                    branch runs too), of 27,000 and of 300,000 unspaced ideographs (one token each);
                    an answer and a refusal (CompileError) are both timed, and which it was is
                    listed after the figures
The growth column is the figure at the largest size over the figure at the smallest.

The file size of each store is printed as it is built.

Goals: register costs the same at every size (growth near 1); every search over every kind
answers or is refused within about a second at any number of kinds, whatever its text, the first
call after an open or a registration included.

--before DIR names a folder holding an earlier build's module (_tarneldb*.so with its
_tarneldb.libs/), for instance copied from another checkout's .venv/lib/python3.11/site-packages;
it is put first on the measuring subprocess's PYTHONPATH.

    .venv/bin/python bench/kinds_bench.py [--sizes 100,1000,2000] [--rounds 3] [--registrations 5]
                                          [--before DIR] [--dir DIR]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MEASURES = ["open", "resident after open", "resident after a read on each pooled connection",
            "search first after open", "first register", "register", "first write",
            "read after register", "describe_kind", "search all kinds",
            "search right after register", "search after register", "search 128 words",
            "search 80 KB CJK", "search 900 KB CJK"]
TIMED_SEARCHES = ["search first after open", "search right after register",
                  "search after register", "search 128 words", "search 80 KB CJK",
                  "search 900 KB CJK"]
# Figures in MiB; the others are in seconds.
MEMORY = {"resident after open", "resident after a read on each pooled connection"}
# The engine's read pool holds four connections; that many threads read at once, a few times over,
# so that every connection serves one (a read parses the schema first, long enough to overlap).
READERS = 4
READ_ROUNDS = 3
SEARCH_TEXTS = {"search 128 words": " ".join(f"q{i}" for i in range(128)),
                "search 80 KB CJK": "\u4e2d" * 27_000,
                "search 900 KB CJK": "\u4e2d" * 300_000}


def load():
    one, five, _ = os.getloadavg()
    return f"load average {one:.2f} {five:.2f}"


def resident_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


def read_on_every_pooled_connection(core, ast):
    """READERS threads read at once, READ_ROUNDS times over; a failed read fails the round."""
    import threading

    failures = []

    def read(barrier):
        barrier.wait()
        try:
            core.execute_ast(ast)
        except Exception as error:  # noqa: BLE001  (reported by the caller)
            failures.append(error)

    for _ in range(READ_ROUNDS):
        barrier = threading.Barrier(READERS)
        threads = [threading.Thread(target=read, args=(barrier,)) for _ in range(READERS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    if failures:
        raise failures[0]


def node(kind, n, title):
    return {"row_id": f"r-{kind}-{n}", "logical_id": f"l-{kind}-{n}", "kind": kind,
            "properties": json.dumps({"title": title})}


def grow(path, start, end):
    """Registers kinds K<start>..K<end-1> on the store at `path`, one node each."""
    import _tarneldb

    core = _tarneldb.EngineCore.open(path, "warn")
    nodes = []
    for i in range(start, end):
        core.register_fts_property_schema(f"K{i}", '["$.title"]')
        nodes.append(node(f"K{i}", 0, f"title of kind {i}"))
        if len(nodes) == 100 or i == end - 1:
            try:
                core.submit_write(json.dumps({"label": "fill", "nodes": nodes}))
            except (_tarneldb.WriterTimedOutError, _tarneldb.SqliteError):
                # Past a few thousand kinds the writer's connection parses the schema again after
                # each registration for longer than a write waits; the nodes only fill the tables.
                time.sleep(1)
            nodes = []
    core.close()


def timed_search(core, out, name, text):
    """Times a search over every kind of `text` into out[name], answered or refused."""
    import _tarneldb

    request = json.dumps({"root_kind": "", "strict_query": text, "mode": "text_search",
                          "limit": 10}, ensure_ascii=False)
    started = time.perf_counter()
    try:
        core.execute_search(request)
        outcome = "answered"
    except _tarneldb.CompileError:
        outcome = "refused"
    out[name] = time.perf_counter() - started
    out["outcome of " + name] = outcome


def measure(path, kinds, registrations):
    """One round of figures, in seconds, on the store at `path` of `kinds` kinds."""
    import _tarneldb

    out = {}
    started = time.perf_counter()
    core = _tarneldb.EngineCore.open(path, "warn")
    out["open"] = time.perf_counter() - started
    out["resident after open"] = resident_mib()
    ast = json.dumps({"root_kind": f"K{kinds // 4}", "steps": [], "final_limit": 5})
    read_on_every_pooled_connection(core, ast)
    out["resident after a read on each pooled connection"] = resident_mib()
    core.close()
    core = _tarneldb.EngineCore.open(path, "warn")
    try:
        timed_search(core, out, "search first after open", "zyzzyva")
        # The last kind's node holds the word searched for below.
        core.submit_write(json.dumps({"label": "word", "nodes": [node(f"K{kinds - 1}", 1, "zyzzyva")]}))
        times = []
        for r in range(registrations + 1):
            started = time.perf_counter()
            core.register_fts_property_schema(f"New{r}", '["$.title"]')
            times.append(time.perf_counter() - started)
        out["first register"] = times[0]
        out["register"] = statistics.median(times[1:])
        started = time.perf_counter()
        core.submit_write(json.dumps({"label": "first", "nodes": [node(f"K{kinds // 2}", 2, "again")]}))
        out["first write"] = time.perf_counter() - started
        core.execute_ast(ast)
        core.register_fts_property_schema("NewLast", '["$.title"]')
        started = time.perf_counter()
        core.execute_ast(ast)
        out["read after register"] = time.perf_counter() - started
        started = time.perf_counter()
        json.loads(core.describe_kind(f"K{kinds // 3}"))
        out["describe_kind"] = time.perf_counter() - started
        request = json.dumps({"root_kind": "", "strict_query": "zyzzyva", "mode": "text_search",
                              "limit": 10})
        started = time.perf_counter()
        try:
            hits = json.loads(core.execute_search(request))["hits"]
            out["search all kinds"] = time.perf_counter() - started if len(hits) == 1 else "wrong"
        except _tarneldb.CompileError:
            out["search all kinds"] = "refused"
        except Exception:  # the figure says so; the other figures still count
            out["search all kinds"] = "error"
        core.register_fts_property_schema("NewSearchFirst", '["$.title"]')
        timed_search(core, out, "search right after register", "zyzzyva")
        core.register_fts_property_schema("NewSearch", '["$.title"]')
        core.execute_ast(ast)
        timed_search(core, out, "search after register", "zyzzyva")
        for name, text in SEARCH_TEXTS.items():
            timed_search(core, out, name, text)
    finally:
        core.close()
    return out


def worker(args):
    if args.worker == "grow":
        grow(args.path, args.start, args.end)
        print("{}")
    else:
        print(json.dumps(measure(args.path, args.kinds, args.registrations)))


def run_worker(module_dir, *argv):
    env = dict(os.environ)
    if module_dir:
        env["PYTHONPATH"] = module_dir + os.pathsep + env.get("PYTHONPATH", "")
    done = subprocess.run([sys.executable, os.path.abspath(__file__), *argv], env=env,
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"worker {argv[:2]} failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def figure(values):
    numbers = [v for v in values if isinstance(v, float)]
    if len(numbers) < len(values):
        return next(v for v in values if not isinstance(v, float))
    return statistics.median(numbers)


def text_of(v, measure):
    if not isinstance(v, float):
        return f"{v:>12}"
    return f"{v:8.0f} MiB" if measure in MEMORY else f"{v * 1e3:9.1f} ms"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--sizes", default="100,1000,2000")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--registrations", type=int, default=5)
    ap.add_argument("--before", help="folder with an earlier build's module")
    ap.add_argument("--dir", help="where the temporary folder is made")
    ap.add_argument("--worker", choices=["grow", "measure"], help=argparse.SUPPRESS)
    ap.add_argument("--path", help=argparse.SUPPRESS)
    ap.add_argument("--start", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--end", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--kinds", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        return worker(args)

    sizes = sorted(int(s) for s in args.sizes.split(","))
    builds = [("this build", None)]
    if args.before:
        builds.insert(0, ("before", os.path.abspath(args.before)))
    print(f"kinds_bench: sizes {sizes}, {args.rounds} rounds; {load()}")
    work = tempfile.mkdtemp(prefix="kinds-bench-", dir=args.dir)
    try:
        store = os.path.join(work, "store.db")
        stores = {}
        built = 0
        for size in sizes:
            started = time.perf_counter()
            run_worker(None, "--worker", "grow", "--path", store, "--start", str(built),
                       "--end", str(size))
            print(f"  built {size} kinds in {time.perf_counter() - started:.1f} s, a file of "
                  f"{os.path.getsize(store) / 1e6:.0f} MB", flush=True)
            built = size
            stores[size] = os.path.join(work, f"kinds-{size}.db")
            shutil.copyfile(store, stores[size])
        results = {}
        for size in sizes:
            rounds = {name: [] for name, _ in builds}
            for _ in range(args.rounds):
                for name, module_dir in builds:
                    copy = os.path.join(work, "copy.db")
                    for suffix in ("", "-wal", "-shm"):
                        if os.path.exists(copy + suffix):
                            os.remove(copy + suffix)
                    shutil.copyfile(stores[size], copy)
                    rounds[name].append(run_worker(module_dir, "--worker", "measure", "--path", copy,
                                                   "--kinds", str(size), "--registrations",
                                                   str(args.registrations)))
            for name, _ in builds:
                results[(name, size)] = {m: figure([r[m] for r in rounds[name]]) for m in MEASURES}
                results[(name, size)].update(
                    {"outcome of " + m: "/".join(sorted({r["outcome of " + m] for r in rounds[name]}))
                     for m in TIMED_SEARCHES})
        for m in MEASURES:
            print(f"\n{m}")
            print(f"  {'build':<12}" + "".join(f"{f'{s} kinds':>13}" for s in sizes) + "     growth")
            for name, _ in builds:
                row = [results[(name, s)][m] for s in sizes]
                growth = (f"{row[-1] / row[0]:8.2f}x" if all(isinstance(v, float) for v in row)
                          else "        -")
                print(f"  {name:<12}" + "".join(f" {text_of(v, m)}" for v in row) + f"  {growth}")
            if len(builds) == 2:
                ratios = []
                for s in sizes:
                    before, after = results[(builds[0][0], s)][m], results[(builds[1][0], s)][m]
                    ratios.append(f"{before / after:12.2f}x" if isinstance(before, float)
                                  and isinstance(after, float) else f"{'-':>13}")
                print(f"  {'before/this':<12}" + " ".join(ratios))
        print("\nanswered or refused")
        for m in TIMED_SEARCHES:
            for name, _ in builds:
                print(f"  {m:<28} {name:<12}" + "".join(f"{results[(name, s)]['outcome of ' + m]:>13}" for s in sizes))
        print(f"\nkinds_bench: done; {load()}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
