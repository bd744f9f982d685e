// The engine's face: opening and closing an engine, and one call per operation the engine offers
// (reads, search, writes, administration, operational collections, full-text and vector
// projections). Requests and replies are the engine's plain types; reading them from JSON and
// writing them back is the caller's business. Every call runs on the calling thread, may wait
// for the engine's own locks and threads, and is safe to make from any number of threads at
// once; none of them may be made on one of the engine's own threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "engine/admin/admin.h"
#include "engine/api/options.h"
#include "engine/api/rows.h"
#include "engine/api/search_request.h"
#include "engine/api/vector_config.h"
#include "engine/api/write_request.h"
#include "engine/audit/audit.h"
#include "engine/operational/operational.h"
#include "engine/runtime/runtime.h"
#include "engine/text/text.h"
#include "engine/vector/vector.h"
#include "query/compile.h"

namespace tarnel::engine {

class EngineRuntime;

// Which query embedder the engine gets. Only `InProcess` hands one over; `None` and `Builtin`
// both leave the engine without one.
class EmbedderChoice {
 public:
  enum class Kind : uint8_t { None, Builtin, InProcess };

  static EmbedderChoice none() { return EmbedderChoice(Kind::None, nullptr); }
  static EmbedderChoice builtin() { return EmbedderChoice(Kind::Builtin, nullptr); }
  static EmbedderChoice in_process(std::shared_ptr<const QueryEmbedder> embedder) {
    return EmbedderChoice(Kind::InProcess, std::move(embedder));
  }

  Kind kind() const { return kind_; }
  // The embedder the engine is opened with; null unless the choice is InProcess.
  std::shared_ptr<const QueryEmbedder> query_embedder() const {
    return kind_ == Kind::InProcess ? embedder_ : nullptr;
  }

 private:
  EmbedderChoice(Kind kind, std::shared_ptr<const QueryEmbedder> embedder)
      : kind_(kind), embedder_(std::move(embedder)) {}
  Kind kind_;
  std::shared_ptr<const QueryEmbedder> embedder_;
};

// The read pool size an engine gets when the options leave it open.
inline constexpr size_t kDefaultReadPoolSize = 4;

struct EngineOptions {
  std::string database_path;
  ProvenanceMode provenance_mode = ProvenanceMode::Warn;
  std::optional<uint64_t> vector_dimension;
  std::optional<size_t> read_pool_size;  // kDefaultReadPoolSize when absent
  TelemetryLevel telemetry_level = TelemetryLevel::Counters;
  EmbedderChoice embedder = EmbedderChoice::none();
  bool auto_drain_vector = false;  // kept with the engine; no operation consults it
};

// A search fails in its compile step (the plan could not be made) or in the engine.
using SearchFailure = std::variant<query::CompileError, EngineError>;

class Engine {
 public:
  // Opens the engine with the options (read pool size 4 when absent, the embedder only for
  // InProcess). Fails with the runtime's error; nothing is left open then. Runs on the calling
  // thread and may take long (migrations).
  static EngineResult<std::unique_ptr<Engine>> open(EngineOptions options);

  // Dropping the engine shuts it down (threads joined, lock file released last).
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  bool auto_drain_vector() const { return auto_drain_vector_; }

  // Where the engines of this process load sqlite-vec from; set it before the first open.
  static void set_vec_extension_path(std::string path);
  static std::string vec_extension_path();

  // ---- Reads and search ----

