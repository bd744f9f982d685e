// The graph's part of a write's resolution (engine/write.h): the checks of a request's nodes,
// edges and chunks that take a database read or a computation, done on the writer thread before
// the write transaction opens.
#pragma once

#include <optional>
#include <string>

#include "base/db.h"
#include "engine/api/write_request.h"
#include "engine/runtime/runtime.h"

namespace tarnel::engine::writer {

// Node and edge properties must be JSON text (RFC 8259, as SQLite's json_valid judges it, nesting
// limit included): reads filter on them with SQLite's JSON functions, which fail the whole
// statement on a single row that does not parse. InvalidWrite "node '{logical_id}' has properties
// that are not valid JSON" (or "edge ..."), naming the first such node, else edge.
EngineStatus check_properties_json(base::Db& db, const PreparedWrite& write);

// A chunk may not be inserted for a node that the same request retires (whatever else the
// request does with that node): InvalidWrite naming the first such chunk. Edge retires play no
// part.
EngineStatus check_retire_conflicts(const PreparedWrite& write);

}  // namespace tarnel::engine::writer
