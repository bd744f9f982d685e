/*
 * Engine is a facade over an EngineRuntime. Reads and operational reads go to the runtime's
 * execution coordinator, writes go to its writer, and most administrative calls run inside
 * runtime_->administer with an AdminContext. search() builds a query AST from the request,
 * compiles it according to its mode, takes one pooled-connection lending, checks token counts and
 * then executes. The vector calls build adapters from embedders.h first: an identity-only embedder
 * for configure_embedding, and a batch adapter over the runtime's query embedder for a drain.
 */
#include "engine/engine.h"

#include <utility>

#include "engine/admin/admin.h"
#include "engine/audit/audit.h"
#include "engine/embedders.h"
#include "engine/engine_runtime.h"
#include "engine/runtime/runtime.h"
#include "engine/search.h"
#include "engine/text/text.h"
#include "engine/vector/vector.h"
#include "query/search_plan.h"
#include "query/text_query.h"

namespace tarnel::engine {

// auto_drain_vector is kept on the engine itself; open does not pass it to the runtime.
Engine::Engine(std::unique_ptr<EngineRuntime> runtime, bool auto_drain_vector)
    : runtime_(std::move(runtime)), auto_drain_vector_(auto_drain_vector) {}

Engine::~Engine() = default;

// A missing read_pool_size falls back to kDefaultReadPoolSize. If the runtime fails to open, that
// error is returned and no Engine is built.
EngineResult<std::unique_ptr<Engine>> Engine::open(EngineOptions options) {
  TARNEL_ASSIGN_OR_RETURN(
      runtime,
      EngineRuntime::open(options.database_path, options.provenance_mode, options.vector_dimension,
                          options.read_pool_size.value_or(kDefaultReadPoolSize),
                          options.telemetry_level, options.embedder.query_embedder()));
  return std::unique_ptr<Engine>(new Engine(std::move(runtime), options.auto_drain_vector));
}

// Forwards to the namespace-level setting and reads no member of this engine.
void Engine::set_vec_extension_path(std::string path) {
  engine::set_vec_extension_path(std::move(path));
}

std::string Engine::vec_extension_path() {
  return engine::vec_extension_path();
}

// ---- Reads and search ----

EngineResult<QueryRows> Engine::execute_query(const query::CompiledQuery& compiled) const {
  return runtime_->coordinator().execute_compiled_read(compiled);
}

EngineResult<GroupedQueryRows> Engine::execute_grouped_query(
    const query::CompiledGroupedQuery& compiled) const {
  return runtime_->coordinator().execute_compiled_grouped_read(compiled);
}

// Unlike execute_query, explaining returns a plan directly, with no result wrapper to report
// failure.
QueryPlan Engine::explain_query(const query::CompiledQuery& compiled) const {
  const ExecutionCoordinator& coordinator = runtime_->coordinator();
  return coordinator.explain_compiled_read(compiled);
}

namespace {

// The relaxed branch exists only for some plans, so it is set only when present.
void request_attribution(query::CompiledSearchPlan& plan, bool requested) {
  plan.strict.attribution_requested = requested;
  if (plan.relaxed) plan.relaxed->attribution_requested = requested;
}

// A verdict has three outcomes. An error from the check itself becomes a failure, a present inner
// value is a token failure, and an empty inner value means the text passed.
base::Result<void, SearchFailure> search_tokens_outcome(SearchTokensVerdict&& verdict) {
  if (!verdict.ok()) return base::err(SearchFailure(std::move(verdict).error()));
  if (*verdict) return base::err(SearchFailure(std::move(**verdict)));
  return {};
}

// Each text branch of the plan, counted with the tokenizers of the indexes it reaches.
base::Result<void, SearchFailure> check_plan_tokens(ExecutionCoordinator& coordinator,
                                                    const query::CompiledSearchPlan& plan) {
  // The relaxed branch is checked only when the strict one passed. A strict failure is returned
  // without looking at relaxed.
  auto strict = search_tokens_outcome(check_branch_search_tokens(coordinator, plan.strict));
  if (!strict.ok() || !plan.relaxed) return strict;
  return search_tokens_outcome(check_branch_search_tokens(coordinator, *plan.relaxed));
}

// One lending of a pooled connection for the whole search, from its token count to its
// attribution: one snapshot, and one wait for a connection.
base::Result<void, SearchFailure> take_lending(ExecutionCoordinator& coordinator,
                                               RequestLending& lending) {
  // Converts the coordinator's error into a SearchFailure so search() can return it through
  // TARNEL_TRY.
  auto taken = coordinator.take_counting_failure(lending);
  if (!taken.ok()) return base::err(SearchFailure(std::move(taken).error()));
  return {};
}

base::Result<SearchRows, SearchFailure> search_outcome(EngineResult<SearchRows>&& rows) {
  if (!rows.ok()) return base::err(SearchFailure(std::move(rows).error()));
  return std::move(rows).value();
}

}  // namespace

// Runs only the token check on a compiled read, without executing it.
base::Result<void, SearchFailure> Engine::check_search_text(
    const query::CompiledQuery& compiled) const {
  return search_tokens_outcome(check_read_search_tokens(runtime_->coordinator(), compiled));
}

// This is the terms counterpart of check_search_text, again without execution.
base::Result<void, SearchFailure> Engine::check_search_terms(
    const query::CompiledQuery& compiled) const {
  return search_tokens_outcome(check_read_search_terms(runtime_->coordinator(), compiled));
}

base::Result<SearchRows, SearchFailure> Engine::search(SearchRequest request) const {
  // The search step goes first: the compilers take filters only from the steps after it.
  query::QueryAst ast;
  ast.root_kind = std::move(request.root_kind);
  // The extra slot holds the search step, which goes in before the filters.
  ast.steps.reserve(request.filters.size() + 1);
  switch (request.mode) {
    case SearchMode::Search:
      ast.steps.push_back(query::QueryStep::Search{request.strict_query, request.limit});
      break;
    case SearchMode::TextSearch:
      // The strict text is parsed here, so a TextSearch compiles from an already parsed query.
      ast.steps.push_back(query::QueryStep::TextSearch{
          query::TextQuery::parse(request.strict_query), request.limit});
      break;
    case SearchMode::FallbackSearch:
      // Only a marker for where the filters start: the queries go to the compiler separately.
      ast.steps.push_back(query::QueryStep::TextSearch{query::TextQuery::empty(), request.limit});
      break;
  }
  // Filters are converted in request order and moved out of the request.
  for (auto& f : request.filters) ast.steps.push_back(to_query_step(std::move(f)));

  ExecutionCoordinator& coordinator = runtime_->coordinator();
  // The lending is created before compiling but only taken after a plan compiles. A compile error
  // therefore returns without waiting for a pooled connection.
  RequestLending lending(coordinator.pool());
  switch (request.mode) {
    case SearchMode::Search: {
      auto plan = query::compile::compile_retrieval_plan(ast);
      if (!plan.ok()) return base::err(SearchFailure(std::move(plan).error()));
      // Only the text part of a retrieval plan carries the attribution flag.
      request_attribution(plan.value().text, request.attribution_requested);
      // The lending is taken before the token check, so the check and the execution both run under
      // the one lending.
      TARNEL_TRY(take_lending(coordinator, lending));
      TARNEL_TRY(check_plan_tokens(coordinator, plan.value().text));
      // The raw strict text is passed again alongside the compiled plan, as well as through the
      // AST.
      return search_outcome(
          execute_retrieval_plan(coordinator, plan.value(), request.strict_query, lending));
    }
    case SearchMode::TextSearch: {
      auto plan = query::compile::compile_search_plan(ast);
      if (!plan.ok()) return base::err(SearchFailure(std::move(plan).error()));
      request_attribution(plan.value(), request.attribution_requested);
      TARNEL_TRY(take_lending(coordinator, lending));
      TARNEL_TRY(check_plan_tokens(coordinator, plan.value()));
      return search_outcome(execute_compiled_search_plan(coordinator, plan.value()));
    }
    // FallbackSearch leaves the switch and is compiled below from its separately parsed queries.
    case SearchMode::FallbackSearch:
      break;
  }
  std::optional<query::TextQuery> relaxed;
  // Without a relaxed_query, the compiler receives an empty optional and no relaxed text is
  // parsed.
  if (request.relaxed_query) relaxed = query::TextQuery::parse(*request.relaxed_query);
  // Here limit and attribution go straight to the compiler, whereas the other modes set
  // attribution on the plan after compiling.
  auto plan = query::compile::compile_search_plan_from_queries(
      ast, query::TextQuery::parse(request.strict_query), std::move(relaxed), request.limit,
      request.attribution_requested);
  if (!plan.ok()) return base::err(SearchFailure(std::move(plan).error()));
  TARNEL_TRY(take_lending(coordinator, lending));
  TARNEL_TRY(check_plan_tokens(coordinator, plan.value()));
  return search_outcome(execute_compiled_search_plan(coordinator, plan.value()));
}

// ---- Writes ----

EngineResult<WriteReceipt> Engine::submit_write(WriteRequest request) const {
  // Writes skip administer and go straight to the runtime's writer.
  return runtime_->writer()->submit(std::move(request));
}

EngineResult<LastAccessTouchReport> Engine::touch_last_accessed(
    LastAccessTouchRequest request) const {
  // Last-access touches also go to the writer rather than through administer.
  return runtime_->writer()->touch_last_accessed(std::move(request));
}

TelemetrySnapshot Engine::telemetry_snapshot() const {
  return runtime_->telemetry_snapshot();
}

// ---- Administration: each call runs through the runtime's administer(), with the admin context,
// which lives as long as the engine (an engine is never destroyed while a call on it is in
// progress), and is answered as AdminContext::run answers: a failure to reach the database's
// files as the file error it is, a wait for a hold of the writes within the call's bound. ----

EngineResult<TraceReport> Engine::trace_source(std::string_view source_ref) const {
  // Trace and excise count no admin operation in telemetry, unlike the purge and restore calls
  // below.
  return runtime_->administer(
      [&](const AdminContext& context) { return engine::trace_source(context, source_ref); });
}

EngineResult<TraceReport> Engine::excise_source(std::string_view source_ref) const {
  return runtime_->administer(
      [&](const AdminContext& context) { return engine::excise_source(context, source_ref); });
}

EngineResult<LogicalPurgeReport> Engine::purge_logical_id(std::string_view logical_id) const {
  // The admin-op counter is bumped before administer runs, so a call that then fails is still
  // counted.
  runtime_->telemetry()->add_admin_ops();
  return runtime_->administer(
      [&](const AdminContext& context) { return engine::purge_logical_id(context, logical_id); });
}

EngineResult<LogicalRestoreReport> Engine::restore_logical_id(std::string_view logical_id) const {
  // The counter is bumped here too, before the restore runs.
  runtime_->telemetry()->add_admin_ops();
  return runtime_->administer(
      [&](const AdminContext& context) { return engine::restore_logical_id(context, logical_id); });
}

EngineResult<ProvenancePurgeReport> Engine::purge_provenance_events(
    int64_t before_timestamp, const ProvenancePurgeOptions& options) const {
  // This purge runs on its own connection, opened inside engine::purge_provenance_events.
  runtime_->telemetry()->add_admin_ops();
  return runtime_->administer([&](const AdminContext& context) {
    return engine::purge_provenance_events(context, before_timestamp, options);
  });
}

EngineResult<IntegrityReport> Engine::check_integrity() const {
  return runtime_->administer(
      [&](const AdminContext& context) { return engine::check_integrity(context); });
}

EngineResult<SemanticReport> Engine::check_semantics() const {
  return runtime_->administer(
      [&](const AdminContext& context) { return engine::check_semantics(context); });
}

EngineResult<SafeExportManifest> Engine::safe_export(const std::string& destination_path,
                                                     bool force_checkpoint) const {
  return runtime_->administer([&](const AdminContext& context) {
    return engine::safe_export(context, destination_path, force_checkpoint);
  });
}

// Reads no engine state and goes through neither the runtime nor administer.
Capabilities Engine::capabilities() {
  return engine::capabilities();
}

EngineResult<CurrentConfig> Engine::current_config() const {
  return runtime_->administer(
      [&](const AdminContext& context) { return engine::current_config(context); });
}

EngineResult<KindDescription> Engine::describe_kind(const std::string& kind) const {
  return runtime_->administer(
      [&](const AdminContext& context) { return engine::describe_kind(context, kind); });
}

// ---- Operational collections ----

EngineResult<OperationalCollectionRecord> Engine::register_operational_collection(
    const OperationalRegisterRequest& request) const {
  return runtime_->administer([&](const AdminContext& context) {
    return engine::register_operational_collection(context, request);
  });
}

EngineResult<std::optional<OperationalCollectionRecord>> Engine::describe_operational_collection(
    std::string_view name) const {
  return runtime_->administer([&](const AdminContext& context) {
    return engine::describe_operational_collection(context, name);
  });
}

EngineResult<OperationalCollectionRecord> Engine::update_operational_collection_filters(
    std::string_view name, std::string_view filter_fields_json) const {
  return runtime_->administer([&](const AdminContext& context) {
    return engine::update_operational_collection_filters(context, name, filter_fields_json);
  });
}

EngineResult<OperationalCollectionRecord> Engine::update_operational_collection_validation(
    std::string_view name, std::string_view validation_json) const {
  return runtime_->administer([&](const AdminContext& context) {
    return engine::update_operational_collection_validation(context, name, validation_json);
  });
}

EngineResult<OperationalCollectionRecord> Engine::update_operational_collection_secondary_indexes(
    std::string_view name, std::string_view secondary_indexes_json) const {
  return runtime_->administer([&](const AdminContext& context) {
    return engine::update_operational_collection_secondary_indexes(context, name,
                                                                   secondary_indexes_json);
  });
}

EngineResult<OperationalCollectionRecord> Engine::disable_operational_collection(
    std::string_view name) const {
  return runtime_->administer([&](const AdminContext& context) {
    return engine::disable_operational_collection(context, name);
  });
}

EngineResult<OperationalReadReport> Engine::read_operational_collection(
    const OperationalReadRequest& request) const {
  // Operational reads go through the coordinator rather than administer, so the admin call's bound
  // on waiting for a write hold does not apply to them.
  return engine::read_operational_collection(runtime_->coordinator(), request);
}

EngineResult<OperationalTraceReport> Engine::trace_operational_collection(
    std::string_view collection_name, const std::optional<std::string>& record_key) const {
  return runtime_->administer([&](const AdminContext& context) {
    return engine::trace_operational_collection(context, collection_name, record_key);
  });
}

EngineResult<OperationalRepairReport> Engine::rebuild_operational_current(
    const std::optional<std::string>& collection_name) const {
  return runtime_->administer([&](const AdminContext& context) {
    return engine::rebuild_operational_current(context, collection_name);
  });
}

EngineResult<OperationalSecondaryIndexRebuildReport> Engine::rebuild_operational_secondary_indexes(
    std::string_view collection_name) const {
  return runtime_->administer([&](const AdminContext& context) {
    return engine::rebuild_operational_secondary_indexes(context, collection_name);
  });
}

EngineResult<OperationalHistoryValidationReport> Engine::validate_operational_collection_history(
    std::string_view collection_name) const {
  return runtime_->administer([&](const AdminContext& context) {
    return engine::validate_operational_collection_history(context, collection_name);
  });
}

EngineResult<OperationalRetentionPlanReport> Engine::plan_operational_retention(
    int64_t now_timestamp, const std::optional<std::vector<std::string>>& collection_names,
    std::optional<uint64_t> max_collections) const {
  return runtime_->administer([&](const AdminContext& context) {
    return engine::plan_operational_retention(context, now_timestamp, collection_names,
                                              max_collections);
  });
}

EngineResult<OperationalRetentionRunReport> Engine::run_operational_retention(
    int64_t now_timestamp, const std::optional<std::vector<std::string>>& collection_names,
    std::optional<uint64_t> max_collections, bool dry_run) const {
  return runtime_->administer([&](const AdminContext& context) {
    return engine::run_operational_retention(context, now_timestamp, collection_names,
                                             max_collections, dry_run);
  });
}

EngineResult<OperationalCompactionReport> Engine::compact_operational_collection(
    std::string_view name, bool dry_run) const {
  return runtime_->administer([&](const AdminContext& context) {
    return engine::compact_operational_collection(context, name, dry_run);
  });
}

EngineResult<OperationalPurgeReport> Engine::purge_operational_collection(
    std::string_view name, int64_t before_timestamp) const {
  return runtime_->administer([&](const AdminContext& context) {
    return engine::purge_operational_collection(context, name, before_timestamp);
  });
}

// ---- Full-text projections ----

EngineResult<FtsPropertySchemaRecord> Engine::register_fts_property_schema(
    std::string_view kind, const std::vector<std::string>& paths,
    const std::optional<std::string>& separator, FtsRegistrationMode mode) const {
  // Each bare path becomes an entry with no second value. The schema is then registered with an
  // empty exclude list and the caller's mode.
  std::vector<FtsPropertyPathSpec> entries;
  entries.reserve(paths.size());
  for (const std::string& path : paths) entries.push_back(FtsPropertyPathSpec{path, std::nullopt});
  return runtime_->administer([&](const AdminContext& context) {
    // The runtime's rebuild client is passed alongside the context for the registration.
    return engine::register_fts_property_schema_with_entries(context, runtime_->rebuild_client(),
                                                             kind, entries, separator, {}, mode);
  });
}

EngineResult<FtsPropertySchemaRecord> Engine::register_fts_property_schema_with_entries(
    const RegisterFtsPropertySchemaRequest& request) const {
  return runtime_->administer([&](const AdminContext& context) {
    // The request form always registers in Eager mode; only the path-list form takes a mode.
    return engine::register_fts_property_schema_with_entries(
        context, runtime_->rebuild_client(), request.kind, request.entries, request.separator,
        request.exclude_paths, FtsRegistrationMode::Eager);
  });
}

EngineResult<std::optional<FtsPropertySchemaRecord>> Engine::describe_fts_property_schema(
    std::string_view kind) const {
  return runtime_->administer([&](const AdminContext& context) {
    return engine::describe_fts_property_schema(context, kind);
  });
}

EngineResult<std::vector<FtsPropertySchemaRecord>> Engine::list_fts_property_schemas() const {
  return runtime_->administer(
      [&](const AdminContext& context) { return engine::list_fts_property_schemas(context); });
}

EngineStatus Engine::remove_fts_property_schema(std::string_view kind) const {
  return runtime_->administer([&](const AdminContext& context) {
    return engine::remove_fts_property_schema(context, kind);
  });
}

EngineResult<std::optional<RebuildProgress>> Engine::get_property_fts_rebuild_progress(
    std::string_view kind) const {
  // Rebuild progress is read through the coordinator, not administer.
  return runtime_->coordinator().get_property_fts_rebuild_progress(kind);
}

EngineResult<std::optional<FtsProfile>> Engine::get_fts_profile(std::string_view kind) const {
  return runtime_->administer(
      [&](const AdminContext& context) { return engine::get_fts_profile(context, kind); });
}

EngineResult<FtsProfile> Engine::set_fts_profile(const SetFtsProfileRequest& request) const {
  return runtime_->administer([&](const AdminContext& context) {
    return engine::set_fts_profile(context, request.kind, request.tokenizer);
  });
}

EngineResult<ProjectionImpact> Engine::preview_projection_impact(std::string_view kind,
                                                                 std::string_view facet) const {
  return runtime_->administer([&](const AdminContext& context) {
    return engine::preview_projection_impact(context, kind, facet);
  });
}

EngineResult<ProjectionRepairReport> Engine::rebuild_projections(ProjectionTarget target) const {
  return runtime_->administer(
      [&](const AdminContext& context) { return engine::rebuild_projections(context, target); });
}

EngineResult<ProjectionRepairReport> Engine::rebuild_missing_projections() const {
  return runtime_->administer(
      [&](const AdminContext& context) { return engine::rebuild_missing_projections(context); });
}

EngineResult<ProjectionRepairReport> Engine::restore_vector_profiles() const {
  return runtime_->administer(
      [&](const AdminContext& context) { return engine::restore_vector_profiles(context); });
}

// ---- Vectors ----

EngineResult<std::optional<VecProfile>> Engine::get_vec_profile(std::string_view kind) const {
  return runtime_->administer(
      [&](const AdminContext& context) { return engine::get_vec_profile(context, kind); });
}

EngineResult<VecProfile> Engine::set_vec_profile(std::string_view config_json) const {
  return runtime_->administer(
      [&](const AdminContext& context) { return engine::set_vec_profile(context, config_json); });
}

EngineResult<ConfigureEmbeddingOutcome> Engine::configure_embedding(
    const ConfigureEmbeddingRequest& request) const {
  // A missing model version or normalization policy becomes the empty string in the identity.
  const IdentityOnlyEmbedder embedder(
      QueryEmbedderIdentity{request.model_identity, request.model_version.value_or(""),
                            request.dimensions, request.normalization_policy.value_or("")},
      request.max_tokens);
  return runtime_->administer([&](const AdminContext& context) {
    // The identity-only embedder cannot embed, so configure_embedding may only read its identity
    // and max_tokens.
    return engine::configure_embedding(context, embedder, request.acknowledge_rebuild_impact);
  });
}

EngineResult<ConfigureVecOutcome> Engine::configure_vec_kind(
    const ConfigureVecKindRequest& request) const {
  // The source text is parsed before administer. A parse error returns without any admin work.
  TARNEL_ASSIGN_OR_RETURN(source, vector_source_from_text(request.source));
  return runtime_->administer([&](const AdminContext& context) {
    return engine::configure_vec_kind(context, request.kind, source);
  });
}

EngineResult<std::vector<ConfigureVecOutcome>> Engine::configure_vec_kinds(
    const ConfigureVecKindsRequest& request) const {
  std::vector<std::pair<std::string, VectorSource>> items;
  items.reserve(request.items.size());
  for (const ConfigureVecKindsItem& item : request.items) {
    // The first unparsable source aborts the whole request before any kind is configured.
    TARNEL_ASSIGN_OR_RETURN(source, vector_source_from_text(item.source));
    items.emplace_back(item.kind, source);
  }
  return runtime_->administer(
      [&](const AdminContext& context) { return engine::configure_vec_kinds(context, items); });
}

EngineResult<VecIndexStatus> Engine::get_vec_index_status(std::string_view kind) const {
  return runtime_->administer(
      [&](const AdminContext& context) { return engine::get_vec_index_status(context, kind); });
}

EngineResult<DrainReport> Engine::drain_vector_projection(
    const DrainVectorProjectionRequest& request) const {
  // Holding the shared_ptr keeps the embedder alive while the adapter borrows it below. With no
  // query embedder configured, the call fails with embedder_not_configured.
  const std::shared_ptr<const QueryEmbedder> embedder = runtime_->query_embedder();
  if (!embedder) return base::err(EngineError::embedder_not_configured());
  QueryEmbedderBatchAdapter adapter(*embedder);
  return runtime_->administer([&](const AdminContext& context) {
    // timeout_ms is wrapped in a DrainTimeout for the drain.
    return engine::drain_vector_projection(context, adapter, DrainTimeout(request.timeout_ms));
  });
}

EngineResult<VectorRegenerationReport> Engine::regenerate_vector_embeddings(
    const VectorRegenerationConfig& config) const {
  const std::shared_ptr<const QueryEmbedder> embedder = runtime_->query_embedder();
  if (!embedder) return base::err(EngineError::embedder_not_configured());
  return runtime_->administer([&](const AdminContext& context) {
    // Regeneration takes the query embedder directly rather than through the batch adapter.
    return engine::regenerate_vector_embeddings(context, *embedder, config);
  });
}

}  // namespace tarnel::engine
