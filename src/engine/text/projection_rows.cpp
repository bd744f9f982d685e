#include "engine/text/projection_rows.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_map>

#include "engine/graph/graph.h"
#include "engine/text/fts_extract.h"
#include "engine/text/property_fts.h"
#include "engine/vector/vector_rows.h"
#include "schema/fts_keys.h"
#include "schema/names.h"
#include "schema/tokenizer.h"

namespace tarnel::engine::writer {

namespace {

// Reads the first row's first column as text; nullopt when there is no row.
base::SqlResult<std::optional<std::string>> first_text(base::Stmt& st) {
  auto row = st.step();
  if (!row.ok()) return base::err(std::move(row).error());
  std::optional<std::string> out;
  if (*row) out = st.column_text(0);
  st.reset();
  return out;
}

// True when the statement yields at least one row.
base::SqlResult<bool> has_row(base::Stmt& st) {
  auto row = st.step();
  if (!row.ok()) return base::err(std::move(row).error());
  bool found = *row;
  st.reset();
  return found;
}

std::vector<std::string> column_names(
    const std::vector<std::pair<std::string, std::string>>& columns) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const auto& c : columns) names.push_back(c.first);
  return names;
}

}  // namespace

EngineStatus maybe_enqueue_vector_projection_work(base::Db& db, const PreparedWrite& prepared) {
  if (prepared.chunks.empty()) return {};

  TARNEL_ASSIGN_OR_RETURN(
      profile_st,
      db.prepare_cached("SELECT profile_id FROM vector_embedding_profiles WHERE active = 1"));
  TARNEL_ASSIGN_OR_RETURN(profile_row, profile_st.step());
  if (!profile_row) return {};
  const int64_t profile_id = profile_st.column_int(0);
  profile_st.reset();

  TARNEL_ASSIGN_OR_RETURN(
      insert,
      db.prepare_cached(
          "INSERT INTO vector_projection_work (kind, node_logical_id, chunk_id, canonical_hash, "
          "priority, embedding_profile_id, state, created_at, updated_at) SELECT ?1, ?2, ?3, ?4, "
          "1000, "
          "?5, 'pending', unixepoch(), unixepoch() WHERE NOT EXISTS ( SELECT 1 FROM "
          "vector_projection_work WHERE chunk_id = ?3 AND embedding_profile_id = ?5 AND state = "
          "'pending' )"));
  TARNEL_ASSIGN_OR_RETURN(
      raise,
      db.prepare_cached(
          "UPDATE vector_projection_work INDEXED BY idx_vpw_chunk SET priority = 1000, "
          "updated_at = unixepoch() WHERE chunk_id = ?1 AND embedding_profile_id = ?2 AND state = "
          "'pending' AND priority < 1000"));
  std::unordered_map<std::string, bool> enabled_by_kind;

  for (const ChunkInsert& chunk : prepared.chunks) {
    std::string kind;
    if (auto it = prepared.node_kinds.find(chunk.node_logical_id);
        it != prepared.node_kinds.end()) {
      kind = it->second;
    } else {
      TARNEL_ASSIGN_OR_RETURN(stored, active_node_kind(db, chunk.node_logical_id));
      if (!stored) continue;  // no live node: nothing to embed for
      kind = std::move(*stored);
    }

    auto known = enabled_by_kind.find(kind);
    if (known == enabled_by_kind.end()) {
      TARNEL_ASSIGN_OR_RETURN(
          enabled_st,
          db.prepare_cached("SELECT 1 FROM vector_index_schemas WHERE kind = ?1 AND enabled = 1"));
      TARNEL_TRY(enabled_st.bind_text(1, kind));
      TARNEL_ASSIGN_OR_RETURN(enabled, has_row(enabled_st));
      known = enabled_by_kind.emplace(kind, enabled).first;
    }
    if (!known->second) continue;

    TARNEL_TRY(insert.bind(kind, chunk.node_logical_id, chunk.id,
                           canonical_chunk_hash(chunk.id, chunk.text_content), profile_id));
    TARNEL_TRY(insert.run());
    if (db.changes() == 0) {
      // A pending item for this chunk and profile exists: make it as urgent as a fresh one.
      TARNEL_TRY(raise.bind(chunk.id, profile_id));
      TARNEL_TRY(raise.run());
    }
  }
  return {};
}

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
      db.prepare_cached("SELECT 1 FROM fts_property_rebuild_state WHERE kind = ?1 AND state IN "
                        "('PENDING','BUILDING','SWAPPING') LIMIT 1"));
  TARNEL_ASSIGN_OR_RETURN(schema_st, db.prepare_cached("SELECT property_paths_json, separator FROM "
                                                       "fts_property_schemas WHERE kind = ?1"));
  // The whole staged row is replaced, positions included: the swap writes a node's positions
  // from its staged row, so a row keeping an older version's positions would leave them wrong.
  TARNEL_ASSIGN_OR_RETURN(
      upsert, db.prepare_cached(
                  "INSERT INTO fts_property_rebuild_staging (kind, node_logical_id, text_content, "
                  "positions_blob, columns_json) VALUES (?1, ?2, ?3, ?4, ?5) "
                  "ON CONFLICT(kind, node_logical_id) DO UPDATE SET "
                  "text_content = excluded.text_content, positions_blob = excluded.positions_blob, "
                  "columns_json = excluded.columns_json"));

  // The schema as stored inside this transaction, per rebuilding kind (nullopt: not rebuilding).
  // The text resolved before the transaction may come from a schema that a registration has
  // replaced since, and the rebuild would swap that text in.
  std::unordered_map<std::string, std::optional<fts_extract::PropertyFtsSchema>> schemas;
  for (const NodeInsert* n : last) {
    auto known = schemas.find(n->kind);
    if (known == schemas.end()) {
      std::optional<fts_extract::PropertyFtsSchema> schema;
      TARNEL_TRY(state.bind_text(1, n->kind));
      TARNEL_ASSIGN_OR_RETURN(rebuilding, has_row(state));
      if (rebuilding) {
        TARNEL_TRY(schema_st.bind_text(1, n->kind));
        TARNEL_ASSIGN_OR_RETURN(found, schema_st.step());
        if (found) {
          schema = fts_extract::parse_property_schema_json(schema_st.column_text(0),
                                                           schema_st.column_text(1));
        }
        schema_st.reset();
      }
      known = schemas.emplace(n->kind, std::move(schema)).first;
    }
    if (!known->second) continue;
    const fts_extract::PropertyFtsSchema& schema = *known->second;
    TARNEL_TRY(projection::bind_staged_row(upsert, n->kind, n->logical_id,
                                           fts_extract::parse_properties(n->properties), schema));
    TARNEL_TRY(upsert.run());
  }
  return {};
}

