#include "engine/runtime/shape_cache.h"

#include <utility>

#include "base/log.h"
#include "engine/runtime/log_targets.h"

namespace tarnel::engine {

void ShapeCache::record(query::ShapeHash hash, std::string wrapped_sql) {
  size_t evicted = 0;
  {
    base::MutexLock lock(mu_);
    if (sql_by_shape_.size() >= kCapacity) {
      evicted = sql_by_shape_.size();
      sql_by_shape_.clear();
    }
    sql_by_shape_.insert_or_assign(hash.value, std::move(wrapped_sql));
  }
  // Logged outside the lock: a log event may wait for the interpreter lock, whose holder may be
  // an explain waiting for this cache.
  if (evicted > 0)
    log::debug(log_target::kCoordinator, "shape cache full, clearing", {{"evicted", evicted}});
}

bool ShapeCache::contains(query::ShapeHash hash) const {
  base::MutexLock lock(mu_);
  return sql_by_shape_.count(hash.value) > 0;
}

size_t ShapeCache::size() const {
  base::MutexLock lock(mu_);
  return sql_by_shape_.size();
}

bool ShapeCache::is_locked_for_testing() const {
  if (!mu_.try_lock()) return true;
  mu_.unlock();
  return false;
}

}  // namespace tarnel::engine
