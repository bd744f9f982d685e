// Write resolution: everything a write request needs that takes a database read or a computation,
// done on the writer thread before the write transaction opens, so the transaction itself holds
// the write lock only for the statements that store the request.
#pragma once

#include <optional>
#include <string>

#include "base/db.h"
#include "engine/api/write.h"
#include "engine/graph/graph.h"
#include "engine/runtime/error.h"

namespace tarnel::engine::writer {

// Fills the resolved parts of `write`, in this order, first failure wins:
//   1. check_properties_json
//   2. check_retire_conflicts
//   3. resolve_chunk_fts_rows
//   4. resolve_property_fts_rows
//   5. resolve_operational_writes
// REQUIRES: runs on the writer thread, outside any transaction. Fails with InvalidWrite for a
// request the database state refuses, Sqlite for a failed read; nothing is written either way.
EngineStatus resolve_write(base::Db& db, PreparedWrite& write);

// Node and edge properties must be JSON text (RFC 8259, as SQLite's json_valid judges it, nesting
// limit included): reads filter on them with SQLite's JSON functions, which fail the whole
// statement on a single row that does not parse. InvalidWrite "node '{logical_id}' has properties
// that are not valid JSON" (or "edge ..."), naming the first such node, else edge.
EngineStatus check_properties_json(base::Db& db, const PreparedWrite& write);

// A chunk may not be inserted for a node that the same request retires (whatever else the
// request does with that node): InvalidWrite naming the first such chunk. Edge retires play no
// part.
EngineStatus check_retire_conflicts(const PreparedWrite& write);

// One chunk FTS row per chunk, in chunk order. The owning node's kind comes from the request when
// it inserts that node, else from the live stored node; a chunk whose node is neither fails with
// InvalidWrite.
EngineStatus resolve_chunk_fts_rows(base::Db& db, PreparedWrite& write);

// Only when the request inserts nodes: loads the registered property schemas once and, for each
// node insert of a kind with a schema, extracts the node's property text (properties that are
// not valid JSON count as JSON null) into one property FTS row; a node yielding no text gets no
// row. Fails with Sqlite when the schemas cannot be read.
EngineStatus resolve_property_fts_rows(base::Db& db, PreparedWrite& write);

// Reads each collection named by an operational write once (registered, enabled, kind, filter
// fields, validation contract) and checks every operational write against it: the operation
// must suit the collection's kind and the payload its contract. Fills
// operational_collection_kinds and operational_filter_fields. Fails with InvalidWrite.
EngineStatus resolve_operational_writes(base::Db& db, PreparedWrite& write);

}  // namespace tarnel::engine::writer
