// The text rows of a write: chunk and property FTS rows and rebuild staging rows, all stored
// inside the write transaction. The texts, positions and per-column texts were computed before
// the transaction by the writer thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/db.h"
#include "engine/api/write_request.h"
#include "engine/runtime/runtime.h"

namespace tarnel::engine::writer {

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
// this transaction, replacing the whole staged row, so the rebuild's swap takes this version in;
// once the rebuild has made the table it builds (BUILDING or SWAPPING), the node's row goes
// there too.
// REQUIRES: inside the write transaction, after the node inserts. Fails with Sqlite.
EngineStatus write_rebuild_staging_rows(base::Db& db, const PreparedWrite& prepared);

// The text rows of node `logical_id` that its retire or replacement removes, each one statement
// inside the write transaction: its chunk FTS rows; its row in the property FTS table of `kind`
// (nothing when that table does not exist); its property position rows (any kind); its rows
// staged for a running rebuild, and in the tables rebuilds are building (any kind: the version
// they hold is gone). Fail with Sqlite. The
// first returns the number of chunk FTS rows it deleted.
base::SqlResult<uint64_t> delete_chunk_fts_rows_of_node(base::Db& db, std::string_view logical_id);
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
