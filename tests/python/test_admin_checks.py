"""check_integrity, check_semantics, safe_export and the introspection reports from Python: exact
JSON on clean and damaged files, exports under concurrent writes, refused destinations.

Damage is done with Python's sqlite3 while no engine has the file open, or by overwriting the
file's bytes (a torn copy, or pages damaged while an engine has the file open).
"""

import hashlib
import importlib.metadata
import json
import logging
import os
import shutil
import sqlite3
import tempfile
import threading

import pytest

from _tarneldb import EngineCore, IoError, TarnelError

ZERO_SEMANTICS = (
    '{"orphaned_chunks":0,"null_source_ref_nodes":0,"broken_step_fk":0,"broken_action_fk":0,'
    '"stale_fts_rows":0,"fts_rows_for_superseded_nodes":0,"stale_property_fts_rows":0,'
    '"orphaned_property_fts_rows":0,"mismatched_kind_property_fts_rows":0,'
    '"duplicate_property_fts_rows":0,"drifted_property_fts_rows":0,"dangling_edges":0,'
    '"orphaned_supersession_chains":0,"stale_vec_rows":0,"vec_rows_for_superseded_nodes":0,'
    '"missing_operational_current_rows":0,"stale_operational_current_rows":0,'
    '"disabled_collection_mutations":0,"orphaned_last_access_metadata_rows":0,"warnings":[]}'
)
CLEAN_INTEGRITY = (
    '{"physical_ok":true,"foreign_keys_ok":true,"missing_fts_rows":0,'
    '"missing_property_fts_rows":0,"duplicate_active_logical_ids":0,'
    '"operational_missing_collections":0,"operational_missing_last_mutations":0,"warnings":[]}'
)
CAPABILITIES = (
    '{"sqlite_vec":true,"fts_tokenizers":["recall-optimized-english","precision-optimized",'
    '"global-cjk","substring-trigram","source-code"],"embedders":{"builtin":{"available":false,'
    '"model_identity":null,"dimensions":null,"max_tokens":null}},"schema_version":26,'
    f'"tarneldb_version":"{importlib.metadata.version("tarneldb")}"}}'
)
EMPTY_QUEUE = '{"pending_incremental":0,"pending_backfill":0,"inflight":0,"failed":0,"discarded":0}'


@pytest.fixture
def db_path(tmp_path):
    return str(tmp_path / "graph.db")


def write_docs(core, count=3, source_ref="src"):
    nodes = [{"row_id": f"r{i}", "logical_id": f"doc-{i}", "kind": "Doc",
              "properties": json.dumps({"title": f"title {i}"}), "source_ref": source_ref}
             for i in range(count)]
    chunks = [{"id": f"c{i}", "node_logical_id": f"doc-{i}", "text_content": f"text number {i}"}
              for i in range(count)]
    core.submit_write(json.dumps({"label": "docs", "nodes": nodes, "chunks": chunks}))


def damage(path, *statements):
    conn = sqlite3.connect(path)
    try:
        for sql in statements:
            conn.execute(sql)
        conn.commit()
    finally:
        conn.close()


def test_checks_and_reports_on_a_clean_database(db_path):
    with EngineCore.open(db_path, "warn") as core:
        assert core.check_integrity() == CLEAN_INTEGRITY
        assert core.check_semantics() == ZERO_SEMANTICS
        write_docs(core)
        assert core.check_integrity() == CLEAN_INTEGRITY
        assert core.check_semantics() == ZERO_SEMANTICS
        assert core.capabilities() == CAPABILITIES
        assert core.current_config() == (
            '{"active_embedding_profile":null,"vec_kinds":{},"fts_kinds":{},"work_queue":'
            + EMPTY_QUEUE + "}")
        assert core.describe_kind("Nowhere") == (
            '{"kind":"Nowhere","vec":null,"fts":null,"chunk_count":0,"vec_rows":null,'
            '"embedding_identity":null}')
        assert json.loads(core.describe_kind("Doc"))["chunk_count"] == 3
    # capabilities needs no open engine.
    assert core.capabilities() == CAPABILITIES
    with pytest.raises(TarnelError, match="^engine is closed$"):
        core.check_integrity()


