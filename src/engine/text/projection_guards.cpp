/*
 * Decides at open whether the property full-text projection must be rebuilt, and rebuilds it. The
 * checks run cheapest first: the schema count, then each kind's table for a missing or empty one
 * with active nodes, then recursive paths without any position row. Only when one of these holds
 * does rebuild_all clear every property table and all position rows and refill them from the
 * active nodes.
 */
#include "engine/text/projection_guards.h"

#include <string>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/text/property_fts.h"
#include "engine/text/text.h"
#include "schema/fts_keys.h"
#include "schema/names.h"

namespace tarnel::engine::guards {

namespace {

base::SqlResult<int64_t> count(base::Db& db, std::string_view sql) {
  TARNEL_ASSIGN_OR_RETURN(n, db.query_int(sql));
  // A query that yields no value counts as 0.
  return n.value_or(0);
}

// Whether some registered kind's table is missing or empty while the kind has active nodes.
base::SqlResult<bool> some_kind_lacks_rows(base::Db& db) {
  TARNEL_ASSIGN_OR_RETURN(kinds, property_schema_kinds(db));
  for (const std::string& kind : kinds) {
    const std::string table = schema::fts_kind_table_name(kind);
    TARNEL_ASSIGN_OR_RETURN(exists, db.has_table(table));
    if (exists) {
      // Whether it has a row, not how many: a count reads every kind's whole table at every open.
      TARNEL_ASSIGN_OR_RETURN(
          rows, count(db, "SELECT EXISTS(SELECT 1 FROM " + base::quote_ident(table) + ")"));
      if (rows > 0) continue;
    }
    TARNEL_ASSIGN_OR_RETURN(active, kind_has_active_nodes(db, kind));
    if (active) return true;
  }
  return false;
}

// Whether recursive paths are registered while no position row exists.
base::SqlResult<bool> positions_missing(base::Db& db) {
  TARNEL_ASSIGN_OR_RETURN(recursive, count(db,
                                           "SELECT COUNT(*) FROM fts_property_schemas WHERE "
                                           "property_paths_json LIKE '%\"mode\":\"recursive\"%'"));
  if (recursive == 0) return false;
  TARNEL_ASSIGN_OR_RETURN(positions,
                          count(db, "SELECT EXISTS(SELECT 1 FROM fts_node_property_positions)"));
  return positions == 0;
}

base::SqlStatus rebuild_all(base::Db& db) {
  TARNEL_ASSIGN_OR_RETURN(tables, schema::property_fts_tables(db));
  TARNEL_ASSIGN_OR_RETURN(tx, base::Transaction::begin(db));
  for (const std::string& table : tables)
    TARNEL_TRY(db.exec("DELETE FROM " + base::quote_ident(table)));
  TARNEL_TRY(db.exec("DELETE FROM fts_node_property_positions"));
  // The refill runs after every delete in the same transaction; run earlier, the deletes would
  // remove the rows it wrote.
  TARNEL_TRY(projection::insert_property_fts_rows(db, kActiveNodesOfKindSql));
  return tx.commit();
}

}  // namespace

EngineStatus run_open_time_fts_guards(base::Db& db) {
  TARNEL_ASSIGN_OR_RETURN(schemas, count(db, "SELECT COUNT(*) FROM fts_property_schemas"));
  // With no schema registered, no property table is expected, so nothing is checked.
  if (schemas == 0) return {};
  TARNEL_ASSIGN_OR_RETURN(lacking, some_kind_lacks_rows(db));
  // Positions are checked only when every kind has rows; either finding alone leads to the
  // rebuild.
  if (!lacking) {
    TARNEL_ASSIGN_OR_RETURN(missing, positions_missing(db));
    if (!missing) return {};
  }
  TARNEL_TRY(rebuild_all(db));
  return {};
}

}  // namespace tarnel::engine::guards
