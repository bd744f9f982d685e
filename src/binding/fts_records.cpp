#include "binding/fts_records.h"

#include "json/writer.h"

namespace tarnel::binding {

std::vector<engine::FtsPropertyPathSpec> to_engine_entries(
    std::vector<PyPropertyPathSpec>&& entries) {
  std::vector<engine::FtsPropertyPathSpec> out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    out.push_back(engine::FtsPropertyPathSpec{std::move(e.path), e.weight,
                                              e.mode == PyPropertyPathMode::Recursive
                                                  ? engine::fts_extract::PathMode::Recursive
                                                  : engine::fts_extract::PathMode::Scalar});
  }
  return out;
}

FfiProjectionRepairReport to_ffi_report(engine::ProjectionRepairReport&& report) {
  FfiProjectionRepairReport out;
  for (engine::ProjectionTarget t : report.targets) {
    out.targets.push_back(t == engine::ProjectionTarget::Fts   ? FfiProjectionTarget::Fts
                          : t == engine::ProjectionTarget::Vec ? FfiProjectionTarget::Vec
                                                               : FfiProjectionTarget::All);
  }
  out.rebuilt_rows = report.rebuilt_rows;
  out.notes = std::move(report.notes);
  return out;
}

base::Result<std::string, json::Error> write_rebuild_progress(const engine::RebuildProgress& p) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  auto opt_int = [&](const std::optional<int64_t>& v) { v ? w.i64(*v) : w.null(); };
  w.raw('{');
  w.key("state");
  w.string(p.state);
  w.raw(',');
  w.key("rows_total");
  opt_int(p.rows_total);
  w.raw(',');
  w.key("rows_done");
  w.i64(p.rows_done);
  w.raw(',');
  w.key("started_at");
  w.i64(p.started_at);
  w.raw(',');
  w.key("last_progress_at");
  opt_int(p.last_progress_at);
  w.raw(',');
  w.key("error_message");
  p.error_message ? w.string(*p.error_message) : w.null();
  w.raw('}');
  if (w.failed()) return base::err(w.error());
  return out;
}

}  // namespace tarnel::binding
