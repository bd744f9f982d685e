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

EngineResult<OperationalCollectionRecord> AdminService::register_operational_collection(
    const OperationalRegisterRequest& request) const {
  return engine::register_operational_collection(context_, request);
}
EngineResult<std::optional<OperationalCollectionRecord>>
AdminService::describe_operational_collection(std::string_view name) const {
  return engine::describe_operational_collection(context_, name);
}
EngineResult<OperationalCollectionRecord> AdminService::disable_operational_collection(
    std::string_view name) const {
  return engine::disable_operational_collection(context_, name);
}
EngineResult<OperationalCollectionRecord> AdminService::update_operational_collection_filters(
    std::string_view name, std::string_view filter_fields_json) const {
  return engine::update_operational_collection_filters(context_, name, filter_fields_json);
}
EngineResult<OperationalCollectionRecord> AdminService::update_operational_collection_validation(
    std::string_view name, std::string_view validation_json) const {
  return engine::update_operational_collection_validation(context_, name, validation_json);
}
EngineResult<OperationalCollectionRecord>
AdminService::update_operational_collection_secondary_indexes(
    std::string_view name, std::string_view secondary_indexes_json) const {
  return engine::update_operational_collection_secondary_indexes(context_, name,
                                                                 secondary_indexes_json);
}

}  // namespace tarnel::engine
