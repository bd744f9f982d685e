// The administration service: the one object through which every administration operation of an
// engine runs. It holds no connection and no mutable state; each operation opens its own
// read-write connection (connect) and closes it when done, so any number of threads may use the
// service at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/db.h"
#include "engine/admin/admin.h"
#include "engine/api/vector_config.h"
#include "engine/audit/audit.h"
#include "engine/operational/operational.h"
#include "engine/runtime/runtime.h"
#include "engine/text/text.h"
#include "engine/vector/vector.h"
#include "schema/bootstrap.h"

namespace tarnel::engine {

class AdminService {
 public:
  // The service of an open engine: the rebuild thread's client and a second reference to the
  // writer are held until the last AdminHandle goes, so the writer thread outlives the service.
  static AdminService new_with_engine(const std::string& database_path,
                                      schema::SharedSchemaManager schema,
                                      RebuildClient rebuild_client, SharedWriter writer);

  AdminService(AdminService&&) noexcept = default;
  AdminService& operator=(AdminService&&) noexcept = default;

  // A new read-write connection with sqlite-vec available and the schema brought up to date.
  // Fails with the open error (Sqlite) or the bootstrap error (Schema); nothing stays open then.
  EngineResult<base::Db> connect() const;

  // ---- Provenance (admin/admin.h, admin/logical_id.h, audit/audit_purge.h) ----
  // Each runs on its own connection from connect(); the mutating ones in one immediate
  // transaction that commits whole or leaves the database as it was.

  // What `source_ref` wrote: read-only, each statement on its own.
  EngineResult<TraceReport> trace_source(std::string_view source_ref) const;
  // Takes back what `source_ref` wrote and records "excise_source"; returns the source's trace
  // read afresh after the commit (an error of that read comes after a committed excision).
  EngineResult<TraceReport> excise_source(std::string_view source_ref) const;
  // Deletes a retired logical id and records "purge_logical_id"; an active id is a no-op
  // report. Fails with InvalidWrite "logical_id '{}' does not exist" for an id without rows.
  EngineResult<LogicalPurgeReport> purge_logical_id(std::string_view logical_id) const;
  // Re-activates a retired logical id and records "restore_logical_id"; an active id is a no-op
  // report. Fails with InvalidWrite "logical_id '{}' is not retired" for an id without rows.
  EngineResult<LogicalRestoreReport> restore_logical_id(std::string_view logical_id) const;
  // Deletes (or counts, in a dry run, which is rolled back) audit rows older than `before`.
  EngineResult<ProvenancePurgeReport> purge_provenance_events(
      int64_t before, const ProvenancePurgeOptions& options) const;

  // What the subsystems' administration functions take; the accessors below read it.
  const AdminContext& context() const { return context_; }
  const std::string& database_path() const { return context_.database_path; }
  const schema::SharedSchemaManager& schema_manager() const { return context_.schema; }
  const std::optional<RebuildClient>& rebuild_client() const { return rebuild_client_; }
  const SharedWriter& writer() const { return context_.writer; }

  // ---- FTS profiles and property FTS schemas (text/fts_admin.cpp) ----

  // The kind's FTS tokenizer profile, or nullopt.
  EngineResult<std::optional<FtsProfile>> get_fts_profile(std::string_view kind) const;
  // Stores a preset's tokenizer (or the text itself) after the character check, then reads the
  // profile back. No audit event, no table change.
  EngineResult<FtsProfile> set_fts_profile(std::string_view kind, std::string_view tokenizer) const;

  // Checks, stores and applies a property schema (separator: one space when absent); eager
  // refills the kind's table at once, async leaves a PENDING rebuild and wakes the rebuild
  // thread after the commit. Returns the schema as stored.
  EngineResult<FtsPropertySchemaRecord> register_fts_property_schema_with_entries(
      std::string_view kind, const std::vector<FtsPropertyPathSpec>& entries,
      const std::optional<std::string>& separator, const std::vector<std::string>& exclude_paths,
      FtsRegistrationMode mode) const;
  // Plain scalar paths, no exclude paths, eager.
  EngineResult<FtsPropertySchemaRecord> register_fts_property_schema(
      std::string_view kind, const std::vector<std::string>& paths,
      const std::optional<std::string>& separator) const;
  EngineResult<std::optional<FtsPropertySchemaRecord>> describe_fts_property_schema(
      std::string_view kind) const;
  EngineResult<std::vector<FtsPropertySchemaRecord>> list_fts_property_schemas() const;
  EngineStatus remove_fts_property_schema(std::string_view kind) const;

  // ---- Checks, export and introspection ----

  // Read-only checks on their own connection, outside any transaction (admin/admin.h).
  EngineResult<IntegrityReport> check_integrity() const;
  EngineResult<SemanticReport> check_semantics() const;

  // A consistent copy of the database at `destination_path` and its manifest beside it
  // (export.cpp). Refuses the database's own files as the destination.
  EngineResult<SafeExportManifest> safe_export(const std::string& destination_path,
                                               bool force_checkpoint) const;

