// The text subsystem: everything full-text. It owns the chunk FTS table (fts_nodes), the property
// FTS schemas (fts_property_schemas), the per-kind property FTS tables (fts_props_*) with their
// positions (fts_node_property_positions), the background rebuild's state and staging
// (fts_property_rebuild_state, fts_property_rebuild_staging), the FTS row keys (fts_row_keys) and
// the 'fts' rows of projection_profiles and projection_table_registry. Every statement on those
// tables is written in this folder; other subsystems reach them through what this header
// declares or includes: the FTS profiles and property schemas with their administration, the
// extraction of property text, the FTS rows of a write, the rebuild thread, the projection
// rebuilds, the open-time guards, what each kind's index tokenizes with now (kind_index_tokenizer),
// and the text branch of a search with its match attribution. It also owns the SQL that SQLite
// lacks for these tables: the FTS5 tokenizer "icu" (icu_tokenizer.h), the FTS5 function
// match_snippet (fts_snippet.h) and the function row_check (row_check.h), which the engine's open
// registers for the whole process (register_text_sql_extensions) before it opens a connection.
// Text reads graph tables only through graph's face, except in single statements that join them
// with its own tables (a search, a refill from nodes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api/rows.h"
#include "engine/runtime/runtime.h"
#include "engine/text/fts_extract.h"
#include "engine/text/fts_profile.h"
#include "engine/text/fts_rebuild.h"
#include "engine/text/fts_schema.h"
#include "engine/text/fts_table_memo.h"
#include "engine/text/fts_table_shape.h"
#include "engine/text/leaf_separator_rewrite.h"
#include "engine/text/match_attribution.h"
#include "engine/text/projection_guards.h"
#include "engine/text/projection_rows.h"
#include "engine/text/property_fts.h"
#include "engine/text/rebuild_actor.h"
#include "engine/text/row_check.h"
#include "engine/text/search_ranking.h"
#include "engine/text/search_text.h"
#include "engine/text/search_tokens.h"
#include "engine/text/substring_check.h"
#include "engine/text/tokenizer_strategies.h"
#include "json/record.h"

namespace tarnel::engine {

// ---- SQL extensions (sql_extensions.cpp).

// Registers the "icu" tokenizer, match_snippet and row_check as automatic extensions, once per
// process and safe from any thread, so that every connection opened afterwards, by any code of
// the process, has them; a connection opened before has none. Installs SQLite's log callback
// first, since registering initialises SQLite. Fails with SQLite's error when a registration is
// refused (and keeps failing: it is not tried again).
base::SqlStatus register_text_sql_extensions();

// ---- Administration (fts_admin.cpp). Each call checks its input first, then works on a
// connection of its own from the context.

// The kind's FTS tokenizer profile, or nullopt.
EngineResult<std::optional<FtsProfile>> get_fts_profile(const AdminContext& context,
                                                        std::string_view kind);
// Stores a preset's tokenizer (or the text itself) after the character check and a throw-away
// table made with it (check_tokenizer_builds), then reads the profile back. No audit event, no
// table change.
EngineResult<FtsProfile> set_fts_profile(const AdminContext& context, std::string_view kind,
                                         std::string_view tokenizer);

// Checks, stores and applies a property schema (separator: one space when absent); eager
// refills the kind's table at once, async leaves a PENDING rebuild and wakes the rebuild thread
// through `rebuild_client` (when there is one) after the commit. Returns the schema as stored.
EngineResult<FtsPropertySchemaRecord> register_fts_property_schema_with_entries(
    const AdminContext& context, const RebuildClient* rebuild_client, std::string_view kind,
    const std::vector<FtsPropertyPathSpec>& entries, const std::optional<std::string>& separator,
    const std::vector<std::string>& exclude_paths, FtsRegistrationMode mode);
// Plain scalar paths, no exclude paths, eager.
EngineResult<FtsPropertySchemaRecord> register_fts_property_schema(
    const AdminContext& context, const RebuildClient* rebuild_client, std::string_view kind,
    const std::vector<std::string>& paths, const std::optional<std::string>& separator);
EngineResult<std::optional<FtsPropertySchemaRecord>> describe_fts_property_schema(
    const AdminContext& context, std::string_view kind);
EngineResult<std::vector<FtsPropertySchemaRecord>> list_fts_property_schemas(
    const AdminContext& context);
EngineStatus remove_fts_property_schema(const AdminContext& context, std::string_view kind);

// ---- Projection administration (projection_admin.cpp), each on a connection of its own.

// The estimated cost of rebuilding `facet` ("fts" or "vec"); for "fts" it carries the kind's
// current tokenizer when the kind has a profile.
EngineResult<ProjectionImpact> preview_projection_impact(const AdminContext& context,
                                                         std::string_view kind,
                                                         std::string_view facet);

// ---- Reads of the property FTS rebuild's state (rebuild_progress.cpp).

// True when the kind's property FTS table is missing or empty while its first property-FTS build
// is pending, building or swapping: until it is filled, a full-text read of the kind returns
// every active node of it. Fails with Sqlite.
base::SqlResult<bool> first_property_build_awaits_rows(base::Db& db, const std::string& kind);

// The kind's row of fts_property_rebuild_state, or nullopt without one. Fails with the pool's
// error unchanged or Sqlite; moves no counter.
EngineResult<std::optional<RebuildProgress>> get_property_fts_rebuild_progress(
    ExecutionCoordinator& coordinator, std::string_view kind);

// ---- The restore of a logical id (node_property_refill.cpp).

// Rewrites the property full-text row and position rows of the active node `logical_id` of
// `kind`. Returns 1 when a row was written, 0 when the kind has no property schema, the node is
// not active or its properties yield no text (nothing is changed then).
// REQUIRES: inside the caller's transaction; the node's old row was deleted from the kind's table.
EngineResult<uint64_t> rebuild_single_node_property_fts(base::Db& db, std::string_view logical_id,
                                                        std::string_view kind);

// ---- The full-text side of the introspection reports (fts_config_reads.cpp). Each reads on the
// caller's connection and fails with Sqlite.

// One kind's 'fts' profile row.
struct FtsKindConfig {
  std::string kind;
  std::string tokenizer;  // empty when the profile names none
  bool property_schema_present = false;

