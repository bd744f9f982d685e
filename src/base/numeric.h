// Moving unsigned 64-bit counts, limits and offsets into the signed 64-bit integers SQLite stores
// and binds.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace tarnel::base {

// `v` as a signed 64-bit integer; a value beyond that range becomes its largest value (for
// limits and offsets, where "more than can be stored" means "all").
constexpr int64_t saturating_i64(uint64_t v) {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(v > kMax ? kMax : v);
}

// `v` as a signed 64-bit integer, or nullopt when it is beyond that range.
constexpr std::optional<int64_t> checked_i64(uint64_t v) {
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(v);
}

}  // namespace tarnel::base
