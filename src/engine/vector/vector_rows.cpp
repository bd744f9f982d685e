/*
 * Implements the low-level vector helpers: content hashing of a chunk, float-to-blob encoding,
 * recognising a missing vec0 table from error text, and deleting stored vectors.
 * delete_node_vectors resolves the node's chunk ids and calls delete_chunk_vector once per id.
 * Each of those calls reuses one cached DELETE statement per table.
 */
#include "engine/vector/vector_rows.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "base/sha256.h"
#include "engine/graph/graph.h"

namespace tarnel::engine {

std::string canonical_chunk_hash(std::string_view chunk_id, std::string_view text) {
  base::Sha256 digest;
  digest.update(chunk_id);
  // The length is passed explicitly; a view built from the literal "\0" alone would have length
  // zero.
  digest.update(std::string_view("\0", 1));
  digest.update(text);
  return digest.hex_digest();
}

std::string embedding_to_blob(const std::vector<float>& embedding) {
  std::string blob;
  // Four bytes per float, so a 384-element embedding gives a 1536-byte blob.
  blob.reserve(embedding.size() * 4);
  for (float f : embedding) {
    uint32_t bits = std::bit_cast<uint32_t>(f);
    // Written byte by byte so the blob is little-endian whatever the host order.
    blob.push_back(static_cast<char>(bits & 0xff));
    blob.push_back(static_cast<char>((bits >> 8) & 0xff));
    blob.push_back(static_cast<char>((bits >> 16) & 0xff));
    blob.push_back(static_cast<char>((bits >> 24) & 0xff));
  }
  return blob;
}

bool is_vec_table_absent(const base::SqliteError& e) {
  const std::string& m = e.message;
  if (m.empty()) return false;
  if (m.find("no such table: vec_") != std::string::npos &&
      m.find("vec_embedding") == std::string::npos)
    return true;
  return m.find("no such module: vec0") != std::string::npos;
}

base::SqlResult<uint64_t> delete_chunk_vector(base::Db& db, std::string_view table,
                                              std::string_view chunk_id) {
  TARNEL_ASSIGN_OR_RETURN(
      del, db.prepare_cached("DELETE FROM " + base::quote_ident(table) + " WHERE chunk_id = ?1"));
  TARNEL_TRY(del.bind_text(1, chunk_id));
  TARNEL_TRY(del.run());
  // Counts only this DELETE's rows, so 0 means the chunk had no stored vector.
  return static_cast<uint64_t>(db.changes());
}

base::SqlResult<uint64_t> delete_node_vectors(base::Db& db, std::string_view table,
                                              std::string_view logical_id) {
  TARNEL_ASSIGN_OR_RETURN(chunk_ids, chunk_ids_of_node(db, logical_id));
  uint64_t deleted = 0;
  for (const std::string& id : chunk_ids) {
    TARNEL_ASSIGN_OR_RETURN(n, delete_chunk_vector(db, table, id));
    deleted += n;
  }
  return deleted;
}

}  // namespace tarnel::engine
