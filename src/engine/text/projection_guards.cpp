#include "engine/text/projection_guards.h"

#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "engine/graph/graph.h"
#include "engine/text/property_fts.h"
#include "json/reader.h"
#include "schema/fts_keys.h"
#include "schema/names.h"

namespace tarnel::engine::guards {

namespace {

constexpr std::string_view kTarget = "tarneldb_engine::coordinator";

base::SqlResult<int64_t> count(base::Db& db, std::string_view sql) {
  TARNEL_ASSIGN_OR_RETURN(n, db.query_int(sql));
  return n.value_or(0);
}

// Whether some registered kind's table is missing or empty while the kind has active nodes.
base::SqlResult<bool> some_kind_lacks_rows(base::Db& db) {
  std::vector<std::string> kinds;
  {
    TARNEL_ASSIGN_OR_RETURN(stmt, db.prepare("SELECT kind FROM fts_property_schemas"));
    while (true) {
      TARNEL_ASSIGN_OR_RETURN(has_row, stmt.step());
      if (!has_row) break;
      kinds.push_back(stmt.column_text(0));
    }
  }
  for (const std::string& kind : kinds) {
    const std::string table = schema::fts_kind_table_name(kind);
    TARNEL_ASSIGN_OR_RETURN(exists, db.has_table(table));
    if (exists) {
      TARNEL_ASSIGN_OR_RETURN(rows, count(db, "SELECT COUNT(*) FROM " + base::quote_ident(table)));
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
  TARNEL_ASSIGN_OR_RETURN(positions, count(db, "SELECT COUNT(*) FROM fts_node_property_positions"));
  return positions == 0;
}

base::SqlStatus rebuild_all(base::Db& db) {
  TARNEL_ASSIGN_OR_RETURN(tables, schema::property_fts_tables(db));
  TARNEL_ASSIGN_OR_RETURN(tx, base::Transaction::begin(db));
  for (const std::string& table : tables)
    TARNEL_TRY(db.exec("DELETE FROM " + base::quote_ident(table)));
  TARNEL_TRY(db.exec("DELETE FROM fts_node_property_positions"));
  TARNEL_TRY(projection::insert_property_fts_rows(db, kActiveNodesOfKindSql));
  return tx.commit();
}

std::optional<json::Value> parse_json(std::string_view text) {
  json::Reader reader(text, /*positions=*/false);
  json::Value value;
  reader.peek_ws();
  if (!reader.read_value(value, /*normalize=*/true) || !reader.finish()) return std::nullopt;
  return value;
}

}  // namespace

EngineStatus run_open_time_fts_guards(base::Db& db) {
  TARNEL_ASSIGN_OR_RETURN(schemas, count(db, "SELECT COUNT(*) FROM fts_property_schemas"));
  if (schemas == 0) return {};
  TARNEL_ASSIGN_OR_RETURN(lacking, some_kind_lacks_rows(db));
  if (!lacking) {
    TARNEL_ASSIGN_OR_RETURN(missing, positions_missing(db));
    if (!missing) return {};
  }
  TARNEL_TRY(rebuild_all(db));
  return {};
}

void check_vec_identity_at_open(base::Db& db, const QueryEmbedder& embedder) {
  std::string config;
  {
    auto stmt =
        db.prepare("SELECT config_json FROM projection_profiles WHERE kind='*' AND facet='vec'");
    if (!stmt.ok()) return;
    auto has_row = stmt->step();
    if (!has_row.ok() || !has_row.value()) return;
    config = stmt->column_text(0);
  }
  const std::optional<json::Value> stored = parse_json(config);
  if (!stored) return;
  const QueryEmbedderIdentity identity = embedder.identity();
  if (stored->kind() != json::Value::Kind::Object) return;
  if (const json::Value* m = stored->find("model_identity");
      m && m->kind() == json::Value::Kind::String && m->as_string() != identity.model_identity) {
    log::warn(kTarget, "vec identity mismatch at open: model_identity differs",
              {{"stored_model_identity", m->as_string()},
               {"embedder_model_identity", identity.model_identity}});
  }
  if (const json::Value* d = stored->find("dimensions");
      d && d->kind() == json::Value::Kind::U64 && d->as_u64() != identity.dimension) {
    log::warn(kTarget, "vec identity mismatch at open: dimensions differ",
              {{"stored_dimensions", static_cast<unsigned long long>(d->as_u64())},
               {"embedder_dimensions", static_cast<unsigned long long>(identity.dimension)}});
  }
}

}  // namespace tarnel::engine::guards
