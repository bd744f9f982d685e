/*
 * Builds the writer thread's table of work: each member is a capture-free lambda that forwards its
 * arguments, including the lock wait, unchanged to the matching writer function, so every message
 * reaches the subsystem code through one WriterWork value.
 */
#include "engine/writer_work.h"

#include "engine/graph/graph.h"
#include "engine/vector/vector.h"
#include "engine/write.h"

namespace tarnel::engine {

WriterWork writer_work() {
  WriterWork work;
  work.resolve = [](base::Db& db, PreparedWrite& write) {
    return writer::resolve_write(db, write);
  };
  work.apply = [](base::Db& db, PreparedWrite& write, const WriteLockWait& wait) {
    return writer::apply_write(db, write, wait);
  };
  work.touch = [](base::Db& db, const LastAccessTouchRequest& request, const WriteLockWait& wait) {
    return writer::handle_touch_last_accessed(db, request, wait);
  };
  work.claim_vector_work = [](base::Db& db, int64_t min_priority, uint64_t limit,
                              const WriteLockWait& wait) {
    return writer::handle_claim_vector_projection(db, min_priority, limit, wait);
  };
  work.apply_vector_work = [](base::Db& db, const VectorProjectionApplyRequest& request,
                              const WriteLockWait& wait) {
    return writer::handle_apply_vector_projection(db, request, wait);
  };
  return work;
}

}  // namespace tarnel::engine
