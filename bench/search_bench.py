"""Search latency of EngineCore.execute_search and of a raw-vector query through execute_ast,
against the bare FTS5 and vec0 queries on the same file.

Text: N chunks of generated English text (one per "Document" node, word frequencies falling off
like natural text). For a selective term, a broad term and a two-term query, times execute_search
(mode "text_search", limit 10, json.loads of the result included) against the bare
"SELECT ... FROM fts_nodes WHERE fts_nodes MATCH ? ORDER BY bm25(fts_nodes) LIMIT ?" with rows
turned into dicts, and against the statement one would write by hand for the same reply columns
(ids, kind, snippet, score) and the same filters. Goals: the broad term within 1.1x of the bare
FTS5 ids, the selective term and the two terms within 1.1x of the same-columns statement. Then
1,000 random text searches give the engine's p50 and p99 latency.

Filtered text: a second file of F documents (60,000 by default) of one chunk of 40 words each, drawn
with Zipf weights, with the properties "pkg" (one of 700 values) and "team" ("red" for one document in
four). For the commonest word, a common word (in about 60% of the chunks) and a rare word (a few
hundred chunks), limits 10 and 200, and the filters none (the root kind alone), "pkg" equal to one value
and "team" equal to "red" (both filter_json_fused_text_eq), times execute_search against the bare filtered
statement: the FTS matches joined to their live nodes of the kind, the same json_extract filter, ranked
by bm25, the same limit. Goal: every filtered case within 1.2x (--filtered-only runs this part alone).

Vectors: V vectors of D dimensions, written as explicit vectors of "Passage" chunks. Times a
raw-vector KNN query through execute_ast (limit 10) against the bare vec0 "MATCH ... LIMIT" (or,
on a SQLite older than 3.41, the equivalent "MATCH ... AND k = ?") query. Raw-vector search needs
an active embedding profile and an enabled vector index for the kind; they are made with
configure_embedding / configure_vec_kind when the module has them. Otherwise the vector part is
skipped, unless --seed-vector-config asks to write those two rows directly through sqlite3 while
the engine is closed. Goal: within 1.05x of bare vec0.

The baseline runs in a separate process on the same file, under a Python whose sqlite3 can load
extensions (vec0.so is loaded from the module's _tarneldb.libs/), on a libsqlite3 built from the
engine's own amalgamation (baseline_sqlite.py); rounds alternate between the two sides.

    .venv/bin/python bench/search_bench.py [--chunks 100000] [--vectors 20000] [--dim 384]
                                           [--rounds 5] [--budget 0.5] [--seed-vector-config]
                                           [--filter-docs 60000] [--filtered-only | --skip-filtered]
"""

import argparse
import json
import math
import os
import random
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

import baseline_sqlite

READER_PRAGMAS = ("PRAGMA foreign_keys = ON", "PRAGMA busy_timeout = 5000", "PRAGMA temp_store = MEMORY",
                  "PRAGMA mmap_size = 3000000000")

# Common English words, roughly in order of frequency; the generator draws them with Zipf weights.
VOCAB = """the of and to in is was that for it with as his on be at by had are but from or have an
they which one you were her all she there would their we him been has when who will more no if out so
said what up its about into than them can only other new some could time these two may then do first
any my now such like our over man me even most made after also did many before must through back years
where much your way well down should because each just those people how too little state good very make
world still own see men work long get here between both life being under never day same another know
while last might us great old year off come since against go came right used take three states himself
few house use during without again place american around however home small found thought went say part
once general high upon school every does got united left number course war until always away something
fact though water less public put think almost hand enough far took head yet government system better
set told nothing night end why called didn find look asked later point knew city next program business
give group toward young days let room president side social given present several order national second
possible rather per face among form important often things looked early white case become large big need
four within felt children along saw best church ever least power development thing light seemed family
interest want members mind country area others done turned although open god service problem certain kind
different thus began door help means sense whole matter perhaps itself york times human law line above name
example action company hands local show whether five history gave today either act feet across taken past
quite anything seen having death week experience body word half really field am car words already themselves
information tell college shall money period held keep sure free real probably seems behind cannot miss
political air question making office brought whose special heard major problems ago became federal moment
study available known result street economic boy position reason change south board individual job areas
society west close turn love community true court force full seem wife future age voice center woman control
common policy necessary following front sometimes six girl clear further land run students provide feel party
able mother music education university child effect level stood military short town morning total outside
rate figure class art century washington north usually plan leave therefore evidence top million sound black
strong hard various says believe type value play surface soon mean near lines table peace modern tax road red
book personal process situation minutes increase idea english alone women gone nor amount doing age""".split()


