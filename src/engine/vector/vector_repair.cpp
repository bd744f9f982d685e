// The vector side of a projection repair: the clean-up of vector rows whose chunk or live node
// is gone, and the restore of the enabled vector profiles' tables.
#include <string>
#include <string_view>
#include <vector>

#include "engine/vector/vector.h"
#include "schema/names.h"
#include "schema/vector_profile.h"

namespace tarnel::engine {

namespace {

// Matches a substring of SQLite's message text, so callers depend on SQLite's wording, such as "no
// such table: projection_profiles".
bool error_says(const base::SqliteError& e, std::string_view needle) {
  return e.message.find(needle) != std::string::npos;
}

// db.changes() reports the rows of the most recent completed INSERT, UPDATE or DELETE, so the
// count means something only when `sql` is one such statement.
base::SqlResult<uint64_t> run_counting(base::Db& db, std::string_view sql) {
  TARNEL_TRY(db.exec(sql));
  return static_cast<uint64_t>(db.changes());
}

}  // namespace

// Returns the total vectors removed across kinds; skipped kinds add notes instead of errors. The
// kinds are read completely before any per-kind transaction begins.
base::SqlResult<uint64_t> rebuild_vec(base::Db& db, std::vector<std::string>& notes) {
  std::vector<std::string> kinds;
  {
    auto st = db.prepare("SELECT kind FROM projection_profiles WHERE facet = 'vec'");
    if (!st.ok()) {
      if (error_says(st.error(), "no such table: projection_profiles")) {
        notes.push_back("projection_profiles absent; vec rebuild skipped");
        return uint64_t{0};
      }
      return base::err(std::move(st).error());
    }
    while (true) {
      TARNEL_ASSIGN_OR_RETURN(row, st->step());
      if (!row) break;
      kinds.push_back(st->column_text(0));
    }
  }
  if (kinds.empty()) {
    notes.push_back("no vec profiles registered; vec rebuild skipped");
    return uint64_t{0};
  }
  uint64_t removed = 0;
  for (const auto& kind : kinds) {
    const std::string table = schema::vec_kind_table_name(kind);
    const std::string quoted = base::quote_ident(table);
    // One transaction per kind: an error on a later kind returns early, while kinds already
    // processed stay committed.
    TARNEL_ASSIGN_OR_RETURN(tx, base::Transaction::begin(db));
    // A vector stays exactly when its chunk exists and the chunk's logical id has an active
    // version; the ids are collected before anything is deleted.
    auto deleted = run_counting(
        db, "DELETE FROM " + quoted + " WHERE chunk_id IN (\nSELECT v.chunk_id FROM " + quoted +
                " v\nWHERE NOT EXISTS (SELECT 1 FROM chunks c JOIN nodes n ON n.logical_id = "
                "c.node_logical_id AND n.superseded_at IS NULL WHERE c.id = v.chunk_id)\n)");
    if (!deleted.ok()) {
      const base::SqliteError& e = deleted.error();
      // A missing table, or a connection without vec0, skips only this kind. The rollback ends its
      // transaction and the loop moves on.
      if (error_says(e, "no such table:") || error_says(e, "no such module: vec0")) {
        notes.push_back(table + " absent; vec rebuild for kind '" + kind + "' skipped");
        tx.rollback();
        continue;
      }
      return base::err(std::move(deleted).error());
    }
    TARNEL_TRY(tx.commit());
    // Counted only after the commit succeeds, so the total never includes rolled-back deletions.
    removed += *deleted;
  }
  return removed;
}

EngineResult<ProjectionRepairReport> restore_vector_profiles_on(base::Db& db) {
  struct Profile {
    std::string profile, table;
    int64_t dimension;
  };
  std::vector<Profile> profiles;
  {
    TARNEL_ASSIGN_OR_RETURN(st, db.prepare("SELECT profile, table_name, dimension FROM "
                                           "vector_profiles WHERE enabled = 1 ORDER BY profile"));
    while (true) {
      TARNEL_ASSIGN_OR_RETURN(row, st.step());
      if (!row) break;
      profiles.push_back({st.column_text(0), st.column_text(1), st.column_int(2)});
    }
  }
  // Profiles are handled in profile order and the loop stops at the first negative dimension or
  // failed ensure. Profiles ensured before that point are not undone here.
  for (const Profile& p : profiles) {
    if (p.dimension < 0) {
      return base::err(
          EngineError::bridge("invalid vector profile dimension: " + std::to_string(p.dimension)));
    }
    auto ensured =
        schema::ensure_vector_profile(db, p.profile, p.table, static_cast<size_t>(p.dimension));
    if (!ensured.ok()) return base::err(EngineError::schema(std::move(ensured).error()));
  }
  ProjectionRepairReport report;
  report.targets.push_back(ProjectionTarget::Vec);
  // Counts profiles, not vectors: three enabled profiles give 3, whatever their tables hold.
  report.rebuilt_rows = profiles.size();
  return report;
}

// Opens its own connection through the context and runs the restore on it.
EngineResult<ProjectionRepairReport> restore_vector_profiles(const AdminContext& context) {
  TARNEL_ASSIGN_OR_RETURN(db, context.connect());
  return restore_vector_profiles_on(db);
}

}  // namespace tarnel::engine
