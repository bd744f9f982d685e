// Administration across subsystems. This folder owns no table: its work reads and changes the
// tables of several subsystems at once, through their faces. It traces what one source wrote and
// takes it back (trace/excise), checks the database's integrity and the semantic consistency of
// derived rows, exports a consistent copy with its manifest, reports what the build can do and
// how a database is configured (introspection), and orchestrates the purge and restore of a
// retired logical id.
//
// Every function here takes the AdminContext of an open database and runs on a connection of
// its own from it; none of them holds state between calls, so any number of threads may call
// them at once. The report types come from the headers included below.
#pragma once

#include <string>
#include <string_view>

#include "engine/admin/export.h"
#include "engine/admin/integrity.h"
#include "engine/admin/introspection.h"
#include "engine/admin/logical_id.h"
#include "engine/admin/provenance.h"
#include "engine/admin/semantic.h"
#include "engine/api/projection_report.h"
#include "engine/runtime/runtime.h"

namespace tarnel::engine {

// ---- Provenance (provenance.cpp; the logical-id purge and restore are in logical_id.h) ----

// What `source_ref` wrote: read-only, each statement on its own.
EngineResult<TraceReport> trace_source(const AdminContext& context, std::string_view source_ref);
// Takes back what `source_ref` wrote in one immediate transaction and records "excise_source";
// returns the source's trace read afresh after the commit (an error of that read comes after a
// committed excision).
EngineResult<TraceReport> excise_source(const AdminContext& context, std::string_view source_ref);

// ---- Checks (integrity.cpp, semantic.cpp): read-only, on their own connection ----

EngineResult<IntegrityReport> check_integrity(const AdminContext& context);
EngineResult<SemanticReport> check_semantics(const AdminContext& context);

// ---- Export (export.cpp) ----

// A consistent copy of the database at `destination_path` and its manifest beside it. Refuses
// the database's own files as the destination.
EngineResult<SafeExportManifest> safe_export(const AdminContext& context,
                                             const std::string& destination_path,
                                             bool force_checkpoint);

// ---- Introspection (introspection.cpp) ----

// The build's fixed facts: no database needed.
Capabilities capabilities();
EngineResult<CurrentConfig> current_config(const AdminContext& context);
EngineResult<KindDescription> describe_kind(const AdminContext& context, const std::string& kind);

// ---- Projection rebuild (projection_rebuild.cpp) ----

// Fts: chunk FTS, then property FTS (text); Vec: the vector clean-up (vector); All: the three in
// that order, on one connection of its own. Each step commits on its own; the first failure ends
// the call (earlier steps stay committed). Logs "projection rebuild started" and "projection
// rebuild completed".
EngineResult<ProjectionRepairReport> rebuild_projections(const AdminContext& context,
                                                         ProjectionTarget target);

}  // namespace tarnel::engine
