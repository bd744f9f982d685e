// The current rows of latest_state operational collections, thrown away and replayed from their
// mutation log. Used when the log changed outside the writer (excision deletes a source's
// mutations) and by the collections' repair operations. Both functions run inside the caller's
// open transaction and neither begins nor commits one; on failure the caller rolls back, so no
// partial replay persists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/db.h"
#include "engine/runtime/runtime.h"

namespace tarnel::engine {

// Deletes the operational_current rows and the 'current' secondary index entries of each named
// collection, in list order. Both statements are prepared first, so a failure to prepare is
// reported even for an empty list.
EngineStatus clear_operational_current_rows(base::Db& db,
                                            const std::vector<std::string>& collections);

// Clears the collections as above, then replays each one's mutations in record-key and
// mutation order: the last "put" or "delete" of a key decides its state ("append" rows change
// nothing), and every key left with a put gets one current row carrying that mutation's payload,
// created_at (as updated_at) and id. Returns the number of current rows written.
// The 'current' secondary index entries are not re-derived here; callers that keep such indexes
// derive them from the fresh rows.
// REQUIRES: every name is a latest_state collection.
EngineResult<uint64_t> rebuild_operational_current_rows(
    base::Db& db, const std::vector<std::string>& collections);

}  // namespace tarnel::engine
