/*
 * Runs the vector projection queue through the writer thread. A tick claims work, sets aside
 * claims whose chunk, text or profile changed, embeds the rest in one batch call and sends stored
 * vectors, discards and releases back to the writer in one apply request. drain_vector_projection
 * repeats ticks on one administration connection until a tick is idle, the embedder is unavailable
 * or the deadline passes. Every change to vector_projection_work goes through the writer; this
 * file only reads the active profile, on the connection the caller gives. After a failure, claimed
 * items are released so none stays 'inflight', and recover_inflight_vector_work covers items left
 * when a process ends mid-tick.
 */
#include "engine/vector/vector_drain.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/vector/vector.h"
#include "engine/vector/vector_rows.h"

namespace tarnel::engine {

namespace {

constexpr std::string_view kEmbedderUnavailable = "embedder unavailable";

// The length is checked before finiteness: a 384-dimension embedder that returns 383 values is
// rejected without its values being scanned.
bool valid_vector(const std::vector<float>& v, uint64_t dimension) {
  if (v.size() != dimension) return false;
  for (float f : v)
    if (!std::isfinite(f)) return false;
  return true;
}

// Hands every claimed item back to 'pending' after a failure that left them unprocessed. The
// writer answers messages in order, so this runs after any earlier apply of the same items; the
// release only touches items still 'inflight'. Its own failure is ignored: the caller reports the
// first failure, and items it could not release are returned to 'pending' when the engine opens.
void release_claims(WriterActor& writer, const std::vector<VectorWorkClaim>& claims,
                    const EngineError& cause) {
  // Only work ids and the cause's text are sent; the writer decides which items are still
  // 'inflight' and returns them to 'pending'.
  VectorProjectionApplyRequest release;
  release.released_work_ids.reserve(claims.size());
  for (const VectorWorkClaim& c : claims) release.released_work_ids.push_back(c.work_id);
  release.release_error = cause.message();
  (void)writer.apply_vector_projection(std::move(release));
}

}  // namespace

base::SqlResult<std::optional<int64_t>> active_embedding_profile_id(base::Db& db) {
  TARNEL_ASSIGN_OR_RETURN(
      st, db.prepare_cached("SELECT profile_id FROM vector_embedding_profiles WHERE active = 1"));
  TARNEL_ASSIGN_OR_RETURN(found, st.step());
  if (!found) return std::optional<int64_t>{};
  return std::optional<int64_t>{st.column_int(0)};
}

EngineResult<VectorProjectionTickReport> run_tick(base::Db& admin_db, WriterActor& writer,
                                                  BatchEmbedder& embedder) {
  VectorProjectionTickReport report;
  TARNEL_ASSIGN_OR_RETURN(
      claims, writer.claim_vector_projection(kIncrementalPriority, kIncrementalClaimLimit));
  const bool incremental = !claims.empty();
  // With no urgent work, the second claim uses the lowest int64 as its floor, so any priority
  // qualifies, up to 32 items. The `incremental` flag set above decides which report counter gets
  // the stored count.
  if (!incremental) {
    TARNEL_ASSIGN_OR_RETURN(any, writer.claim_vector_projection(std::numeric_limits<int64_t>::min(),
                                                                kBackfillClaimLimit));
    claims = std::move(any);
  }
  if (claims.empty()) {
    report.idle = true;
    return report;
  }

  auto active = active_embedding_profile_id(admin_db);
  // A failed profile lookup releases every claim before returning, so no item is left 'inflight'.
  if (!active.ok()) {
    EngineError failure(std::move(active).error());
    release_claims(writer, claims, failure);
    return base::err(std::move(failure));
  }

  VectorProjectionApplyRequest apply;
  std::vector<const VectorWorkClaim*> kept;
  for (const VectorWorkClaim& claim : claims) {
    const char* reason = nullptr;
    if (claim.chunk_missing) {
      reason = "chunk no longer exists";
    } else if (canonical_chunk_hash(claim.chunk_id, claim.text_content) != claim.canonical_hash) {
      reason = "canonical_hash mismatch";
    } else if (*active && claim.embedding_profile_id != **active) {
      reason = "embedding profile changed";
    }
    if (reason != nullptr) {
      apply.discards.push_back(VectorProjectionDiscard{claim.work_id, std::string(reason)});
    } else {
      kept.push_back(&claim);
    }
  }
  // Counted before the embedder's invalid vectors join the same discard list, so discarded_stale
  // and failed never count the same item.
  const size_t stale = apply.discards.size();

  if (!kept.empty()) {
    std::vector<std::string> texts;
    texts.reserve(kept.size());
    for (const VectorWorkClaim* c : kept) texts.push_back(c->text_content);
    auto vectors = embedder.batch_embed(texts);
    // A batch error and a wrong count are handled the same way: every kept item is released and
    // nothing from the batch is stored. The stale discards above still go out in the same apply.
    if (!vectors.ok() || vectors->size() != kept.size()) {
      for (const VectorWorkClaim* c : kept) apply.released_work_ids.push_back(c->work_id);
      apply.release_error = std::string(kEmbedderUnavailable);
      report.embedder_unavailable = true;
    } else {
      // The dimension comes from the embedder's identity, not from the active profile row.
      const uint64_t dimension = embedder.identity().dimension;
      for (size_t i = 0; i < kept.size(); ++i) {
        std::vector<float>& v = (*vectors)[i];
        if (!valid_vector(v, dimension)) {
          apply.discards.push_back(
              VectorProjectionDiscard{kept[i]->work_id, "embedder returned invalid vector"});
          ++report.failed;
          continue;
        }
        apply.successes.push_back(VectorProjectionSuccess{kept[i]->work_id, kept[i]->kind,
                                                          kept[i]->chunk_id, std::move(v)});
      }
    }
  }

  // Read before `apply` is moved into the writer call.
  const uint64_t stored = apply.successes.size();
  auto applied = writer.apply_vector_projection(std::move(apply));
  if (!applied.ok()) {
    // All claims are released, including ones this request discarded; per release_claims, only
    // items still 'inflight' are touched.
    release_claims(writer, claims, applied.error());
    return base::err(std::move(applied).error());
  }
  (incremental ? report.incremental_processed : report.backfill_processed) = stored;
  report.discarded_stale = stale;
  return report;
}

base::SqlStatus recover_inflight_vector_work(base::Db& db) {
  // Sets updated_at but leaves attempt_count and any error text unchanged.
  return db.exec(
      "UPDATE vector_projection_work SET state = 'pending', updated_at = unixepoch() WHERE state "
      "= 'inflight'");
}

EngineResult<DrainReport> drain_vector_projection(const AdminContext& context,
                                                  BatchEmbedder& embedder, DrainTimeout timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  // A budget beyond what the clock can represent waits without a deadline.
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start);
  // A timeout of 0 makes the deadline equal to start, so the check below returns an empty report
  // without connecting or claiming.
  const Clock::time_point deadline =
      timeout.count() >= static_cast<uint64_t>(room.count())
          ? Clock::time_point::max()
          : start + std::chrono::milliseconds(static_cast<int64_t>(timeout.count()));

  if (!context.writer) {
    return base::err(EngineError::invalid_config(
        "drain_vector_projection requires an engine-wired AdminService"));
  }
  DrainReport report;
  // Returns before connect(), so an expired budget opens no connection.
  if (Clock::now() >= deadline) return report;
  // One connection for the whole drain: each tick reads the active profile on it.
  TARNEL_ASSIGN_OR_RETURN(db, context.connect());
  while (Clock::now() < deadline) {
    TARNEL_ASSIGN_OR_RETURN(tick, run_tick(db, *context.writer, embedder));
    if (tick.embedder_unavailable) {
      // Set to 1 and not added up, because the loop ends here; this tick's other counters are not
      // added to the report.
      report.embedder_unavailable_ticks = 1;
      break;
    }
    report.incremental_processed += tick.incremental_processed;
    report.backfill_processed += tick.backfill_processed;
    report.failed += tick.failed;
    report.discarded_stale += tick.discarded_stale;
    // The deadline is checked only between ticks, so a tick that starts just before it may finish
    // after it.
    if (tick.idle) break;
  }
  return report;
}

}  // namespace tarnel::engine