# Uncommon words: about one chunk in twenty carries one of them, so each names a small set of
# chunks, as a specific search term does.
RARE = """quartz zephyr lantern glacier harbor meadow falcon orchard saffron cobalt granite velvet
compass beacon tundra canyon walnut juniper marble thistle pewter ember lagoon prairie crimson
sapphire tamarind willow osprey heron basalt cedar fjord gazelle hazel indigo jasmine kestrel
lichen magnolia nutmeg obsidian pelican quince raven sorrel topaz umber vervain wren yarrow
zinnia amber bramble cinder dune egret fern garnet hollow iris jade kelp lotus mica nectar opal
plume quill reed sage tallow urchin vale wisp alder birch clover dahlia elm finch gorse heath
ivy jay kite larch moss newt oak pine quail rush spruce teal""".split()


def machine_load():
    one, five, _ = os.getloadavg()
    return f"load average {one:.2f} (1 min) / {five:.2f} (5 min) on {os.cpu_count()} CPUs"


def render_fts5(terms):
    # The engine renders every term as a double-quoted FTS5 string joined by blanks (implicit AND).
    return " ".join('"' + t.replace('"', '""') + '"' for t in terms)


# ---- baseline worker: a separate process that owns the sqlite3 connection ----

def worker(db_path, vec0_path):
    conn = sqlite3.connect(db_path, isolation_level=None, check_same_thread=False)
    for pragma in READER_PRAGMAS:
        conn.execute(pragma)
    vec_error = None
    if vec0_path:
        try:
            conn.enable_load_extension(True)
            conn.load_extension(vec0_path)
            conn.enable_load_extension(False)
        except Exception as e:  # reported with the first vector request
            vec_error = f"{type(e).__name__}: {e}"
    print(json.dumps({"ready": True, "sqlite": sqlite3.sqlite_version, "vec_error": vec_error}), flush=True)
    for line in sys.stdin:
        q = json.loads(line)
        if q["kind"] == "fts":
            sql = ("SELECT chunk_id, node_logical_id, bm25(fts_nodes) FROM fts_nodes WHERE fts_nodes MATCH ?1 "
                   "ORDER BY bm25(fts_nodes) LIMIT ?2")
            binds = [q["match"], q["limit"]]
            convert = lambda rows: [{"chunk_id": c, "node_logical_id": n, "score": -s} for c, n, s in rows]
        elif q["kind"] == "sql":
            sql, binds = q["sql"], q["binds"]
            convert = lambda rows: [list(r) for r in rows]
        elif q["kind"] == "scalar":
            try:
                row = conn.execute(q["sql"], q["binds"]).fetchone()
                print(json.dumps({"value": row[0] if row else None}), flush=True)
            except sqlite3.Error as e:
                print(json.dumps({"value": None, "error": f"{type(e).__name__}: {e}"}), flush=True)
            continue
        else:  # vec
            if vec_error:
                print(json.dumps({"error": vec_error}), flush=True)
                continue
            sql = q["sql"]
            binds = [q["vector"], q["limit"]]
            convert = lambda rows: [{"chunk_id": c, "distance": d} for c, d in rows]
        secs, result = [], None
        try:
            for _ in range(q["iters"]):
                t0 = time.perf_counter()
                result = convert(conn.execute(sql, binds).fetchall())
                secs.append(time.perf_counter() - t0)
        except sqlite3.Error as e:
            print(json.dumps({"error": f"{type(e).__name__}: {e}"}), flush=True)
            continue
        print(json.dumps({"secs": secs, "result": result}), flush=True)


