// The open-time comparison of the stored database-wide vector profile with the query embedder's
// identity: a difference is worth a warning, never a refusal to open.
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "engine/runtime/runtime.h"
#include "engine/vector/vector.h"
#include "json/reader.h"

namespace tarnel::engine {

namespace {

// Reads the whole text as one JSON value; a text that read_value rejects, or one that finish()
// refuses after the value, gives nullopt.
std::optional<json::Value> parse_json(std::string_view text) {
  json::Reader reader(text, /*positions=*/false);
  json::Value value;
  reader.peek_ws();
  if (!reader.read_value(value, /*normalize=*/true) || !reader.finish()) return std::nullopt;
  return value;
}

}  // namespace

void check_vec_identity_at_open(base::Db& db, const QueryEmbedder& embedder) {
  std::string config;
  {
    auto stmt =
        db.prepare("SELECT config_json FROM projection_profiles WHERE kind='*' AND facet='vec'");
    // A prepare or step failure, or no stored row, just skips the check, so opening never fails
    // here.
    if (!stmt.ok()) return;
    auto has_row = stmt->step();
    if (!has_row.ok() || !has_row.value()) return;
    config = stmt->column_text(0);
  }
  const std::optional<json::Value> stored = parse_json(config);
  if (!stored) return;
  const QueryEmbedderIdentity identity = embedder.identity();
  // Only an object has members to compare; any other top-level value is ignored.
  if (stored->kind() != json::Value::Kind::Object) return;
  // model_identity is compared only when stored as a string, so a member of another type logs
  // nothing.
  if (const json::Value* m = stored->find("model_identity");
      m && m->kind() == json::Value::Kind::String && m->as_string() != identity.model_identity) {
    log::warn(log_target::kCoordinator, "vec identity mismatch at open: model_identity differs",
              {{"stored_model_identity", m->as_string()},
               {"embedder_model_identity", identity.model_identity}});
  }
  // dimensions is compared only when it was read as Kind::U64; any other kind of value is skipped.
  if (const json::Value* d = stored->find("dimensions");
      d && d->kind() == json::Value::Kind::U64 && d->as_u64() != identity.dimension) {
    log::warn(log_target::kCoordinator, "vec identity mismatch at open: dimensions differ",
              {{"stored_dimensions", static_cast<unsigned long long>(d->as_u64())},
               {"embedder_dimensions", static_cast<unsigned long long>(identity.dimension)}});
  }
}

}  // namespace tarnel::engine
