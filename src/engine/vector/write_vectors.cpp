// The vector rows of a write, stored inside its transaction: vector work for the inserted chunks
// and the explicit vectors the request carries.
#include <optional>
#include <string>
#include <unordered_map>

#include "engine/graph/graph.h"
#include "engine/vector/vector_rows.h"
#include "schema/names.h"

namespace tarnel::engine::writer {

EngineStatus maybe_enqueue_vector_projection_work(base::Db& db, const PreparedWrite& prepared) {
  // Returning first means writes without chunks never query the profile table.
  if (prepared.chunks.empty()) return {};

  TARNEL_ASSIGN_OR_RETURN(
      profile_st,
      db.prepare_cached("SELECT profile_id FROM vector_embedding_profiles WHERE active = 1"));
  TARNEL_ASSIGN_OR_RETURN(profile_row, profile_st.step());
  // Only the first active row is read; if several profiles are active, which one wins depends on
  // the query's row order.
  if (!profile_row) return {};
  const int64_t profile_id = profile_st.column_int(0);
  // Resetting ends the cached statement's read so it can be stepped again on the next call.
  profile_st.reset();

  // The NOT EXISTS guard turns the insert into a no-op when a pending item for this chunk and
  // profile already exists. db.changes() then reads 0, and the raise statement runs instead.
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
  // Caches each kind's enabled flag, so a write with many chunks of one kind queries
  // vector_index_schemas once.
  std::unordered_map<std::string, bool> enabled_by_kind;

  for (const ChunkInsert& chunk : prepared.chunks) {
    std::string kind;
    // Kinds from the request come first, so a chunk of a node inserted or changed in this write
    // uses the request's kind.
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
      // step reports whether a row came back, and that becomes the kind's enabled flag.
      TARNEL_ASSIGN_OR_RETURN(enabled, enabled_st.step());
      enabled_st.reset();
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

base::SqlStatus ensure_vec_table(base::Db& db, const std::string& table, size_t dimension) {
  // The dimension matters only when the table is created. An existing table keeps its own
  // dimension, so a vector of another length fails at the insert.
  return db.exec("CREATE VIRTUAL TABLE IF NOT EXISTS " + base::quote_ident(table) +
                 " USING vec0(chunk_id TEXT PRIMARY KEY,embedding float[" +
                 std::to_string(dimension) + "])");
}

base::SqlStatus replace_vec_row(base::Db& db, const std::string& table, std::string_view chunk_id,
                                const std::vector<float>& embedding) {
  // The delete's row count is discarded; zero rows, as for a chunk without a vector yet, is not an
  // error.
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
  // The string_views point into prepared.chunks, which outlives this map. If one chunk id appears
  // twice, the later chunk's node wins.
  std::unordered_map<std::string_view, std::string_view> chunk_node;
  for (const ChunkInsert& chunk : prepared.chunks) chunk_node[chunk.id] = chunk.node_logical_id;

  for (const VecInsert& vec : prepared.vec_inserts) {
    std::optional<std::string> kind;
    if (auto c = chunk_node.find(vec.chunk_id); c != chunk_node.end()) {
      // node_kinds is keyed by std::string, hence the temporary copy of the view.
      if (auto k = prepared.node_kinds.find(std::string(c->second)); k != prepared.node_kinds.end())
        kind = k->second;
    }
    if (!kind) {
      // A failed look-up leaves the vector unattached, as a missing chunk does.
      auto found = kind_of_chunk_node(db, vec.chunk_id);
      if (found.ok()) kind = std::move(*found);
    }
    if (!kind) continue;  // the chunk exists nowhere: nothing to attach the vector to
    // Each vector is stored on its own, so CREATE VIRTUAL TABLE IF NOT EXISTS runs once per
    // vector, even within a single kind.
    TARNEL_TRY(store_vec_row(db, schema::vec_kind_table_name(*kind), vec.chunk_id, vec.embedding));
  }
  return {};
}

}  // namespace tarnel::engine::writer
