// The full-text tables' part of the integrity and semantic checks: rows that are missing, stale,
// duplicated or drifted from the text their nodes give now, and property tables of another shape.
// Read-only, on the caller's connection inside its read transaction.

#include <algorithm>
#include <map>
#include <set>

#include "base/strings.h"
#include "engine/graph/graph.h"
#include "engine/text/text.h"
#include "schema/fts_keys.h"
#include "schema/names.h"

namespace tarnel::engine {
namespace {

// Chunks of live nodes without their chunk FTS row at the chunk's key: one rowid lookup per
// chunk. A row that exists but sits elsewhere counts as missing too, since nothing that looks it
// up by its key (a retire, a replacing upsert) would find it.
constexpr std::string_view kMissingFtsRows =
    "SELECT count(*) FROM chunks c JOIN nodes n ON n.logical_id = c.node_logical_id AND "
    "n.superseded_at IS NULL WHERE NOT EXISTS (SELECT 1 FROM fts_nodes f WHERE f.rowid = c.rowid "
    "AND f.chunk_id = c.id)";

constexpr base::CountInto<ChunkFtsIssueCounts> kChunkFtsCounts[] = {
    {&ChunkFtsIssueCounts::stale,
     "SELECT count(*) FROM fts_nodes f WHERE NOT EXISTS (SELECT 1 FROM chunks c WHERE c.id = "
     "f.chunk_id)"},
    {&ChunkFtsIssueCounts::for_superseded_nodes,
     "SELECT count(*) FROM fts_nodes f WHERE NOT EXISTS (SELECT 1 FROM nodes n WHERE "
     "n.logical_id = f.node_logical_id AND n.superseded_at IS NULL)"},
};

// What a table's text columns are compared by: the sorted list.
std::vector<std::string> sorted(std::vector<std::string> columns) {
  std::sort(columns.begin(), columns.end());
  return columns;
}

std::vector<std::string> wanted_columns(const std::vector<fts_extract::PropertyPathEntry>& paths) {
  return projection::desired_fts_shape(paths, "").columns;
}

// Whether `table` has exactly the text columns that `paths` call for (compared as sets).
EngineResult<bool> property_fts_table_fits(
    base::Db& db, const std::string& table,
    const std::vector<fts_extract::PropertyPathEntry>& paths) {
  TARNEL_ASSIGN_OR_RETURN(columns, projection::fts_table_text_columns(db, table));
  return sorted(std::move(columns)) == wanted_columns(paths);
}

}  // namespace

base::SqlResult<uint64_t> count_missing_chunk_fts_rows(base::Db& db) {
  return db.query_count(kMissingFtsRows);
}

EngineResult<uint64_t> count_missing_property_fts_rows(base::Db& db) {
  TARNEL_ASSIGN_OR_RETURN(schemas, fts_extract::load_fts_property_schemas(db));
  uint64_t missing = 0;
  for (const auto& [kind, schema] : schemas) {
    const std::string table = schema::fts_kind_table_name(kind);
    // A failed probe counts as an absent table: every node of the kind is then measured.
    const auto probe = db.has_table(table);
    const bool present = probe.ok() && probe.value();
    // The row is looked up at the keys of the node's versions (the one its write keyed it by may
    // be a version that is live beside this one), so the count costs a few lookups per node.
    const std::string sql =
        present ? "SELECT n.logical_id, n.properties FROM nodes n WHERE n.kind = ?1 AND "
                  "n.superseded_at IS NULL AND NOT EXISTS (SELECT 1 FROM " +
                      base::quote_ident(table) +
                      " fp WHERE fp.rowid IN (SELECT v.rowid FROM nodes v WHERE v.logical_id = "
                      "n.logical_id) AND fp.node_logical_id = n.logical_id)"
                : std::string(kActiveNodesOfKindAliasedSql);
    TARNEL_ASSIGN_OR_RETURN(st, db.prepare(sql));
    TARNEL_TRY(st.bind_text(1, kind));
    while (true) {
      TARNEL_ASSIGN_OR_RETURN(row, st.step());
      if (!row) break;
      const json::Value properties = fts_extract::parse_properties(st.column_text(1));
      if (fts_extract::extract_property_fts(properties, schema).text) ++missing;
    }
  }
  return missing;
}

EngineResult<std::vector<std::string>> property_fts_shape_warnings(base::Db& db) {
  TARNEL_ASSIGN_OR_RETURN(schemas, fts_extract::load_fts_property_schemas(db));
  std::map<std::string, std::vector<std::string>> wanted;
  for (const auto& [kind, schema] : schemas)
    wanted[schema::fts_kind_table_name(kind)] = wanted_columns(schema.paths);
  TARNEL_ASSIGN_OR_RETURN(tables, schema::property_fts_tables(db));
  std::vector<std::string> warnings;
  for (const std::string& table : tables) {
    auto it = wanted.find(table);
    const std::vector<std::string> want = it != wanted.end() ? it->second : wanted_columns({});
    TARNEL_ASSIGN_OR_RETURN(columns, projection::fts_table_text_columns(db, table));
    const std::vector<std::string> have = sorted(std::move(columns));
    if (have != want) {
      warnings.push_back("property FTS table " + table + " has columns [" + base::join(have, ", ") +
                         "] instead of [" + base::join(want, ", ") + "]");
    }
  }
  return warnings;
}

base::SqlResult<std::vector<std::string>> property_schema_kinds(base::Db& db) {
  TARNEL_ASSIGN_OR_RETURN(st, db.prepare("SELECT kind FROM fts_property_schemas"));
  return st.collect_texts();
}

base::SqlResult<ChunkFtsIssueCounts> count_chunk_fts_issues(base::Db& db) {
  return base::query_counts(db, kChunkFtsCounts);
}

EngineResult<PropertyFtsIssueCounts> count_per_kind_property_fts_issues(base::Db& db) {
  TARNEL_ASSIGN_OR_RETURN(tables, schema::property_fts_tables(db));
  TARNEL_ASSIGN_OR_RETURN(kinds, property_schema_kinds(db));
  std::set<std::string> registered_tables;
  for (const std::string& kind : kinds) registered_tables.insert(schema::fts_kind_table_name(kind));
  PropertyFtsIssueCounts c;
  for (const std::string& name : tables) {
    const std::string table = base::quote_ident(name);
    TARNEL_ASSIGN_OR_RETURN(
        stale, db.query_count("SELECT count(*) FROM " + table +
                              " fp WHERE NOT EXISTS (SELECT 1 FROM nodes n WHERE n.logical_id = "
                              "fp.node_logical_id AND n.superseded_at IS NULL)"));
    TARNEL_ASSIGN_OR_RETURN(
        duplicate, db.query_count("SELECT count(*) FROM (SELECT node_logical_id FROM " + table +
                                  " GROUP BY node_logical_id HAVING count(*) > 1)"));
    c.stale += stale;
    c.duplicate += duplicate;
    if (!registered_tables.contains(name)) {
      TARNEL_ASSIGN_OR_RETURN(all, db.query_count("SELECT count(*) FROM " + table));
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

}  // namespace tarnel::engine
