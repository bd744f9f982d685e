/*
 * Moves vector projection work items through a claim and an apply step, each in its own
 * TurnTransaction. Claiming takes pending items at or above a priority, highest first, then
 * oldest, then lowest work_id. It marks them inflight and returns them with their chunk text.
 * Applying writes each success's vector and deletes its item, marks discards with their error, and
 * returns released inflight items to pending with one more attempt counted.
 */
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/numeric.h"
#include "engine/vector/vector.h"
#include "schema/names.h"

namespace tarnel::engine::writer {

namespace {

// All ids are gathered in their own scope before any row is updated, so the UPDATE never runs
// while the SELECT is still stepping over the same table.
EngineStatus claim_in_transaction(base::Db& db, int64_t min_priority, int64_t limit,
                                  std::vector<VectorWorkClaim>& out) {
  std::vector<int64_t> ids;
  {
    TARNEL_ASSIGN_OR_RETURN(
        select,
        db.prepare_cached(
            "SELECT work_id FROM vector_projection_work WHERE state = 'pending' AND priority "
            ">= ?1 ORDER BY priority DESC, created_at ASC, work_id ASC LIMIT ?2"));
    TARNEL_TRY(select.bind(min_priority, limit));
    for (;;) {
      TARNEL_ASSIGN_OR_RETURN(row, select.step());
      if (!row) break;
      ids.push_back(select.column_int(0));
    }
  }
  // When nothing is pending at or above min_priority, `out` is left as given and nothing is
  // written.
  if (ids.empty()) return {};

  TARNEL_ASSIGN_OR_RETURN(mark,
                          db.prepare_cached("UPDATE vector_projection_work SET state = 'inflight', "
                                            "updated_at = unixepoch() WHERE work_id = ?1"));
  for (int64_t id : ids) {
    TARNEL_TRY(mark.bind_int(1, id));
    TARNEL_TRY(mark.run());
  }
  // The LEFT JOIN keeps an item whose chunk has been deleted. Its text column is then NULL, which
  // sets chunk_missing.
  TARNEL_ASSIGN_OR_RETURN(
      read,
      db.prepare_cached(
          "SELECT w.work_id, w.kind, w.chunk_id, w.canonical_hash, w.embedding_profile_id, "
          "w.priority, c.text_content FROM vector_projection_work w LEFT JOIN chunks c ON c.id = "
          "w.chunk_id WHERE w.work_id = ?1"));
  for (int64_t id : ids) {
    TARNEL_TRY(read.bind_int(1, id));
    TARNEL_ASSIGN_OR_RETURN(row, read.step());
    // A claim is added only when its work_id reads back.
    if (row) {
      VectorWorkClaim claim;
      claim.work_id = read.column_int(0);
      claim.kind = read.column_text(1);
      claim.chunk_id = read.column_text(2);
      claim.canonical_hash = read.column_text(3);
      claim.embedding_profile_id = read.column_int(4);
      claim.priority = read.column_int(5);
      claim.chunk_missing = read.is_null(6);
      claim.text_content = read.column_text(6);
      out.push_back(std::move(claim));
    }
    // Resetting lets the cached statement be bound and stepped afresh for the next id.
    read.reset();
  }
  return {};
}

EngineStatus apply_in_transaction(base::Db& db, const VectorProjectionApplyRequest& request) {
  if (!request.successes.empty()) {
    TARNEL_ASSIGN_OR_RETURN(
        done, db.prepare_cached("DELETE FROM vector_projection_work WHERE work_id = ?1"));
    // Each table is made (when missing) once per apply, not once per vector.
    std::set<std::pair<std::string, size_t>> ensured;
    for (const VectorProjectionSuccess& s : request.successes) {
      std::string table = schema::vec_kind_table_name(s.kind);
      // The key pairs the table with the vector size. Three successes for one kind with 384-float
      // vectors call ensure_vec_table once, and a vector of another size for that table calls it
      // again.
      if (ensured.emplace(table, s.embedding.size()).second)
        TARNEL_TRY(ensure_vec_table(db, table, s.embedding.size()));
      // The vector is written before its work item is deleted, both inside the caller's
      // transaction.
      TARNEL_TRY(replace_vec_row(db, table, s.chunk_id, s.embedding));
      TARNEL_TRY(done.bind_int(1, s.work_id));
      TARNEL_TRY(done.run());
    }
  }
  if (!request.discards.empty()) {
    TARNEL_ASSIGN_OR_RETURN(
        discard,
        db.prepare_cached("UPDATE vector_projection_work SET state = 'discarded', last_error = ?1, "
                          "updated_at = unixepoch() WHERE work_id = ?2"));
    for (const VectorProjectionDiscard& d : request.discards) {
      TARNEL_TRY(discard.bind(d.error, d.work_id));
      TARNEL_TRY(discard.run());
    }
  }
  if (!request.released_work_ids.empty()) {
    // The state = 'inflight' guard leaves an item untouched once it is no longer inflight. Such an
    // item is neither made pending again nor charged another attempt.
    TARNEL_ASSIGN_OR_RETURN(
        release,
        db.prepare_cached(
            "UPDATE vector_projection_work SET state = 'pending', attempt_count = "
            "attempt_count + 1, last_error = ?1, updated_at = unixepoch() WHERE work_id = ?2 "
            "AND state = 'inflight'"));
    for (int64_t id : request.released_work_ids) {
      TARNEL_TRY(release.bind(request.release_error, id));
      TARNEL_TRY(release.run());
    }
  }
  return {};
}

}  // namespace

EngineResult<std::vector<VectorWorkClaim>> handle_claim_vector_projection(
    base::Db& db, int64_t min_priority, uint64_t limit, const WriteLockWait& wait) {
  // A limit beyond int64 saturates rather than wrapping to a negative LIMIT. UINT64_MAX becomes
  // INT64_MAX, whereas a negative LIMIT means no limit in SQLite.
  const int64_t bound_limit = base::saturating_i64(limit);
  TARNEL_ASSIGN_OR_RETURN(tx, TurnTransaction::begin(db, wait));
  std::vector<VectorWorkClaim> claims;
  TARNEL_TRY(claim_in_transaction(db, min_priority, bound_limit, claims));
  TARNEL_TRY(tx.commit());
  return claims;
}

EngineStatus handle_apply_vector_projection(base::Db& db,
                                            const VectorProjectionApplyRequest& request,
                                            const WriteLockWait& wait) {
  TARNEL_ASSIGN_OR_RETURN(tx, TurnTransaction::begin(db, wait));
  TARNEL_TRY(apply_in_transaction(db, request));
  TARNEL_TRY(tx.commit());
  return {};
}

}  // namespace tarnel::engine::writer
