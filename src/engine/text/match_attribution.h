// Match attribution: which property paths of a hit's node matched the query. Property hits are
// highlighted by FTS5 in their stored property text, and the match offsets are mapped to paths
// through the position map that the writer and the rebuild store beside that text; under a
// weighted schema, where each path has a column of its own, every column is highlighted and
// mapped through the positions of that column's values. Chunk hits are attributed to the chunk
// text as a whole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/db.h"
#include "engine/api/write_request.h"
#include "engine/runtime/runtime.h"
#include "query/search_plan.h"

namespace tarnel::engine {

// Fills `attribution` of every text hit of `hits`, in place: a chunk hit gets ["text_content"], a
// property hit the paths its matches fall in, a short term's on a trigram table included (without
// repetitions, in order of first match;
// empty when its row or position map cannot be found). Strict hits are highlighted with the
// strict query, relaxed hits with `relaxed` when given (else the strict query); vector hits keep
// what they have. Holds one pooled connection for the whole pass.
// Fails with the pool's error or with Sqlite when a highlight or position-map statement fails;
// each failure advances errors_total by one and stops the pass (the caller drops the hits).
EngineStatus populate_attribution_for_hits(ExecutionCoordinator& coordinator,
                                           std::vector<query::SearchHit>& hits,
                                           const query::CompiledSearch& strict,
                                           const query::CompiledSearch* relaxed);

// The node's position map for one kind, ordered by start offset; negative offsets read as 0.
// Fails with Sqlite.
base::SqlResult<std::vector<PositionEntry>> load_position_map(base::Db& db,
                                                              std::string_view logical_id,
                                                              std::string_view kind);

namespace match_attribution {

// Opening and closing match markers handed to FTS5 highlight().
inline constexpr std::string_view kOpenMarker = "\x01";
inline constexpr std::string_view kCloseMarker = "\x02";

// The byte offsets at which matches start in highlighted text, measured in the text without the
// markers, in text order.
std::vector<size_t> match_offsets(std::string_view highlighted);

// The leaf paths that the offsets fall in: for each offset, the last entry starting at or before
// it, when the offset lies below that entry's end; each path once, in order of first match.
// REQUIRES: `map` is ordered by start_offset.
std::vector<std::string> paths_for_offsets(const std::vector<size_t>& offsets,
                                           const std::vector<PositionEntry>& map);

// A projection row id as a signed 64-bit decimal integer: an optional "+" or "-", then one or
// more digits and nothing else; nullopt otherwise (also on overflow).
std::optional<int64_t> parse_row_id(std::string_view text);

}  // namespace match_attribution
}  // namespace tarnel::engine
