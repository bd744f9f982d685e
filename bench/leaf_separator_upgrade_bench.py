"""What the first open by this release costs on a file whose property rows an earlier release
wrote: those rows join their leaves with a separator word, which the open rewrites to the
engine's separator (a blank, nine private-use characters, a blank) where the position rows say
the engine put one, in batches, each its own transaction, and then merges each rewritten index,
before it answers.

The store: N nodes of kind "Cmd" whose property "cmd" is indexed by a recursive path under the
"substring-trigram" preset, the costliest index to rewrite; and, with --word, as many of kind
"Note" under the default word tokenizer. Each node holds varied, realistic text of a few KB in
eight leaves: a host, a user, a shell line, its output (log lines with paths, numbers and ids),
an operator's notes (prose drawn from a vocabulary of 20,000 words by a Zipf law) and tags. The
file is then made as an earlier release left it with Python's own sqlite3 (the old word in
every stored text, the migration that lists the rewrite unrecorded; each index merged and the
file vacuumed, as compact as an earlier release could have left it), and copied once per round.

Each round times the first open (and close) of a fresh copy, the rewrite and merge included,
and notes the largest the log file grew to meanwhile (sampled every millisecond); the baseline
in the same run is a re-open of the rewritten file, which finds nothing left to do. Figures are
medians. Then the sizes: the trigram index (the bytes of its blocks) as this release wrote it
while the store was built, in the earlier file, and after the first open; the file before and
after the first open, and after a VACUUM.

    .venv/bin/python bench/leaf_separator_upgrade_bench.py [--nodes 20000] [--rounds 3]
        [--word] [--dir DIR]
"""

import argparse
import contextlib
import json
import os
import random
import shutil
import sqlite3
import statistics
import tempfile
import threading
import time

SEPARATOR = " \ue6f3\ue1b8\uf2c5\ue94d\uf61a\ueb07\ue42e\uf0d9\ue7b2 "
FORMER_SEPARATOR = " tarneldbphrasebreaksentinel "
TABLES_SQL = ("SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'fts_props_%' "
              "AND sql LIKE 'CREATE VIRTUAL TABLE%'")


def machine_load():
    one, five, _ = os.getloadavg()
    return f"load average {one:.2f} (1 min) / {five:.2f} (5 min) on {os.cpu_count()} CPUs"


class Text:
    """Varied text: words of a made-up vocabulary drawn by a Zipf law, log lines, paths, ids."""

    SYLLABLES = ["ka", "lo", "mi", "ter", "an", "sul", "ve", "dor", "pi", "ne", "ra", "tos", "bel",
                 "chi", "um", "gra", "fen", "ol", "wis", "ya", "zor", "qua", "ep", "ly", "nak"]
    COMMANDS = ["git pull origin main", "tar -xzf release.tgz", "kubectl rollout status deploy/api",
                "systemctl restart nginx", "psql -c 'vacuum analyze'", "rsync -av --delete src/ dst/",
                "docker compose up -d", "journalctl -u app --since today", "df -h /var",
                "ssh bastion uptime", "make -j8 test", "curl -fsS http://localhost:8080/health"]
    LEVELS = ["INFO", "WARN", "ERROR", "DEBUG"]

    def __init__(self, seed):
        self.rng = random.Random(seed)
        words = set()
        while len(words) < 20_000:
            words.add("".join(self.rng.choice(self.SYLLABLES)
                              for _ in range(self.rng.randint(1, 4))))
        self.words = sorted(words)
        self.rng.shuffle(self.words)
        weights = [1 / (rank + 1) for rank in range(len(self.words))]
        total = sum(weights)
        acc, self.cumulative = 0.0, []
        for w in weights:
            acc += w / total
            self.cumulative.append(acc)

    def words_of(self, n):
        return self.rng.choices(self.words, cum_weights=self.cumulative, k=n)

    def prose(self, size):
        out, length = [], 0
        while length < size:
            sentence = self.words_of(self.rng.randint(6, 18))
            sentence[0] = sentence[0].capitalize()
            s = " ".join(sentence) + self.rng.choice([".", ".", ".", "?", "!", ";"])
            out.append(s)
            length += len(s) + 1
        return " ".join(out)

    def log(self, size, i):
        out, length = [], 0
        while length < size:
            w = self.words_of(3)
            line = (f"2026-{self.rng.randint(1, 12):02d}-{self.rng.randint(1, 28):02d}T"
                    f"{self.rng.randint(0, 23):02d}:{self.rng.randint(0, 59):02d}:"
                    f"{self.rng.randint(0, 59):02d}Z {self.rng.choice(self.LEVELS)} "
                    f"/srv/{w[0]}/{w[1]}-{self.rng.randint(1, 99)}.log pid={self.rng.randint(100, 65535)}"
                    f" req={self.rng.getrandbits(48):012x} {w[2]} took {self.rng.randint(1, 9999)} ms"
                    f" node={i}")
            out.append(line)
            length += len(line) + 1
        return "\n".join(out)

    def properties(self, i):
        return {"cmd": {
            "host": f"{self.rng.choice(self.words)}-{self.rng.randint(1, 60)}.eu-west",
            "user": self.rng.choice(["deploy", "root", "ops", "ci"]) + str(self.rng.randint(1, 300)),
            "line": self.rng.choice(self.COMMANDS) + " " + " ".join(self.words_of(3)),
            "output": self.log(self.rng.randint(900, 2200), i),
            "notes": self.prose(self.rng.randint(700, 2000)),
            "tags": self.words_of(self.rng.randint(1, 3)),
        }}


