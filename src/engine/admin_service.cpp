#include "engine/admin_service.h"

namespace tarnel::engine {

AdminService AdminService::new_with_engine(const std::string& database_path,
                                           schema::SharedSchemaManager schema,
                                           RebuildClient rebuild_client, SharedWriter writer) {
  return AdminService(database_path, std::move(schema),
                      std::optional<RebuildClient>(std::move(rebuild_client)), std::move(writer));
}

EngineResult<base::Db> AdminService::connect() const {
  return context_.connect();
}

}  // namespace tarnel::engine
