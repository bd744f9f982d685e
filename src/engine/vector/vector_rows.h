// Small helpers shared by everything that writes projection rows: the content hash that stamps
// vector work, the blob form of an embedding, and the deletes of
// stored vectors by chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/db.h"

namespace tarnel::engine {

// The content hash of one chunk: lower-case hex SHA-256 of the id's bytes, one zero byte, then
// the text's bytes. The zero byte keeps ("a", "bc") and ("ab", "c") apart. Never fails.
std::string canonical_chunk_hash(std::string_view chunk_id, std::string_view text);

// An embedding as the blob a vec0 `embedding` column takes: each float as its IEEE-754 32-bit
// value in little-endian byte order, in list order (4 bytes per element). Never fails.
std::string embedding_to_blob(const std::vector<float>& embedding);

// True when `e` says a vec0 table or the vec0 module is missing: its message contains
// "no such table: vec_" but not "vec_embedding", or contains "no such module: vec0". An error
// without a message is never such a failure.
bool is_vec_table_absent(const base::SqliteError& e);

// Deletes the vector of chunk `chunk_id` from the vec0 table `table` (a name, quoted here);
// returns the number of rows deleted. Fails with the statement's error (a missing table or module
// included).
base::SqlResult<uint64_t> delete_chunk_vector(base::Db& db, std::string_view table,
                                              std::string_view chunk_id);

// Deletes the vectors of every chunk of node `logical_id` from the vec0 table `table`, one chunk
// at a time: vec0 finds `chunk_id = ?` by its key but answers `chunk_id IN (...)` by reading every
// row of the table. Returns the number of rows deleted; fails as delete_chunk_vector.
base::SqlResult<uint64_t> delete_node_vectors(base::Db& db, std::string_view table,
                                              std::string_view logical_id);

// The vectors of the chunks of node `logical_id` in the vec0 table of `kind`, removed inside the
// write transaction when the node's chunks are replaced; a kind without such a table (or a
// connection without the module) has none to remove. Fails with Sqlite.
base::SqlStatus delete_chunk_vectors_of_node(base::Db& db, const std::string& kind,
                                             const std::string& logical_id);

// Deletes the node's pending (not inflight, done or discarded) vector work, found through its
// chunks, inside the write transaction. Fails with Sqlite.
base::SqlStatus delete_pending_vector_work_of_node(base::Db& db, std::string_view logical_id);

}  // namespace tarnel::engine