  static constexpr auto json_record() {
    using T = FtsKindConfig;
    return json::record("FtsKindConfig", json::required("kind", &T::kind),
                        json::required("tokenizer", &T::tokenizer),
                        json::required("property_schema_present", &T::property_schema_present));
  }
};

// Every kind's 'fts' profile, by kind, each with whether the kind has a property schema.
EngineResult<std::vector<FtsKindConfig>> read_fts_kind_configs(base::Db& db);
// The 'fts' profile of `kind`, or nullopt; a failure to read its property schema reads as none.
EngineResult<std::optional<FtsKindConfig>> read_fts_kind_config(base::Db& db,
                                                                const std::string& kind);

// Whether `kind` has a registered property schema, read on `db` (property_schema_presence.cpp):
// a grouped read's fused filters need the kind's property projection. Fails with Sqlite.
base::SqlResult<bool> kind_has_property_schema(base::Db& db, std::string_view kind);

// ---- Text's part of the integrity and semantic checks (text_checks.cpp): counts of full-text
// rows that are missing, stale, duplicated or drifted, read on the caller's connection inside its
// read transaction (the whole check reads one snapshot).

// Chunks of live nodes without their chunk FTS row at the chunk's key. Fails with Sqlite.
base::SqlResult<uint64_t> count_missing_chunk_fts_rows(base::Db& db);

// Live nodes of kinds with a registered property schema whose properties yield property text but
// that have no row in their kind's property FTS table.
EngineResult<uint64_t> count_missing_property_fts_rows(base::Db& db);

// One warning per per-kind property FTS table whose text columns are not those its kind's schema
// calls for, in table name order: "property FTS table {name} has columns [{columns}] instead of
// [{wanted}]", both lists sorted. A table of no registered kind (left by a removed schema) calls
// for the single text_content column, the layout that a kind without a schema has everywhere.
EngineResult<std::vector<std::string>> property_fts_shape_warnings(base::Db& db);

// The kinds with a registered property schema, in row order. Fails with Sqlite.
base::SqlResult<std::vector<std::string>> property_schema_kinds(base::Db& db);

struct ChunkFtsIssueCounts {
  uint64_t stale = 0;                 // chunk FTS rows whose chunk is gone
  uint64_t for_superseded_nodes = 0;  // chunk FTS rows of logical ids without a live node
};
// The two counts, in the order of the fields. Fails with Sqlite.
base::SqlResult<ChunkFtsIssueCounts> count_chunk_fts_issues(base::Db& db);

struct PropertyFtsIssueCounts {
  uint64_t stale = 0;
  uint64_t orphaned = 0;
  uint64_t mismatched_kind = 0;  // always 0
  uint64_t duplicate = 0;
};

// Stale, orphaned and duplicate rows over every per-kind property FTS table that exists.
EngineResult<PropertyFtsIssueCounts> count_per_kind_property_fts_issues(base::Db& db);

// Property FTS rows of live nodes of registered kinds whose stored text differs from the text
// their properties give now.
EngineResult<uint64_t> count_drifted_property_fts_rows(base::Db& db);

// ---- Full-text rows written again from the graph tables (fts_refill.cpp): by an excision, a
// restore and the projection rebuilds. Each runs inside the caller's transaction and fails with
// Sqlite.

// Empties the chunk full-text table and refills it from every chunk of an active node; the number
// of rows written.
base::SqlResult<uint64_t> refill_chunk_fts_in_tx(base::Db& db);
// Empties every per-kind property FTS table and the position rows, then refills them from the
// active nodes of every kind with a registered property schema (creating missing tables); the
// number of rows written.
base::SqlResult<uint64_t> refill_property_fts_in_tx(base::Db& db);
// Writes (or replaces) the chunk full-text row of each chunk of node `logical_id`, under `kind`;
// the number of rows written.
base::SqlResult<uint64_t> refill_chunk_fts_of_node(base::Db& db, std::string_view logical_id,
                                                   std::string_view kind);

}  // namespace tarnel::engine
