#include "binding/fts_entry.h"

#include "binding/fts_records.h"

namespace tarnel::binding {

namespace {

// The failure of an engine result, as an FtsFailure.
template <class T>
FtsResult<T> engine_failure(engine::EngineError&& e) {
  return base::err(FtsFailure(std::move(e)));
}

// Writes a result with encode_json (ValueError on failure).
template <class T>
FtsResult<std::string> encoded(const T& record) {
  auto text = encode_json(record);
  if (!text.ok()) return base::err(FtsFailure(std::move(text).error()));
  return std::move(text).value();
}

// Writes an admin entry point's result (BridgeError "admin response serialize: {}" on failure).
template <class T>
FtsResult<std::string> admin_encoded(const T& record) {
  auto text = json::write(record, 128);
  if (!text.ok()) return base::err(FtsFailure(admin_serialize_failure(text.error())));
  return std::move(text).value();
}

template <class T>
FtsResult<T> admin_request(std::string_view text) {
  auto record = read_json_argument<T>(text, kAdminRequestParse);
  if (!record.ok()) return base::err(FtsFailure(std::move(record).error()));
  return std::move(record).value();
}

FtsResult<std::string> report_text(engine::EngineResult<engine::ProjectionRepairReport>&& r) {
  if (!r.ok()) return engine_failure<std::string>(std::move(r).error());
  return encoded(r.value());
}

}  // namespace

base::Result<std::vector<std::string>, BoundaryError> read_property_paths(std::string_view json) {
  return read_json_argument<std::vector<std::string>>(json, kInvalidPropertyPathsJson);
}

FtsResult<std::string> register_fts_property_schema(const Engine& engine, std::string_view kind,
                                                    std::vector<std::string> paths,
                                                    const std::optional<std::string>& separator,
                                                    bool async) {
  auto record = engine.register_fts_property_schema(
      kind, paths, separator,
      async ? engine::FtsRegistrationMode::Async : engine::FtsRegistrationMode::Eager);
  if (!record.ok()) return engine_failure<std::string>(std::move(record).error());
  return encoded(record.value());
}

FtsResult<std::string> register_fts_property_schema_with_entries_json(const Engine& engine,
                                                                      std::string_view request) {
  TARNEL_ASSIGN_OR_RETURN(parsed, admin_request<PyRegisterFtsPropertySchemaRequest>(request));
  auto record = engine.register_fts_property_schema_with_entries(
      parsed.kind, parsed.entries, parsed.separator, parsed.exclude_paths);
  if (!record.ok()) return engine_failure<std::string>(std::move(record).error());
  return admin_encoded(record.value());
}

FtsResult<std::string> describe_fts_property_schema(const Engine& engine, std::string_view kind) {
  auto record = engine.describe_fts_property_schema(kind);
  if (!record.ok()) return engine_failure<std::string>(std::move(record).error());
  if (!record.value()) return std::string(kNullResult);
  return encoded(*record.value());
}

FtsResult<std::string> list_fts_property_schemas(const Engine& engine) {
  auto records = engine.list_fts_property_schemas();
  if (!records.ok()) return engine_failure<std::string>(std::move(records).error());
  return encoded(records.value());
}

FtsResult<std::string> remove_fts_property_schema(const Engine& engine, std::string_view kind) {
  auto removed = engine.remove_fts_property_schema(kind);
  if (!removed.ok()) return engine_failure<std::string>(std::move(removed).error());
  return std::string(R"({"removed":true})");
}

FtsResult<std::string> get_property_fts_rebuild_progress(const Engine& engine,
                                                         std::string_view kind) {
  auto progress = engine.get_property_fts_rebuild_progress(kind);
  if (!progress.ok()) return engine_failure<std::string>(std::move(progress).error());
  if (!progress.value()) return std::string(kNullResult);
  return encoded(*progress.value());
}

FtsResult<std::string> get_fts_profile_json(const Engine& engine, std::string_view kind) {
  auto profile = engine.get_fts_profile(kind);
  if (!profile.ok()) return engine_failure<std::string>(std::move(profile).error());
  if (!profile.value()) return std::string(kNullResult);
  return admin_encoded(*profile.value());
}

FtsResult<std::string> set_fts_profile_json(const Engine& engine, std::string_view request) {
  TARNEL_ASSIGN_OR_RETURN(parsed, admin_request<SetFtsProfileRequest>(request));
  auto profile = engine.set_fts_profile(parsed.kind, parsed.tokenizer);
  if (!profile.ok()) return engine_failure<std::string>(std::move(profile).error());
  return admin_encoded(profile.value());
}

FtsResult<std::string> preview_projection_impact_json(const Engine& engine, std::string_view kind,
                                                      std::string_view facet) {
  auto impact = engine.preview_projection_impact(kind, facet);
  if (!impact.ok()) return engine_failure<std::string>(std::move(impact).error());
  return admin_encoded(impact.value());
}

base::Result<engine::ProjectionTarget, BoundaryError> read_projection_target(
    std::string_view text) {
  if (text == "fts") return engine::ProjectionTarget::Fts;
  if (text == "vec") return engine::ProjectionTarget::Vec;
  if (text == "all") return engine::ProjectionTarget::All;
  return base::err(BoundaryError{BoundaryErrorKind::ValueError,
                                 "invalid projection target: " + std::string(text)});
}

FtsResult<std::string> rebuild_projections(const Engine& engine, engine::ProjectionTarget target) {
  return report_text(engine.rebuild_projections(target));
}

FtsResult<std::string> rebuild_missing_projections(const Engine& engine) {
  return report_text(engine.rebuild_missing_projections());
}

FtsResult<std::string> restore_vector_profiles(const Engine& engine) {
  return report_text(engine.restore_vector_profiles());
}

}  // namespace tarnel::binding
