// The write transaction: stores one validated and resolved write request (PreparedWrite, see
// types.h) in a single BEGIN IMMEDIATE transaction, or nothing at all.
#pragma once

#include "base/db.h"
#include "engine/api/write.h"
#include "engine/runtime/error.h"
#include "engine/runtime/write_turn.h"

namespace tarnel::engine::writer {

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
