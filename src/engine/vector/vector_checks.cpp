// The vector tables' part of the integrity and semantic checks: the kinds with a vector profile,
// and the vec rows whose chunk or node history is gone. Read-only, on the caller's connection
// inside its read transaction.

#include "engine/vector/vector.h"
#include "schema/names.h"

namespace tarnel::engine {
namespace {

bool message_has(const base::SqliteError& e, std::string_view needle) {
  return e.message.find(needle) != std::string::npos;
}

// A count over a per-kind vector table; a table that is missing, or a connection without the
// vec0 module, counts 0.
base::SqlResult<uint64_t> vec_count(base::Db& db, const std::string& sql) {
  auto n = db.query_count(sql);
  if (!n.ok() &&
      (message_has(n.error(), "no such table:") || message_has(n.error(), "no such module: vec0")))
    return uint64_t{0};
  return n;
}

}  // namespace

base::SqlResult<std::vector<std::string>> vec_profile_kinds(base::Db& db) {
  TARNEL_ASSIGN_OR_RETURN(st,
                          db.prepare("SELECT kind FROM projection_profiles WHERE facet = 'vec'"));
  return st.collect_texts();
}

base::SqlResult<VecRowIssueCounts> count_vec_row_issues(base::Db& db) {
  VecRowIssueCounts c;
  auto kinds = vec_profile_kinds(db);
  if (!kinds.ok()) {
    if (message_has(kinds.error(), "no such table: projection_profiles")) return c;
    return base::err(std::move(kinds).error());
  }
  for (const std::string& kind : *kinds) {
    const std::string table = base::quote_ident(schema::vec_kind_table_name(kind));
    TARNEL_ASSIGN_OR_RETURN(
        stale, vec_count(db, "SELECT count(*) FROM " + table +
                                 " v WHERE NOT EXISTS (SELECT 1 FROM chunks c WHERE c.id = "
                                 "v.chunk_id)"));
    TARNEL_ASSIGN_OR_RETURN(historyless,
                            vec_count(db, "SELECT count(*) FROM " + table +
                                              " v JOIN chunks c ON c.id = v.chunk_id WHERE "
                                              "c.node_logical_id NOT IN (SELECT logical_id FROM "
                                              "nodes)"));
    c.stale += stale;
    c.for_missing_node_history += historyless;
  }
  return c;
}

}  // namespace tarnel::engine
