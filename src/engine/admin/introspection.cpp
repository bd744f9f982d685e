/*
 * Builds the three introspection reports and writes each as JSON through its record's json_record
 * layout. capabilities reads no database, while current_config and describe_kind each borrow one
 * connection from the context with lend() and fill their report from a series of reads on it. The
 * first failed read is returned instead of a partial report.
 */
#include "engine/admin/introspection.h"

#include <utility>

#include "engine/admin/admin.h"
#include "engine/graph/graph.h"
#include "json/record.h"
#include "schema/tokenizer_presets.h"

namespace tarnel::engine {
// Lists the tokenizer preset names in their table order and a single "builtin" embedder left at
// its defaults: not available, with null identity, dimensions and token limit.
Capabilities capabilities() {
  Capabilities c;
  for (const auto& preset : schema::TOKENIZER_PRESETS) c.fts_tokenizers.emplace_back(preset.name);
  c.embedders.emplace("builtin", EmbedderCapability{});
  c.schema_version = schema::SchemaManager().current_version();
  c.tarneldb_version = TARNEL_VERSION;
  return c;
}

EngineResult<CurrentConfig> current_config(const AdminContext& context) {
  TARNEL_ASSIGN_OR_RETURN(lent, context.lend());
  base::Db& db = lent.db();
  CurrentConfig c;
  TARNEL_ASSIGN_OR_RETURN(profile, read_active_embedding_profile(db));
  c.active_embedding_profile = std::move(profile);
  TARNEL_ASSIGN_OR_RETURN(vec_kinds, read_vec_kind_configs(db));
  // Keyed by kind; if two configs share a kind, insert_or_assign keeps the later one, and the same
  // holds for the full-text configs below.
  for (VecKindConfig& v : vec_kinds) c.vec_kinds.insert_or_assign(v.kind, std::move(v));
  TARNEL_ASSIGN_OR_RETURN(fts_kinds, read_fts_kind_configs(db));
  for (FtsKindConfig& f : fts_kinds) c.fts_kinds.insert_or_assign(f.kind, std::move(f));
  TARNEL_ASSIGN_OR_RETURN(queue, aggregate_work_queue(db));
  c.work_queue = queue;
  return c;
}

EngineResult<KindDescription> describe_kind(const AdminContext& context, const std::string& kind) {
  TARNEL_ASSIGN_OR_RETURN(lent, context.lend());
  base::Db& db = lent.db();
  KindDescription d;
  d.kind = kind;
  TARNEL_ASSIGN_OR_RETURN(vec, read_vec_kind_config(db, kind));
  d.vec = std::move(vec);
  TARNEL_ASSIGN_OR_RETURN(fts, read_fts_kind_config(db, kind));
  d.fts = std::move(fts);
  d.chunk_count = count_live_chunks_of_kind(db, kind);
  TARNEL_ASSIGN_OR_RETURN(vec_rows, count_vec_rows_of_kind(db, kind));
  d.vec_rows = vec_rows;
  TARNEL_ASSIGN_OR_RETURN(identity, active_embedding_identity(db));
  d.embedding_identity = std::move(identity);
  return d;
}

JsonText capabilities_to_json(const Capabilities& c) {
  return json::write(c);
}

JsonText current_config_to_json(const CurrentConfig& c) {
  return json::write(c);
}

JsonText kind_description_to_json(const KindDescription& d) {
  return json::write(d);
}

}  // namespace tarnel::engine
