#!/usr/bin/env python3
"""Holds the includes of src/ to the layers' order.

The layers, from the ground up: base; json, query and schema; the engine; the binding. Inside the
engine, each subsystem folder sits on a floor: api (plain request and reply types), runtime, audit
(the audit log), graph and operational, text and vector, admin (work across subsystems), and the
engine's own files at the top. A file may include headers of its own folder and of lower floors
only; folders on one floor do not include each other. The binding includes the engine's face
(engine/engine.h) and the api folder's types, nothing else of the engine.

Each engine folder but api has a face, engine/<folder>/<folder>.h, that declares or includes what
other folders may call; the headers beside it are the folder's own. Code outside a folder includes
its face only: the engine's files in src/, the tests and the benchmarks alike, except that a test
under tests/cpp/engine/<folder>/ may include the inner headers of the folder it tests. Every api
header is public.

INCLUDES_TO_GO lists the includes that still break the layers' order, INNER_INCLUDES_TO_GO those
that still reach past a face, each as "file -> included file"; the check fails on any other break,
and on an entry that no longer breaks it (so the lists only shrink). Exit status 1 on a failure,
with one line per finding.
"""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"

LAYERS = {"base": 0, "json": 1, "query": 1, "schema": 1, "engine": 2, "binding": 3}
ENGINE_FLOORS = {
    "api": 0,
    "runtime": 1,
    "audit": 2,
    "graph": 3,
    "operational": 3,
    "text": 4,
    "vector": 4,
    "admin": 5,
    "": 6,  # src/engine/*.{h,cpp}
}
BINDING_MAY_INCLUDE = re.compile(r"^engine/(engine\.h|api/[^/]+\.h)$")

INCLUDES_TO_GO: set[str] = set()