def can_load_extensions(python):
    probe = "import sqlite3; sqlite3.connect(':memory:').enable_load_extension(True)"
    try:
        return subprocess.run([python, "-c", probe], capture_output=True, timeout=30).returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


def pick_baseline_python(requested):
    if requested:
        return requested
    for candidate in (sys.executable, "/usr/bin/python3.11", "/usr/bin/python3"):
        if os.path.exists(candidate) and can_load_extensions(candidate):
            return candidate
    return sys.executable  # text search still runs; the vector baseline reports why it cannot


class Baseline:
    def __init__(self, python, db_path, vec0_path):
        self.proc = subprocess.Popen([python, os.path.abspath(__file__), "--worker", db_path, vec0_path or ""],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     env=baseline_sqlite.baseline_env())
        self.info = json.loads(self.proc.stdout.readline())
        baseline_sqlite.check_versions(self.info["sqlite"])

    def ask(self, query):
        self.proc.stdin.write(json.dumps(query) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("baseline worker ended")
        return json.loads(line)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


# ---- building the file ----

def zipf_sampler(rng, s):
    weights = [1.0 / (r + 1) ** s for r in range(len(VOCAB))]
    return lambda k: rng.choices(VOCAB, weights=weights, k=k)


def build_text(core, n_chunks, words, batch, rng, rare_share=0.05, rare_words=RARE,
               properties=lambda i: {"rank": i}):
    """n_chunks "Document" nodes of one chunk of `words` Zipf-drawn words each, one chunk in
    1/rare_share with one word replaced by one of `rare_words`; returns each word's chunk count."""
    draw = zipf_sampler(rng, 1.07)
    df = {}
    for first in range(0, n_chunks, batch):
        nodes, chunks = [], []
        for i in range(first, min(first + batch, n_chunks)):
            text_words = draw(words)
            if rng.random() < rare_share:
                text_words[rng.randrange(words)] = rng.choice(rare_words)
            for w in set(text_words):
                df[w] = df.get(w, 0) + 1
            lid = f"doc-{i:08d}"
            nodes.append({"row_id": f"row-{i:08d}", "logical_id": lid, "kind": "Document",
                          "properties": json.dumps(properties(i)), "source_ref": "bench/search"})
            chunks.append({"id": f"chunk-{i:08d}", "node_logical_id": lid, "text_content": " ".join(text_words)})
        core.submit_write(json.dumps({"label": f"text-{first}", "nodes": nodes, "chunks": chunks},
                                     separators=(",", ":")))
    return df


def unit_vector(rng, dim):
    v = [rng.gauss(0.0, 1.0) for _ in range(dim)]
    norm = math.sqrt(sum(x * x for x in v)) or 1.0
    return [round(x / norm, 6) for x in v]


def build_vectors(core, n_vectors, dim, batch, rng):
    for first in range(0, n_vectors, batch):
        nodes, chunks, vecs = [], [], []
        for i in range(first, min(first + batch, n_vectors)):
            lid = f"psg-{i:08d}"
            nodes.append({"row_id": f"prow-{i:08d}", "logical_id": lid, "kind": "Passage",
                          "properties": json.dumps({"rank": i}), "source_ref": "bench/search"})
            # Text that none of the text queries matches, so the bare FTS5 baseline needs no kind clause.
            chunks.append({"id": f"pchunk-{i:08d}", "node_logical_id": lid, "text_content": f"passage zz{i}"})
            vecs.append({"chunk_id": f"pchunk-{i:08d}", "embedding": unit_vector(rng, dim)})
        core.submit_write(json.dumps({"label": f"vec-{first}", "nodes": nodes, "chunks": chunks,
                                      "vec_inserts": vecs}, separators=(",", ":")))


def same_columns_sql():
    """The statement one would write by hand for the same reply columns (ids, kind, snippet, score)
    and the same filter (the root kind, active nodes), with bind 1 the match text, 2 the kind and
    3 the limit."""
    return ("SELECT f.chunk_id, c.node_logical_id, src.kind, "
            "snippet(fts_nodes, 3, '[', ']', '\u2026', 32), -bm25(fts_nodes) AS score "
            "FROM fts_nodes f JOIN chunks c ON c.id = f.chunk_id "
            "JOIN nodes src ON src.logical_id = c.node_logical_id AND src.superseded_at IS NULL "
            "WHERE fts_nodes MATCH ?1 AND src.kind = ?2 ORDER BY score DESC LIMIT ?3")


def pick_terms(df, n_chunks):
    def nearest(target):
        return min((w for w in df if len(w) > 3), key=lambda w: abs(df[w] - target))
    selective = nearest(n_chunks * 0.001)
    broad = nearest(n_chunks * 0.30)
    a, b = nearest(n_chunks * 0.05), nearest(n_chunks * 0.08)
    return [("selective term", [selective]), ("broad term", [broad]), ("two terms (AND)", [a, b])]


def timed(fn, iters):
    secs, result = [], None
    for _ in range(iters):
        t0 = time.perf_counter()
        result = fn()
        secs.append(time.perf_counter() - t0)
    return secs, result


def alternate(run, baseline, query, rounds, iters, after_round=None):
    """Times `run` and the baseline's `query`, `iters` calls each per round, the side that goes
    first alternating round by round; `after_round` runs at the end of each round."""
    e_secs, b_secs = [], []
    for r in range(rounds):
        if r % 2 == 0:
            e_secs += timed(run, iters)[0]
            b_secs += baseline.ask(dict(query, iters=iters))["secs"]
        else:
            b_secs += baseline.ask(dict(query, iters=iters))["secs"]
            e_secs += timed(run, iters)[0]
        if after_round:
            after_round()
    return e_secs, b_secs


def seed_vector_config_directly(db_path, dim, kind):
    """Stands in for configure_embedding + configure_vec_kind: one active embedding profile and one
    enabled vector index row. Only called while no engine has the file open in this process."""
    conn = sqlite3.connect(db_path, isolation_level=None)
    try:
        conn.execute("BEGIN IMMEDIATE")
        conn.execute("INSERT INTO vector_embedding_profiles (profile_name, model_identity, model_version, dimensions, "
                     "active, activated_at, created_at) VALUES ('bench-random@1', 'bench-random', '1', ?1, 1, "
                     "unixepoch(), unixepoch())", (dim,))
        conn.execute("INSERT INTO vector_index_schemas (kind, enabled, source_mode, state, created_at, updated_at) "
                     "VALUES (?1, 1, 'chunks', 'fresh', unixepoch(), unixepoch())", (kind,))
        conn.execute("COMMIT")
    finally:
        conn.close()


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--worker":
        return worker(sys.argv[2], sys.argv[3])
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--chunks", type=int, default=100000)
    ap.add_argument("--words", type=int, default=40, help="words per chunk")
    ap.add_argument("--vectors", type=int, default=20000)
    ap.add_argument("--dim", type=int, default=384)
    ap.add_argument("--limit", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--iters", type=int, default=100, help="at most this many calls per query per round")
    ap.add_argument("--budget", type=float, default=0.5,
                    help="seconds per query per round and side that decide the number of calls")
    ap.add_argument("--skip-text", action="store_true")
    ap.add_argument("--skip-vector", action="store_true")
    ap.add_argument("--filter-docs", type=int, default=60000, help="documents of the filtered-search file")
    ap.add_argument("--skip-filtered", action="store_true", help="leave out the filtered-search part")
    ap.add_argument("--filtered-only", action="store_true", help="run the filtered-search part alone")
    ap.add_argument("--seed-vector-config", action="store_true",
                    help="when the module lacks configure_embedding/configure_vec_kind, write the active "
                         "embedding profile and the enabled index row through sqlite3 with the engine closed")
    ap.add_argument("--baseline-python", help="interpreter for the baseline (its sqlite3 must load extensions)")
    ap.add_argument("--dir", help="work in this directory instead of a fresh temporary one")
    args = ap.parse_args()

    import _tarneldb

    vec0_path = os.path.join(os.path.dirname(os.path.abspath(_tarneldb.__file__)), "_tarneldb.libs", "vec0.so")
    baseline_python = pick_baseline_python(args.baseline_python)
    print(f"search_bench: {machine_load()}")
    print(f"baseline interpreter: {baseline_python}")
    if args.filtered_only:
        print_filtered(filtered_part(_tarneldb, baseline_python, args))
        print(f"done: {machine_load()}")
        return
    rng = random.Random(314)
    rows_out = []
    notes = []

    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        db_path = os.path.join(tmp, "search.db")
        core = _tarneldb.EngineCore.open(db_path, "warn", vector_dimension=args.dim)
        try:
            # How raw-vector search gets its active embedding profile and enabled index: through the
            # admin methods when the module has them, else (on request) written directly.
            has_admin = hasattr(core, "configure_embedding") and hasattr(core, "configure_vec_kind")
            vector_mode = None if args.skip_vector else "admin" if has_admin else \
                "seed" if args.seed_vector_config else None
            if not args.skip_vector and vector_mode is None:
                notes.append("vector part SKIPPED: raw-vector search needs an active embedding profile and an "
                             "enabled vector index for the kind, and this module has no configure_embedding / "
                             "configure_vec_kind; rerun with --seed-vector-config to write them directly")

            t0 = time.perf_counter()
            df = build_text(core, args.chunks, args.words, 2000, rng) if not args.skip_text else {}
            if vector_mode:
                build_vectors(core, args.vectors, args.dim, 1000, rng)
            print(f"built {0 if args.skip_text else args.chunks} text chunks and "
                  f"{args.vectors if vector_mode else 0} vectors in {time.perf_counter() - t0:.1f} s")

            if vector_mode == "admin":
                core.configure_embedding(json.dumps({"model_identity": "bench-random", "model_version": "1",
                                                     "dimensions": args.dim}))
                core.configure_vec_kind(json.dumps({"kind": "Passage", "source": "chunks"}))
            elif vector_mode == "seed":
                core.close()
                seed_vector_config_directly(db_path, args.dim, "Passage")
                core = _tarneldb.EngineCore.open(db_path, "warn", vector_dimension=args.dim)
                notes.append("vector config written directly through sqlite3 with the engine closed (the module "
                             "has no configure_embedding / configure_vec_kind yet)")
            vector_ready = vector_mode is not None

            baseline = Baseline(baseline_python, db_path, vec0_path if vector_ready else None)
            try:
                if not args.skip_text:
                    rows_out += text_part(core, baseline, df, args)
                    p50, p99, worst = p99_part(core, df, args)
                    notes.append(f"1,000 random text searches: p50 {p50 * 1e6:.0f} us, p99 {p99 * 1e6:.0f} us, "
                                 f"max {worst * 1e6:.0f} us")
                if vector_ready:
                    rows_out += vector_part(core, baseline, args, rng, notes)
            finally:
                baseline.close()
        finally:
            core.close()

    print(f"\n== search latency, median per call over {args.rounds} rounds, limit {args.limit} ==")
    print(f"{'query':<48}{'hits':>6}{'engine us':>11}{'bare us':>10}{'same-cols us':>14}{'ratio':>8}{'goal':>7}"
          f"{'same top':>10}")
    for name, hits, e, b, goal, bare, cols, same in rows_out:
        shown_cols = f"{cols * 1e6:>14.1f}" if cols is not None else f"{'-':>14}"
        print(f"{name:<48}{hits:>6}{e * 1e6:>11.1f}{bare * 1e6:>10.1f}{shown_cols}{e / b:>8.2f}{goal:>7.2f}{same:>10}")
    print("(engine: execute_search / execute_ast + json.loads; bare: the FTS5 ids or vec0 query alone through "
          "sqlite3, rows to dicts;\n same-cols: a hand-written statement returning ids, kind, snippet and score for "
          "the same filters; the ratio is against bare for the broad term and vectors, else against same-cols)")
    for name, hits, e, b, goal, *_ in rows_out:
        print(f"goal: {name} within {goal}x  ->  {e / b:.2f}x  {'MET' if e / b <= goal else 'NOT MET'}")
    for note in notes:
        print("note: " + note)
    if not args.skip_filtered:
        print_filtered(filtered_part(_tarneldb, baseline_python, args))
    print(f"done: {machine_load()}")


def text_part(core, baseline, df, args):
    out = []
    kind = "Document"
    for name, terms in pick_terms(df, args.chunks):
        match = render_fts5(terms)
        request = json.dumps({"root_kind": kind, "strict_query": " ".join(terms), "mode": "text_search",
                              "limit": args.limit})
        bare_q = {"kind": "fts", "match": match, "limit": args.limit}
        sql_q = {"kind": "sql", "sql": same_columns_sql(), "binds": [match, kind, args.limit]}
        matches = baseline.ask({"kind": "scalar", "sql": "SELECT count(*) FROM fts_nodes WHERE fts_nodes MATCH ?1",
                                "binds": [match]})["value"]
        run = lambda: json.loads(core.execute_search(request))
        warm, result = timed(run, 3)
        iters = max(3, min(args.iters, int(args.budget / max(statistics.median(warm), 1e-6))))
        bare_reply = baseline.ask(dict(bare_q, iters=3))
        baseline.ask(dict(sql_q, iters=3))
        s_secs = []
        e_secs, b_secs = alternate(run, baseline, bare_q, args.rounds, iters,
                                   lambda: s_secs.extend(baseline.ask(dict(sql_q, iters=iters))["secs"]))
        engine_ids = {h["projection_row_id"] for h in result["hits"]}
        bare_ids = {r["chunk_id"] for r in bare_reply["result"]}
        label = f"{name} '{' '.join(terms)}' ({matches} hits)"
        # A broad term is held to the bare FTS5 ids, the others to the same-columns statement.
        broad = name.startswith("broad")
        base = statistics.median(b_secs) if broad else statistics.median(s_secs)
        out.append((label, len(result["hits"]), statistics.median(e_secs), base, 1.1,
                    statistics.median(b_secs), statistics.median(s_secs),
                    "yes" if engine_ids == bare_ids else "no"))
    return out


# ---- filtered text search ----

TEAMS = ("blue", "green", "gold")


def build_filtered(core, n_docs, words, batch, rng):
    """n_docs documents of one chunk each; pkg one of 700 values, team "red" for one in four; the
    first of RARE in about one chunk in 250."""
    def properties(i):
        return {"pkg": f"pkg-{rng.randrange(700):03d}",
                "team": "red" if rng.random() < 0.25 else rng.choice(TEAMS)}
    return build_text(core, n_docs, words, batch, rng, rare_share=0.004, rare_words=RARE[:1],
                      properties=properties)


def bare_filtered_sql(with_filter):
    """The bare filtered statement: the matches joined to their live nodes of the kind, the same
    json_extract filter, ranked by bm25, the limit; bind 1 the match text, 2 the kind, 3 the limit,
    4 and 5 the filter's path and value."""
    return ("SELECT f.chunk_id, c.node_logical_id, -bm25(fts_nodes) AS score "
            "FROM fts_nodes f JOIN chunks c ON c.id = f.chunk_id "
            "JOIN nodes src ON src.logical_id = c.node_logical_id AND src.superseded_at IS NULL "
            "WHERE fts_nodes MATCH ?1 AND src.kind = ?2"
            + (" AND json_extract(src.properties, ?4) = ?5" if with_filter else "")
            + " ORDER BY score DESC LIMIT ?3")


def filtered_part(_tarneldb, baseline_python, args):
    rng = random.Random(2718)
    kind = "Document"
    out = []
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        db_path = os.path.join(tmp, "filtered.db")
        core = _tarneldb.EngineCore.open(db_path, "warn")
        try:
            t0 = time.perf_counter()
            df = build_filtered(core, args.filter_docs, args.words, 2000, rng)
            print(f"built {args.filter_docs} filtered-search documents in {time.perf_counter() - t0:.1f} s")
            n = args.filter_docs
            by_df = sorted(df, key=lambda w: -df[w])
            words = [("commonest", by_df[0]),
                     ("common", min(by_df, key=lambda w: abs(df[w] - 0.6 * n))),
                     ("rare", RARE[0])]
            filters = [("none", None), ("pkg = one value (1/700)", ("$.pkg", "pkg-123")),
                       ("team = red (1/4)", ("$.team", "red"))]
            baseline = Baseline(baseline_python, db_path, None)
            try:
                for wname, word in words:
                    match = render_fts5([word])
                    for limit in (10, 200):
                        for fname, flt in filters:
                            out.append(filtered_case(core, baseline, args, kind, word, match, limit, flt,
                                                     f"{wname} '{word}' ({df[word]})", fname))
            finally:
                baseline.close()
        finally:
            core.close()
    return out


def filtered_case(core, baseline, args, kind, word, match, limit, flt, wlabel, fname):
    filters = [] if flt is None else [{"type": "filter_json_fused_text_eq", "path": flt[0], "value": flt[1]}]
    request = json.dumps({"root_kind": kind, "strict_query": word, "mode": "text_search", "limit": limit,
                          "filters": filters})
    binds = [match, kind, limit] + ([] if flt is None else list(flt))
    sql_q = {"kind": "sql", "sql": bare_filtered_sql(flt is not None), "binds": binds}
    run = lambda: json.loads(core.execute_search(request))
    warm, result = timed(run, 3)
    bare_reply = baseline.ask(dict(sql_q, iters=3))
    iters = max(3, min(args.iters, int(args.budget / max(statistics.median(warm), 1e-6))))
    e_secs, b_secs = alternate(run, baseline, sql_q, args.rounds, iters)
    # Equal scores may come in another order from the bare statement: compare the scores in order
    # and the ids above the last score.
    e_hits = [(h["projection_row_id"], h["score"]) for h in result["hits"]]
    b_hits = [(row[0], row[2]) for row in bare_reply["result"]]
    same_scores = [round(s, 9) for _, s in e_hits] == [round(s, 9) for _, s in b_hits]
    last = e_hits[-1][1] if e_hits else None
    same_ids = {i for i, s in e_hits if s != last} == {i for i, s in b_hits if s != last}
    return (wlabel, limit, fname, len(e_hits), statistics.median(e_secs), statistics.median(b_secs),
            "yes" if same_scores and same_ids else "no")


def print_filtered(rows):
    print(f"\n== filtered text search, median per call ==")
    print(f"{'word (matching chunks)':<30}{'limit':>6}  {'filter':<26}{'hits':>5}{'engine ms':>11}{'bare ms':>9}"
          f"{'ratio':>7}{'same':>6}")
    for wlabel, limit, fname, hits, e, b, same in rows:
        print(f"{wlabel:<30}{limit:>6}  {fname:<26}{hits:>5}{e * 1e3:>11.2f}{b * 1e3:>9.2f}{e / b:>7.2f}{same:>6}")
    print("(engine: execute_search text_search with the root kind and the fused filter, json.loads included; "
          "bare: the filtered\n statement through sqlite3 on the engine's SQLite in a worker process, rows to "
          "lists; same: the same scores in order and the same ids)")
    worst = max((e / b for _, _, f, _, e, b, _ in rows if f != "none"), default=0.0)
    print(f"goal: every filtered case within 1.2x  ->  worst {worst:.2f}x  {'MET' if worst <= 1.2 else 'NOT MET'}")


def p99_part(core, df, args):
    """Latency of 1,000 random text searches (one or two terms, with and without the root kind)."""
    rng = random.Random(99)
    words = sorted(w for w in df if len(w) > 3)
    secs = []
    for i in range(1000):
        terms = rng.sample(words, rng.choice((1, 1, 2)))
        request = json.dumps({"root_kind": "Document" if i % 2 else "", "strict_query": " ".join(terms),
                              "mode": rng.choice(("text_search", "search")), "limit": rng.choice((5, 10, 25, 50))})
        t0 = time.perf_counter()
        json.loads(core.execute_search(request))
        secs.append(time.perf_counter() - t0)
    secs.sort()
    return secs[len(secs) // 2], secs[int(len(secs) * 0.99) - 1], secs[-1]


def vector_part(core, baseline, args, rng, notes):
    table = baseline.ask({"kind": "scalar", "binds": [],
                          "sql": "SELECT name FROM sqlite_master WHERE type = 'table' AND sql LIKE '%USING vec0%' "
                                 "AND lower(name) LIKE '%passage%' ORDER BY name LIMIT 1"})["value"]
    queries = [unit_vector(rng, args.dim) for _ in range(5)]
    texts = [json.dumps({"root_kind": "Passage", "steps": [{"type": "raw_vector_search", "vector": q,
                                                             "limit": args.limit}]}, separators=(",", ":"))
             for q in queries]
    vec_json = [json.dumps(q, separators=(",", ":")) for q in queries]
    if not table:
        notes.append("vector part: no vec0 table for kind Passage was found in the file")
        return []
    quoted = '"' + table.replace('"', '""') + '"'
    sql = f"SELECT chunk_id, distance FROM {quoted} WHERE embedding MATCH ?1 LIMIT ?2"
    probe = baseline.ask({"kind": "vec", "sql": sql, "vector": vec_json[0], "limit": args.limit, "iters": 1})
    if "error" in probe:
        # SQLite before 3.41 does not hand LIMIT to the virtual table; vec0 takes "k = ?" instead.
        sql = f"SELECT chunk_id, distance FROM {quoted} WHERE embedding MATCH ?1 AND k = ?2"
        probe = baseline.ask({"kind": "vec", "sql": sql, "vector": vec_json[0], "limit": args.limit, "iters": 1})
        if "error" in probe:
            notes.append(f"vector baseline could not run: {probe['error']}")
            return []
        notes.append(f"vector baseline uses 'MATCH ? AND k = ?' (baseline SQLite "
                     f"{baseline.info['sqlite']} has no KNN LIMIT); same KNN scan inside vec0")

    result = json.loads(core.execute_ast(texts[0]))
    if result.get("was_degraded"):
        notes.append("engine reported was_degraded for the raw-vector query (vector table or profile missing)")
    engine_top = [n["logical_id"].replace("psg-", "") for n in result["nodes"]]
    bare_top = [r["chunk_id"].replace("pchunk-", "") for r in probe["result"]]
    e_secs, b_secs = [], []
    warm = []
    for k in range(len(queries)):  # warm both sides
        t0 = time.perf_counter()
        json.loads(core.execute_ast(texts[k]))
        warm.append(time.perf_counter() - t0)
    per_query = max(1, min(args.iters, int(args.budget / max(statistics.median(warm), 1e-6))) // len(queries))
    for r in range(args.rounds):
        for k in range(len(queries)):
            bq = {"kind": "vec", "sql": sql, "vector": vec_json[k], "limit": args.limit, "iters": per_query}
            run = lambda: json.loads(core.execute_ast(texts[k]))
            if r % 2 == 0:
                e_secs += timed(run, per_query)[0]
                b_secs += baseline.ask(bq)["secs"]
            else:
                b_secs += baseline.ask(bq)["secs"]
                e_secs += timed(run, per_query)[0]
    label = f"raw vector KNN, {args.vectors} x {args.dim}"
    bare = statistics.median(b_secs)
    return [(label, len(result["nodes"]), statistics.median(e_secs), bare, 1.05, bare, None,
             "yes" if engine_top == bare_top else "no")]


if __name__ == "__main__":
    sys.exit(main())
