#include "engine/admin/introspection.h"

#include <algorithm>

#include "engine/admin/admin.h"
#include "json/writer.h"
#include "schema/names.h"
#include "schema/tokenizer_presets.h"

namespace tarnel::engine {
namespace {

constexpr std::string_view kVecKindColumns =
    "SELECT kind, enabled, source_mode, state, last_error, last_completed_at, updated_at FROM "
    "vector_index_schemas";

VecKindConfig read_vec_kind(const base::Stmt& st) {
  VecKindConfig v;
  v.kind = st.column_text(0);
  v.enabled = st.column_type(1) == SQLITE_INTEGER && st.column_int(1) == 1;
  v.source_mode = st.column_text(2);
  v.state = st.column_text(3);
  v.last_error = st.column_opt_text(4);
  v.last_completed_at = st.column_opt_int(5);
  v.updated_at = st.column_int(6);
  return v;
}

// The 'fts' profile row of one kind read from (kind, tokenizer) columns; a NULL tokenizer is "".
FtsKindConfig read_fts_kind(const base::Stmt& st) {
  FtsKindConfig f;
  f.kind = st.column_text(0);
  f.tokenizer = st.column_opt_text(1).value_or("");
  return f;
}

EngineResult<bool> has_property_schema(base::Db& db, const std::string& kind) {
  TARNEL_ASSIGN_OR_RETURN(st, db.prepare("SELECT 1 FROM fts_property_schemas WHERE kind = ?1"));
  TARNEL_TRY(st.bind_text(1, kind));
  TARNEL_ASSIGN_OR_RETURN(row, st.step());
  return row;
}

EngineResult<std::optional<std::string>> active_embedding_identity(base::Db& db) {
  TARNEL_ASSIGN_OR_RETURN(
      st, db.prepare("SELECT model_identity FROM vector_embedding_profiles WHERE active = 1"));
  TARNEL_ASSIGN_OR_RETURN(row, st.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(st.column_text(0));
}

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

EngineResult<WorkQueueSummary> aggregate_work_queue(base::Db& db) {
  TARNEL_ASSIGN_OR_RETURN(
      st, db.prepare("SELECT state, SUM(CASE WHEN priority >= 1000 THEN 1 ELSE 0 END), SUM(CASE "
                     "WHEN priority <  1000 THEN 1 ELSE 0 END), COUNT(*) FROM "
                     "vector_projection_work GROUP BY state"));
  WorkQueueSummary q;
  auto count = [](std::optional<int64_t> v) {
    return static_cast<uint64_t>(std::max<int64_t>(v.value_or(0), 0));
  };
  while (true) {
    TARNEL_ASSIGN_OR_RETURN(row, st.step());
    if (!row) break;
    const std::string state = st.column_text(0);
    const uint64_t all = count(st.column_opt_int(3));
    if (state == "pending") {
      q.pending_incremental = count(st.column_opt_int(1));
      q.pending_backfill = count(st.column_opt_int(2));
    } else if (state == "inflight") {
      q.inflight = all;
    } else if (state == "failed") {
      q.failed = all;
    } else if (state == "discarded") {
      q.discarded = all;
    }
  }
  return q;
}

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
  {
    TARNEL_ASSIGN_OR_RETURN(
        st, db.prepare("SELECT profile_id, model_identity, model_version, dimensions, "
                       "normalization_policy, max_tokens, activated_at FROM "
                       "vector_embedding_profiles WHERE active = 1"));
    TARNEL_ASSIGN_OR_RETURN(row, st.step());
    if (row) {
      c.active_embedding_profile = EmbeddingProfileSummary{
          st.column_int(0),      st.column_text(1),    st.column_opt_text(2), st.column_int(3),
          st.column_opt_text(4), st.column_opt_int(5), st.column_opt_int(6)};
    }
  }
  {
    TARNEL_ASSIGN_OR_RETURN(st, db.prepare(std::string(kVecKindColumns) + " ORDER BY kind"));
    while (true) {
      TARNEL_ASSIGN_OR_RETURN(row, st.step());
      if (!row) break;
      VecKindConfig v = read_vec_kind(st);
      c.vec_kinds.insert_or_assign(v.kind, std::move(v));
    }
  }
  {
    TARNEL_ASSIGN_OR_RETURN(st,
                            db.prepare("SELECT kind, json_extract(config_json, '$.tokenizer') FROM "
                                       "projection_profiles WHERE facet = 'fts' ORDER BY kind"));
    while (true) {
      TARNEL_ASSIGN_OR_RETURN(row, st.step());
      if (!row) break;
      FtsKindConfig f = read_fts_kind(st);
      TARNEL_ASSIGN_OR_RETURN(present, has_property_schema(db, f.kind));
      f.property_schema_present = present;
      c.fts_kinds.insert_or_assign(f.kind, std::move(f));
    }
  }
  TARNEL_ASSIGN_OR_RETURN(queue, aggregate_work_queue(db));
  c.work_queue = queue;
  return c;
}

EngineResult<KindDescription> describe_kind(const AdminContext& context, const std::string& kind) {
  TARNEL_ASSIGN_OR_RETURN(db, context.connect());
  KindDescription d;
  d.kind = kind;
  {
    TARNEL_ASSIGN_OR_RETURN(st, db.prepare(std::string(kVecKindColumns) + " WHERE kind = ?1"));
    TARNEL_TRY(st.bind_text(1, kind));
    TARNEL_ASSIGN_OR_RETURN(row, st.step());
    if (row) d.vec = read_vec_kind(st);
  }
  {
    TARNEL_ASSIGN_OR_RETURN(st,
                            db.prepare("SELECT kind, json_extract(config_json, '$.tokenizer') FROM "
                                       "projection_profiles WHERE kind = ?1 AND facet = 'fts'"));
    TARNEL_TRY(st.bind_text(1, kind));
    TARNEL_ASSIGN_OR_RETURN(row, st.step());
    if (row) {
      d.fts = read_fts_kind(st);
      const auto present = has_property_schema(db, kind);  // a failure reads as false here
      d.fts->property_schema_present = present.ok() && present.value();
    }
  }
  {
    auto st = db.prepare(
        "SELECT count(*) FROM chunks c JOIN nodes n ON n.logical_id = c.node_logical_id AND "
        "n.superseded_at IS NULL WHERE n.kind = ?1");
    if (st.ok() && st->bind_text(1, kind).ok()) {
      auto row = st->step();
      if (row.ok() && row.value()) d.chunk_count = static_cast<uint64_t>(st->column_int(0));
    }
  }
  const std::string table = schema::vec_kind_table_name(kind);
  TARNEL_ASSIGN_OR_RETURN(exists, db.has_table(table));
  if (exists) {
    TARNEL_ASSIGN_OR_RETURN(rows, db.query_int("SELECT count(*) FROM " + base::quote_ident(table)));
    d.vec_rows = static_cast<uint64_t>(rows.value_or(0));
  }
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
