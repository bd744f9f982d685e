// Small helpers shared by everything that writes projection rows: the content hash that stamps
// vector work, the blob form of an embedding, and the deletes of stored vectors by chunk; and the
// vector rows of a write (vector work for its chunks, its explicit vectors).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/db.h"
#include "engine/api/write_request.h"
#include "engine/runtime/runtime.h"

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

namespace writer {

// ---- The vector rows of a write (write_vectors.cpp) ----

// Queues vector work (priority 1000) for every chunk of the request whose node is live and whose
// kind has an enabled vector index, under the active embedding profile; an existing pending item
// of the chunk and profile is raised to priority 1000 instead (its hash stays). Does nothing
// without chunks or without an active profile. REQUIRES: inside the write transaction, after the
// chunk inserts. Fails with Sqlite.
EngineStatus maybe_enqueue_vector_projection_work(base::Db& db, const PreparedWrite& prepared);

// Stores each explicit vector in the vec0 table of its chunk's kind (created with the vector's
// dimension when missing), replacing an existing row of the chunk. The kind is the request's own
// node kind when it inserts the chunk's node, else the stored node's (the live version first, so a
// kind change moves later vectors to the new kind). A vector whose chunk exists nowhere is
// skipped. Fails with Sqlite (a missing vec0 module, a wrong dimension).
EngineStatus write_explicit_vectors(base::Db& db, const PreparedWrite& prepared);

// Writes one vector into `table` (a vec0 table name from vec_kind_table_name): creates the table
// with the vector's dimension when missing, removes the chunk's existing row, inserts the new
// one. vec0 refuses INSERT OR REPLACE over an existing row, hence delete-then-insert.
base::SqlStatus store_vec_row(base::Db& db, const std::string& table, std::string_view chunk_id,
                              const std::vector<float>& embedding);

// The two halves of store_vec_row, for callers that store many vectors of one table: creates
// `table` (quoted) for vectors of `dimension` floats when missing; replaces the chunk's row.
base::SqlStatus ensure_vec_table(base::Db& db, const std::string& table, size_t dimension);
base::SqlStatus replace_vec_row(base::Db& db, const std::string& table, std::string_view chunk_id,
                                const std::vector<float>& embedding);

}  // namespace writer
}  // namespace tarnel::engine
