#include "engine/admin_service.h"

#include "engine/text/text.h"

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

EngineResult<std::optional<FtsProfile>> AdminService::get_fts_profile(std::string_view kind) const {
  return engine::get_fts_profile(context_, kind);
}

EngineResult<FtsProfile> AdminService::set_fts_profile(std::string_view kind,
                                                       std::string_view tokenizer) const {
  return engine::set_fts_profile(context_, kind, tokenizer);
}

EngineResult<FtsPropertySchemaRecord> AdminService::register_fts_property_schema_with_entries(
    std::string_view kind, const std::vector<FtsPropertyPathSpec>& entries,
    const std::optional<std::string>& separator, const std::vector<std::string>& exclude_paths,
    FtsRegistrationMode mode) const {
  return engine::register_fts_property_schema_with_entries(
      context_, rebuild_client_ ? &*rebuild_client_ : nullptr, kind, entries, separator,
      exclude_paths, mode);
}

EngineResult<FtsPropertySchemaRecord> AdminService::register_fts_property_schema(
    std::string_view kind, const std::vector<std::string>& paths,
    const std::optional<std::string>& separator) const {
  return engine::register_fts_property_schema(
      context_, rebuild_client_ ? &*rebuild_client_ : nullptr, kind, paths, separator);
}

EngineResult<std::optional<FtsPropertySchemaRecord>> AdminService::describe_fts_property_schema(
    std::string_view kind) const {
  return engine::describe_fts_property_schema(context_, kind);
}

EngineResult<std::vector<FtsPropertySchemaRecord>> AdminService::list_fts_property_schemas() const {
  return engine::list_fts_property_schemas(context_);
}

EngineStatus AdminService::remove_fts_property_schema(std::string_view kind) const {
  return engine::remove_fts_property_schema(context_, kind);
}

}  // namespace tarnel::engine