def test_damage_done_behind_the_engine_is_reported(db_path):
    with EngineCore.open(db_path, "warn") as core:
        write_docs(core)
        core.submit_write(json.dumps({"label": "retire", "node_retires": [
            {"logical_id": "doc-2", "source_ref": "src"}]}))
    damage(db_path,
           "DELETE FROM fts_nodes WHERE chunk_id = 'c0'",
           "INSERT INTO node_access_metadata (logical_id, last_accessed_at, updated_at) "
           "VALUES ('ghost', 1, 1)")
    with EngineCore.open(db_path, "warn") as core:
        integrity = json.loads(core.check_integrity())
        assert integrity["missing_fts_rows"] == 1
        assert integrity["warnings"] == ["missing FTS projections detected"]
        semantic = json.loads(core.check_semantics())
        # A retire through the writer takes the node's FTS rows with it; only the chain remains.
        assert semantic["warnings"] == [
            "1 logical_id(s) with all versions superseded",
            "1 last_access metadata row(s) reference missing node history",
        ]


def test_current_config_and_describe_kind_read_stored_configuration(db_path):
    EngineCore.open(db_path, "warn").close()
    damage(db_path,
           "INSERT INTO vector_index_schemas (kind, enabled, source_mode, state, created_at, "
           "updated_at) VALUES ('B', 2, 'chunks', 'fresh', 1, 7), ('A', 1, 'chunks', 'fresh', 1, 8)",
           "INSERT INTO projection_profiles (kind, facet, config_json, active_at, created_at) "
           "VALUES ('A', 'fts', '{}', 1, 1), ('B', 'fts', '{\"tokenizer\":\"trigram\"}', 1, 1)",
           "INSERT INTO fts_property_schemas (kind, property_paths_json, separator) "
           "VALUES ('B', '[\"$.title\"]', ' ')",
           "INSERT INTO vector_projection_work (chunk_id, kind, priority, state, canonical_hash, "
           "embedding_profile_id, created_at, updated_at) VALUES "
           "('c1','A',1000,'pending','h',1,1,1), ('c2','A',999,'pending','h',1,1,1), "
           "('c3','A',5,'failed','h',1,1,1), ('c4','A',5,'done','h',1,1,1)")
    with EngineCore.open(db_path, "warn") as core:
        config = core.current_config()
        assert config == (
            '{"active_embedding_profile":null,"vec_kinds":{'
            '"A":{"kind":"A","enabled":true,"source_mode":"chunks","state":"fresh",'
            '"last_error":null,"last_completed_at":null,"updated_at":8},'
            '"B":{"kind":"B","enabled":false,"source_mode":"chunks","state":"fresh",'
            '"last_error":null,"last_completed_at":null,"updated_at":7}},'
            '"fts_kinds":{"A":{"kind":"A","tokenizer":"","property_schema_present":false},'
            '"B":{"kind":"B","tokenizer":"trigram","property_schema_present":true}},'
            '"work_queue":{"pending_incremental":1,"pending_backfill":1,"inflight":0,'
            '"failed":1,"discarded":0}}')
        described = json.loads(core.describe_kind("B"))
        assert described["vec"]["enabled"] is False
        assert described["fts"] == {"kind": "B", "tokenizer": "trigram",
                                    "property_schema_present": True}
        assert described["vec_rows"] is None


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def test_safe_export_copies_everything_while_another_thread_writes(db_path, tmp_path):
    dest = str(tmp_path / "exports" / "copy.db")
    with EngineCore.open(db_path, "warn") as core:
        write_docs(core, count=200)
        stop = threading.Event()
        written = []

        def keep_writing():
            i = 0
            while not stop.is_set():
                core.submit_write(json.dumps({"label": "w", "nodes": [
                    {"row_id": f"w{i}", "logical_id": f"w-{i}", "kind": "Live",
                     "properties": "{}", "source_ref": "w"}]}))
                written.append(i)
                i += 1

        t = threading.Thread(target=keep_writing)
        t.start()
        try:
            text = core.safe_export(dest, False)
        finally:
            stop.set()
            t.join()
        manifest = json.loads(text)
        assert list(manifest) == ["exported_at", "sha256", "schema_version", "protocol_version",
                                  "page_count"]
        with open(dest + ".export-manifest.json") as f:
            assert f.read() == text
        assert manifest["sha256"] == sha256_of(dest)
        assert manifest["schema_version"] == 26 and manifest["protocol_version"] == 1
    conn = sqlite3.connect(dest)
    try:
        assert conn.execute("PRAGMA integrity_check").fetchone() == ("ok",)
        assert conn.execute("PRAGMA page_count").fetchone()[0] == manifest["page_count"]
        assert conn.execute("SELECT count(*) FROM nodes WHERE kind = 'Doc'").fetchone()[0] == 200
    finally:
        conn.close()
    with EngineCore.open(dest, "warn") as copy:
        assert copy.check_integrity() == CLEAN_INTEGRITY