def build(core, n, kind, tokenizer, text):
    core.set_fts_profile(json.dumps({"kind": kind, "tokenizer": tokenizer}))
    core.register_fts_property_schema_with_entries(json.dumps({
        "kind": kind, "entries": [{"path": "$.cmd", "mode": "recursive"}]}))
    total = 0
    for start in range(0, n, 1000):
        nodes = []
        for i in range(start, min(n, start + 1000)):
            properties = json.dumps(text.properties(i))
            total += len(properties)
            nodes.append({"row_id": f"{kind}-r{i}", "logical_id": f"{kind}-{i}", "kind": kind,
                          "properties": properties})
        core.submit_write(json.dumps({"label": "bench", "nodes": nodes}))
    return total


def connect(path):
    """A connection closed (and so its log folded in) when the block ends."""
    return contextlib.closing(sqlite3.connect(path, isolation_level=None))


def index_bytes(path):
    with connect(path) as db:
        return {t: db.execute(f"SELECT sum(length(block)) FROM {t}_data").fetchone()[0]
                for (t,) in db.execute(TABLES_SQL).fetchall()}


def make_earlier(path):
    with connect(path) as db:
        db.execute("BEGIN")
        for (table,) in db.execute(TABLES_SQL).fetchall():
            db.execute(f"UPDATE {table} SET text_content = replace(text_content, ?, ?)",
                       (SEPARATOR, FORMER_SEPARATOR))
            db.execute(f"INSERT INTO {table} ({table}) VALUES ('optimize')")
        db.execute("DELETE FROM tarnel_schema_migrations WHERE version = 26")
        db.execute("DROP TABLE fts_leaf_separator_rewrite")
        db.execute("COMMIT")
        db.execute("VACUUM")


def timed_open(path):
    """Seconds to open and close, and the largest size of the log file meanwhile."""
    from _tarneldb import EngineCore
    largest, done = [0], threading.Event()

    def watch():
        while not done.is_set():
            try:
                largest[0] = max(largest[0], os.path.getsize(path + "-wal"))
            except OSError:
                pass
            time.sleep(0.001)

    watcher = threading.Thread(target=watch)
    watcher.start()
    start = time.perf_counter()
    core = EngineCore.open(path, "warn")
    core.close()
    seconds = time.perf_counter() - start
    done.set()
    watcher.join()
    return seconds, largest[0]


def mib(n):
    return f"{n / 2**20:,.1f} MiB"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--nodes", type=int, default=20_000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--word", action="store_true")
    ap.add_argument("--dir", default=None)
    args = ap.parse_args()
    from _tarneldb import EngineCore

    print(machine_load())
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        earlier = os.path.join(tmp, "earlier.db")
        core = EngineCore.open(earlier, "warn")
        start = time.perf_counter()
        text = Text(7)
        chars = build(core, args.nodes, "Cmd", "substring-trigram", text)
        if args.word:
            build(core, args.nodes, "Note", "recall-optimized-english", text)
        core.close()
        print(f"built {args.nodes:,} nodes a kind ({chars / args.nodes:,.0f} bytes of properties "
              f"a node) in {time.perf_counter() - start:.1f} s")
        fresh_index = index_bytes(earlier)
        make_earlier(earlier)
        earlier_index = index_bytes(earlier)
        earlier_size = os.path.getsize(earlier)
        firsts, logs, agains = [], [], []
        for r in range(args.rounds):
            path = os.path.join(tmp, f"round{r}.db")
            shutil.copyfile(earlier, path)
            seconds, log_bytes = timed_open(path)
            firsts.append(seconds)
            logs.append(log_bytes)
            agains.append(timed_open(path)[0])
            with connect(path) as db:
                for (table,) in db.execute(TABLES_SQL).fetchall():
                    left = db.execute(f"SELECT count(*) FROM {table} WHERE instr(text_content, ?)"
                                      " > 0", (FORMER_SEPARATOR,)).fetchone()[0]
                    assert left == 0, (table, left)
        first, again = statistics.median(firsts), statistics.median(agains)
        kinds = 2 if args.word else 1
        print(f"first open (rewrite and merge included): {first * 1000:,.0f} ms, "
              f"{first * 1e6 / (args.nodes * kinds):,.0f} us a node; re-open {again * 1000:.1f}"
              f" ms; ratio {first / again:,.0f}; largest log {mib(statistics.median(logs))}")
        upgraded = os.path.join(tmp, "round0.db")
        after_index = index_bytes(upgraded)
        for table in sorted(after_index):
            print(f"{table}: index as written {mib(fresh_index[table])}, in the earlier file "
                  f"{mib(earlier_index[table])}, after the first open {mib(after_index[table])} "
                  f"({after_index[table] / fresh_index[table]:.2f}x as written, "
                  f"{after_index[table] / earlier_index[table]:.2f}x the earlier file's)")
        upgraded_size = os.path.getsize(upgraded)
        with connect(upgraded) as db:
            db.execute("VACUUM")
        vacuumed = os.path.getsize(upgraded)
        print(f"file: earlier {mib(earlier_size)}, after the first open {mib(upgraded_size)} "
              f"({upgraded_size / earlier_size:.2f}x), after VACUUM {mib(vacuumed)} "
              f"({vacuumed / earlier_size:.2f}x)")
    print(machine_load())


if __name__ == "__main__":
    main()