  // Introspection (introspection.cpp): the build's fixed facts need no database.
  static Capabilities capabilities();
  EngineResult<CurrentConfig> current_config() const;
  EngineResult<KindDescription> describe_kind(const std::string& kind) const;

  // ---- Vectors. Each operation opens its own connection and writes no audit row unless it says
  // so. Database failures are Sqlite, failures of the vec0 table set-up Schema.

  // Records the embedder's identity (identity() and max_tokens() only) as the active embedding
  // profile: "activated" when none was active, "unchanged"
  // for the same identity (model, version, dimension, normalization policy), else "replaced",
  // which marks every enabled vector index kind 'stale' and needs `acknowledge_rebuild_impact`
  // when there is one (EmbeddingChangeRequiresAck, nothing written). A replacement with another
  // dimension also makes each enabled kind's vec0 table anew at the new dimension, empty.
  // InvalidConfig "embedder dimension {} exceeds i64 range" before any database work.
  EngineResult<ConfigureEmbeddingOutcome> configure_embedding(
      const QueryEmbedder& embedder, bool acknowledge_rebuild_impact) const;
  // The active embedding profile's id; nullopt when none is active.
  EngineResult<std::optional<int64_t>> active_embedding_profile_id() const;

  // Enables `kind` for vector indexing under the active embedding profile and queues every live
  // chunk of it (priority 0) that has no pending item under that profile. InvalidConfig "no active
  // embedding profile configured; call configure_embedding first"; Bridge "invalid embedding
  // profile dimensions: {}". One transaction: nothing stays of a failed call.
  EngineResult<ConfigureVecOutcome> configure_vec_kind(std::string_view kind,
                                                       VectorSource source) const;
  // configure_vec_kind for each pair in order, each in its own transaction; stops at the first
  // failure (the kinds before it stay enabled) and returns it.
  EngineResult<std::vector<ConfigureVecOutcome>> configure_vec_kinds(
      const std::vector<std::pair<std::string, VectorSource>>& items) const;
  // The kind's vector index row with its pending work counts and the active model identity;
  // "unconfigured" with zero counts for a kind without a row.
  EngineResult<VecIndexStatus> get_vec_index_status(std::string_view kind) const;
  // The kind's 'vec' row of projection_profiles; nullopt when there is none.
  EngineResult<std::optional<VecProfile>> get_vec_profile(std::string_view kind) const;
  // Stores `config_json` unchanged as the database-wide vector profile (kind "*") and reads it
  // back; a text without a string "model_identity" or without "dimensions" is stored and then
  // fails the read-back with Sqlite.
  EngineResult<VecProfile> set_vec_profile(std::string_view config_json) const;

  // Runs vector projection ticks on the calling thread, each claiming and storing through the
  // writer thread, until `timeout` has passed, a tick finds no work or the embedder is
  // unavailable. InvalidConfig "drain_vector_projection requires
  // an engine-wired AdminService" without a writer; a tick's failure ends the drain with it.
  EngineResult<DrainReport> drain_vector_projection(BatchEmbedder& embedder,
                                                    DrainTimeout timeout) const;

  // Re-embeds every live chunk of the request's kind with `embedder` and replaces the kind's vec0
  // table with the new vectors under a recorded contract.
  // Failures of the run are Bridge "vector regeneration {class}: {detail}{ [retryable]}".
  EngineResult<VectorRegenerationReport> regenerate_vector_embeddings(
      const QueryEmbedder& embedder, const VectorRegenerationConfig& request) const;

  // ---- Operational collections: forwarders to the functions of operational/operational.h.
  EngineResult<OperationalCollectionRecord> register_operational_collection(
      const OperationalRegisterRequest& request) const;
  EngineResult<std::optional<OperationalCollectionRecord>> describe_operational_collection(
      std::string_view name) const;
  EngineResult<OperationalCollectionRecord> disable_operational_collection(
      std::string_view name) const;
  EngineResult<OperationalCollectionRecord> update_operational_collection_filters(
      std::string_view name, std::string_view filter_fields_json) const;
  EngineResult<OperationalCollectionRecord> update_operational_collection_validation(
      std::string_view name, std::string_view validation_json) const;
  EngineResult<OperationalCollectionRecord> update_operational_collection_secondary_indexes(
      std::string_view name, std::string_view secondary_indexes_json) const;

 private:
  AdminService(std::string path, schema::SharedSchemaManager schema,
               std::optional<RebuildClient> client, SharedWriter writer)
      : context_{std::move(path), std::move(schema), std::move(writer)},
        rebuild_client_(std::move(client)) {}

  AdminContext context_;
  std::optional<RebuildClient> rebuild_client_;
};

// A shared handle to the engine's one AdminService; copies share the service, which is released
// with the last copy.
class AdminHandle {
 public:
  explicit AdminHandle(AdminService service)
      : service_(std::make_shared<const AdminService>(std::move(service))) {}
  const AdminService& service() const { return *service_; }
  const AdminService* operator->() const { return service_.get(); }

 private:
  std::shared_ptr<const AdminService> service_;
};

}  // namespace tarnel::engine
