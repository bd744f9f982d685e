/*
 * Works out the audit-log purge in three steps. It picks the preserved event types and builds a
 * NOT IN list whose placeholders start at ?2, with the cutoff bound at ?1. It then either counts
 * the matching rows (dry run) or deletes them in LIMIT-bounded batches until a batch removes
 * nothing. Finally it reads the remaining row count and oldest created_at. purge_provenance_events
 * wraps this in a connection and transaction of its own, rolling back a dry run and committing
 * otherwise.
 */
#include "engine/audit/audit_purge.h"

#include "base/strings.h"
#include "engine/audit/audit.h"

namespace tarnel::engine {
namespace {

// A caller's list replaces the defaults rather than adding to them: passing {"excise_source"}
// makes "excise" and "purge_logical_id" rows deletable. Because an empty list falls back to the
// two defaults, the list is never empty, so the SQL never ends in an empty NOT IN ().
std::vector<std::string> preserved_types(const ProvenancePurgeOptions& options) {
  if (!options.preserve_event_types.empty()) return options.preserve_event_types;
  return {std::begin(kDefaultPreservedEventTypes), std::end(kDefaultPreservedEventTypes)};
}

// The cutoff goes to ?1 and type i to ?(i+2), so the first of two types lands at ?2 and the second
// at ?3. Both the count and the delete statement use this binder, so their placeholders must keep
// this layout.
base::SqlStatus bind_purge(base::Stmt& st, int64_t before, const std::vector<std::string>& types) {
  TARNEL_TRY(st.bind_int(1, before));
  for (size_t i = 0; i < types.size(); ++i)
    TARNEL_TRY(st.bind_text(static_cast<int>(i + 2), types[i]));
  return {};
}

}  // namespace

EngineResult<ProvenancePurgeReport> purge_provenance_events_in_tx(
    base::Db& db, int64_t before, const ProvenancePurgeOptions& options) {
  const std::vector<std::string> types = preserved_types(options);
  std::string placeholders;
  // The numbering starts at 2 to match bind_purge, which leaves ?1 for the cutoff.
  for (const std::string& p : base::numbered_placeholders(2, types.size() + 1)) {
    if (!placeholders.empty()) placeholders += ", ";
    placeholders += p;
  }
  uint64_t deleted = 0;
  if (options.dry_run) {
    TARNEL_ASSIGN_OR_RETURN(
        count, db.prepare("SELECT count(*) FROM provenance_events WHERE created_at < ?1 AND "
                          "event_type NOT IN (" +
                          placeholders + ")"));
    TARNEL_TRY(bind_purge(count, before, types));
    TARNEL_ASSIGN_OR_RETURN(has_row, count.step());
    // A missing row or a non-integer count leaves the dry-run total at 0.
    if (has_row && count.column_type(0) == SQLITE_INTEGER)
      deleted = static_cast<uint64_t>(count.column_int(0));
  } else {
    // The limit sits on a rowid subquery, so each statement removes at most kProvenancePurgeBatch
    // rows.
    const std::string batch_sql =
        "DELETE FROM provenance_events WHERE rowid IN (SELECT rowid FROM provenance_events WHERE "
        "created_at < ?1 AND event_type NOT IN (" +
        placeholders + ") LIMIT " + std::to_string(kProvenancePurgeBatch) + ")";
    for (;;) {
      TARNEL_ASSIGN_OR_RETURN(batch, db.prepare(batch_sql));
      TARNEL_TRY(bind_purge(batch, before, types));
      TARNEL_TRY(batch.run());
      const int64_t n = db.changes();
      // The loop stops on the first batch that changes nothing. With 25000 matching rows, the
      // batches remove 10000, 10000 and 5000, then 0, so deleted ends at 25000.
      if (n <= 0) break;
      deleted += static_cast<uint64_t>(n);
    }
  }
  TARNEL_ASSIGN_OR_RETURN(total, db.query_int("SELECT count(*) FROM provenance_events"));
  TARNEL_ASSIGN_OR_RETURN(oldest, db.query_int("SELECT MIN(created_at) FROM provenance_events"));
  ProvenancePurgeReport report;
  // These counts are read inside the same transaction. In a dry run nothing is gone yet, so
  // preserved is total minus would-delete: 120 rows with 30 matching gives 90. After a real purge,
  // left already excludes the deleted rows.
  const uint64_t left = static_cast<uint64_t>(total.value_or(0));
  report.events_deleted = deleted;
  report.events_preserved = options.dry_run ? (left >= deleted ? left - deleted : 0) : left;
  report.oldest_remaining = oldest;
  return report;
}

EngineResult<ProvenancePurgeReport> purge_provenance_events(const AdminContext& context,
                                                            int64_t before,
                                                            const ProvenancePurgeOptions& options) {
  // The purge runs on a fresh connection from the admin context, not on a caller's connection.
  TARNEL_ASSIGN_OR_RETURN(db, context.connect());
  TARNEL_ASSIGN_OR_RETURN(tx, base::Transaction::begin(db));
  TARNEL_ASSIGN_OR_RETURN(report, purge_provenance_events_in_tx(db, before, options));
  if (options.dry_run) {
    // A dry run is rolled back, although it only ran a SELECT, and its report is still returned.
    tx.rollback();
    return report;
  }
  TARNEL_TRY(tx.commit());
  return report;
}

}  // namespace tarnel::engine
