"""Files that earlier releases wrote, opened by this one: data/earlier_0_5_6.db.gz was written by
0.5.6 through its own API, data/after_0_6_0.db.gz is that file once opened by 0.6.0
(data/make_earlier_release_files.py says how both were made). Whatever an earlier release left,
the property rows this release keeps must be the ones it writes itself from the same nodes, byte
for byte, and a search must find what the values hold and nothing else."""

import gzip
import json
import pathlib
import shutil
import sqlite3

import pytest

from _tarneldb import EngineCore

DATA = pathlib.Path(__file__).resolve().parent / "data"
FORMER_SEPARATOR = " tarneldbphrasebreaksentinel "
TABLES_SQL = ("SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'fts_props_%' "
              "AND sql LIKE 'CREATE VIRTUAL TABLE%' ORDER BY name")


def unpack(name, folder):
    path = folder / name.removesuffix(".gz")
    with gzip.open(DATA / name, "rb") as src, open(path, "wb") as out:
        shutil.copyfileobj(src, out)
    return path


def stored(path):
    """Every kind's property rows as stored (the FTS5 content table, so that no tokenizer is
    needed to read it), by node, with the kind's position rows: read after the engine closed."""
    with sqlite3.connect(path) as db:
        kinds = [k for (k,) in db.execute("SELECT kind FROM fts_property_schemas ORDER BY kind")]
        tables = [t for (t,) in db.execute(TABLES_SQL)]
        out = {}
        for kind in kinds:
            # The table of a kind is its name's slug followed by a hash: the one whose slug is
            # the kind's (no two kinds here share a slug).
            table = next(t for t in tables if t.rsplit("_", 1)[0] == "fts_props_" + kind.lower())
            rows = sorted(tuple(r[1:]) for r in db.execute(f'SELECT * FROM "{table}_content"'))
            positions = sorted(db.execute(
                "SELECT node_logical_id, start_offset, end_offset, leaf_path FROM "
                "fts_node_property_positions WHERE kind = ?", (kind,)))
            out[kind] = (rows, positions)
    return out


def leaf_texts(value):
    if isinstance(value, dict):
        return [t for v in value.values() for t in leaf_texts(v)]
    if isinstance(value, list):
        return [t for v in value for t in leaf_texts(v)]
    return [] if value is None else [str(value)]


def fresh_copy(earlier, path):
    """The earlier file's profiles, schemas and live nodes, written by this release."""
    with sqlite3.connect(earlier) as db:
        profiles = db.execute("SELECT kind, json_extract(config_json, '$.tokenizer') FROM "
                              "projection_profiles WHERE facet = 'fts'").fetchall()
        schemas = db.execute("SELECT kind, property_paths_json FROM fts_property_schemas").fetchall()
        nodes = db.execute("SELECT row_id, logical_id, kind, properties FROM nodes WHERE "
                           "superseded_at IS NULL ORDER BY rowid").fetchall()
    with EngineCore.open(str(path), "warn") as core:
        for kind, tokenizer in profiles:
            core.set_fts_profile(json.dumps({"kind": kind, "tokenizer": tokenizer}))
        core.submit_write(json.dumps({"label": "fresh", "nodes": [
            {"row_id": r, "logical_id": lid, "kind": k, "properties": p}
            for r, lid, k, p in nodes]}))
        for kind, paths in schemas:
            core.register_fts_property_schema_with_entries(json.dumps(
                {"kind": kind, "entries": json.loads(paths)["paths"]}))
    return {lid: (kind, json.loads(p)) for _, lid, kind, p in nodes}


# Five kinds per tokenizer (data/make_earlier_release_files.py): weighted recursive paths that
# nest, weighted recursive paths whose first reaches the cap on a node's text, both without
# weights, and weighted paths that do neither.
KINDS = [tok + case for tok in ("Cjk", "Trigram", "Word")
         for case in ("Capped", "Flat", "Nested", "PlainCapped", "PlainNested")]
# The kinds whose rows 0.6.0 left holding the earlier separator: weighted schemas whose recursive
# paths nest, or whose first recursive path reaches the cap.
LEFT_BY_0_6_0 = [tok + case for tok in ("Cjk", "Trigram", "Word") for case in ("Capped", "Nested")]

