"""Writes the database files of tests/python/test_earlier_release_files.py with the releases that
wrote them, through their public API, so that every table holds what those releases' own code
put there (nothing is edited by hand).

earlier_0_5_6.db.gz: a file written by 0.5.6 (schema 25), the last release that joined the leaves
of a node's property text with the word " tarneldbphrasebreaksentinel ". For each of three
tokenizers (the "substring-trigram" and "global-cjk" presets, and the default word tokenizer when
no profile is set) it holds five kinds, each a handful of nodes:
  - {Tok}Nested: weighted recursive paths $.doc and $.doc.inner, the second inside the first;
  - {Tok}Capped: weighted recursive paths $.body and $.extra, where $.body of one node passes the
    64 KiB the engine keeps of a recursive walk's text;
  - {Tok}PlainNested and {Tok}PlainCapped: the same paths without weights;
  - {Tok}Flat: weighted paths that neither nest nor reach the cap.
Half of each kind's nodes are written before its schema is registered (registration fills its
table) and half after (the writer fills it), and one node is written again with other values.

after_0_6_0.db.gz: that file once opened and closed by 0.6.0, the first release of schema 26,
whose first open rewrote the separators it could place and left the rest.

To regenerate (each step writes into this folder):
  1. the earlier release: git worktree add ../earlier 802dd56 (0.5.6, the parent of the
     commit that changed the separator); copy third_party/ into it; in it run
     bash scripts/setup.sh (the module only); then
     ../earlier/.venv/bin/python tests/python/data/make_earlier_release_files.py earlier
  2. 0.6.0: a checkout of ff834a1 set up the same way, then
     <its .venv>/bin/python tests/python/data/make_earlier_release_files.py upgrade
Each step checks the version of the module that runs it.
"""

import gzip
import json
import pathlib
import shutil
import sys
import tempfile

import _tarneldb
from _tarneldb import EngineCore

HERE = pathlib.Path(__file__).resolve().parent
EARLIER = HERE / "earlier_0_5_6.db.gz"
AFTER_0_6_0 = HERE / "after_0_6_0.db.gz"

TOKENIZERS = {"Trigram": "substring-trigram", "Word": None, "Cjk": "global-cjk"}

# Words that hold none of the earlier separator's fragments, for the long values.
FILLER_WORDS = ["alpha", "beta", "gamma", "delta", "omega", "budget", "review", "quarterly",
                "numbers", "lorem", "ipsum", "dolor", "amet", "vivid", "ocean", "lunch"]
FRAGMENTS = ["tar", "ase", "sent", "neldb", "rea", "ent", "ine", "phr", "bre", "tin"]


def filler(seed, size):
    words, i = [], seed
    while sum(len(w) + 1 for w in words) < size:
        words.append(FILLER_WORDS[(i * 7 + len(words) * 3) % len(FILLER_WORDS)])
        i += 1
    text = " ".join(words)
    assert not any(f in text for f in FRAGMENTS)
    return text


# (logical id, properties, written after the registration)
NESTED_NODES = [
    ("n1", {"doc": {"title": "alpha report", "inner": {"a": "beta notes", "b": "gamma"}}}, False),
    ("n2", {"doc": {"title": "alpha only"}}, False),
    ("n3", {"doc": {"title": "tar -xzf a.tgz", "inner": {"x": "alpha"}}}, False),
    ("n4", {"doc": {"title": "see tarneldbphrasebreaksentinel here",
                    "inner": {"a": "alpha", "b": "omega"}}}, True),
    ("n5", {"doc": {"inner": {"a": "email sent", "b": "phase two"}, "z": "東京タワー"}}, True),
    ("n6", {"doc": {"title": "vivid", "inner": {"deep": {"k": "lunch"}, "j": ["ocean", 3]}}},
     True),
]
NESTED_AGAIN = ("n2", {"doc": {"title": "alpha again", "inner": {"a": "delta"}}})

