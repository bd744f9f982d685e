// The vector rows of the chunks of a node that an administrator takes back, purges or restores:
// deleted before its chunks go, or counted (and the missing ones queued) after its restore.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/vector/vector.h"
#include "schema/names.h"

namespace tarnel::engine {
namespace {

// True when `e`, from a statement on the vector table `table`, says that table or the vec0
// module does not exist.
bool is_missing_vec_table(const base::SqliteError& e, std::string_view table) {
  return e.message.find(table) != std::string::npos ||
         e.message.find("no such module: vec0") != std::string::npos;
}

// Deletes the vector rows of the chunks of `logical_id` from the vector table `table`; a missing
// table or vec0 module deletes nothing (0).
EngineResult<uint64_t> delete_vec_rows_in(base::Db& db, const std::string& table,
                                          std::string_view logical_id) {
  auto deleted = delete_node_vectors(db, table, logical_id);
  if (!deleted.ok()) {
    if (is_missing_vec_table(deleted.error(), table)) return uint64_t{0};
    return base::err(std::move(deleted).error());
  }
  return deleted.value();
}

// The single count `sql` gives with ?1 bound to `text`.
base::SqlResult<int64_t> count_for(base::Db& db, std::string_view sql, std::string_view text) {
  TARNEL_ASSIGN_OR_RETURN(st, db.prepare(sql));
  TARNEL_TRY(st.bind_text(1, text));
  TARNEL_ASSIGN_OR_RETURN(has_row, st.step());
  return has_row ? st.column_int(0) : 0;
}

}  // namespace

EngineResult<uint64_t> delete_vec_rows_of_node(
    base::Db& db, const std::string& kind, std::string_view logical_id,
    std::unordered_map<std::string, bool>* known_tables) {
  const std::string table = schema::vec_kind_table_name(kind);
  std::optional<bool> exists;
  if (known_tables) {
    auto known = known_tables->find(kind);
    if (known != known_tables->end()) exists = known->second;
  }
  if (!exists) {
    // Probing first keeps a kind without vectors from logging SQLite's "no such table" each time.
    TARNEL_ASSIGN_OR_RETURN(found, db.has_table(table));
    exists = found;
    if (known_tables) known_tables->emplace(kind, found);
  }
  if (!*exists) return uint64_t{0};
  return delete_vec_rows_in(db, table, logical_id);
}

EngineResult<uint64_t> delete_vec_rows_for_logical_id(base::Db& db, std::string_view logical_id) {
  TARNEL_ASSIGN_OR_RETURN(kind, kind_of_logical_id(db, logical_id));
  if (!kind) return uint64_t{0};
  return delete_vec_rows_of_node(db, *kind, logical_id);
}

EngineResult<uint64_t> count_vec_rows_for_logical_id(base::Db& db, std::string_view logical_id) {
  TARNEL_ASSIGN_OR_RETURN(kind, kind_of_logical_id(db, logical_id));
  if (!kind) return uint64_t{0};
  const std::string table = schema::vec_kind_table_name(*kind);
  TARNEL_ASSIGN_OR_RETURN(exists, db.has_table(table));
  if (!exists) return uint64_t{0};
  auto counted = count_for(db,
                           "SELECT count(*) FROM " + base::quote_ident(table) +
                               " v JOIN chunks c ON c.id = v.chunk_id WHERE c.node_logical_id = ?1",
                           logical_id);
  if (!counted.ok()) {
    if (is_missing_vec_table(counted.error(), table)) return uint64_t{0};
    return base::err(std::move(counted).error());
  }
  return static_cast<uint64_t>(counted.value());
}

EngineResult<NodeVectorGap> queue_missing_node_vectors(base::Db& db, std::string_view kind,
                                                       std::string_view logical_id) {
  NodeVectorGap gap;
  const std::string table = schema::vec_kind_table_name(kind);
  TARNEL_ASSIGN_OR_RETURN(exists, db.has_table(table));
  if (!exists) return gap;
  std::vector<std::pair<std::string, std::string>> chunks;  // id, text
  {
    auto st = db.prepare(
        "SELECT c.id, c.text_content FROM chunks c WHERE c.node_logical_id = ?1 "
        "AND NOT EXISTS (SELECT 1 FROM " +
        base::quote_ident(table) + " v WHERE v.chunk_id = c.id) ORDER BY c.id");
    if (!st.ok()) {
      if (is_missing_vec_table(st.error(), table)) return gap;
      return base::err(std::move(st).error());
    }
    TARNEL_TRY(st->bind_text(1, logical_id));
    for (;;) {
      TARNEL_ASSIGN_OR_RETURN(row, st->step());
      if (!row) break;
      chunks.emplace_back(st->column_text(0), st->column_text(1));
    }
  }
  if (chunks.empty()) return gap;
  for (const auto& chunk : chunks) gap.chunk_ids.push_back(chunk.first);

  TARNEL_ASSIGN_OR_RETURN(
      profile,
      db.prepare("SELECT p.profile_id FROM vector_embedding_profiles p WHERE p.active = 1 AND "
                 "EXISTS (SELECT 1 FROM vector_index_schemas s WHERE s.kind = ?1 AND "
                 "s.enabled = 1)"));
  TARNEL_TRY(profile.bind_text(1, kind));
  TARNEL_ASSIGN_OR_RETURN(indexed, profile.step());
  if (!indexed) return gap;
  const int64_t profile_id = profile.column_int(0);
  TARNEL_ASSIGN_OR_RETURN(
      insert,
      db.prepare("INSERT INTO vector_projection_work (kind, node_logical_id, chunk_id, "
                 "canonical_hash, priority, embedding_profile_id, state, created_at, updated_at) "
                 "SELECT ?1, ?2, ?3, ?4, 1000, ?5, 'pending', unixepoch(), unixepoch() WHERE NOT "
                 "EXISTS ( SELECT 1 FROM vector_projection_work WHERE chunk_id = ?3 AND "
                 "embedding_profile_id = ?5 AND state = 'pending' )"));
  for (const auto& [chunk_id, text] : chunks) {
    TARNEL_TRY(
        insert.bind(kind, logical_id, chunk_id, canonical_chunk_hash(chunk_id, text), profile_id));
    TARNEL_TRY(insert.run());
    ++gap.queued;  // newly queued, or pending already
  }
  return gap;
}

}  // namespace tarnel::engine