  // A compiled flat read (its semantic or raw-vector search instead of its statement when it
  // carries one).
  EngineResult<QueryRows> execute_query(const query::CompiledQuery& compiled) const;
  EngineResult<GroupedQueryRows> execute_grouped_query(
      const query::CompiledGroupedQuery& compiled) const;
  // The plan of a compiled read, with whether its shape is cached. Runs nothing and takes only
  // the shape cache's lock, which is never held while the read side logs.
  QueryPlan explain_query(const query::CompiledQuery& compiled) const;
  // Refuses a compiled read whose text search would make a full-text index look up more than
  // query::kMaxSearchTokens tokens, counted with each index's own tokenizer (CompileError
  // TooManySearchTerms); fails with the engine's error when the tokenizers cannot be read. The
  // read methods of the module call it before execute_query or execute_grouped_query (on the
  // grouped query's root).
  base::Result<void, SearchFailure> check_search_text(const query::CompiledQuery& compiled) const;
  // The refusal check_search_text gives a read that can be decided before its MATCH text is
  // written (check_read_search_terms): a read compiled with query::compile::MatchText::kLeftOut
  // calls it, then query::compile::render_match, then check_search_text.
  base::Result<void, SearchFailure> check_search_terms(const query::CompiledQuery& compiled) const;
  // Builds the request's AST (the mode's search step first, then one step per filter in order),
  // compiles the plan for the mode, counts the tokens of its text branches as check_search_text
  // does, sets the attribution flag of its branches and runs it.
  base::Result<SearchRows, SearchFailure> search(SearchRequest request) const;

  // ---- Writes ----

  // Validates, queues and waits for the writer (at most 30 seconds); errors as WriterActor::submit.
  EngineResult<WriteReceipt> submit_write(WriteRequest request) const;
  // Errors as WriterActor::touch_last_accessed.
  EngineResult<LastAccessTouchReport> touch_last_accessed(LastAccessTouchRequest request) const;
  // The counters and the cache statistics of the idle read connections. Never fails or waits.
  TelemetrySnapshot telemetry_snapshot() const;

  // ---- Provenance, checks, export and introspection ----
  // purge_logical_id, restore_logical_id and purge_provenance_events count in admin_ops_total
  // whatever their outcome.

  EngineResult<TraceReport> trace_source(std::string_view source_ref) const;
  EngineResult<TraceReport> excise_source(std::string_view source_ref) const;
  EngineResult<LogicalPurgeReport> purge_logical_id(std::string_view logical_id) const;
  EngineResult<LogicalRestoreReport> restore_logical_id(std::string_view logical_id) const;
  EngineResult<ProvenancePurgeReport> purge_provenance_events(
      int64_t before_timestamp, const ProvenancePurgeOptions& options) const;
  EngineResult<IntegrityReport> check_integrity() const;
  EngineResult<SemanticReport> check_semantics() const;
  EngineResult<SafeExportManifest> safe_export(const std::string& destination_path,
                                               bool force_checkpoint) const;
  // The build's fixed facts; need no engine.
  static Capabilities capabilities();
  EngineResult<CurrentConfig> current_config() const;
  EngineResult<KindDescription> describe_kind(const std::string& kind) const;

  // ---- Operational collections ----

  EngineResult<OperationalCollectionRecord> register_operational_collection(
      const OperationalRegisterRequest& request) const;
  EngineResult<std::optional<OperationalCollectionRecord>> describe_operational_collection(
      std::string_view name) const;
  EngineResult<OperationalCollectionRecord> update_operational_collection_filters(
      std::string_view name, std::string_view filter_fields_json) const;
  EngineResult<OperationalCollectionRecord> update_operational_collection_validation(
      std::string_view name, std::string_view validation_json) const;
  EngineResult<OperationalCollectionRecord> update_operational_collection_secondary_indexes(
      std::string_view name, std::string_view secondary_indexes_json) const;
  EngineResult<OperationalCollectionRecord> disable_operational_collection(
      std::string_view name) const;
  // Runs on a pooled read connection.
  EngineResult<OperationalReadReport> read_operational_collection(
      const OperationalReadRequest& request) const;
  EngineResult<OperationalTraceReport> trace_operational_collection(
      std::string_view collection_name, const std::optional<std::string>& record_key) const;
  EngineResult<OperationalRepairReport> rebuild_operational_current(
      const std::optional<std::string>& collection_name) const;
  EngineResult<OperationalSecondaryIndexRebuildReport> rebuild_operational_secondary_indexes(
      std::string_view collection_name) const;
  EngineResult<OperationalHistoryValidationReport> validate_operational_collection_history(
      std::string_view collection_name) const;
  EngineResult<OperationalRetentionPlanReport> plan_operational_retention(
      int64_t now_timestamp, const std::optional<std::vector<std::string>>& collection_names,
      std::optional<uint64_t> max_collections) const;
  EngineResult<OperationalRetentionRunReport> run_operational_retention(
      int64_t now_timestamp, const std::optional<std::vector<std::string>>& collection_names,
      std::optional<uint64_t> max_collections, bool dry_run) const;
  EngineResult<OperationalCompactionReport> compact_operational_collection(std::string_view name,
                                                                           bool dry_run) const;
  EngineResult<OperationalPurgeReport> purge_operational_collection(std::string_view name,
                                                                    int64_t before_timestamp) const;

