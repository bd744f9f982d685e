/*
 * Implements retention for operational collections: it parses a collection's retention policy,
 * picks the mutation ids that policy deletes at a given time, and deletes them.
 * compact_operational_collection and purge_operational_collection each open a large-cache
 * connection and delete in one transaction, together with their audit event.
 * run_operational_retention loads the chosen records and hands each one to
 * run_operational_retention_collection. That function plans inside its first turn transaction,
 * then deletes the planned ids in chunks of kRetentionStepDeletions, committing after each chunk.
 * RunningCount carries the remaining-row figure from chunk to chunk, and the audit event and run
 * row written by the first chunk are updated by every later one.
 */
#include "engine/operational/retention.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <span>
#include <utility>

#include "base/numeric.h"
#include "engine/audit/audit.h"
#include "engine/operational/collection_kind.h"
#include "engine/runtime/runtime.h"

namespace tarnel::engine {
namespace {

// Builds the InvalidWrite error for a collection that is not append_only_log, naming both the
// collection and the refused operation (for example "compact" or "purge").
EngineError wrong_kind(std::string_view name, std::string_view operation) {
  return EngineError::invalid_write("operational collection " + single_quoted(name) +
                                    " must be append_only_log to " + std::string(operation));
}

// The append_only_log record of `name`, or the refusal of `operation` on it.
EngineResult<OperationalCollectionRecord> load_append_only(base::Db& db, std::string_view name,
                                                           std::string_view operation) {
  TARNEL_ASSIGN_OR_RETURN(record, load_operational_collection_record(db, name));
  // A missing record is a not-registered error, which is kept separate from the wrong-kind error
  // below.
  if (!record) return base::err(operational_collection_not_registered(name));
  if (record->kind != OperationalCollectionKind::AppendOnlyLog) {
    return base::err(wrong_kind(name, operation));
  }
  return std::move(*record);
}

// Returns the first-column text of every row in query order. `name` always binds to ?1; `cutoff`
// binds to ?2 only when given, because the keep_last query has no second parameter.
EngineResult<std::vector<std::string>> select_ids(base::Db& db, std::string_view sql,
                                                  std::string_view name,
                                                  std::optional<int64_t> cutoff) {
  TARNEL_ASSIGN_OR_RETURN(st, db.prepare(sql));
  TARNEL_TRY(st.bind_text(1, name));
  if (cutoff) TARNEL_TRY(st.bind_int(2, *cutoff));
  TARNEL_ASSIGN_OR_RETURN(texts, st.collect_texts());
  return texts;
}

// The admin connection for deleting many mutations in one transaction. Each deletion changes
// pages all over the mutation table, the filter values, the index entries and their indexes;
// with SQLite's small default cache, changed pages are written out to the log and read back
// many times before the commit. The larger cache (64 MiB, allocated only as used) lasts as long
// as the connection.
EngineResult<base::Db> connect_for_deletions(const AdminContext& context) {
  TARNEL_ASSIGN_OR_RETURN(db, context.connect());
  // A negative cache_size is measured in KiB, so -65536 means 65536 KiB.
  TARNEL_TRY(db.exec("PRAGMA cache_size = -65536"));
  return db;
}

// Deletes each mutation by id (its filter values and index entries go by cascade); an id
// already gone counts nothing.
EngineResult<uint64_t> delete_mutations(base::Db& db, std::span<const std::string> ids) {
  uint64_t deleted = 0;
  for (const auto& id : ids) {
    TARNEL_ASSIGN_OR_RETURN(st,
                            db.prepare_cached("DELETE FROM operational_mutations WHERE id = ?1"));
    TARNEL_TRY(st.bind_text(1, id));
    TARNEL_TRY(st.run());
    deleted += static_cast<uint64_t>(db.changes());
  }
  return deleted;
}

// Wall-clock time in whole Unix seconds, truncated. A clock set before the epoch fails as a bridge
// error instead of returning a negative time.
EngineResult<int64_t> wall_clock_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  if (since.count() < 0) {
    return base::err(EngineError::bridge("system clock error: time is before the Unix epoch"));
  }
  return static_cast<int64_t>(seconds);
}

// An empty optional becomes JSON null, so the metadata objects below always carry their keys.
json::Value opt_i64(std::optional<int64_t> v) {
  return v ? json::Value::i64(*v) : json::Value::null();
}
json::Value opt_u64(std::optional<uint64_t> v) {
  return v ? json::Value::u64(*v) : json::Value::null();
}

// Uses the same spellings as json_enum in the header. Noop falls through to the shared "noop"
// return, which also covers any value outside the three enumerators.
std::string_view action_text(OperationalRetentionActionKind kind) {
  switch (kind) {
    case OperationalRetentionActionKind::PurgeBeforeSeconds:
      return "purge_before_seconds";
    case OperationalRetentionActionKind::KeepLast:
      return "keep_last";
    case OperationalRetentionActionKind::Noop:
      break;
  }
  return "noop";
}

// count(*) always yields one row; the `found` check only guards the step and otherwise gives 0.
EngineResult<uint64_t> count_mutations(base::Db& db, std::string_view name) {
  TARNEL_ASSIGN_OR_RETURN(
      st, db.prepare("SELECT count(*) FROM operational_mutations WHERE collection_name = ?1"));
  TARNEL_TRY(st.bind_text(1, name));
  TARNEL_ASSIGN_OR_RETURN(found, st.step());
  return found ? static_cast<uint64_t>(st.column_int(0)) : 0;
}

// The plan of one collection with the candidates it counted. A run inside the same write
// transaction deletes these ids rather than selecting them a second time: nothing can change
// them in between, and the selection sorts the whole collection.
struct PlannedCollection {
  OperationalRetentionPlanItem item;
  std::vector<std::string> candidates;
};

EngineResult<PlannedCollection> plan_with_candidates(base::Db& db,
                                                     const OperationalCollectionRecord& record,
                                                     int64_t now) {
  // last_run_at is read for every collection kind, so even a noop plan reports when retention last
  // ran on it.
  PlannedCollection planned;
  OperationalRetentionPlanItem& item = planned.item;
  item.collection_name = record.name;
  {
    TARNEL_ASSIGN_OR_RETURN(
        st,
        db.prepare(
            "SELECT MAX(executed_at) FROM operational_retention_runs WHERE collection_name = ?1"));
    TARNEL_TRY(st.bind_text(1, record.name));
    TARNEL_ASSIGN_OR_RETURN(found, st.step());
    if (found) item.last_run_at = st.column_opt_int(0);
  }
  // Any other kind stays a Noop with zero candidates, and its retention_json is never parsed.
  if (record.kind != OperationalCollectionKind::AppendOnlyLog) return planned;
  TARNEL_ASSIGN_OR_RETURN(policy, parse_operational_retention_policy(record.retention_json));
  // A keep_all policy matches neither branch, so it stays Noop; its candidate list, computed
  // below, is empty. max_rows is set only for keep_last; before_timestamp comes from the
  // candidates and is set only for purge_before_seconds.
  if (std::holds_alternative<PurgeBeforeSeconds>(policy.value)) {
    item.action_kind = OperationalRetentionActionKind::PurgeBeforeSeconds;
  } else if (const auto* k = std::get_if<KeepLast>(&policy.value)) {
    item.action_kind = OperationalRetentionActionKind::KeepLast;
    item.max_rows = k->max_rows;
  }
  TARNEL_ASSIGN_OR_RETURN(candidates, operational_compaction_candidates_at(
                                          db, record.retention_json, record.name, now));
  item.candidate_deletions = candidates.mutation_ids.size();
  item.before_timestamp = candidates.before_timestamp;
  planned.candidates = std::move(candidates.mutation_ids);
  return planned;
}

// A collection's mutation count from step to step of a run, without counting the whole
// collection each time: the last full count, less the run's own deletions since, plus what was
// appended since (found through the mutation_order index). A deletion by another operation at
// the same time shows at the next full count, which the run's last step makes.
class RunningCount {
 public:
  // Takes a full count of the collection and stores the highest mutation_order across all
  // collections (0 when the table is empty). This is the baseline that follow() measures appends
  // against.
  EngineStatus count_all(base::Db& db, std::string_view name) {
    TARNEL_ASSIGN_OR_RETURN(rows, count_mutations(db, name));
    TARNEL_ASSIGN_OR_RETURN(
        highest,
        db.query_int("SELECT COALESCE(MAX(mutation_order), 0) FROM operational_mutations"));
    rows_ = rows;
    seen_order_ = highest.value_or(0);
    return {};
  }

