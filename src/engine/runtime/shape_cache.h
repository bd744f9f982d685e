// The shape cache: the last wrapped SQL text run for each query shape, which explain consults to
// say whether a query of the same shape ran lately. Bounded by clearing it whole when full rather
// than evicting single entries: explain only needs "has this shape run since the last clearing".
//
// Its lock is taken by explain on a thread that holds the Python interpreter lock, so nothing
// logs while holding it (a log event may itself wait for the interpreter lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/mutex.h"
#include "query/plan.h"

namespace tarnel::engine {

class ShapeCache {
 public:
  static constexpr size_t kCapacity = 4096;

  // Stores `wrapped_sql` under `hash`, replacing an earlier text of the same hash. When the cache
  // already holds kCapacity entries or more, all of them are removed first, and the debug event
  // "shape cache full, clearing" (field `evicted`) is logged once the lock is released.
  void record(query::ShapeHash hash, std::string wrapped_sql) TARNEL_EXCLUDES(mu_);

  bool contains(query::ShapeHash hash) const TARNEL_EXCLUDES(mu_);
  size_t size() const TARNEL_EXCLUDES(mu_);

  // For tests: whether another thread holds the cache's lock at this moment.
  bool is_locked_for_testing() const TARNEL_EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  std::unordered_map<uint64_t, std::string> sql_by_shape_ TARNEL_GUARDED_BY(mu_);
};

}  // namespace tarnel::engine