base::SqlStatus ensure_vec_table(base::Db& db, const std::string& table, size_t dimension) {
  return db.exec("CREATE VIRTUAL TABLE IF NOT EXISTS " + base::quote_ident(table) +
                 " USING vec0(chunk_id TEXT PRIMARY KEY,embedding float[" +
                 std::to_string(dimension) + "])");
}

base::SqlStatus replace_vec_row(base::Db& db, const std::string& table, std::string_view chunk_id,
                                const std::vector<float>& embedding) {
  TARNEL_TRY(delete_chunk_vector(db, table, chunk_id));
  TARNEL_ASSIGN_OR_RETURN(insert, db.prepare_cached("INSERT INTO " + base::quote_ident(table) +
                                                    " (chunk_id, embedding) VALUES (?1, ?2)"));
  const std::string blob = embedding_to_blob(embedding);
  TARNEL_TRY(insert.bind(chunk_id, base::Blob{blob}));
  return insert.run();
}

base::SqlStatus store_vec_row(base::Db& db, const std::string& table, std::string_view chunk_id,
                              const std::vector<float>& embedding) {
  TARNEL_TRY(ensure_vec_table(db, table, embedding.size()));
  return replace_vec_row(db, table, chunk_id, embedding);
}

EngineStatus write_explicit_vectors(base::Db& db, const PreparedWrite& prepared) {
  if (prepared.vec_inserts.empty()) return {};
  std::unordered_map<std::string_view, std::string_view> chunk_node;
  for (const ChunkInsert& chunk : prepared.chunks) chunk_node[chunk.id] = chunk.node_logical_id;

  for (const VecInsert& vec : prepared.vec_inserts) {
    std::optional<std::string> kind;
    if (auto c = chunk_node.find(vec.chunk_id); c != chunk_node.end()) {
      if (auto k = prepared.node_kinds.find(std::string(c->second)); k != prepared.node_kinds.end())
        kind = k->second;
    }
    if (!kind) {
      // Any version of the node will do (a retired node's chunks keep their vectors), but the
      // live version's kind comes first: after a kind change the vector belongs to the new kind.
      auto lookup = db.prepare_cached(
          "SELECT n.kind FROM chunks c JOIN nodes n ON n.logical_id = c.node_logical_id WHERE c.id "
          "= ?1 "
          "ORDER BY n.superseded_at IS NOT NULL, n.superseded_at DESC LIMIT 1");
      if (lookup.ok() && lookup->bind_text(1, vec.chunk_id).ok()) {
        auto found = first_text(*lookup);
        if (found.ok()) kind = std::move(*found);
      }
    }
    if (!kind) continue;  // the chunk exists nowhere: nothing to attach the vector to
    TARNEL_TRY(store_vec_row(db, schema::vec_kind_table_name(*kind), vec.chunk_id, vec.embedding));
  }
  return {};
}

}  // namespace tarnel::engine::writer