  // A single query counts this collection's rows above seen_order_ and finds the highest order
  // above it in any collection. Advancing seen_order_ ensures each appended row is counted once.
  // Example: rows_ 12000, deleted 5000, 3 appended gives 7003.
  EngineStatus follow(base::Db& db, std::string_view name, uint64_t deleted) {
    TARNEL_ASSIGN_OR_RETURN(
        st, db.prepare_cached("SELECT count(*) FILTER (WHERE collection_name = ?1), "
                              "max(mutation_order) FROM operational_mutations WHERE "
                              "mutation_order > ?2"));
    TARNEL_TRY(st.bind(name, seen_order_));
    TARNEL_ASSIGN_OR_RETURN(found, st.step());
    const uint64_t appended = found ? static_cast<uint64_t>(st.column_int(0)) : 0;
    // The max is NULL when nothing was appended anywhere; seen_order_ then stays where it was.
    if (found && !st.is_null(1)) seen_order_ = st.column_int(1);
    // The subtraction clamps at zero, so a deletion larger than the stored count cannot wrap the
    // unsigned value.
    rows_ = (rows_ > deleted ? rows_ - deleted : 0) + appended;
    return {};
  }

  uint64_t rows() const { return rows_; }

 private:
  // Estimated mutation count of the collection after the latest step.
  uint64_t rows_ = 0;
  // Highest mutation_order already included in rows_.
  int64_t seen_order_ = 0;
};

// Metadata for the run's audit event. It is rebuilt from `item` at every step, so the stored
// deleted_mutations always matches the committed deletions.
json::Value run_event_metadata(const OperationalRetentionRunItem& item, int64_t now) {
  return json::Value::object(
      {{"action_kind", json::Value::string(std::string(action_text(item.action_kind)))},
       {"before_timestamp", opt_i64(item.before_timestamp)},
       {"deleted_mutations", json::Value::u64(item.deleted_mutations)},
       {"executed_at", json::Value::i64(now)},
       {"max_rows", opt_u64(item.max_rows)}});
}

// Run rows are written only by acting runs, so dry_run is bound as 0. Counts are saturated into
// the signed 64-bit range. metadata_json carries only the policy bounds.
EngineStatus insert_run_row(base::Db& db, const std::string& run_id,
                            const OperationalRetentionRunItem& item, int64_t now) {
  TARNEL_ASSIGN_OR_RETURN(
      st, db.prepare("INSERT INTO operational_retention_runs (id, collection_name, executed_at, "
                     "action_kind, dry_run, deleted_mutations, rows_remaining, metadata_json) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
  TARNEL_TRY(st.bind(
      run_id, item.collection_name, now, action_text(item.action_kind), 0,
      base::saturating_i64(item.deleted_mutations), base::saturating_i64(item.rows_remaining),
      audit_metadata_text(json::Value::object({{"before_timestamp", opt_i64(item.before_timestamp)},
                                               {"max_rows", opt_u64(item.max_rows)}}))));
  TARNEL_TRY(st.run());
  return {};
}

// A later step of a run: its audit event and run row take the counts committed with it.
EngineStatus update_run_progress(base::Db& db, const std::optional<std::string>& event_id,
                                 const std::string& run_id, const OperationalRetentionRunItem& item,
                                 int64_t now) {
  // With no audit event (a run with no candidates), only the run row is updated.
  if (event_id) {
    TARNEL_TRY(update_provenance_event_metadata(db, *event_id, run_event_metadata(item, now)));
  }
  TARNEL_ASSIGN_OR_RETURN(
      run, db.prepare_cached("UPDATE operational_retention_runs SET deleted_mutations = ?1, "
                             "rows_remaining = ?2 WHERE id = ?3"));
  TARNEL_TRY(run.bind(base::saturating_i64(item.deleted_mutations),
                      base::saturating_i64(item.rows_remaining), run_id));
  TARNEL_TRY(run.run());
  return {};
}

}  // namespace

EngineResult<OperationalRetentionPolicy> parse_operational_retention_policy(
    std::string_view retention_json) {
  // The "mode" tag selects keep_all, purge_before_seconds or keep_last; any read failure becomes
  // an InvalidWrite that carries the reader's message.
  auto read = json::read<OperationalRetentionPolicy>(retention_json);
  if (!read.ok()) {
    return base::err(
        EngineError::invalid_write("invalid retention_json: " + read.error().display()));
  }
  OperationalRetentionPolicy policy = std::move(read).value();
  // max_age_seconds is signed, so negative values are refused as well as zero. max_rows is
  // unsigned, so only zero needs checking below.
  if (const auto* p = std::get_if<PurgeBeforeSeconds>(&policy.value);
      p && p->max_age_seconds <= 0) {
    return base::err(
        EngineError::invalid_write("retention_json max_age_seconds must be greater than zero"));
  }
  if (const auto* k = std::get_if<KeepLast>(&policy.value); k && k->max_rows == 0) {
    return base::err(
        EngineError::invalid_write("retention_json max_rows must be greater than zero"));
  }
  return policy;
}

int64_t retention_cutoff(int64_t now, int64_t max_age_seconds) {
  int64_t cutoff = 0;
  // Example: now 1000 and max_age_seconds 300 give 700. If the subtraction overflows, the cutoff
  // clamps to the minimum, and `created_at < min` then matches nothing.
  if (__builtin_sub_overflow(now, max_age_seconds, &cutoff)) {
    return std::numeric_limits<int64_t>::min();
  }
  return cutoff;
}

EngineResult<OperationalCompactionCandidates> operational_compaction_candidates_at(
    base::Db& db, std::string_view retention_json, std::string_view collection_name, int64_t now) {
  TARNEL_ASSIGN_OR_RETURN(policy, parse_operational_retention_policy(retention_json));
  OperationalCompactionCandidates out;
  // Purge candidates are ordered by mutation_order ascending, so the oldest are deleted first.
  if (const auto* p = std::get_if<PurgeBeforeSeconds>(&policy.value)) {
    out.before_timestamp = retention_cutoff(now, p->max_age_seconds);
    TARNEL_ASSIGN_OR_RETURN(
        ids, select_ids(db,
                        "SELECT id FROM operational_mutations WHERE collection_name = ?1 AND "
                        "created_at < ?2 ORDER BY mutation_order",
                        collection_name, out.before_timestamp));
    out.mutation_ids = std::move(ids);
  } else if (const auto* k = std::get_if<KeepLast>(&policy.value)) {
    // Lists every id newest first, then keeps everything after the first max_rows entries.
    // Example: 10 rows with max_rows 3 yields the 7 oldest, newest of them first.
    TARNEL_ASSIGN_OR_RETURN(
        ids, select_ids(db,
                        "SELECT id FROM operational_mutations WHERE collection_name = ?1 ORDER BY "
                        "mutation_order DESC",
                        collection_name, std::nullopt));
    // A collection with max_rows rows or fewer yields no candidates.
    if (ids.size() > k->max_rows) {
      out.mutation_ids.assign(
          std::make_move_iterator(ids.begin() + static_cast<ptrdiff_t>(k->max_rows)),
          std::make_move_iterator(ids.end()));
    }
  }
  return out;
}

// Deletes every candidate in a single transaction, with no steps and no turns.
EngineResult<OperationalCompactionReport> compact_operational_collection(
    const AdminContext& context, std::string_view name, bool dry_run) {
  TARNEL_ASSIGN_OR_RETURN(db, connect_for_deletions(context));
  TARNEL_ASSIGN_OR_RETURN(tx, base::Transaction::begin(db));
  // The kind check and candidate selection run inside the transaction, so they see the same rows
  // that are then deleted.
  TARNEL_ASSIGN_OR_RETURN(record, load_append_only(db, name, "compact"));
  TARNEL_ASSIGN_OR_RETURN(now, wall_clock_seconds());
  TARNEL_ASSIGN_OR_RETURN(
      candidates, operational_compaction_candidates_at(db, record.retention_json, name, now));
  OperationalCompactionReport report{std::string(name), candidates.mutation_ids.size(), dry_run,
                                     candidates.before_timestamp};
  // A dry run reports the candidate count as deleted_mutations and rolls back before anything is
  // written.
  if (dry_run) {
    tx.rollback();
    return report;
  }
  TARNEL_TRY(delete_mutations(db, candidates.mutation_ids));
  TARNEL_TRY(persist_simple_provenance_event(
      db, "operational_collection_compacted", name,
      json::Value::object({{"before_timestamp", opt_i64(report.before_timestamp)},
                           {"deleted_mutations", json::Value::u64(report.deleted_mutations)}})));
  TARNEL_TRY(tx.commit());
  return report;
}

// Ignores the collection's policy and deletes by `before_timestamp` alone. The record is loaded
// only to refuse an unregistered collection or one of the wrong kind.
EngineResult<OperationalPurgeReport> purge_operational_collection(const AdminContext& context,
                                                                  std::string_view name,
                                                                  int64_t before_timestamp) {
  TARNEL_ASSIGN_OR_RETURN(db, connect_for_deletions(context));
  TARNEL_ASSIGN_OR_RETURN(tx, base::Transaction::begin(db));
  TARNEL_TRY(load_append_only(db, name, "purge"));
  TARNEL_ASSIGN_OR_RETURN(
      st, db.prepare(
              "DELETE FROM operational_mutations WHERE collection_name = ?1 AND created_at < ?2"));
  TARNEL_TRY(st.bind(name, before_timestamp));
  TARNEL_TRY(st.run());
  // db.changes() here counts the single DELETE just run.
  OperationalPurgeReport report{std::string(name), static_cast<uint64_t>(db.changes()),
                                before_timestamp};
  TARNEL_TRY(persist_simple_provenance_event(
      db, "operational_collection_purged", name,
      json::Value::object({{"before_timestamp", json::Value::i64(before_timestamp)},
                           {"deleted_mutations", json::Value::u64(report.deleted_mutations)}})));
  TARNEL_TRY(tx.commit());
  return report;
}

EngineResult<std::vector<OperationalCollectionRecord>> load_operational_retention_records(
    base::Db& db, const std::optional<std::vector<std::string>>& names,
    std::optional<uint64_t> max_collections) {
  // Zero is refused explicitly; if it were allowed, the loops below would return an empty
  // selection without error.
  if (max_collections && *max_collections == 0) {
    return base::err(EngineError::invalid_write("max_collections must be greater than zero"));
  }
  const uint64_t cap = max_collections.value_or(std::numeric_limits<uint64_t>::max());
  std::vector<OperationalCollectionRecord> records;
  if (names) {
    for (const auto& name : *names) {
      // Names past the cap are never loaded, so they are not checked for registration either.
      // Example: names a, b, c with max_collections 2 never look at c.
      if (records.size() >= cap) break;
      TARNEL_ASSIGN_OR_RETURN(record, load_operational_collection_record(db, name));
      if (!record) return base::err(operational_collection_not_registered(name));
      records.push_back(std::move(*record));
    }
    return records;
  }
  TARNEL_ASSIGN_OR_RETURN(st, db.prepare("SELECT " + std::string(kOperationalCollectionColumns) +
                                         " FROM operational_collections ORDER BY name"));
  // Rows are stepped one at a time, stopping as soon as the cap is reached.
  while (records.size() < cap) {
    TARNEL_ASSIGN_OR_RETURN(more, st.step());
    if (!more) break;
    TARNEL_ASSIGN_OR_RETURN(record, map_operational_collection_row(st));
    records.push_back(std::move(record));
  }
  return records;
}

EngineResult<OperationalRetentionPlanItem> plan_operational_retention_item(
    base::Db& db, const OperationalCollectionRecord& record, int64_t now) {
  TARNEL_ASSIGN_OR_RETURN(planned, plan_with_candidates(db, record, now));
  // Drops the candidate ids and returns only the summary.
  return std::move(planned.item);
}

EngineResult<OperationalRetentionPlanReport> plan_operational_retention(
    const AdminContext& context, int64_t now, const std::optional<std::vector<std::string>>& names,
    std::optional<uint64_t> max_collections) {
  // Uses a plain connection without the larger cache, since planning deletes nothing.
  TARNEL_ASSIGN_OR_RETURN(db, context.connect());
  TARNEL_ASSIGN_OR_RETURN(records, load_operational_retention_records(db, names, max_collections));
  OperationalRetentionPlanReport report;
  report.planned_at = now;
  for (const auto& record : records) {
    TARNEL_ASSIGN_OR_RETURN(item, plan_operational_retention_item(db, record, now));
    report.items.push_back(std::move(item));
  }
  // Equals the number of records loaded; each one produces exactly one item.
  report.collections_examined = report.items.size();
  return report;
}

EngineResult<OperationalRetentionRunItem> run_operational_retention_collection(
    base::Db& db, base::TurnLock* turns, const OperationalCollectionRecord& record, int64_t now,
    bool dry_run) {
  // Held in an optional so the committed transaction can be destroyed before the next step begins
  // a new one.
  std::optional<TurnTransaction> tx;
  {
    TARNEL_ASSIGN_OR_RETURN(begun, TurnTransaction::begin(db, admin_step_wait(turns)));
    tx.emplace(std::move(begun));
  }
  // Planning happens inside the first step's transaction, so the candidates are exactly the rows
  // that this step starts deleting.
  TARNEL_ASSIGN_OR_RETURN(planned, plan_with_candidates(db, record, now));
  const OperationalRetentionPlanItem& plan = planned.item;
  OperationalRetentionRunItem item{plan.collection_name,  plan.action_kind, 0,
                                   plan.before_timestamp, plan.max_rows,    0};
  if (dry_run || plan.action_kind == OperationalRetentionActionKind::Noop) {
    // The count is taken before the rollback. A dry run subtracts the candidates from it, clamped
    // at zero: 10 rows with 7 candidates leaves 3. A noop keeps the full count and reports 0
    // deleted.
    TARNEL_ASSIGN_OR_RETURN(remaining, count_mutations(db, record.name));
    tx->rollback();
    if (dry_run) {
      item.deleted_mutations = plan.candidate_deletions;
      remaining = remaining > plan.candidate_deletions ? remaining - plan.candidate_deletions : 0;
    }
    item.rows_remaining = remaining;
    return item;
  }

  // An acting policy (only an append_only_log collection has one) deletes in steps, each
  // committed in its own transaction and turn, so that writes get in between. Its audit event
  // (only when there are candidates) and its run row are written by the first step and brought
  // up to date by every later one: whenever the run stops, a crash included, they count exactly
  // the deletions committed, and a later run deletes what is left.
  const std::vector<std::string>& ids = planned.candidates;
  std::optional<std::string> event_id;
  const std::string run_id = new_id();
  RunningCount remaining;
  size_t next = 0;
  for (bool first = true;; first = false) {
    // With no candidates the step is 0: the first pass deletes nothing, writes the run row,
    // commits and returns. Example: 12000 ids delete in steps of 5000, 5000 and 2000.
    const size_t step = std::min(ids.size() - next, kRetentionStepDeletions);
    TARNEL_ASSIGN_OR_RETURN(count, delete_mutations(db, std::span(ids).subspan(next, step)));
    next += step;
    item.deleted_mutations += count;
    // The first and last steps take a full count. Steps in between only follow the change, using
    // this step's own deletions.
    if (first || next == ids.size()) {
      TARNEL_TRY(remaining.count_all(db, record.name));
    } else {
      TARNEL_TRY(remaining.follow(db, record.name, count));
    }
    item.rows_remaining = remaining.rows();
    if (first) {
      // An audit event is written only when there are candidates; the run row is always written.
      if (!ids.empty()) {
        TARNEL_ASSIGN_OR_RETURN(
            id, persist_provenance_event_with_id(db, "operational_retention_run", record.name,
                                                 run_event_metadata(item, now)));
        event_id = std::move(id);
      }
      TARNEL_TRY(insert_run_row(db, run_id, item, now));
    } else {
      TARNEL_TRY(update_run_progress(db, event_id, run_id, item, now));
    }
    TARNEL_TRY(tx->commit());
    // The run returns right after the commit that contains the final step.
    if (next == ids.size()) return item;
    // The finished transaction object is destroyed before the next begin. The next begin waits for
    // a turn, which gives other writers a chance to run between steps.
    tx.reset();
    TARNEL_ASSIGN_OR_RETURN(begun, TurnTransaction::begin(db, admin_step_wait(turns)));
    tx.emplace(std::move(begun));
  }
}

EngineResult<OperationalRetentionRunReport> run_operational_retention(
    const AdminContext& context, int64_t now, const std::optional<std::vector<std::string>>& names,
    std::optional<uint64_t> max_collections, bool dry_run) {
  // One large-cache connection is shared by every collection in the run. Without a writer, `turns`
  // is null.
  TARNEL_ASSIGN_OR_RETURN(db, connect_for_deletions(context));
  TARNEL_ASSIGN_OR_RETURN(records, load_operational_retention_records(db, names, max_collections));
  base::TurnLock* turns = context.writer ? &context.writer->write_turns() : nullptr;
  OperationalRetentionRunReport report;
  report.executed_at = now;
  report.dry_run = dry_run;
  for (const auto& record : records) {
    TARNEL_ASSIGN_OR_RETURN(item,
                            run_operational_retention_collection(db, turns, record, now, dry_run));
    // A dry run's deleted_mutations is its candidate count, so a dry run with candidates also
    // counts as acted on.
    if (item.deleted_mutations > 0) ++report.collections_acted_on;
    report.items.push_back(std::move(item));
  }
  report.collections_examined = report.items.size();
  return report;
}

}  // namespace tarnel::engine