def test_safe_export_with_a_checkpoint_succeeds_while_another_thread_writes(db_path, tmp_path,
                                                                           caplog):
    # The engine's own writer is no reader: a full checkpoint must wait for its turn between two
    # of its writes instead of being refused as blocked by readers.
    with EngineCore.open(db_path, "warn") as core:
        write_docs(core, count=20)
        stop = threading.Event()

        def keep_writing():
            i = 0
            while not stop.is_set():
                core.submit_write(json.dumps({"label": "w", "nodes": [
                    {"row_id": f"w{i}", "logical_id": f"w-{i % 50}", "kind": "Live",
                     "properties": "{}", "source_ref": "w", "upsert": True}]}))
                i += 1

        t = threading.Thread(target=keep_writing)
        t.start()
        try:
            with caplog.at_level(logging.INFO, logger="tarneldb_engine.admin.provenance"):
                for n in range(10):
                    manifest = json.loads(core.safe_export(str(tmp_path / f"copy-{n}.db"), True))
                    assert manifest["sha256"] == sha256_of(str(tmp_path / f"copy-{n}.db"))
        finally:
            stop.set()
            t.join()
        completed = [r for r in caplog.records if r.name == "tarneldb_engine.admin.provenance"
                     and r.getMessage().startswith("safe_export: wal checkpoint completed")]
        assert len(completed) == 10


def test_safe_export_refuses_the_live_files_and_bad_arguments(db_path, tmp_path, caplog):
    with EngineCore.open(db_path, "warn") as core:
        write_docs(core)
        for dest in (db_path, db_path + "-wal", db_path + "-shm"):
            with pytest.raises(TarnelError, match="is the live database"):
                core.safe_export(dest, False)
        with pytest.raises(TypeError):
            core.safe_export(tmp_path / "x.db", False)
        assert not os.path.exists(tmp_path / "x.db")
        with caplog.at_level(logging.INFO, logger="tarneldb_engine.admin.provenance"):
            core.safe_export(str(tmp_path / "cp.db"), True)
        messages = [r.getMessage() for r in caplog.records
                    if r.name == "tarneldb_engine.admin.provenance"]
        assert messages[0] == "safe_export: wal checkpoint started"
        assert messages[1].startswith("safe_export: wal checkpoint completed")
        assert json.loads(core.check_integrity())["physical_ok"] is True


def listing(root):
    return sorted(os.path.relpath(os.path.join(d, n), root)
                  for d, dirs, files in os.walk(root) for n in dirs + files)


def test_safe_export_destinations_that_cannot_hold_a_copy_raise_io_error(tmp_path):
    live = tmp_path / "live"
    live.mkdir()
    out = tmp_path / "out"
    out.mkdir()
    os.symlink(out / "loop-a", out / "loop-b")
    os.symlink(out / "loop-b", out / "loop-a")
    (out / "a-dir").mkdir()
    long_name = "x" * 300
    cases = [
        str(out / long_name),                        # name too long for the file system
        str(out / "new" / "deeper" / long_name),     # the same below directories still to make
        str(out / "new" / long_name / "copy.db"),    # a directory name too long
        str(out / "loop-a"),                         # a symbolic-link loop
        str(out / "loop-a" / "copy.db"),             # a loop on the way
        str(out / "a-dir"),                          # a directory
    ]
    with EngineCore.open(str(live / "graph.db"), "warn") as core:
        write_docs(core)
        before = listing(out)
        for dest in cases:
            with pytest.raises(IoError) as raised:
                core.safe_export(dest, False)
            assert dest in str(raised.value) or os.path.dirname(dest) in str(raised.value), dest
            assert listing(out) == before, dest
        assert json.loads(core.check_integrity())["physical_ok"] is True


