/*
 * Serves the full-text property schema and projection administration calls. Each function takes an
 * Engine and plain or JSON arguments, calls the matching Engine method, and returns JSON text or a
 * BindingError. Engine errors pass through unchanged, records are encoded as compact JSON, and an
 * absent optional record becomes the text "null". Requests that arrive as JSON are read with
 * read_admin_request and answered with respond or respond_optional, while the other results are
 * encoded here directly.
 */
#include "binding/fts_entry.h"

#include "binding/admin_entry.h"

namespace tarnel::binding {

namespace {

// Shared by the three rebuild calls: an engine error passes through, and a report is encoded as
// JSON.
BindingResult<std::string> report_text(engine::EngineResult<engine::ProjectionRepairReport>&& r) {
  if (!r.ok()) return base::err(std::move(r).error());
  return encode_json(r.value());
}

}  // namespace

BindingResult<std::vector<std::string>> read_property_paths(std::string_view json) {
  // Uses the overload that has no size check, so a text of any length is read; a bad text fails as
  // ValueError "invalid property paths JSON: ..." followed by the place of the error.
  return read_json_argument<std::vector<std::string>>(json, kInvalidPropertyPathsJson);
}

BindingResult<std::string> register_fts_property_schema(const Engine& engine, std::string_view kind,
                                                        std::vector<std::string> paths,
                                                        const std::optional<std::string>& separator,
                                                        bool async) {
  auto record = engine.register_fts_property_schema(
      kind, paths, separator,
      async ? engine::FtsRegistrationMode::Async : engine::FtsRegistrationMode::Eager);
  if (!record.ok()) return base::err(std::move(record).error());
  return encode_json(record.value());
}

BindingResult<std::string> register_fts_property_schema_with_entries_json(
    const Engine& engine, std::string_view request) {
  // A request that does not read returns its error at once, before the engine is called.
  TARNEL_ASSIGN_OR_RETURN(parsed,
                          read_admin_request<engine::RegisterFtsPropertySchemaRequest>(request));
  return respond(engine.register_fts_property_schema_with_entries(parsed));
}

BindingResult<std::string> describe_fts_property_schema(const Engine& engine,
                                                        std::string_view kind) {
  auto record = engine.describe_fts_property_schema(kind);
  if (!record.ok()) return base::err(std::move(record).error());
  // An unregistered kind is not an error; it yields the text null.
  if (!record.value()) return std::string(kNullResult);
  return encode_json(*record.value());
}

BindingResult<std::string> list_fts_property_schemas(const Engine& engine) {
  auto records = engine.list_fts_property_schemas();
  if (!records.ok()) return base::err(std::move(records).error());
  return encode_json(records.value());
}

BindingResult<std::string> remove_fts_property_schema(const Engine& engine, std::string_view kind) {
  auto removed = engine.remove_fts_property_schema(kind);
  if (!removed.ok()) return base::err(std::move(removed).error());
  // The success value of the engine result is not read; any success yields this fixed object.
  return std::string(R"({"removed":true})");
}

BindingResult<std::string> get_property_fts_rebuild_progress(const Engine& engine,
                                                             std::string_view kind) {
  auto progress = engine.get_property_fts_rebuild_progress(kind);
  if (!progress.ok()) return base::err(std::move(progress).error());
  // A kind with no rebuild progress yields the text null rather than an error.
  if (!progress.value()) return std::string(kNullResult);
  return encode_json(*progress.value());
}

BindingResult<std::string> get_fts_profile_json(const Engine& engine, std::string_view kind) {
  return respond_optional(engine.get_fts_profile(kind));
}

BindingResult<std::string> set_fts_profile_json(const Engine& engine, std::string_view request) {
  TARNEL_ASSIGN_OR_RETURN(parsed, read_admin_request<engine::SetFtsProfileRequest>(request));
  return respond(engine.set_fts_profile(parsed));
}

BindingResult<std::string> preview_projection_impact_json(const Engine& engine,
                                                          std::string_view kind,
                                                          std::string_view facet) {
  return respond(engine.preview_projection_impact(kind, facet));
}

BindingResult<engine::ProjectionTarget> read_projection_target(std::string_view text) {
  // The match is exact and case-sensitive, so "FTS" fails as "invalid projection target: FTS".
  if (text == "fts") return engine::ProjectionTarget::Fts;
  if (text == "vec") return engine::ProjectionTarget::Vec;
  if (text == "all") return engine::ProjectionTarget::All;
  return base::err(BindingError{BindingErrorKind::ValueError,
                                "invalid projection target: " + std::string(text)});
}

BindingResult<std::string> rebuild_projections(const Engine& engine,
                                               engine::ProjectionTarget target) {
  return report_text(engine.rebuild_projections(target));
}

BindingResult<std::string> rebuild_missing_projections(const Engine& engine) {
  return report_text(engine.rebuild_missing_projections());
}

BindingResult<std::string> restore_vector_profiles(const Engine& engine) {
  return report_text(engine.restore_vector_profiles());
}

}  // namespace tarnel::binding
