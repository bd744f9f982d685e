// The runtime: what every subsystem of an open engine runs on. It owns no table. It owns the
// connections (how each is opened, with SQLite's log and the vector module),
// the database's lock file, the WAL guard that keeps another SQLite copy in the process from
// taking the WAL away, the writer thread with its queue and the turns its transactions take, the
// read pool with the read side's shared state, the telemetry counters, the ids it hands out, the
// engine's error type, the targets of the engine's log events, and the AdminContext that
// administration calls take. What the writer
// thread runs for each message and what the reads remember come from the subsystems above it
// (WriterWork, ReadMemos): the runtime carries their work without knowing it.
//
// Other folders include this header; the headers it includes are what they may use. The writer
// thread's body (writer_thread.h) stays inside. The SQL functions and the tokenizer that full-text
// statements use belong to the text subsystem, which registers them with SQLite for the process.
#pragma once

#include "engine/runtime/admin_context.h"
#include "engine/runtime/database_lock.h"
#include "engine/runtime/embedder.h"
#include "engine/runtime/error.h"
#include "engine/runtime/ids.h"
#include "engine/runtime/log_targets.h"
#include "engine/runtime/read_pool.h"
#include "engine/runtime/shape_cache.h"
#include "engine/runtime/sqlite.h"
#include "engine/runtime/telemetry.h"
#include "engine/runtime/wal_guard.h"
#include "engine/runtime/wal_owner.h"
#include "engine/runtime/write_turn.h"
#include "engine/runtime/writer_actor.h"