def path_of_length(parent, total, name="copy.db"):
    """A path of `total` bytes under `parent`: folders of at most 100 bytes, then `name`."""
    path, fill = parent + "/", total - len(parent) - 1 - len(name)
    while fill > 0:
        size = min(100, fill - 1)
        if fill - size - 1 == 1:
            size -= 1  # no folder of an empty name
        path += "d" * size + "/"
        fill -= size + 1
    return path + name


def test_safe_export_names_too_long_for_a_file_of_the_export_raise_io_error(tmp_path):
    # The longest name an export writes is the manifest's temporary file, the copy's name and
    # ".export-manifest.json.tmp"; SQLite's journal beside the copy adds "-journal". A destination
    # that leaves no room for either is refused before anything is written. So is one whose
    # journal's full path is longer than SQLite takes (512 bytes).
    out = os.path.realpath(tmp_path / "out")
    os.mkdir(out)
    room = os.pathconf(out, "PC_NAME_MAX") - len(".export-manifest.json.tmp")
    cases = [(out + "/" + "x" * n, n <= room) for n in [room, room + 1, *range(247, 257)]]
    cases += [(path_of_length(out + "/a", 512 - len("-journal")), True),
              (path_of_length(out + "/b", 513 - len("-journal")), False)]
    with EngineCore.open(str(tmp_path / "live.db"), "warn") as core:
        write_docs(core)
        for dest, fits in cases:
            before = listing(out)
            if fits:
                manifest = json.loads(core.safe_export(dest, False))
                with open(dest + ".export-manifest.json") as f:
                    assert json.load(f) == manifest
                continue
            with pytest.raises(IoError) as raised:
                core.safe_export(dest, False)
            assert str(raised.value) == f"failed to create export {dest}: File name too long"
            assert listing(out) == before, len(dest)


def test_paths_with_a_nul_are_refused_before_anything_is_written(tmp_path):
    dest = str(tmp_path / "copy.db\x00.txt")
    with pytest.raises(ValueError, match="argument 'database_path': embedded null character"):
        EngineCore.open(str(tmp_path / "graph.db\x00x"), "warn")
    assert os.listdir(tmp_path) == []
    with EngineCore.open(str(tmp_path / "graph.db"), "warn") as core:
        before = listing(tmp_path)
        with pytest.raises(ValueError,
                           match="argument 'destination_path': embedded null character"):
            core.safe_export(dest, False)
        assert listing(tmp_path) == before


@pytest.mark.parametrize("live_name", ["copy.db.export-manifest.json",
                                       "copy.db.export-manifest.json.tmp"])
def test_safe_export_refuses_a_manifest_path_on_a_live_file(tmp_path, live_name):
    live = str(tmp_path / live_name)
    with EngineCore.open(live, "warn") as core:
        write_docs(core)
        with pytest.raises(TarnelError, match="the live database or one of its files"):
            core.safe_export(str(tmp_path / "copy.db"), False)
        assert not os.path.exists(tmp_path / "copy.db")
    with EngineCore.open(live, "warn") as core:
        assert json.loads(core.check_integrity())["physical_ok"] is True


def test_a_manifest_that_cannot_be_written_is_reported_with_the_unverified_copy(db_path, tmp_path):
    dest = str(tmp_path / "copy.db")
    os.mkdir(dest + ".export-manifest.json")  # the rename onto the manifest fails
    with EngineCore.open(db_path, "warn") as core:
        write_docs(core)
        with pytest.raises(IoError) as raised:
            core.safe_export(dest, False)
    assert str(raised.value) == (
        f"failed to write manifest {dest}.export-manifest.json: Is a directory; "
        f"the copy at {dest} has no manifest and is unverified")
    assert not os.path.exists(dest + ".export-manifest.json.tmp")



def overwrite(path, offset, size):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(b"\xa5" * size)


def tear(path, page):
    """Overwrites one page of a database file, as a copy torn mid-write leaves it."""
    overwrite(path, (page - 1) * 4096, 4096)


def root_page(path, name):
    conn = sqlite3.connect(path)
    try:
        return conn.execute("SELECT rootpage FROM sqlite_master WHERE name = ?", (name,)).fetchone()[0]
    finally:
        conn.close()


MALFORMED = "database disk image is malformed"


