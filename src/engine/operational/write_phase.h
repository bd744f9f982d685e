// The operational phase of the write transaction: checks the named collections again as stored
// now, appends each operational write to the mutation log with the next mutation_order, stores its
// declared filter values and secondary index entries, and keeps the current rows of latest_state
// collections.
#pragma once

#include <optional>
#include <string>

#include "base/db.h"
#include "engine/api/write_request.h"
#include "engine/operational/collection_kind.h"
#include "engine/operational/contract.h"
#include "engine/operational/filter_fields.h"
#include "engine/runtime/runtime.h"

namespace tarnel::engine::writer {

// Checks one write against its collection's contract: nothing for a "disabled" contract or a
// Delete; otherwise the payload check, whose violation becomes "invalid operational payload for
// collection '{}' {op} '{record_key}': {violation}" — an InvalidWrite under "enforce", the
// returned warning under "report_only". Used by the resolve phase and again by the transaction.
EngineResult<std::optional<std::string>> check_operational_write_against_contract(
    const OperationalWrite& write, const OperationalValidationContract& contract);

// Runs the phase for `prepared` and replaces prepared.operational_warnings with the report-only
// violations found. A request without operational writes touches nothing: it only clears the
// warnings (reading the highest mutation_order would scan the whole log for nothing).
// REQUIRES: inside the write transaction, on the writer thread. Fails with InvalidWrite for a
// collection that is no longer registered or is disabled, a stored contract or index list that
// cannot be read, or an enforced contract violation; with Sqlite for a database failure.
EngineStatus apply_operational_writes(base::Db& db, PreparedWrite& prepared);

// Resolution of a write's operational writes, before the write transaction (engine/write.h):
// reads each collection named by an operational write once (registered, enabled, kind, filter
// fields, validation contract) and checks every operational write against it: the operation
// must suit the collection's kind and the payload its contract. Fills
// operational_collection_kinds and operational_filter_fields. Fails with InvalidWrite.
EngineStatus resolve_operational_writes(base::Db& db, PreparedWrite& write);

}  // namespace tarnel::engine::writer