INNER_INCLUDES_TO_GO: set[str] = {
    "bench/statements.cpp -> engine/graph/grouped_read.h",
    "bench/vector_bench.cpp -> engine/runtime/sqlite.h",
    "bench/vector_bench.cpp -> engine/vector/vector_rows.h",
    "src/engine/admin/export.h -> engine/runtime/error.h",
    "src/engine/admin/integrity.cpp -> engine/text/fts_extract.h",
    "src/engine/admin/integrity.cpp -> engine/text/fts_table_shape.h",
    "src/engine/admin/integrity.h -> engine/runtime/error.h",
    "src/engine/admin/integrity.h -> engine/text/fts_extract.h",
    "src/engine/admin/introspection.h -> engine/runtime/error.h",
    "src/engine/admin/logical_id.h -> engine/runtime/admin_context.h",
    "src/engine/admin/logical_id.h -> engine/runtime/error.h",
    "src/engine/admin/provenance.cpp -> engine/text/property_fts.h",
    "src/engine/admin/provenance.cpp -> engine/vector/vector_rows.h",
    "src/engine/admin/provenance.h -> engine/runtime/error.h",
    "src/engine/admin/semantic.cpp -> engine/text/fts_extract.h",
    "src/engine/admin/semantic.h -> engine/runtime/error.h",
    "src/engine/admin_service.h -> engine/runtime/admin_context.h",
    "src/engine/admin_service.h -> engine/runtime/embedder.h",
    "src/engine/admin_service.h -> engine/runtime/error.h",
    "src/engine/admin_service.h -> engine/runtime/writer_actor.h",
    "src/engine/admin_service.h -> engine/text/fts_profile.h",
    "src/engine/admin_service.h -> engine/text/fts_schema.h",
    "src/engine/admin_service.h -> engine/text/projection_service.h",
    "src/engine/admin_service.h -> engine/text/rebuild_actor.h",
    "src/engine/audit/audit.cpp -> engine/runtime/ids.h",
    "src/engine/audit/audit.h -> engine/runtime/admin_context.h",
    "src/engine/audit/audit.h -> engine/runtime/error.h",
    "src/engine/audit/audit_purge.h -> engine/runtime/error.h",
    "src/engine/audit/graph_events.cpp -> engine/runtime/ids.h",
    "src/engine/embedders.h -> engine/runtime/embedder.h",
    "src/engine/engine.cpp -> engine/admin/logical_id.h",
    "src/engine/engine.cpp -> engine/runtime/sqlite.h",
    "src/engine/engine.h -> engine/admin/export.h",
    "src/engine/engine.h -> engine/admin/integrity.h",
    "src/engine/engine.h -> engine/admin/introspection.h",
    "src/engine/engine.h -> engine/admin/logical_id.h",
    "src/engine/engine.h -> engine/admin/provenance.h",
    "src/engine/engine.h -> engine/admin/semantic.h",
    "src/engine/engine.h -> engine/audit/audit_purge.h",
    "src/engine/engine.h -> engine/runtime/embedder.h",
    "src/engine/engine.h -> engine/runtime/error.h",
    "src/engine/engine.h -> engine/runtime/ids.h",
    "src/engine/engine.h -> engine/runtime/telemetry.h",
    "src/engine/engine_runtime.cpp -> engine/runtime/sqlite.h",
    "src/engine/engine_runtime.cpp -> engine/vector/vector_drain.h",
    "src/engine/engine_runtime.h -> engine/runtime/database_lock.h",
    "src/engine/engine_runtime.h -> engine/runtime/embedder.h",
    "src/engine/engine_runtime.h -> engine/runtime/error.h",
    "src/engine/engine_runtime.h -> engine/runtime/read_pool.h",
    "src/engine/engine_runtime.h -> engine/runtime/telemetry.h",
    "src/engine/engine_runtime.h -> engine/runtime/wal_guard.h",
    "src/engine/engine_runtime.h -> engine/runtime/writer_actor.h",
    "src/engine/engine_runtime.h -> engine/text/rebuild_actor.h",
    "src/engine/engine_runtime.h -> engine/vector/vector_projection_actor.h",
    "src/engine/graph/apply.h -> engine/runtime/error.h",
    "src/engine/graph/graph.h -> engine/runtime/error.h",
    "src/engine/graph/grouped_read.h -> engine/runtime/error.h",
    "src/engine/graph/grouped_read.h -> engine/runtime/read_pool.h",
    "src/engine/graph/resolve.h -> engine/runtime/error.h",
    "src/engine/graph/touch.h -> engine/runtime/error.h",
    "src/engine/graph/touch.h -> engine/runtime/write_turn.h",
    "src/engine/operational/collection_kind.h -> engine/runtime/error.h",
    "src/engine/operational/contract.cpp -> engine/runtime/error.h",
    "src/engine/operational/current_replay.h -> engine/runtime/error.h",
    "src/engine/operational/derived_rows.h -> engine/runtime/error.h",
    "src/engine/operational/filter_fields.cpp -> engine/runtime/error.h",
    "src/engine/operational/operational.h -> engine/runtime/admin_context.h",
    "src/engine/operational/operational.h -> engine/runtime/error.h",
    "src/engine/operational/read.h -> engine/runtime/error.h",
    "src/engine/operational/read.h -> engine/runtime/read_pool.h",
    "src/engine/operational/registry.h -> engine/runtime/error.h",
    "src/engine/operational/repair.h -> engine/runtime/admin_context.h",
    "src/engine/operational/repair.h -> engine/runtime/error.h",
    "src/engine/operational/retention.cpp -> engine/runtime/ids.h",
    "src/engine/operational/retention.cpp -> engine/runtime/write_turn.h",
    "src/engine/operational/retention.h -> engine/runtime/admin_context.h",
    "src/engine/operational/retention.h -> engine/runtime/error.h",
    "src/engine/operational/secondary_index.cpp -> engine/runtime/error.h",
    "src/engine/operational/trace.h -> engine/runtime/admin_context.h",
    "src/engine/operational/trace.h -> engine/runtime/error.h",
    "src/engine/operational/write_phase.cpp -> engine/runtime/ids.h",
    "src/engine/operational/write_phase.h -> engine/runtime/error.h",
    "src/engine/read_exec.cpp -> engine/vector/search_vector.h",
    "src/engine/read_exec.cpp -> engine/vector/vector_rows.h",
    "src/engine/read_exec.h -> engine/graph/grouped_read.h",
    "src/engine/read_exec.h -> engine/runtime/error.h",
    "src/engine/read_exec.h -> engine/runtime/read_pool.h",
    "src/engine/read_exec.h -> engine/runtime/shape_cache.h",
    "src/engine/read_side.cpp -> engine/runtime/sqlite.h",
    "src/engine/read_side.h -> engine/runtime/embedder.h",
    "src/engine/read_side.h -> engine/runtime/error.h",
    "src/engine/read_side.h -> engine/runtime/read_pool.h",
    "src/engine/read_side.h -> engine/runtime/telemetry.h",
    "src/engine/search.cpp -> engine/text/match_attribution.h",
    "src/engine/search.cpp -> engine/text/search_text.h",
    "src/engine/search.h -> engine/runtime/error.h",
    "src/engine/search.h -> engine/runtime/read_pool.h",
    "src/engine/text/fts_profile.h -> engine/runtime/error.h",
    "src/engine/text/fts_schema.h -> engine/runtime/error.h",
    "src/engine/text/fts_table_shape.h -> engine/runtime/error.h",
    "src/engine/text/match_attribution.h -> engine/runtime/error.h",
    "src/engine/text/match_attribution.h -> engine/runtime/read_pool.h",
    "src/engine/text/projection_guards.h -> engine/runtime/embedder.h",
    "src/engine/text/projection_guards.h -> engine/runtime/error.h",
    "src/engine/text/projection_rows.h -> engine/runtime/error.h",
    "src/engine/text/projection_service.cpp -> engine/runtime/sqlite.h",
    "src/engine/text/projection_service.h -> engine/runtime/error.h",
    "src/engine/text/property_fts_rebuild.h -> engine/runtime/error.h",
    "src/engine/text/rebuild_actor.cpp -> engine/runtime/sqlite.h",
    "src/engine/text/rebuild_actor.h -> engine/runtime/error.h",
    "src/engine/text/search_text.h -> engine/runtime/error.h",
    "src/engine/text/search_text.h -> engine/runtime/read_pool.h",
    "src/engine/text/text.h -> engine/runtime/admin_context.h",
    "src/engine/text/text.h -> engine/runtime/read_pool.h",
    "src/engine/text/tokenizer_strategies.h -> engine/runtime/error.h",
    "src/engine/text/tokenizer_strategies.h -> engine/runtime/read_pool.h",
    "src/engine/vector/embedding_profiles.h -> engine/runtime/embedder.h",
    "src/engine/vector/embedding_profiles.h -> engine/runtime/error.h",
    "src/engine/vector/search_vector.h -> engine/runtime/error.h",
    "src/engine/vector/search_vector.h -> engine/runtime/read_pool.h",
    "src/engine/vector/vector.h -> engine/runtime/admin_context.h",
    "src/engine/vector/vector.h -> engine/runtime/embedder.h",
    "src/engine/vector/vector.h -> engine/runtime/error.h",
    "src/engine/vector/vector.h -> engine/runtime/write_turn.h",
    "src/engine/vector/vector_drain.h -> engine/runtime/embedder.h",
    "src/engine/vector/vector_drain.h -> engine/runtime/error.h",
    "src/engine/vector/vector_drain.h -> engine/runtime/writer_actor.h",
    "src/engine/vector/vector_projection_actor.h -> engine/runtime/error.h",
    "src/engine/vector/vector_regeneration.h -> engine/runtime/error.h",
    "src/engine/vector/vector_regeneration_contract.h -> engine/runtime/embedder.h",
    "src/engine/vector/vector_regeneration_contract.h -> engine/runtime/error.h",
    "src/engine/vector/vector_rows.h -> engine/runtime/error.h",
    "src/engine/write.cpp -> engine/graph/apply.h",
    "src/engine/write.cpp -> engine/graph/resolve.h",
    "src/engine/write.h -> engine/runtime/error.h",
    "src/engine/write.h -> engine/runtime/write_turn.h",
    "src/engine/writer_work.cpp -> engine/graph/touch.h",
    "src/engine/writer_work.h -> engine/runtime/writer_actor.h",
    "tests/cpp/engine/admin/export_test.cpp -> engine/runtime/sqlite.h",
    "tests/cpp/engine/audit/audit_test.cpp -> engine/runtime/sqlite.h",
    "tests/cpp/engine/engine_runtime_test.cpp -> engine/runtime/sqlite.h",
    "tests/cpp/engine/engine_runtime_test.cpp -> engine/text/rebuild_actor.h",
    "tests/cpp/engine/fixtures/read_fixture.h -> engine/runtime/read_pool.h",
    "tests/cpp/engine/fixtures/read_fixture.h -> engine/runtime/sqlite.h",
    "tests/cpp/engine/fixtures/search_fixture.h -> engine/runtime/embedder.h",
    "tests/cpp/engine/fixtures/search_fixture.h -> engine/runtime/read_pool.h",
    "tests/cpp/engine/fixtures/search_fixture.h -> engine/runtime/sqlite.h",
    "tests/cpp/engine/fixtures/search_fixture.h -> engine/text/fts_extract.h",
    "tests/cpp/engine/fixtures/vector_fixture.h -> engine/runtime/embedder.h",
    "tests/cpp/engine/fixtures/vector_fixture.h -> engine/runtime/sqlite.h",
    "tests/cpp/engine/fixtures/write_fixture.h -> engine/runtime/sqlite.h",
    "tests/cpp/engine/fixtures/write_fixture.h -> engine/runtime/writer_actor.h",
    "tests/cpp/engine/read_exec_test.cpp -> engine/runtime/read_pool.h",
    "tests/cpp/engine/read_exec_test.cpp -> engine/text/property_fts.h",
    "tests/cpp/engine/read_exec_test.cpp -> engine/vector/search_vector.h",
    "tests/cpp/engine/read_exec_test.cpp -> engine/vector/vector_rows.h",
    "tests/cpp/engine/statement_plans_test.cpp -> engine/graph/grouped_read.h",
    "tests/cpp/engine/statement_plans_test.cpp -> engine/operational/read.h",
    "tests/cpp/engine/statement_plans_test.cpp -> engine/operational/repair.h",
    "tests/cpp/engine/statement_plans_test.cpp -> engine/operational/retention.h",
    "tests/cpp/engine/statement_plans_test.cpp -> engine/operational/trace.h",
    "tests/cpp/engine/text/fts_row_keys_test.cpp -> engine/admin/integrity.h",
    "tests/cpp/engine/text/projection_guards_test.cpp -> engine/runtime/read_pool.h",
    "tests/cpp/engine/text/projection_guards_test.cpp -> engine/runtime/sqlite.h",
    "tests/cpp/engine/text/projection_service_test.cpp -> engine/vector/vector_rows.h",
    "tests/cpp/engine/vector/vector_rows_test.cpp -> engine/text/property_fts.h",
    "tests/cpp/engine/write_test.cpp -> engine/text/fts_extract.h",
    "tests/cpp/engine/write_test.cpp -> engine/vector/vector_rows.h",
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
# The folders whose files other folders reach through a face.
FACED = {folder for folder in ENGINE_FLOORS if folder not in ("", "api")}


def engine_floor(path: str):
    rest = path[len("engine/"):]
    folder = rest.split("/")[0] if "/" in rest else ""
    return folder, ENGINE_FLOORS.get(folder)


def breaks(src: str, inc: str) -> str | None:
    src_layer, inc_layer = src.split("/")[0], inc.split("/")[0]
    if inc_layer not in LAYERS or src_layer not in LAYERS:
        return None
    if LAYERS[inc_layer] > LAYERS[src_layer]:
        return "a lower layer includes a higher one"
    if src_layer == "binding" and inc_layer == "engine" and not BINDING_MAY_INCLUDE.match(inc):
        return "the binding includes an engine header other than the face and api types"
    if src_layer == "engine" and inc_layer == "engine":
        (sf, sfl), (inf, infl) = engine_floor(src), engine_floor(inc)
        if sfl is None:
            return f"folder engine/{sf} has no floor"
        if infl is None:
            return f"folder engine/{inf} has no floor"
        if sf != inf and infl >= sfl:
            return "an engine folder includes one on its own floor or above"
    return None


def own_folder(rel: str):
    """The engine folder whose inner headers a file (path from the repository's root) may include."""
    parts = rel.split("/")
    if parts[:2] == ["src", "engine"]:
        return parts[2] if len(parts) > 3 else ""
    if parts[:3] == ["tests", "cpp", "engine"] and len(parts) > 4:
        return parts[3]
    return None


def reaches_past_face(rel: str, inc: str) -> str | None:
    parts = inc.split("/")
    if len(parts) != 3 or parts[0] != "engine" or parts[1] not in FACED:
        return None
    folder = parts[1]
    if parts[2] == f"{folder}.h" or own_folder(rel) == folder:
        return None
    return f"includes an inner header of engine/{folder}, not its face engine/{folder}/{folder}.h"


def sources():
    for top in ("src", "tests/cpp", "bench"):
        for path in sorted((ROOT / top).rglob("*")):
            if path.suffix in (".h", ".cpp"):
                yield path.relative_to(ROOT).as_posix(), path.read_text()


def main() -> int:
    failures = []
    seen, seen_inner = set(), set()
    for rel, text in sources():
        for inc in INCLUDE.findall(text):
            key = f"{rel} -> {inc}"
            why = reaches_past_face(rel, inc)
            if why is not None:
                seen_inner.add(key)
                if key not in INNER_INCLUDES_TO_GO:
                    failures.append(f"{key}: {why}")
            if not rel.startswith("src/"):
                continue
            key = f"{rel[len('src/'):]} -> {inc}"
            why = breaks(rel[len("src/"):], inc)
            if why is None:
                continue
            seen.add(key)
            if key not in INCLUDES_TO_GO:
                failures.append(f"{key}: {why}")
    for key in sorted(INCLUDES_TO_GO - seen):
        failures.append(f"{key}: no longer breaks the order; remove it from INCLUDES_TO_GO")
    for key in sorted(INNER_INCLUDES_TO_GO - seen_inner):
        failures.append(f"{key}: no longer reaches past a face; remove it from INNER_INCLUDES_TO_GO")
    for line in failures:
        print(f"check_layers: {line}")
    if not failures:
        print(f"check_layers: every include of src/ keeps the layers' order "
              f"({len(INCLUDES_TO_GO)} still to go), and every include of another engine folder "
              f"goes through its face ({len(INNER_INCLUDES_TO_GO)} still to go)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