  // ---- Full-text projections ----

  // Plain scalar paths, no exclude paths: eager, or async (a PENDING rebuild for the rebuild
  // thread).
  EngineResult<FtsPropertySchemaRecord> register_fts_property_schema(
      std::string_view kind, const std::vector<std::string>& paths,
      const std::optional<std::string>& separator, FtsRegistrationMode mode) const;
  // Registers eagerly.
  EngineResult<FtsPropertySchemaRecord> register_fts_property_schema_with_entries(
      const RegisterFtsPropertySchemaRequest& request) const;
  EngineResult<std::optional<FtsPropertySchemaRecord>> describe_fts_property_schema(
      std::string_view kind) const;
  EngineResult<std::vector<FtsPropertySchemaRecord>> list_fts_property_schemas() const;
  EngineStatus remove_fts_property_schema(std::string_view kind) const;
  // Read on a pooled read connection.
  EngineResult<std::optional<RebuildProgress>> get_property_fts_rebuild_progress(
      std::string_view kind) const;
  EngineResult<std::optional<FtsProfile>> get_fts_profile(std::string_view kind) const;
  EngineResult<FtsProfile> set_fts_profile(const SetFtsProfileRequest& request) const;
  EngineResult<ProjectionImpact> preview_projection_impact(std::string_view kind,
                                                           std::string_view facet) const;
  EngineResult<ProjectionRepairReport> rebuild_projections(ProjectionTarget target) const;
  EngineResult<ProjectionRepairReport> rebuild_missing_projections() const;
  EngineResult<ProjectionRepairReport> restore_vector_profiles() const;

  // ---- Vectors ----

  EngineResult<std::optional<VecProfile>> get_vec_profile(std::string_view kind) const;
  EngineResult<VecProfile> set_vec_profile(std::string_view config_json) const;
  // Records the request's identity (with its token limit) as the active embedding profile;
  // nothing is embedded.
  EngineResult<ConfigureEmbeddingOutcome> configure_embedding(
      const ConfigureEmbeddingRequest& request) const;
  // A source other than "chunks" fails with InvalidConfig "unsupported vector source mode: {}"
  // (the value quoted) before anything is done; configure_vec_kinds checks every item's first.
  EngineResult<ConfigureVecOutcome> configure_vec_kind(
      const ConfigureVecKindRequest& request) const;
  EngineResult<std::vector<ConfigureVecOutcome>> configure_vec_kinds(
      const ConfigureVecKindsRequest& request) const;
  EngineResult<VecIndexStatus> get_vec_index_status(std::string_view kind) const;
  // Drains the vector projection with the engine's query embedder for at most the request's
  // timeout; EmbedderNotConfigured at once when the engine has none.
  EngineResult<DrainReport> drain_vector_projection(
      const DrainVectorProjectionRequest& request) const;
  // Regenerates the request kind's vectors with the engine's query embedder;
  // EmbedderNotConfigured at once when the engine has none.
  EngineResult<VectorRegenerationReport> regenerate_vector_embeddings(
      const VectorRegenerationConfig& config) const;

 private:
  // Tests reach the runtime beneath (tests/cpp/engine/fixtures/runtime_access.h).
  friend struct EngineTestAccess;

  Engine(std::unique_ptr<EngineRuntime> runtime, bool auto_drain_vector);
  std::unique_ptr<EngineRuntime> runtime_;
  bool auto_drain_vector_;
};

}  // namespace tarnel::engine
