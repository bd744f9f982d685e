#include "engine/text/leaf_separator_rewrite.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "engine/runtime/runtime.h"
#include "query/text_query.h"
#include "schema/repairs.h"

namespace tarnel::engine::leaf_separators {

namespace {

static_assert(kFormerSeparator.size() == query::kLeafSeparator.size());

// A listed table and the rowid up to which it is done (none yet: the lowest).
struct Pending {
  std::string table;
  int64_t done_through = std::numeric_limits<int64_t>::min();
};

base::SqlResult<std::vector<Pending>> pending_tables(base::Db& db) {
  TARNEL_ASSIGN_OR_RETURN(listed, db.has_table("fts_leaf_separator_rewrite"));
  std::vector<Pending> out;
  if (!listed) return out;
  TARNEL_ASSIGN_OR_RETURN(st, db.prepare("SELECT table_name, done_through FROM "
                                         "fts_leaf_separator_rewrite ORDER BY table_name"));
  for (;;) {
    TARNEL_ASSIGN_OR_RETURN(row, st.step());
    if (!row) break;
    Pending p{st.column_text(0)};
    if (!st.is_null(1)) p.done_through = st.column_int(1);
    out.push_back(std::move(p));
  }
  return out;
}

// The columns of `table` that hold stored text: every column of a property table but the node's
// logical id; the staged text and columns of a rebuild.
base::SqlResult<std::vector<std::string>> text_columns(base::Db& db, const std::string& table) {
  if (table == "fts_property_rebuild_staging")
    return std::vector<std::string>{"text_content", "columns_json"};
  TARNEL_ASSIGN_OR_RETURN(columns, schema::column_names(db, table));
  std::vector<std::string> out;
  for (std::string& c : columns)
    if (c != "node_logical_id") out.push_back(std::move(c));
  return out;
}

base::SqlStatus forget(base::Db& db, const std::string& table) {
  TARNEL_ASSIGN_OR_RETURN(
      st, db.prepare("DELETE FROM fts_leaf_separator_rewrite WHERE table_name = ?1"));
  TARNEL_TRY(st.bind(table));
  return st.run();
}

// Rewrites `p.table` batch by batch; the rows rewritten are added to `rewritten`. Logs once per
// open (`announced`), after the first batch that rewrote rows.
base::SqlStatus rewrite_table(base::Db& db, Pending p, size_t batch_rows, int64_t& rewritten,
                              bool& announced) {
  TARNEL_ASSIGN_OR_RETURN(columns, text_columns(db, p.table));
  if (columns.empty()) {
    TARNEL_ASSIGN_OR_RETURN(tx, base::Transaction::begin(db));
    TARNEL_TRY(forget(db, p.table));
    return tx.commit();
  }
  const std::string table = base::quote_ident(p.table);
  std::string set;
  std::string holds;
  for (const std::string& c : columns) {
    const std::string column = base::quote_ident(c);
    set += (set.empty() ? "" : ", ") + column + " = replace(" + column + ", ?3, ?4)";
    holds += (holds.empty() ? "" : " OR ") + std::string("instr(") + column + ", ?3) > 0";
  }
  // The rowid that ends a batch: the batch_rows-th after the last one done (none: the rest).
  const std::string last_sql = "SELECT rowid FROM " + table +
                               " WHERE rowid > ?1 ORDER BY rowid LIMIT 1 OFFSET " +
                               std::to_string(batch_rows - 1);
  const std::string update_sql =
      "UPDATE " + table + " SET " + set + " WHERE rowid > ?1 AND rowid <= ?2 AND (" + holds + ")";
  for (;;) {
    TARNEL_ASSIGN_OR_RETURN(tx, base::Transaction::begin(db));
    TARNEL_ASSIGN_OR_RETURN(last, db.prepare(last_sql));
    TARNEL_TRY(last.bind(p.done_through));
    TARNEL_ASSIGN_OR_RETURN(more, last.step());
    const int64_t through = more ? last.column_int(0) : std::numeric_limits<int64_t>::max();
    last.reset();
    TARNEL_ASSIGN_OR_RETURN(update, db.prepare(update_sql));
    TARNEL_TRY(update.bind(p.done_through, through, kFormerSeparator, query::kLeafSeparator));
    TARNEL_TRY(update.run());
    rewritten += db.changes();
    if (more) {
      TARNEL_ASSIGN_OR_RETURN(done,
                              db.prepare("UPDATE fts_leaf_separator_rewrite SET done_through = ?2 "
                                         "WHERE table_name = ?1"));
      TARNEL_TRY(done.bind(p.table, through));
      TARNEL_TRY(done.run());
    } else {
      TARNEL_TRY(forget(db, p.table));
    }
    TARNEL_TRY(tx.commit());
    if (rewritten > 0 && !announced) {
      // A large file takes a while (about a minute per 1,000,000 trigram rows): say so early.
      log::info(log_target::kProjection, "rewriting leaf separators",
                {{"table", p.table}, {"first_batch_rows", static_cast<long long>(rewritten)}});
      announced = true;
    }
    if (!more) return {};
    p.done_through = through;
  }
}

}  // namespace

EngineStatus finish_rewrite(base::Db& db, size_t batch_rows) {
  TARNEL_ASSIGN_OR_RETURN(pending, pending_tables(db));
  if (pending.empty()) return {};
  int64_t rewritten = 0;
  bool announced = false;
  for (Pending& p : pending) {
    TARNEL_ASSIGN_OR_RETURN(exists, db.has_table(p.table));
    if (!exists) {
      TARNEL_ASSIGN_OR_RETURN(tx, base::Transaction::begin(db));
      TARNEL_TRY(forget(db, p.table));
      TARNEL_TRY(tx.commit());
      continue;
    }
    TARNEL_TRY(
        rewrite_table(db, std::move(p), std::max<size_t>(batch_rows, 1), rewritten, announced));
  }
  if (rewritten > 0) {
    log::info(log_target::kProjection, "leaf separators rewritten",
              {{"tables", static_cast<long long>(pending.size())},
               {"rows", static_cast<long long>(rewritten)}});
  }
  return {};
}

}  // namespace tarnel::engine::leaf_separators
