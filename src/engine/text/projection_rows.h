// The projection rows of a write: vector work for inserted chunks, chunk and property FTS rows,
// rebuild staging rows and explicit vectors, all stored inside the write transaction. The texts,
// positions and per-column texts were computed before the transaction by the writer thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/db.h"
#include "engine/api/write.h"
#include "engine/runtime/error.h"

namespace tarnel::engine::writer {

// Queues vector work (priority 1000) for every chunk of the request whose node is live and whose
// kind has an enabled vector index, under the active embedding profile; an existing pending item
// of the chunk and profile is raised to priority 1000 instead (its hash stays). Does nothing
// without chunks or without an active profile. REQUIRES: inside the write transaction, after the
// chunk inserts. Fails with Sqlite.
EngineStatus maybe_enqueue_vector_projection_work(base::Db& db, const PreparedWrite& prepared);

// Creates the kind's property FTS table when no virtual table of that name exists: the single
// layout (node_logical_id UNINDEXED, text_content) when `columns` is empty, else one column per
// pair; tokenizer from the kind's profile or the default. An existing table is used as it is.
// Fails with Sqlite (also for an unreadable configured tokenizer, with that error's text).
EngineStatus ensure_property_fts_table_for_row(
    base::Db& db, std::string_view kind,
    const std::vector<std::pair<std::string, std::string>>& columns);

// One fts_nodes row per entry of prepared.fts_rows. REQUIRES: inside the write transaction.
EngineStatus write_chunk_fts_rows(base::Db& db, const PreparedWrite& prepared);

// For each property row named by `effective` (from effective_property_rows, so that a logical id
// inserted more than once stores only its last version's row): drops the node's position rows
// (any kind), ensures the kind's table, inserts the row and its positions.
// REQUIRES: inside the write transaction, after the node inserts. Fails with Sqlite.
EngineStatus write_property_fts_rows(base::Db& db, const PreparedWrite& prepared,
                                     const std::vector<size_t>& effective);

// The indexes into prepared.property_fts_rows that are stored: for each logical id only the row
// of its last node insert, and none when that insert yielded no text. Earlier versions of a node
// inserted more than once in one request must not leave their text behind. The rows do not say
// which insert produced them, so when it is ambiguous (an insert of the same kind yielded no
// row) the last insert is extracted again with its kind's schema. Fails with Sqlite when the
// schemas cannot be read.
EngineResult<std::vector<size_t>> effective_property_rows(base::Db& db,
                                                          const PreparedWrite& prepared);

// For the last version of each node the request inserts whose kind has a rebuild PENDING,
// BUILDING or SWAPPING: stages the node as the rebuild would (text, or the empty text; positions;
// per-column texts for a weighted schema), extracted under the kind's schema as stored inside
// this transaction, replacing the whole staged row, so the rebuild's swap takes this version in.
// REQUIRES: inside the write transaction, after the node inserts. Fails with Sqlite.
EngineStatus write_rebuild_staging_rows(base::Db& db, const PreparedWrite& prepared);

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

// The text rows of node `logical_id` that its retire or replacement removes, each one statement
// inside the write transaction: its chunk FTS rows; its row in the property FTS table of `kind`
// (nothing when that table does not exist); its property position rows (any kind); its rows
// staged for a running rebuild (any kind: the version they hold is gone). Fail with Sqlite.
base::SqlStatus delete_chunk_fts_rows_of_node(base::Db& db, std::string_view logical_id);
base::SqlStatus delete_property_fts_row_of_node(base::Db& db, const std::string& kind,
                                                const std::string& logical_id);
base::SqlStatus delete_property_positions_of_node(base::Db& db, std::string_view logical_id);
base::SqlStatus delete_staged_rows_of_node(base::Db& db, std::string_view logical_id);

// Resolution of a write's text rows, before the write transaction (engine/write.h).
// One chunk FTS row per chunk, in chunk order. The owning node's kind comes from the request when
// it inserts that node, else from the live stored node; a chunk whose node is neither fails with
// InvalidWrite.
EngineStatus resolve_chunk_fts_rows(base::Db& db, PreparedWrite& write);

// Only when the request inserts nodes: loads the registered property schemas once and, for each
// node insert of a kind with a schema, extracts the node's property text (properties that are
// not valid JSON count as JSON null) into one property FTS row; a node yielding no text gets no
// row. Fails with Sqlite when the schemas cannot be read.
EngineStatus resolve_property_fts_rows(base::Db& db, PreparedWrite& write);

}  // namespace tarnel::engine::writer
