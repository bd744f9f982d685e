"""How the cost of the calls about one kind grows with the number of kinds: stores of 100, 1,000
and 2,000 kinds, each kind with a property full-text schema on "$.title" and one node, measured in
one run with this build and, with --before DIR, with an earlier build as well.

Each build builds its stores once, as one growing file copied at each size (a kind is
registered through register_fts_property_schema and gets its node in requests of 100 nodes), and
measures on copies of its own: an earlier build may not open a file a later one wrote, and a later
one would upgrade the earlier one's file at its first open. Each measurement works on a fresh copy
of a store, in a subprocess of its own (one SQLite copy per process), and the builds take turns,
round after round, so that a change in the machine's load hits both. Per size and build, the median of the rounds' figures of:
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
                    --registrations); each new kind has a node, as every kind of the store has
  register with entries
                    register_fts_property_schema_with_entries of one more kind, a weighted
                    scalar path and a weighted recursive one (median of --registrations)
  register in the background
                    register_fts_property_schema_async of one more kind, until its rebuild reads
                    COMPLETE (median of --registrations)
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
  register in the background, large kind
                    register_fts_property_schema_async of the store's kind Big, whose
                    --big-nodes small nodes make an index larger than one batch's share of the
                    log, until its rebuild reads COMPLETE
  write beside a rebuild under way, writes beside a rebuild under way
                    meanwhile, on another thread, submit_write of one node of Big again (an
                    upsert), back to back, while the progress is looked at every 5 ms: the median
                    of the writes that ended before it read COMPLETE ("none" when none did), and
                    how many they were
  register, large kind
                    register_fts_property_schema of Big again, with another path
The growth column is the figure at the largest size over the figure at the smallest.

Before the figures above, each build builds its own store from nothing, kinds one after another
as below, and the time its register_fts_property_schema calls took is reported per kind, for the
kinds between one size and the next ("register while building").

The file size of each store is printed as it is built.

Goals: register costs what the earlier build's does at every size, with entries and in the
background too (within 1.2x; a registration makes each connection parse the whole schema again
at its next call, so that part grows with the kinds for both builds); every search over every kind
answers or is refused within about a second at any number of kinds, whatever its text, the first
call after an open or a registration included.

--before DIR names a folder holding an earlier build's module (_tarneldb*.so with its
_tarneldb.libs/), for instance copied from another checkout's .venv/lib/python3.11/site-packages;
it is put first on the measuring subprocess's PYTHONPATH.

    .venv/bin/python bench/kinds_bench.py [--sizes 100,1000,2000] [--rounds 3] [--registrations 5]
                                          [--before DIR] [--dir DIR] [--big-nodes 20000]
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
            "search 80 KB CJK", "search 900 KB CJK", "register with entries",
            "register in the background", "register in the background, large kind",
            "write beside a rebuild under way", "writes beside a rebuild under way",
            "register, large kind"]
TIMED_SEARCHES = ["search first after open", "search right after register",
                  "search after register", "search 128 words", "search 80 KB CJK",
                  "search 900 KB CJK"]
# Figures in MiB, and counts; the others are in seconds.
MEMORY = {"resident after open", "resident after a read on each pooled connection"}
COUNTS = {"writes beside a rebuild under way"}
# The engine's read pool holds four connections; that many threads read at once, a few times over,
# so that every connection serves one (a read parses the schema first, long enough to overlap).
READERS = 4
READ_ROUNDS = 3
# The weighted entries of "register with entries".
ENTRIES = [{"path": "$.title", "mode": "scalar", "weight": 2.0},
           {"path": "$.tags", "mode": "recursive", "weight": 1.0}]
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


def node(kind, n, title, version=0):
    return {"row_id": f"r-{kind}-{n}-{version}", "logical_id": f"l-{kind}-{n}", "kind": kind,
            "properties": json.dumps({"title": title, "tags": {"a": "one", "b": "two"}}),
            "upsert": version > 0}


def wait_complete(core, kind):
    while json.loads(core.get_property_fts_rebuild_progress(kind))["state"] != "COMPLETE":
        time.sleep(0.001)


def grow(path, start, end, big_nodes):
    """Registers kinds K<start>..K<end-1> on the store at `path`, one node each (and, on a new
    store, writes the nodes of kind Big, with no schema). Returns the seconds the registrations
    took."""
    import _tarneldb

    core = _tarneldb.EngineCore.open(path, "warn")
    if start == 0:
        for first in range(0, big_nodes, 1000):
            core.submit_write(json.dumps({"label": "big", "nodes": [
                node("Big", n, f"big node {n}") for n in range(first, min(first + 1000, big_nodes))]}))
    registering = 0.0
    nodes = []
    for i in range(start, end):
        started = time.perf_counter()
        core.register_fts_property_schema(f"K{i}", '["$.title"]')
        registering += time.perf_counter() - started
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
    return registering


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


def median_time(calls):
    times = []
    for call in calls:
        started = time.perf_counter()
        call()
        times.append(time.perf_counter() - started)
    return statistics.median(times)


def big_kind(core, out, big_nodes):
    """The large kind's registrations, and the writes beside its background rebuild: a thread
    writes one node of Big after another while this one looks at the progress every 5 ms."""
    import threading

    writes = []  # (began, ended)
    stop = threading.Event()

    def write():
        for n in range(1, 1_000_000):
            if stop.is_set():
                return
            began = time.perf_counter()
            core.submit_write(json.dumps({"label": "beside", "nodes": [
                node("Big", n % big_nodes, f"big node {n} again", version=n)]}))
            writes.append((began, time.perf_counter()))

    writer = threading.Thread(target=write)
    started = time.perf_counter()
    core.register_fts_property_schema_async("Big", '["$.title"]')
    writer.start()
    try:
        while True:
            state = json.loads(core.get_property_fts_rebuild_progress("Big"))["state"]
            if state == "FAILED":
                raise RuntimeError("the rebuild of Big failed")
            if state == "COMPLETE":
                break
            time.sleep(0.005)
        done = time.perf_counter()
    finally:
        stop.set()
        writer.join()
    out["register in the background, large kind"] = done - started
    beside = [end - began for began, end in writes if end <= done]
    out["write beside a rebuild under way"] = statistics.median(beside) if beside else "none"
    out["writes beside a rebuild under way"] = float(len(beside))
    started = time.perf_counter()
    core.register_fts_property_schema("Big", '["$.title", "$.tags.a"]')
    out["register, large kind"] = time.perf_counter() - started


def measure(path, kinds, registrations, big_nodes):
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
        # The last kind's node holds the word searched for below; every new kind has a node.
        new_kinds = [f"{prefix}{r}" for r in range(registrations + 1)
                     for prefix in ("New", "NewEntries", "NewAsync")]
        core.submit_write(json.dumps({"label": "word", "nodes": [
            node(f"K{kinds - 1}", 1, "zyzzyva")] + [node(kind, 0, f"title of {kind}") for kind in new_kinds]}))
        times = []
        for r in range(registrations + 1):
            started = time.perf_counter()
            core.register_fts_property_schema(f"New{r}", '["$.title"]')
            times.append(time.perf_counter() - started)
        out["first register"] = times[0]
        out["register"] = statistics.median(times[1:])
        out["register with entries"] = median_time(
            lambda r=r: core.register_fts_property_schema_with_entries(
                json.dumps({"kind": f"NewEntries{r}", "entries": ENTRIES}))
            for r in range(registrations))

        def in_the_background(kind):
            core.register_fts_property_schema_async(kind, '["$.title"]')
            wait_complete(core, kind)

        out["register in the background"] = median_time(
            lambda r=r: in_the_background(f"NewAsync{r}") for r in range(registrations))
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
        big_kind(core, out, big_nodes)
    finally:
        core.close()
    return out


def worker(args):
    if args.worker == "grow":
        print(json.dumps({"register": grow(args.path, args.start, args.end, args.big_nodes)}))
    else:
        print(json.dumps(measure(args.path, args.kinds, args.registrations, args.big_nodes)))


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
    if measure in COUNTS:
        return f"{v:12.0f}"
    return f"{v:8.0f} MiB" if measure in MEMORY else f"{v * 1e3:9.1f} ms"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--sizes", default="100,1000,2000")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--registrations", type=int, default=5)
    ap.add_argument("--before", help="folder with an earlier build's module")
    ap.add_argument("--dir", help="where the temporary folder is made")
    ap.add_argument("--big-nodes", type=int, default=20000,
                    help="nodes of the large kind (more than one batch's 5,000)")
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
        stores = {}
        building = {}
        for name, module_dir in builds:
            store = os.path.join(work, f"store-{name.replace(' ', '-')}.db")
            built = 0
            for size in sizes:
                started = time.perf_counter()
                grown = run_worker(module_dir, "--worker", "grow", "--path", store, "--start",
                                   str(built), "--end", str(size), "--big-nodes", str(args.big_nodes))
                building[(name, size)] = grown["register"] / (size - built)
                print(f"  {name}: built {size} kinds in {time.perf_counter() - started:.1f} s "
                      f"(registering {grown['register']:.1f} s), a file of "
                      f"{os.path.getsize(store) / 1e6:.0f} MB; {load()}", flush=True)
                built = size
                stores[(name, size)] = f"{store[:-3]}-{size}.db"
                shutil.copyfile(store, stores[(name, size)])
            os.remove(store)
        print("\nregister while building (per kind, the kinds up to each size)")
        print(f"  {'build':<12}" + "".join(f"{f'{s} kinds':>13}" for s in sizes))
        for name, _ in builds:
            print(f"  {name:<12}" + "".join(f" {building[(name, s)] * 1e3:9.1f} ms" for s in sizes))
        if len(builds) == 2:
            print(f"  {'before/this':<12}" + " ".join(
                f"{building[(builds[0][0], s)] / building[(builds[1][0], s)]:12.2f}x" for s in sizes))
        results = {}
        for size in sizes:
            rounds = {name: [] for name, _ in builds}
            for _ in range(args.rounds):
                for name, module_dir in builds:
                    copy = os.path.join(work, "copy.db")
                    for suffix in ("", "-wal", "-shm"):
                        if os.path.exists(copy + suffix):
                            os.remove(copy + suffix)
                    shutil.copyfile(stores[(name, size)], copy)
                    rounds[name].append(run_worker(module_dir, "--worker", "measure", "--path", copy,
                                                   "--kinds", str(size), "--registrations",
                                                   str(args.registrations), "--big-nodes",
                                                   str(args.big_nodes)))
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
