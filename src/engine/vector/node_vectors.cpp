#include <string>
#include <string_view>
#include <utility>

#include "engine/vector/vector_rows.h"
#include "schema/names.h"

namespace tarnel::engine {

base::SqlStatus delete_chunk_vectors_of_node(base::Db& db, const std::string& kind,
                                             const std::string& logical_id) {
  const std::string table = schema::vec_kind_table_name(kind);
  // Looked up first: a statement on a missing table would fail, and SQLite logs every failure
  // as an error although nothing is wrong.
  TARNEL_ASSIGN_OR_RETURN(exists, db.has_virtual_table(table));
  if (!exists) return {};
  auto deleted = delete_node_vectors(db, table, logical_id);
  if (!deleted.ok() && !is_vec_table_absent(deleted.error()))
    return base::err(std::move(deleted).error());
  return {};
}

base::SqlStatus delete_pending_vector_work_of_node(base::Db& db, std::string_view logical_id) {
  // Found through its chunks: the index on state would read every pending item of the queue.
  TARNEL_ASSIGN_OR_RETURN(
      del, db.prepare_cached("DELETE FROM vector_projection_work INDEXED BY idx_vpw_chunk WHERE "
                             "state = 'pending' AND chunk_id IN (SELECT id FROM chunks WHERE "
                             "node_logical_id = ?1)"));
  TARNEL_TRY(del.bind(logical_id));
  return del.run();
}

}  // namespace tarnel::engine