CAPPED_NODES = [
    ("c1", {"body": {f"p{i}": filler(i, 8000) for i in range(9)},
            "extra": {"a": "alpha", "b": "gamma"}}, False),
    ("c2", {"body": {"a": "review", "b": "numbers"}, "extra": {"a": "tar -czf b.tgz",
                                                               "b": "alpha"}}, False),
    ("c3", {"body": {f"p{i}": filler(i + 20, 8000) for i in range(9)},
            "extra": {"a": "omega", "b": "email sent", "c": "alpha"}}, True),
    ("c4", {"body": {"a": "lunch"}, "extra": {"a": "ocean"}}, True),
]
CAPPED_AGAIN = ("c4", {"body": {"a": "lunch", "b": "vivid"}, "extra": {"a": "ocean",
                                                                       "b": "phase"}})

FLAT_NODES = [
    ("f1", {"title": "alpha", "body": {"a": "beta", "b": "gamma"}, "tag": {"x": "omega"}}, False),
    ("f2", {"title": "tar", "body": {"a": "email sent", "b": "alpha"}, "tag": {"x": "y"}}, True),
    ("f3", {"title": "vivid", "body": {"a": "phase", "b": "lunch", "c": "alpha"}}, True),
]
FLAT_AGAIN = ("f1", {"title": "alpha", "body": {"a": "beta", "b": "delta"}, "tag": {"x": "z"}})


def recursive(path, weight=None):
    entry = {"path": path, "mode": "recursive"}
    if weight is not None:
        entry["weight"] = weight
    return entry


# case -> (entries, nodes, the node written again)
CASES = {
    "Nested": ([recursive("$.doc", 1.0), recursive("$.doc.inner", 3.0)], NESTED_NODES,
               NESTED_AGAIN),
    "Capped": ([recursive("$.body", 1.0), recursive("$.extra", 2.0)], CAPPED_NODES, CAPPED_AGAIN),
    "PlainNested": ([recursive("$.doc"), recursive("$.doc.inner")], NESTED_NODES, NESTED_AGAIN),
    "PlainCapped": ([recursive("$.body"), recursive("$.extra")], CAPPED_NODES, CAPPED_AGAIN),
    "Flat": ([{"path": "$.title", "mode": "scalar", "weight": 2.0}, recursive("$.body", 1.0),
              recursive("$.tag", 0.5)], FLAT_NODES, FLAT_AGAIN),
}


def write(core, kind, nodes, upsert=False):
    core.submit_write(json.dumps({"label": "earlier", "nodes": [
        {"row_id": f"{kind}-{lid}-{int(upsert)}", "logical_id": f"{kind}-{lid}", "kind": kind,
         "properties": json.dumps(props), "upsert": upsert} for lid, props in nodes]}))


def write_earlier(path):
    with EngineCore.open(str(path), "warn") as core:
        assert json.loads(core.capabilities())["schema_version"] == 25
        for tok, tokenizer in TOKENIZERS.items():
            for case, (entries, nodes, again) in CASES.items():
                kind = tok + case
                if tokenizer:
                    core.set_fts_profile(json.dumps({"kind": kind, "tokenizer": tokenizer}))
                write(core, kind, [(lid, p) for lid, p, after in nodes if not after])
                core.register_fts_property_schema_with_entries(json.dumps(
                    {"kind": kind, "entries": entries}))
                write(core, kind, [(lid, p) for lid, p, after in nodes if after])
                write(core, kind, [again], upsert=True)


def pack(path, target):
    with open(path, "rb") as src, gzip.GzipFile(target, "wb", mtime=0) as out:
        shutil.copyfileobj(src, out)


def main(step):
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "file.db"
        if step == "earlier":
            assert _tarneldb.__version__ == "0.5.6", _tarneldb.__version__
            write_earlier(path)
            pack(path, EARLIER)
        elif step == "upgrade":
            assert _tarneldb.__version__ == "0.6.0", _tarneldb.__version__
            with gzip.open(EARLIER, "rb") as src, open(path, "wb") as out:
                shutil.copyfileobj(src, out)
            with EngineCore.open(str(path), "warn") as core:
                assert json.loads(core.capabilities())["schema_version"] == 26
            pack(path, AFTER_0_6_0)
        else:
            raise SystemExit("usage: make_earlier_release_files.py earlier|upgrade")
        # A clean close leaves no log beside the file.
        assert not pathlib.Path(str(path) + "-wal").exists() or \
            pathlib.Path(str(path) + "-wal").stat().st_size == 0


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "")
