/*
 * Defines AdminService by forwarding each operation to a free function of the matching subsystem.
 * The function gets context_, which holds the database path, the schema manager and the writer,
 * and opens whatever connection it needs itself. connect goes through the same context. Only the
 * FTS property-schema registrations also get the rebuild client, as a pointer that is null when
 * the service holds none. capabilities is static and reads no state.
 */
#include "engine/admin_service.h"

#include "engine/text/text.h"

namespace tarnel::engine {

// An engine-built service always holds a rebuild client, since it is wrapped in an engaged
// optional here. The path is copied, while the schema manager and the writer are moved in.
AdminService AdminService::new_with_engine(const std::string& database_path,
                                           schema::SharedSchemaManager schema,
                                           RebuildClient rebuild_client, SharedWriter writer) {
  return AdminService(database_path, std::move(schema),
                      std::optional<RebuildClient>(std::move(rebuild_client)), std::move(writer));
}

// Every operation that goes through context_ opens its connection the same way, so this returns
// the kind of connection those operations use.
EngineResult<base::Db> AdminService::connect() const {
  return context_.connect();
}

// Read-only, with no transaction of its own.
EngineResult<TraceReport> AdminService::trace_source(std::string_view source_ref) const {
  return engine::trace_source(context_, source_ref);
}
// Returns the trace read after the commit, not a report of what was deleted.
EngineResult<TraceReport> AdminService::excise_source(std::string_view source_ref) const {
  return engine::excise_source(context_, source_ref);
}

// Both checks open a connection for the call and close it when the call returns.
EngineResult<IntegrityReport> AdminService::check_integrity() const {
  return engine::check_integrity(context_);
}
EngineResult<SemanticReport> AdminService::check_semantics() const {
  return engine::check_semantics(context_);
}

// `force_checkpoint` is passed through unchanged.
EngineResult<SafeExportManifest> AdminService::safe_export(const std::string& destination_path,
                                                           bool force_checkpoint) const {
  return engine::safe_export(context_, destination_path, force_checkpoint);
}

// Static, so it can be called without a service or a database.
Capabilities AdminService::capabilities() {
  return engine::capabilities();
}
EngineResult<CurrentConfig> AdminService::current_config() const {
  return engine::current_config(context_);
}
EngineResult<KindDescription> AdminService::describe_kind(const std::string& kind) const {
  return engine::describe_kind(context_, kind);
}

// `before` is compared against the audit rows' timestamps. Whether anything is deleted depends on
// `options`.
EngineResult<ProvenancePurgeReport> AdminService::purge_provenance_events(
    int64_t before, const ProvenancePurgeOptions& options) const {
  return engine::purge_provenance_events(context_, before, options);
}

// purge and restore both act on one logical id at a time.
EngineResult<LogicalPurgeReport> AdminService::purge_logical_id(std::string_view logical_id) const {
  return engine::purge_logical_id(context_, logical_id);
}
EngineResult<LogicalRestoreReport> AdminService::restore_logical_id(
    std::string_view logical_id) const {
  return engine::restore_logical_id(context_, logical_id);
}

// Forwarders only: all checking of names and JSON texts happens in the operational functions.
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

// Read-only lookup of the kind's tokenizer profile.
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
  // Passes a pointer into this service's own optional, valid for the duration of the call, or
  // nullptr when no rebuild client is held.
  return engine::register_fts_property_schema_with_entries(
      context_, rebuild_client_ ? &*rebuild_client_ : nullptr, kind, entries, separator,
      exclude_paths, mode);
}

EngineResult<FtsPropertySchemaRecord> AdminService::register_fts_property_schema(
    std::string_view kind, const std::vector<std::string>& paths,
    const std::optional<std::string>& separator) const {
  // The short form of registration, with the same rebuild-client pointer rule.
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

// ---- Vectors: the vector subsystem's functions (vector/vector.h).

EngineResult<ConfigureEmbeddingOutcome> AdminService::configure_embedding(
    const QueryEmbedder& embedder, bool acknowledge_rebuild_impact) const {
  // Everything this call writes happens inside the vector function, on that function's connection.
  return engine::configure_embedding(context_, embedder, acknowledge_rebuild_impact);
}

EngineResult<std::optional<int64_t>> AdminService::active_embedding_profile_id() const {
  return engine::active_embedding_profile_id(context_);
}

EngineResult<ConfigureVecOutcome> AdminService::configure_vec_kind(std::string_view kind,
                                                                   VectorSource source) const {
  return engine::configure_vec_kind(context_, kind, source);
}

EngineResult<std::vector<ConfigureVecOutcome>> AdminService::configure_vec_kinds(
    const std::vector<std::pair<std::string, VectorSource>>& items) const {
  // The list is forwarded whole, and each item's transaction is handled by the vector function.
  return engine::configure_vec_kinds(context_, items);
}

EngineResult<VecIndexStatus> AdminService::get_vec_index_status(std::string_view kind) const {
  return engine::get_vec_index_status(context_, kind);
}

EngineResult<std::optional<VecProfile>> AdminService::get_vec_profile(std::string_view kind) const {
  return engine::get_vec_profile(context_, kind);
}

EngineResult<VecProfile> AdminService::set_vec_profile(std::string_view config_json) const {
  return engine::set_vec_profile(context_, config_json);
}

EngineResult<DrainReport> AdminService::drain_vector_projection(BatchEmbedder& embedder,
                                                                DrainTimeout timeout) const {
  // The embedder is taken by non-const reference because the drain's ticks use it on the calling
  // thread.
  return engine::drain_vector_projection(context_, embedder, timeout);
}

EngineResult<VectorRegenerationReport> AdminService::regenerate_vector_embeddings(
    const QueryEmbedder& embedder, const VectorRegenerationConfig& request) const {
  // The request is passed by reference, and both the kind and the contract come from it.
  return engine::regenerate_vector_embeddings(context_, embedder, request);
}

}  // namespace tarnel::engine
