/*
 * Runs the introspection calls and writes their reports as JSON. An engine failure passes through
 * unchanged, while a failure to write the JSON becomes the admin serialize failure.
 */
#include "binding/introspection_entry.h"

namespace tarnel::binding {
namespace {

BindingResult<std::string> written(engine::JsonText text) {
  if (!text.ok()) return base::err(admin_serialize_failure(text.error()));
  return std::move(text).value();
}

template <class Report, class Write>
BindingResult<std::string> report_json(engine::EngineResult<Report> report, Write write) {
  // An engine failure returns before `write` runs, so the writer only ever sees a successful
  // report.
  if (!report.ok()) return base::err(std::move(report).error());
  return written(write(report.value()));
}

}  // namespace

BindingResult<std::string> capabilities_json() {
  return written(engine::capabilities_to_json(Engine::capabilities()));
}

BindingResult<std::string> current_config_json(const Engine& engine) {
  return report_json(engine.current_config(), engine::current_config_to_json);
}

BindingResult<std::string> describe_kind_json(const Engine& engine, std::string_view kind) {
  return report_json(engine.describe_kind(std::string(kind)), engine::kind_description_to_json);
}

}  // namespace tarnel::binding
