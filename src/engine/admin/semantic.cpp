#include "engine/admin/semantic.h"

#include <set>
#include <string_view>

#include "engine/admin/admin.h"
#include "engine/admin/integrity.h"
#include "engine/operational/operational.h"
#include "engine/text/text.h"
#include "schema/fts_keys.h"
#include "schema/names.h"

namespace tarnel::engine {
namespace {

bool message_has(const base::SqliteError& e, std::string_view needle) {
  return e.message.find(needle) != std::string::npos;
}

// A count over a per-kind vector table; a table that is missing, or a connection without the
// vec0 module, counts 0.
EngineResult<uint64_t> vec_count(base::Db& db, const std::string& sql) {
  auto n = count_rows(db, sql);
  const base::SqliteError* e = n.ok() ? nullptr : n.error().sqlite_error();
  if (e && (message_has(*e, "no such table:") || message_has(*e, "no such module: vec0")))
    return uint64_t{0};
  return n;
}

struct Counted {
  uint64_t SemanticReport::* field;
  std::string_view sql;
};

constexpr Counted kGraphCounts[] = {
    {&SemanticReport::orphaned_chunks,
     "SELECT count(*) FROM chunks c WHERE c.node_logical_id NOT IN (SELECT logical_id FROM "
     "nodes)"},
    {&SemanticReport::null_source_ref_nodes,
     "SELECT count(*) FROM nodes WHERE source_ref IS NULL AND superseded_at IS NULL"},
    {&SemanticReport::broken_step_fk,
     "SELECT count(*) FROM steps s WHERE NOT EXISTS (SELECT 1 FROM runs r WHERE r.id = s.run_id)"},
    {&SemanticReport::broken_action_fk,
     "SELECT count(*) FROM actions a WHERE NOT EXISTS (SELECT 1 FROM steps s WHERE s.id = "
     "a.step_id)"},
    {&SemanticReport::stale_fts_rows,
     "SELECT count(*) FROM fts_nodes f WHERE NOT EXISTS (SELECT 1 FROM chunks c WHERE c.id = "
     "f.chunk_id)"},
    {&SemanticReport::fts_rows_for_superseded_nodes,
     "SELECT count(*) FROM fts_nodes f WHERE NOT EXISTS (SELECT 1 FROM nodes n WHERE "
     "n.logical_id = f.node_logical_id AND n.superseded_at IS NULL)"},
};

constexpr Counted kEdgeCounts[] = {
    {&SemanticReport::dangling_edges,
     "SELECT count(*) FROM edges e WHERE e.superseded_at IS NULL AND (NOT EXISTS (SELECT 1 FROM "
     "nodes n WHERE n.logical_id = e.source_logical_id AND n.superseded_at IS NULL) OR NOT EXISTS "
     "(SELECT 1 FROM nodes n WHERE n.logical_id = e.target_logical_id AND n.superseded_at IS "
     "NULL))"},
    {&SemanticReport::orphaned_supersession_chains,
     "SELECT count(*) FROM (SELECT logical_id FROM nodes GROUP BY logical_id HAVING count(*) > 0 "
     "AND sum(CASE WHEN superseded_at IS NULL THEN 1 ELSE 0 END) = 0)"},
};

constexpr Counted kAccessMetadataCounts[] = {
    {&SemanticReport::orphaned_last_access_metadata_rows,
     "SELECT count(*) FROM node_access_metadata am WHERE am.logical_id NOT IN (SELECT logical_id "
     "FROM nodes)"},
};

EngineStatus run_counts(base::Db& db, std::span<const Counted> counts, SemanticReport& r) {
  for (const Counted& c : counts) {
    TARNEL_ASSIGN_OR_RETURN(n, count_rows(db, c.sql));
    r.*c.field = n;
  }
  return {};
}

EngineStatus count_vector_rows(base::Db& db, SemanticReport& r) {
  auto st = db.prepare("SELECT kind FROM projection_profiles WHERE facet = 'vec'");
  if (!st.ok()) {
    if (message_has(st.error(), "no such table: projection_profiles")) return {};
    return base::err(EngineError(std::move(st).error()));
  }
  std::vector<std::string> kinds;
  while (true) {
    TARNEL_ASSIGN_OR_RETURN(row, st->step());
    if (!row) break;
    kinds.push_back(st->column_text(0));
  }
  for (const std::string& kind : kinds) {
    const std::string table = base::quote_ident(schema::vec_kind_table_name(kind));
    TARNEL_ASSIGN_OR_RETURN(
        stale, vec_count(db, "SELECT count(*) FROM " + table +
                                 " v WHERE NOT EXISTS (SELECT 1 FROM chunks c WHERE c.id = "
                                 "v.chunk_id)"));
    TARNEL_ASSIGN_OR_RETURN(historyless,
                            vec_count(db, "SELECT count(*) FROM " + table +
                                              " v JOIN chunks c ON c.id = v.chunk_id WHERE "
                                              "c.node_logical_id NOT IN (SELECT logical_id FROM "
                                              "nodes)"));
    r.stale_vec_rows += stale;
    r.vec_rows_for_superseded_nodes += historyless;
  }
  return {};
}

struct Warning {
  uint64_t SemanticReport::* field;
  std::string_view text;  // follows the count
};

constexpr Warning kWarnings[] = {
    {&SemanticReport::orphaned_chunks, " orphaned chunk(s) with no surviving node history"},
    {&SemanticReport::null_source_ref_nodes, " active node(s) with null source_ref"},
    {&SemanticReport::broken_step_fk, " step(s) referencing non-existent run"},
    {&SemanticReport::broken_action_fk, " action(s) referencing non-existent step"},
    {&SemanticReport::stale_fts_rows, " stale FTS row(s) referencing missing chunk"},
    {&SemanticReport::fts_rows_for_superseded_nodes, " FTS row(s) for superseded node(s)"},
    {&SemanticReport::stale_property_fts_rows,
     " stale property FTS row(s) for superseded/missing node(s)"},
    {&SemanticReport::orphaned_property_fts_rows,
     " orphaned property FTS row(s) for unregistered kind(s)"},
    {&SemanticReport::duplicate_property_fts_rows,
     " active logical ID(s) with duplicate property FTS rows"},
    {&SemanticReport::drifted_property_fts_rows, " property FTS row(s) with stale text_content"},
    {&SemanticReport::dangling_edges, " active edge(s) with missing endpoint node"},
    {&SemanticReport::orphaned_supersession_chains, " logical_id(s) with all versions superseded"},
    {&SemanticReport::stale_vec_rows, " stale vec row(s) referencing missing chunk"},
    {&SemanticReport::vec_rows_for_superseded_nodes, " vec row(s) whose node history is missing"},
    {&SemanticReport::missing_operational_current_rows,
     " latest-state key(s) missing operational_current rows"},
    {&SemanticReport::stale_operational_current_rows, " stale operational_current row(s)"},
    {&SemanticReport::disabled_collection_mutations,
     " mutation(s) were written after collection disable"},
    {&SemanticReport::orphaned_last_access_metadata_rows,
     " last_access metadata row(s) reference missing node history"},
};

}  // namespace

EngineResult<PropertyFtsIssueCounts> count_per_kind_property_fts_issues(base::Db& db) {
  TARNEL_ASSIGN_OR_RETURN(tables, schema::property_fts_tables(db));
  TARNEL_ASSIGN_OR_RETURN(kinds, projection_kinds(db, "SELECT kind FROM fts_property_schemas"));
  std::set<std::string> registered_tables;
  for (const std::string& kind : kinds) registered_tables.insert(schema::fts_kind_table_name(kind));
  PropertyFtsIssueCounts c;
  for (const std::string& name : tables) {
    const std::string table = base::quote_ident(name);
    TARNEL_ASSIGN_OR_RETURN(
        stale,
        count_rows(db, "SELECT count(*) FROM " + table +
                           " fp WHERE NOT EXISTS (SELECT 1 FROM nodes n WHERE n.logical_id = "
                           "fp.node_logical_id AND n.superseded_at IS NULL)"));
    TARNEL_ASSIGN_OR_RETURN(
        duplicate, count_rows(db, "SELECT count(*) FROM (SELECT node_logical_id FROM " + table +
                                      " GROUP BY node_logical_id HAVING count(*) > 1)"));
    c.stale += stale;
    c.duplicate += duplicate;
    if (!registered_tables.contains(name)) {
      TARNEL_ASSIGN_OR_RETURN(all, count_rows(db, "SELECT count(*) FROM " + table));
      c.orphaned += all;
    }
  }
  return c;
}

EngineResult<uint64_t> count_drifted_property_fts_rows(base::Db& db) {
  TARNEL_ASSIGN_OR_RETURN(schemas, fts_extract::load_fts_property_schemas(db));
  uint64_t drifted = 0;
  for (const auto& [kind, schema] : schemas) {
    const std::string name = schema::fts_kind_table_name(kind);
    const auto probe = db.has_table(name);
    if (!probe.ok() || !probe.value()) continue;  // a failed probe skips the kind
    // A table of another shape has no columns to compare; property_fts_shape_warnings names it.
    TARNEL_ASSIGN_OR_RETURN(fits, property_fts_table_fits(db, name, schema.paths));
    if (!fits) continue;
    const std::string table = base::quote_ident(name);
    const bool weighted = schema.has_weights();
    std::string columns = "fp.text_content";
    if (weighted) {
      columns.clear();
      for (const auto& path : schema.paths) {
        if (!columns.empty()) columns += ", ";
        columns += "fp." + base::quote_ident(schema::fts_column_name(
                               path.path, path.mode == fts_extract::PathMode::Recursive));
      }
    }
    const int stored_columns = weighted ? static_cast<int>(schema.paths.size()) : 1;
    TARNEL_ASSIGN_OR_RETURN(
        st, db.prepare("SELECT fp.node_logical_id, " + columns + ", n.properties FROM " + table +
                       " fp JOIN nodes n ON n.logical_id = fp.node_logical_id AND "
                       "n.superseded_at IS NULL WHERE n.kind = ?1"));
    TARNEL_TRY(st.bind_text(1, kind));
    while (true) {
      TARNEL_ASSIGN_OR_RETURN(row, st.step());
      if (!row) break;
      // Every column read here must be text: a NULL or a number in it is damage, not drift.
      for (int col = 1; col <= stored_columns + 1; ++col) {
        if (st.column_type(col) != SQLITE_TEXT) {
          return base::err(EngineError(base::SqliteError{
              SQLITE_MISMATCH, "invalid column type at index " + std::to_string(col) +
                                   ", name: " + st.column_name(col) + ": expected text"}));
        }
      }
      const json::Value properties =
          fts_extract::parse_properties(st.column_text(stored_columns + 1));
      bool differs = false;
      if (!weighted) {
        const auto extracted = fts_extract::extract_property_fts(properties, schema);
        differs = !extracted.text || *extracted.text != st.column_text(1);
      } else {
        const auto pairs = fts_extract::extract_property_fts_columns(properties, schema);
        differs = pairs.size() != static_cast<size_t>(stored_columns);
        for (size_t i = 0; !differs && i < pairs.size(); ++i)
          differs = pairs[i].second != st.column_text(static_cast<int>(i) + 1);
      }
      if (differs) ++drifted;
    }
  }
  return drifted;
}

EngineResult<SemanticReport> check_semantics_on(base::Db& db) {
  // One snapshot for the whole check, as in check_integrity_on.
  TARNEL_ASSIGN_OR_RETURN(snapshot, base::Transaction::begin(db, /*immediate=*/false));
  SemanticReport r;
  TARNEL_TRY(run_counts(db, kGraphCounts, r));
  TARNEL_ASSIGN_OR_RETURN(per_kind, count_per_kind_property_fts_issues(db));
  r.stale_property_fts_rows = per_kind.stale;
  r.orphaned_property_fts_rows = per_kind.orphaned;
  r.mismatched_kind_property_fts_rows = per_kind.mismatched_kind;
  r.duplicate_property_fts_rows = per_kind.duplicate;
  TARNEL_ASSIGN_OR_RETURN(drifted, count_drifted_property_fts_rows(db));
  r.drifted_property_fts_rows = drifted;
  TARNEL_TRY(run_counts(db, kEdgeCounts, r));
  TARNEL_TRY(count_vector_rows(db, r));
  TARNEL_ASSIGN_OR_RETURN(operational, count_operational_semantic_issues(db));
  r.missing_operational_current_rows = operational.missing_current_rows;
  r.stale_operational_current_rows = operational.stale_current_rows;
  r.disabled_collection_mutations = operational.disabled_collection_mutations;
  TARNEL_TRY(run_counts(db, kAccessMetadataCounts, r));
  for (const Warning& w : kWarnings) {
    const uint64_t n = r.*w.field;
    if (n > 0) r.warnings.push_back(std::to_string(n) + std::string(w.text));
  }
  TARNEL_ASSIGN_OR_RETURN(shapes, property_fts_shape_warnings(db));
  for (std::string& w : shapes) r.warnings.push_back(std::move(w));
  TARNEL_TRY(snapshot.commit());
  return r;
}

EngineResult<SemanticReport> check_semantics(const AdminContext& context) {
  TARNEL_ASSIGN_OR_RETURN(db, context.connect());
  return check_semantics_on(db);
}

}  // namespace tarnel::engine