@pytest.mark.parametrize("tree, not_run", [
    # The index the duplicate count reads: that count meets the damage.
    ("idx_nodes_active_logical_id", ["duplicate_active_logical_ids not run"]),
    # A table the foreign key check reads: foreign_keys_ok cannot be claimed.
    ("steps", ["foreign key check not run"]),
])
def test_a_torn_file_is_reported_in_sqlites_words_not_raised(db_path, tree, not_run, caplog):
    with EngineCore.open(db_path, "warn") as core:
        write_docs(core, count=400)
    page = root_page(db_path, tree)
    tear(db_path, page)
    caplog.set_level(logging.CRITICAL, logger="tarneldb_engine")  # SQLite logs each corrupt page
    with EngineCore.open(db_path, "warn") as core:
        report = json.loads(core.check_integrity())
    assert report["physical_ok"] is False
    assert report["foreign_keys_ok"] is ("foreign key check not run" not in not_run)
    # SQLite's own words first: its integrity check names the damaged tree and page, and stops
    # when the damage keeps it from going on.
    assert report["warnings"][0].startswith(
        f"*** in database main ***\nTree {page} page {page}: btreeInitPage() returns error code 11")
    stopped = [w for w in report["warnings"] if w.endswith(": " + MALFORMED)]
    assert stopped == [f"{what}: {MALFORMED}" for what in ["integrity check stopped", *not_run]]
    # A count that could not be taken is 0, not a guess.
    assert report["duplicate_active_logical_ids"] == 0


NOT_A_DATABASE = "file is not a database"


@pytest.mark.parametrize("damage_at, says, reason", [
    # sqlite_master past the file's header: every statement needs the schema.
    (lambda db, version_root: overwrite(db, 100, 4096 - 100),
     f"integrity check stopped: {MALFORMED}", MALFORMED),
    # The engine's table of schema versions, which a new connection reads as it is set up.
    (lambda db, version_root: tear(db, version_root),
     "*** in database main ***\nTree {root} page {root}: btreeInitPage() returns error code 11",
     MALFORMED),
    # The header's page size.
    (lambda db, version_root: overwrite(db, 16, 2), f"integrity check stopped: {NOT_A_DATABASE}",
     NOT_A_DATABASE),
], ids=["schema", "version table", "page size"])
def test_damage_done_while_the_engine_is_open_is_reported_not_raised(
        db_path, tmp_path, damage_at, says, reason, caplog):
    backup = str(tmp_path / "backup.db")
    with EngineCore.open(db_path, "warn") as core:
        write_docs(core)
        core.safe_export(backup, True)
    version_root = root_page(db_path, "tarnel_schema_migrations")
    caplog.set_level(logging.CRITICAL, logger="tarneldb_engine")  # SQLite logs each corrupt page
    with EngineCore.open(db_path, "warn") as core:
        damage_at(db_path, version_root)
        report = json.loads(core.check_integrity())
        assert report["physical_ok"] is False
        assert report["warnings"][0] == says.format(root=version_root)  # SQLite's own words first
        assert f"schema version check not run: {reason}" in report["warnings"]
        # Only the integrity check is a report: the other calls still fail on the damage.
        with pytest.raises(TarnelError, match=reason):
            core.check_semantics()
        # Restored from the export, the file is sound again, and the check says so. Written over
        # in place: truncating a file the engine's connections map would cost a bus error.
        with open(backup, "rb") as src, open(db_path, "r+b") as dst:
            dst.write(src.read())
        assert core.check_integrity() == CLEAN_INTEGRITY


def test_a_file_that_cannot_be_read_at_all_raises_io_error():
    if os.geteuid() != 0:
        pytest.skip("needs root to run as another user, whom a file's mode can keep out")
    folder = tempfile.mkdtemp(dir="/tmp")
    try:
        os.chmod(folder, 0o777)
        pid = os.fork()
        if pid == 0:
            code = 3
            try:
                os.setgid(65534)
                os.setuid(65534)
                db = os.path.join(folder, "x.db")
                with EngineCore.open(db, "warn") as core:
                    os.chmod(db, 0)
                    try:
                        core.check_integrity()
                        code = 1
                    except IoError as e:
                        code = 0 if str(e) == (f"database {db}: unable to open database file "
                                               "(Permission denied)") else 2
                    os.chmod(db, 0o600)
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
    finally:
        shutil.rmtree(folder)
