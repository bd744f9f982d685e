#include "engine/admin/introspection.h"

#include <utility>

#include "engine/admin/admin.h"
#include "engine/graph/graph.h"
#include "json/writer.h"
#include "schema/tokenizer_presets.h"

namespace tarnel::engine {
namespace {

// JSON helpers for the optional fields: null when absent.
void opt_string(json::Writer& w, const std::optional<std::string>& v) {
  v ? w.string(*v) : w.null();
}
void opt_i64(json::Writer& w, const std::optional<int64_t>& v) {
  v ? w.i64(*v) : w.null();
}
void opt_u64(json::Writer& w, const std::optional<uint64_t>& v) {
  v ? w.u64(*v) : w.null();
}

// Writes "key": value pairs of one object, with the separators between them.
class ObjectWriter {
 public:
  explicit ObjectWriter(json::Writer& w) : w_(w) { w_.raw('{'); }
  ~ObjectWriter() { w_.raw('}'); }
  json::Writer& key(std::string_view k) {
    if (!first_) w_.raw(',');
    first_ = false;
    w_.string(k);
    w_.raw(':');
    return w_;
  }

 private:
  json::Writer& w_;
  bool first_ = true;
};

void write_vec_kind(json::Writer& w, const VecKindConfig& v) {
  ObjectWriter o(w);
  o.key("kind").string(v.kind);
  o.key("enabled").boolean(v.enabled);
  o.key("source_mode").string(v.source_mode);
  o.key("state").string(v.state);
  opt_string(o.key("last_error"), v.last_error);
  opt_i64(o.key("last_completed_at"), v.last_completed_at);
  o.key("updated_at").i64(v.updated_at);
}

void write_fts_kind(json::Writer& w, const FtsKindConfig& f) {
  ObjectWriter o(w);
  o.key("kind").string(f.kind);
  o.key("tokenizer").string(f.tokenizer);
  o.key("property_schema_present").boolean(f.property_schema_present);
}

template <typename T, typename F>
void write_keyed(json::Writer& w, const std::map<std::string, T>& m, F write_one) {
  ObjectWriter o(w);
  for (const auto& [key, value] : m) write_one(o.key(key), value);
}

// The text, or the writer's error (text from the database that is not UTF-8).
JsonText finish(std::string out, const json::Writer& w) {
  if (w.failed()) return base::err(w.error());
  return out;
}

}  // namespace

Capabilities capabilities() {
  Capabilities c;
  for (const auto& preset : schema::TOKENIZER_PRESETS) c.fts_tokenizers.emplace_back(preset.name);
  c.embedders.emplace("builtin", EmbedderCapability{});
  c.schema_version = schema::SchemaManager().current_version();
  c.tarneldb_version = TARNEL_VERSION;
  return c;
}

EngineResult<CurrentConfig> current_config(const AdminContext& context) {
  TARNEL_ASSIGN_OR_RETURN(db, context.connect());
  CurrentConfig c;
  TARNEL_ASSIGN_OR_RETURN(profile, read_active_embedding_profile(db));
  c.active_embedding_profile = std::move(profile);
  TARNEL_ASSIGN_OR_RETURN(vec_kinds, read_vec_kind_configs(db));
  for (VecKindConfig& v : vec_kinds) c.vec_kinds.insert_or_assign(v.kind, std::move(v));
  TARNEL_ASSIGN_OR_RETURN(fts_kinds, read_fts_kind_configs(db));
  for (FtsKindConfig& f : fts_kinds) c.fts_kinds.insert_or_assign(f.kind, std::move(f));
  TARNEL_ASSIGN_OR_RETURN(queue, aggregate_work_queue(db));
  c.work_queue = queue;
  return c;
}

EngineResult<KindDescription> describe_kind(const AdminContext& context, const std::string& kind) {
  TARNEL_ASSIGN_OR_RETURN(db, context.connect());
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
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  {
    ObjectWriter o(w);
    o.key("sqlite_vec").boolean(c.sqlite_vec);
    json::Writer& t = o.key("fts_tokenizers");
    t.raw('[');
    for (size_t i = 0; i < c.fts_tokenizers.size(); ++i) {
      if (i > 0) t.raw(',');
      t.string(c.fts_tokenizers[i]);
    }
    t.raw(']');
    write_keyed(o.key("embedders"), c.embedders,
                [](json::Writer& e, const EmbedderCapability& cap) {
                  ObjectWriter eo(e);
                  eo.key("available").boolean(cap.available);
                  opt_string(eo.key("model_identity"), cap.model_identity);
                  opt_u64(eo.key("dimensions"), cap.dimensions);
                  opt_u64(eo.key("max_tokens"), cap.max_tokens);
                });
    o.key("schema_version").u64(c.schema_version);
    o.key("tarneldb_version").string(c.tarneldb_version);
  }
  return finish(std::move(out), w);
}

JsonText current_config_to_json(const CurrentConfig& c) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  {
    ObjectWriter o(w);
    json::Writer& p = o.key("active_embedding_profile");
    if (!c.active_embedding_profile) {
      p.null();
    } else {
      const EmbeddingProfileSummary& s = *c.active_embedding_profile;
      ObjectWriter po(p);
      po.key("profile_id").i64(s.profile_id);
      po.key("model_identity").string(s.model_identity);
      opt_string(po.key("model_version"), s.model_version);
      po.key("dimensions").i64(s.dimensions);
      opt_string(po.key("normalization_policy"), s.normalization_policy);
      opt_i64(po.key("max_tokens"), s.max_tokens);
      opt_i64(po.key("activated_at"), s.activated_at);
    }
    write_keyed(o.key("vec_kinds"), c.vec_kinds, write_vec_kind);
    write_keyed(o.key("fts_kinds"), c.fts_kinds, write_fts_kind);
    ObjectWriter q(o.key("work_queue"));
    q.key("pending_incremental").u64(c.work_queue.pending_incremental);
    q.key("pending_backfill").u64(c.work_queue.pending_backfill);
    q.key("inflight").u64(c.work_queue.inflight);
    q.key("failed").u64(c.work_queue.failed);
    q.key("discarded").u64(c.work_queue.discarded);
  }
  return finish(std::move(out), w);
}

JsonText kind_description_to_json(const KindDescription& d) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  {
    ObjectWriter o(w);
    o.key("kind").string(d.kind);
    json::Writer& v = o.key("vec");
    d.vec ? write_vec_kind(v, *d.vec) : v.null();
    json::Writer& f = o.key("fts");
    d.fts ? write_fts_kind(f, *d.fts) : f.null();
    o.key("chunk_count").u64(d.chunk_count);
    opt_u64(o.key("vec_rows"), d.vec_rows);
    opt_string(o.key("embedding_identity"), d.embedding_identity);
  }
  return finish(std::move(out), w);
}

}  // namespace tarnel::engine
