#include "engine/text/projection_rows.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_map>

#include "engine/text/fts_extract.h"
#include "engine/text/property_fts.h"
#include "engine/text/property_fts_rebuild.h"
#include "schema/fts_keys.h"
#include "schema/names.h"
#include "schema/tokenizer.h"

namespace tarnel::engine::writer {

namespace {

std::vector<std::string> column_names(
    const std::vector<std::pair<std::string, std::string>>& columns) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const auto& c : columns) names.push_back(c.first);
  return names;
}

}  // namespace

EngineStatus ensure_property_fts_table_for_row(
    base::Db& db, std::string_view kind,
    const std::vector<std::pair<std::string, std::string>>& columns) {
  TARNEL_TRY(projection::ensure_property_fts_table_with_columns(db, kind, column_names(columns)));
  return {};
}

EngineStatus write_chunk_fts_rows(base::Db& db, const PreparedWrite& prepared) {
  if (prepared.fts_rows.empty()) return {};
  TARNEL_ASSIGN_OR_RETURN(insert,
                          db.prepare_cached("INSERT OR REPLACE INTO fts_nodes (rowid, chunk_id, "
                                            "node_logical_id, kind, text_content) VALUES (" +
                                            schema::chunk_fts_rowid("?1") + ", ?1, ?2, ?3, ?4)"));
  for (const FtsProjectionRow& row : prepared.fts_rows) {
    TARNEL_TRY(insert.bind(row.chunk_id, row.node_logical_id, row.kind, row.text_content));
    TARNEL_TRY(insert.run());
  }
  return {};
}

EngineResult<std::vector<size_t>> effective_property_rows(base::Db& db,
                                                          const PreparedWrite& prepared) {
  const auto& rows = prepared.property_fts_rows;
  std::vector<size_t> out;
  if (rows.empty()) return out;

  // Per logical id: its last node insert, how many inserts carry that insert's kind, and how many
  // rows of that kind the resolution produced.
  struct Id {
    const NodeInsert* last = nullptr;
    size_t inserts_of_kind = 0;
    size_t rows_of_kind = 0;
    size_t last_row = 0;
  };
  std::unordered_map<std::string_view, Id> ids;
  for (const NodeInsert& n : prepared.nodes) ids[n.logical_id].last = &n;
  for (const NodeInsert& n : prepared.nodes) {
    Id& id = ids[n.logical_id];
    if (n.kind == id.last->kind) ++id.inserts_of_kind;
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    Id& id = ids[rows[i].node_logical_id];
    id.last_row = i;
    if (id.last && rows[i].kind == id.last->kind) ++id.rows_of_kind;
  }

  std::optional<std::vector<std::pair<std::string, fts_extract::PropertyFtsSchema>>> schemas;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Id& id = ids[rows[i].node_logical_id];
    if (id.last_row != i) continue;
    if (!id.last) {  // a row without a node insert in this request: nothing to arbitrate
      out.push_back(i);
      continue;
    }
    // A last row of another kind is an earlier version's: the last version yields no text.
    if (rows[i].kind != id.last->kind) continue;
    if (id.rows_of_kind == id.inserts_of_kind) {
      out.push_back(i);  // every insert of this kind yielded a row, so this one is the last's
      continue;
    }
    // Some insert of the kind yielded no text and the rows do not say which: ask the last one.
    if (!schemas) {
      auto loaded = fts_extract::load_fts_property_schemas(db);
      if (!loaded.ok()) return base::err(std::move(loaded).error());
      schemas = std::move(loaded).value();
    }
    for (const auto& [kind, schema] : *schemas) {
      if (kind != id.last->kind) continue;
      if (fts_extract::extract_property_fts(fts_extract::parse_properties(id.last->properties),
                                            schema)
              .text)
        out.push_back(i);
      break;
    }
  }
  return out;
}

EngineStatus write_property_fts_rows(base::Db& db, const PreparedWrite& prepared,
                                     const std::vector<size_t>& effective) {
  if (effective.empty()) return {};
  TARNEL_ASSIGN_OR_RETURN(pos_insert, db.prepare_cached(projection::kInsertPositionSql));
  TARNEL_ASSIGN_OR_RETURN(
      pos_delete,
      db.prepare_cached("DELETE FROM fts_node_property_positions WHERE node_logical_id = ?1"));

  for (size_t index : effective) {
    const FtsPropertyProjectionRow& row = prepared.property_fts_rows[index];
    TARNEL_TRY(pos_delete.bind_text(1, row.node_logical_id));
    TARNEL_TRY(pos_delete.run());

    TARNEL_TRY(ensure_property_fts_table_for_row(db, row.kind, row.columns));

    TARNEL_TRY(projection::insert_property_fts_table_row(db, row.kind, row.node_logical_id,
                                                         row.columns, row.text_content));

    TARNEL_TRY(
        projection::insert_position_rows(pos_insert, row.node_logical_id, row.kind, row.positions));
  }
  return {};
}

