#include "engine/admin_service.h"

#include "engine/runtime/sqlite.h"

namespace tarnel::engine {

AdminService AdminService::new_with_engine(const std::string& database_path,
                                           schema::SharedSchemaManager schema,
                                           RebuildClient rebuild_client, SharedWriter writer) {
  return AdminService(database_path, std::move(schema),
                      std::optional<RebuildClient>(std::move(rebuild_client)), std::move(writer));
}

EngineResult<base::Db> AdminService::connect() const {
  TARNEL_ASSIGN_OR_RETURN(db, open_connection_with_vec(database_path_));
  auto report = schema_->bootstrap(db);
  if (!report.ok()) return base::err(EngineError::schema(std::move(report).error()));
  return db;
}

}  // namespace tarnel::engine
