// A write request's way into the database, over the subsystems' parts of it: its resolution
// before the transaction (graph, text and operational checks and rows), then the write
// transaction that stores one validated and resolved request (PreparedWrite, see
// api/write_request.h) in a single BEGIN IMMEDIATE transaction, or nothing at all.
#pragma once

#include "base/db.h"
#include "engine/api/write_request.h"
#include "engine/runtime/runtime.h"

namespace tarnel::engine::writer {

// Fills the resolved parts of `write`, in this order, first failure wins:
//   1. check_properties_json (graph)
//   2. check_retire_conflicts (graph)
//   3. resolve_chunk_fts_rows (text)
//   4. resolve_property_fts_rows (text)
//   5. resolve_operational_writes (operational)
// REQUIRES: runs on the writer thread, outside any transaction. Fails with InvalidWrite for a
// request the database state refuses, Sqlite for a failed read; nothing is written either way.
EngineStatus resolve_write(base::Db& db, PreparedWrite& write);

// Stores `prepared` in one immediate transaction, in this order: node retires, edge retires,
// node inserts (upsert supersession and chunk policy), edge inserts, chunk inserts, vector
// projection work for those chunks, runs, steps, actions, operational writes, chunk FTS rows,
// property FTS rows with their positions, rebuild staging rows, explicit vectors; then commits
// and builds the receipt. Replaces `prepared.operational_warnings` (the one field it writes).
//
// REQUIRES: runs on the writer thread; `db` is the writer's bootstrapped read-write connection
// in autocommit mode. On return the connection is in autocommit mode again, whatever the outcome.
// Fails with Sqlite for any database failure (the BEGIN, a statement, a constraint, the COMMIT);
// errors of the operational phase are returned unchanged. On failure everything the request
// wrote is rolled back (ROLLBACK only when a transaction is open; its own failure is ignored).
// Counting, logging and replying are the writer thread's business.
// The transaction begins in its turn and waits for SQLite's write lock as `wait` allows; a lock
// that does not come in time fails with SQLite's busy error, nothing written.
EngineResult<WriteReceipt> apply_write(base::Db& db, PreparedWrite& prepared,
                                       const WriteLockWait& wait = {});

}  // namespace tarnel::engine::writer
