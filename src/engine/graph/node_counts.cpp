// The counts of nodes and chunks that other subsystems size their work by.
#include "engine/graph/graph.h"

namespace tarnel::engine {

namespace {

// The single count `sql` yields with `kind` bound to ?1.
base::SqlResult<int64_t> count_of_kind(base::Db& db, std::string_view sql, std::string_view kind) {
  TARNEL_ASSIGN_OR_RETURN(st, db.prepare(sql));
  TARNEL_TRY(st.bind_text(1, kind));
  TARNEL_TRY(st.step());
  return st.column_int(0);
}

}  // namespace

base::SqlResult<int64_t> count_active_nodes_of_kind(base::Db& db, std::string_view kind) {
  return count_of_kind(db, "SELECT count(*) FROM nodes WHERE kind = ?1 AND superseded_at IS NULL",
                       kind);
}

base::SqlResult<bool> kind_has_active_nodes(base::Db& db, std::string_view kind) {
  TARNEL_ASSIGN_OR_RETURN(
      active,
      count_of_kind(db, "SELECT COUNT(*) FROM nodes WHERE kind = ?1 AND superseded_at IS NULL",
                    kind));
  return active > 0;
}

base::SqlResult<int64_t> count_chunks(base::Db& db) {
  TARNEL_ASSIGN_OR_RETURN(count, db.query_int("SELECT count(*) FROM chunks"));
  return count.value_or(0);
}

}  // namespace tarnel::engine