# The earlier separator's word, pieces of it, a phrase across two leaves and one within a value.
QUERIES = ["sent", "ase", "tar", "neldb", "phrasebreak", "tarneldbphrasebreaksentinel",
           "alpha NOT tar", "alpha NOT sent", '"gamma tarneldbphrasebreaksentinel alpha"',
           '"see tarneldbphrasebreaksentinel"']


def answers(path):
    """Each kind's answer to each query: the logical ids found, sorted."""
    out = {}
    with EngineCore.open(str(path), "warn") as core:
        for kind in KINDS:
            for text in QUERIES:
                request = {"root_kind": kind, "strict_query": text, "mode": "text_search",
                           "limit": 50}
                hits = json.loads(core.execute_search(json.dumps(request)))["hits"]
                out[kind, text] = sorted(h["node"]["logical_id"] for h in hits)
    return out


def holding(nodes, kind, text):
    """The nodes of the kind whose values hold the query's wanted part (before any NOT), read as
    one substring without case."""
    wanted = text.strip('"').split(" NOT ")[0].lower()
    return sorted(lid for lid, (k, props) in nodes.items()
                  if k == kind and any(wanted in t.lower() for t in leaf_texts(props)))


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """The earlier file after its first open by this release and the same data written by this
    release, both closed; with their rows, their answers and the live nodes."""
    folder = tmp_path_factory.mktemp("earlier")
    earlier = unpack("earlier_0_5_6.db.gz", folder)
    nodes = fresh_copy(earlier, folder / "fresh.db")
    with sqlite3.connect(earlier) as db:
        version = db.execute("SELECT max(version) FROM tarnel_schema_migrations").fetchone()[0]
    before = stored(earlier)
    with EngineCore.open(str(earlier), "warn") as core:
        drifted = json.loads(core.check_semantics())["drifted_property_fts_rows"]
    return {"version": version, "before": before, "upgraded": stored(earlier),
            "fresh": stored(folder / "fresh.db"), "nodes": nodes, "drifted": drifted,
            "upgraded_answers": answers(earlier), "fresh_answers": answers(folder / "fresh.db")}


def test_the_earlier_file_holds_the_earlier_separator_in_every_kind(files):
    assert files["version"] == 25
    assert sorted(files["before"]) == sorted(KINDS)
    for kind, (rows, _) in files["before"].items():
        assert any(FORMER_SEPARATOR in text for row in rows for text in row[1:]), kind


@pytest.mark.parametrize("kind", KINDS)
def test_the_first_open_leaves_the_rows_this_release_writes_from_the_nodes(files, kind):
    rows, positions = files["upgraded"][kind]
    assert positions == files["fresh"][kind][1]
    assert rows == files["fresh"][kind][0]


def test_the_semantic_check_finds_no_row_the_first_open_left_behind(files):
    assert files["drifted"] == 0


@pytest.mark.parametrize("kind", KINDS)
def test_the_earlier_separators_pieces_find_only_what_the_values_hold(files, kind):
    # The answers of the same data written by this release, and never a node whose values do not
    # hold what the query asks for (a value past the cap on a node's text is not searched).
    wrong = []
    for text in QUERIES:
        got, fresh = files["upgraded_answers"][kind, text], files["fresh_answers"][kind, text]
        if got != fresh or not set(got) <= set(holding(files["nodes"], kind, text)):
            wrong.append((text, got, fresh))
    assert not wrong


def test_the_files_0_6_0_left_are_mended_by_rebuilding_the_fts_projections(files, tmp_path):
    # 0.6.0's first open left these rows with the earlier separator; this release's open finds
    # nothing left to rewrite in them, and rebuild_projections("fts") writes them from the nodes.
    fresh = files["fresh"]
    after = unpack("after_0_6_0.db.gz", tmp_path)
    with EngineCore.open(str(after), "warn") as core:
        assert json.loads(core.check_semantics())["drifted_property_fts_rows"] > 0
    left = stored(after)
    assert sorted(k for k in KINDS if left[k] != fresh[k]) == sorted(LEFT_BY_0_6_0)
    assert all(any(FORMER_SEPARATOR in text for row in left[k][0] for text in row[1:])
               for k in LEFT_BY_0_6_0)
    with EngineCore.open(str(after), "warn") as core:
        core.rebuild_projections("fts")
        assert json.loads(core.check_semantics())["drifted_property_fts_rows"] == 0
    assert stored(after) == fresh
