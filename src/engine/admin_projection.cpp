// The administration operations of FTS profiles, property FTS schemas and projection rebuilds:
// each checks its input first, then works on a connection of its own.
#include "base/log.h"
#include "engine/admin_service.h"

namespace tarnel::engine {

EngineResult<std::optional<FtsProfile>> AdminService::get_fts_profile(std::string_view kind) const {
  TARNEL_ASSIGN_OR_RETURN(db, connect());
  return read_fts_profile(db, kind);
}

EngineResult<FtsProfile> AdminService::set_fts_profile(std::string_view kind,
                                                       std::string_view tokenizer) const {
  const std::string_view resolved = resolve_tokenizer_preset(tokenizer);
  TARNEL_TRY(check_tokenizer_text(resolved));
  TARNEL_ASSIGN_OR_RETURN(db, connect());
  return write_fts_profile(db, kind, resolved);
}

EngineResult<FtsPropertySchemaRecord> AdminService::register_fts_property_schema_with_entries(
    std::string_view kind, const std::vector<FtsPropertyPathSpec>& entries,
    const std::optional<std::string>& separator, const std::vector<std::string>& exclude_paths,
    FtsRegistrationMode mode) const {
  TARNEL_TRY(validate_fts_property_schema(entries, exclude_paths));
  const std::string effective_separator = separator.value_or(" ");
  std::optional<RebuildRequest> wake_up;
  {
    TARNEL_ASSIGN_OR_RETURN(db, connect());
    TARNEL_ASSIGN_OR_RETURN(
        request,
        store_fts_property_schema(db, kind, entries, effective_separator, exclude_paths, mode));
    wake_up = std::move(request);
  }
  if (wake_up && rebuild_client_) {
    TARNEL_ASSIGN_OR_RETURN(not_queued, rebuild_client_->try_submit(std::move(*wake_up)));
    if (not_queued) {
      log::warn("tarneldb_engine::admin::fts",
                "rebuild wakeup not enqueued; durable PENDING row will be polled",
                {{"kind", kind}});
    }
  }
  TARNEL_ASSIGN_OR_RETURN(stored, describe_fts_property_schema(kind));
  if (!stored) {
    return base::err(EngineError::bridge("registered FTS property schema missing after commit"));
  }
  return std::move(*stored);
}

EngineResult<FtsPropertySchemaRecord> AdminService::register_fts_property_schema(
    std::string_view kind, const std::vector<std::string>& paths,
    const std::optional<std::string>& separator) const {
  std::vector<FtsPropertyPathSpec> entries;
  for (const auto& p : paths) entries.push_back(FtsPropertyPathSpec{p, std::nullopt});
  return register_fts_property_schema_with_entries(kind, entries, separator, {},
                                                   FtsRegistrationMode::Eager);
}

EngineResult<std::optional<FtsPropertySchemaRecord>> AdminService::describe_fts_property_schema(
    std::string_view kind) const {
  TARNEL_ASSIGN_OR_RETURN(db, connect());
  return load_fts_property_schema_record(db, kind);
}

EngineResult<std::vector<FtsPropertySchemaRecord>> AdminService::list_fts_property_schemas() const {
  TARNEL_ASSIGN_OR_RETURN(db, connect());
  return load_fts_property_schema_records(db);
}

EngineStatus AdminService::remove_fts_property_schema(std::string_view kind) const {
  TARNEL_ASSIGN_OR_RETURN(db, connect());
  return delete_fts_property_schema(db, kind);
}

EngineResult<ProjectionRepairReport> AdminService::rebuild_projections(
    ProjectionTarget target) const {
  return projections_.rebuild_projections(target);
}

EngineResult<ProjectionRepairReport> AdminService::rebuild_missing_projections() const {
  return projections_.rebuild_missing_projections();
}

EngineResult<ProjectionRepairReport> AdminService::restore_vector_profiles() const {
  TARNEL_ASSIGN_OR_RETURN(db, connect());
  return restore_vector_profiles_on(db);
}

EngineResult<ProjectionImpact> AdminService::preview_projection_impact(
    std::string_view kind, std::string_view facet) const {
  TARNEL_ASSIGN_OR_RETURN(db, connect());
  TARNEL_ASSIGN_OR_RETURN(impact, estimate_projection_impact(db, kind, facet));
  if (facet == "fts") {
    TARNEL_ASSIGN_OR_RETURN(profile, get_fts_profile(kind));
    if (profile) impact.current_tokenizer = std::move(profile->tokenizer);
  }
  return impact;
}

}  // namespace tarnel::engine