EngineStatus write_rebuild_staging_rows(base::Db& db, const PreparedWrite& prepared) {
  if (prepared.nodes.empty()) return {};
  // Each logical id's last version in the request.
  std::vector<const NodeInsert*> last;
  {
    std::unordered_map<std::string_view, size_t> index;
    for (const NodeInsert& n : prepared.nodes) {
      auto [it, fresh] = index.emplace(n.logical_id, last.size());
      if (fresh) {
        last.push_back(&n);
      } else {
        last[it->second] = &n;
      }
    }
  }
  TARNEL_ASSIGN_OR_RETURN(
      state,
      db.prepare_cached("SELECT state FROM fts_property_rebuild_state WHERE kind = ?1 AND state "
                        "IN ('PENDING','BUILDING','SWAPPING') LIMIT 1"));
  TARNEL_ASSIGN_OR_RETURN(schema_st, db.prepare_cached("SELECT property_paths_json, separator FROM "
                                                       "fts_property_schemas WHERE kind = ?1"));
  // The whole staged row is replaced, positions included: the switch writes a node's positions
  // from its staged row, so a row keeping an older version's positions would leave them wrong.
  TARNEL_ASSIGN_OR_RETURN(
      upsert, db.prepare_cached(
                  "INSERT INTO fts_property_rebuild_staging (kind, node_logical_id, text_content, "
                  "positions_blob, columns_json) VALUES (?1, ?2, ?3, ?4, ?5) "
                  "ON CONFLICT(kind, node_logical_id) DO UPDATE SET "
                  "text_content = excluded.text_content, positions_blob = excluded.positions_blob, "
                  "columns_json = excluded.columns_json"));

  // Per rebuilding kind: the schema as stored inside this transaction (the text resolved before
  // the transaction may come from a schema that a registration has replaced since, and the
  // rebuild would swap that text in), and the table the rebuild builds once it has made it
  // (BUILDING or SWAPPING: it is made under the schema stored now, as a registration that
  // changes the schema puts the rebuild back to PENDING).
  struct Rebuilding {
    fts_extract::PropertyFtsSchema schema;
    std::optional<std::string> table;
  };
  std::unordered_map<std::string, std::optional<Rebuilding>> kinds;
  for (const NodeInsert* n : last) {
    auto known = kinds.find(n->kind);
    if (known == kinds.end()) {
      std::optional<Rebuilding> rebuilding;
      TARNEL_TRY(state.bind_text(1, n->kind));
      TARNEL_ASSIGN_OR_RETURN(found_state, state.step());
      const std::string state_text = found_state ? state.column_text(0) : std::string();
      state.reset();
      if (found_state) {
        TARNEL_TRY(schema_st.bind_text(1, n->kind));
        TARNEL_ASSIGN_OR_RETURN(found, schema_st.step());
        if (found) {
          rebuilding.emplace();
          rebuilding->schema = fts_extract::parse_property_schema_json(schema_st.column_text(0),
                                                                       schema_st.column_text(1));
        }
        schema_st.reset();
      }
      if (rebuilding && state_text != "PENDING") {
        std::string table = rebuild_table_name(n->kind);
        TARNEL_ASSIGN_OR_RETURN(built, db.has_virtual_table(table));
        if (built) rebuilding->table = std::move(table);
      }
      known = kinds.emplace(n->kind, std::move(rebuilding)).first;
    }
    if (!known->second) continue;
    const Rebuilding& rebuilding = *known->second;
    const json::Value properties = fts_extract::parse_properties(n->properties);
    TARNEL_TRY(
        projection::bind_staged_row(upsert, n->kind, n->logical_id, properties, rebuilding.schema));
    TARNEL_TRY(upsert.run());
    if (rebuilding.table) {
      TARNEL_TRY(write_node_row_into(
          db, *rebuilding.table, rebuilding.schema, n->logical_id, n->row_id, properties,
          fts_extract::extract_property_fts(properties, rebuilding.schema)));
    }
  }
  return {};
}

}  // namespace tarnel::engine::writer
