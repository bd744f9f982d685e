#include "engine/text/fts_schema.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/utf8.h"
#include "engine/audit/audit.h"
#include "engine/graph/graph.h"
#include "engine/text/fts_profile.h"
#include "engine/text/fts_table_shape.h"
#include "engine/text/property_fts.h"
#include "engine/text/property_fts_rebuild.h"
#include "json/record.h"
#include "query/text_query.h"
#include "schema/names.h"
#include "schema/tokenizer.h"

namespace tarnel::engine {

namespace {

using fts_extract::PathMode;

bool valid_segment(std::string_view segment) {
  for (size_t i = 0; i < segment.size();) {
    const auto ch = base::utf8::decode_at(segment, i);
    i += ch.len;
    if (!ch.valid || (ch.cp != '_' && !is_unicode_alphanumeric(ch.cp))) return false;
  }
  return true;
}

// A weight in plain decimal notation, the fewest digits that identify the 32-bit value.
std::string weight_text(float w) {
  if (std::isnan(w)) return "NaN";
  if (std::isinf(w)) return w > 0 ? "inf" : "-inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, w, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : std::to_string(w);
}

// A schema's stored form beyond a plain list of paths. A weight is stored with the digits of the
// double it widens to (0.1 as 0.10000000149011612): stored texts keep that form.
struct StoredPath {
  PathMode mode = PathMode::Scalar;
  std::string path;
  std::optional<double> weight;
  static constexpr auto json_record() {
    return json::record("StoredPath", json::required("mode", &StoredPath::mode),
                        json::required("path", &StoredPath::path),
                        json::omitted_if_empty("weight", &StoredPath::weight));
  }
};

struct StoredSchema {
  std::vector<std::string> exclude_paths;
  std::vector<StoredPath> paths;
  static constexpr auto json_record() {
    return json::record("StoredSchema",
                        json::omitted_if_empty("exclude_paths", &StoredSchema::exclude_paths),
                        json::required("paths", &StoredSchema::paths));
  }
};

json::Value string_array(const std::vector<std::string>& items) {
  std::vector<json::Value> values;
  for (const auto& s : items) values.push_back(json::Value::string(s));
  return json::Value::array(std::move(values));
}

std::vector<std::string> paths_of(const std::vector<FtsPropertyPathSpec>& entries) {
  std::vector<std::string> paths;
  for (const auto& e : entries) paths.push_back(e.path);
  return paths;
}

bool is_weighted(const std::vector<FtsPropertyPathSpec>& entries) {
  return std::any_of(entries.begin(), entries.end(),
                     [](const auto& e) { return e.weight.has_value(); });
}

constexpr std::string_view kUpsertSchema =
    "INSERT INTO fts_property_schemas (kind, property_paths_json, separator) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(kind) DO UPDATE SET property_paths_json = ?2, separator = ?3";

EngineStatus run_with_kind(base::Db& db, std::string_view sql, std::string_view kind) {
  TARNEL_ASSIGN_OR_RETURN(st, db.prepare(sql));
  TARNEL_TRY(st.bind_text(1, kind));
  TARNEL_TRY(st.run());
  return {};
}

EngineStatus upsert_schema(base::Db& db, std::string_view kind, std::string_view paths_json,
                           std::string_view separator) {
  TARNEL_ASSIGN_OR_RETURN(upsert, db.prepare(kUpsertSchema));
  TARNEL_TRY(upsert.bind(kind, paths_json, separator));
  TARNEL_TRY(upsert.run());
  return {};
}

// The asynchronous registration's statements, inside the caller's transaction.
EngineResult<RebuildRequest> register_async_in_transaction(
    base::Db& db, std::string_view kind, const std::vector<FtsPropertyPathSpec>& entries,
    std::string_view separator, const std::vector<std::string>& exclude_paths) {
  bool first_registration = true;
  {
    auto count = db.prepare("SELECT count(*) FROM fts_property_schemas WHERE kind = ?1");
    if (count.ok() && count->bind_text(1, kind).ok()) {
      auto row = count->step();
      if (row.ok() && *row) first_registration = count->column_int(0) == 0;
    }
  }
  TARNEL_TRY(
      upsert_schema(db, kind, serialize_property_paths_json(entries, exclude_paths), separator));
  auto tokenizer = schema::resolve_fts_tokenizer(db, kind);
  if (!tokenizer.ok()) return base::err(EngineError::bridge(tokenizer.error().message()));
  const std::vector<FtsPropertyPathSpec> layout =
      is_weighted(entries) ? entries : std::vector<FtsPropertyPathSpec>{};

  // Async: keep a compatible table and its rows until the swap; replace an incompatible one.
  TARNEL_ASSIGN_OR_RETURN(current, projection::fts_kind_table_shape(db, kind));
  if (current &&
      !projection::shape_compatible(*current, projection::desired_fts_shape(entries, *tokenizer))) {
    TARNEL_TRY(projection::create_or_replace_fts_kind_table(db, kind, layout, *tokenizer));
  }
  TARNEL_ASSIGN_OR_RETURN(id_st,
                          db.prepare("SELECT rowid FROM fts_property_schemas WHERE kind = ?1"));
  TARNEL_TRY(id_st.bind_text(1, kind));
  TARNEL_ASSIGN_OR_RETURN(has_id, id_st.step());
  if (!has_id) return base::err(EngineError::bridge("registered FTS property schema missing"));
  const int64_t schema_id = id_st.column_int(0);
  {
    TARNEL_ASSIGN_OR_RETURN(
        pending,
        db.prepare("INSERT INTO fts_property_rebuild_state (kind, schema_id, state, rows_done, "
                   "started_at, is_first_registration) VALUES (?1, ?2, 'PENDING', 0, ?3, ?4) "
                   "ON CONFLICT(kind) DO UPDATE SET schema_id = excluded.schema_id, "
                   "state = 'PENDING', rows_total = NULL, rows_done = 0, "
                   "started_at = excluded.started_at, last_progress_at = NULL, "
                   "error_message = NULL, is_first_registration = excluded.is_first_registration"));
    TARNEL_TRY(pending.bind(kind, schema_id, now_unix_ms(), first_registration ? 1 : 0));
    TARNEL_TRY(pending.run());
  }
  json::Value meta =
      json::Value::object({{"mode", json::Value::string("async")},
                           {"property_paths", string_array(paths_of(entries))},
                           {"separator", json::Value::string(std::string(separator))}});
  TARNEL_TRY(persist_simple_provenance_event(db, "fts_property_schema_registered", kind, meta));
  return RebuildRequest{std::string(kind), schema_id};
}

// Commits a step of the eager registration, then restarts the log when it is due. Returns the
// frames the step added (0 when there is no restart to share). The restart sets a busy handler
// of its own on the connection: the one that waits through holds of the writes comes back.
EngineResult<uint64_t> commit_registration_step(base::Db& db, base::Transaction& tx,
                                                WalCheckpointer* checkpointer,
                                                const RegistrationLogShare& share) {
  const int64_t before = checkpointer ? checkpointer->wal_frames() : 0;
  TARNEL_TRY(tx.commit());
  if (!checkpointer) return uint64_t{0};
  uint64_t added = 0;
  {
    // The restart marks the hold of the writes, which keeps an administration call's connections
    // from the write lock; this one is the restart's own, and must take it.
    const AdminCallBound restart(nullptr, AdminCallBound::Clock::now());
    added = restart_log_if_due(*checkpointer, before);
  }
  if (share.hold) wait_through_holds(db, *share.hold);
  return added;
}

// The last statements of an eager registration, once the kind's table holds the new index: a
// background rebuild of the kind under way is sent back to PENDING, and the audit event.
EngineStatus finish_eager_registration(base::Db& db, std::string_view kind,
                                       const std::vector<FtsPropertyPathSpec>& entries,
                                       std::string_view separator,
                                       const std::vector<std::string>& exclude_paths) {
  // A background rebuild of the kind under way builds under the schema replaced here: it
  // starts over under this one (and the writer stops writing into the table it builds).
  TARNEL_TRY(run_with_kind(db,
                           "UPDATE fts_property_rebuild_state SET state = 'PENDING', rows_total "
                           "= NULL, rows_done = 0, last_progress_at = NULL WHERE kind = ?1 AND "
                           "state IN ('BUILDING', 'SWAPPING')",
                           kind));
  json::Value meta =
      json::Value::object({{"eager_rebuild", json::Value::boolean(true)},
                           {"exclude_paths", string_array(exclude_paths)},
                           {"property_paths", string_array(paths_of(entries))},
                           {"separator", json::Value::string(std::string(separator))}});
  return persist_simple_provenance_event(db, "fts_property_schema_registered", kind, meta);
}

// The eager registration's steps on `db`. A kind whose nodes fit one batch is done in one step
// where its table stands: the schema, the table replaced and filled, the positions and the audit
// event. A larger one gets its new table under `table`, filled batch by batch, then the switch
// with the schema, the positions and the audit event.
EngineStatus build_and_switch(base::Db& db, std::string_view kind,
                              const std::vector<FtsPropertyPathSpec>& entries,
                              std::string_view separator,
                              const std::vector<std::string>& exclude_paths,
                              const std::string& table, WalCheckpointer* checkpointer,
                              const RegistrationLogShare& share) {
  const std::string paths_json = serialize_property_paths_json(entries, exclude_paths);
  const fts_extract::PropertyFtsSchema schema =
      fts_extract::parse_property_schema_json(paths_json, separator);
  const std::vector<FtsPropertyPathSpec> layout =
      is_weighted(entries) ? entries : std::vector<FtsPropertyPathSpec>{};
  RebuildPace pace(checkpointer);
  {
    TARNEL_ASSIGN_OR_RETURN(tx, base::Transaction::begin(db));
    auto tokenizer = schema::resolve_fts_tokenizer(db, kind);
    if (!tokenizer.ok()) return base::err(EngineError::bridge(tokenizer.error().message()));
    TARNEL_ASSIGN_OR_RETURN(in_place, size_kind_build(db, kind, pace));
    if (in_place) {
      TARNEL_TRY(upsert_schema(db, kind, paths_json, separator));
      TARNEL_TRY(projection::create_or_replace_fts_kind_table(db, kind, layout, *tokenizer));
      TARNEL_TRY(
          run_with_kind(db, "DELETE FROM fts_node_property_positions WHERE kind = ?1", kind));
      TARNEL_ASSIGN_OR_RETURN(positions, db.prepare(projection::kInsertPositionSql));
      TARNEL_TRY(projection::fill_property_fts_rows_selected(db, positions, kind, schema,
                                                             kActiveNodesOfKindSql));
      TARNEL_TRY(finish_eager_registration(db, kind, entries, separator, exclude_paths));
      TARNEL_TRY(commit_registration_step(db, tx, checkpointer, share));
      return {};
    }
    TARNEL_TRY(projection::create_or_replace_fts_table_named(db, table, layout, *tokenizer));
    TARNEL_TRY(commit_registration_step(db, tx, checkpointer, share));
  }

  int64_t cursor = 0;
  while (true) {
    TARNEL_ASSIGN_OR_RETURN(rows, active_nodes_of_kind_after(db, kind, cursor, pace.batch()));
    if (rows.empty()) break;
    pace.started();
    cursor = rows.back().rowid;
    TARNEL_ASSIGN_OR_RETURN(tx, base::Transaction::begin(db));
    for (const KindBatchNode& node : rows) {
      const json::Value properties = fts_extract::parse_properties(node.properties);
      const auto extracted = fts_extract::extract_property_fts(properties, schema);
      if (!extracted.text) continue;  // a node that yields no text gets no row
      TARNEL_TRY(write_node_row_into(db, table, schema, node.logical_id, node.row_id, properties,
                                     extracted));
    }
    TARNEL_ASSIGN_OR_RETURN(frames, commit_registration_step(db, tx, checkpointer, share));
    if (!pace.finished(rows.size(), frames)) break;
  }

  TARNEL_ASSIGN_OR_RETURN(tx, base::Transaction::begin(db));
  TARNEL_TRY(upsert_schema(db, kind, paths_json, separator));
  TARNEL_TRY(switch_in_built_table(db, table, kind));
  TARNEL_TRY(run_with_kind(db, "DELETE FROM fts_node_property_positions WHERE kind = ?1", kind));
  // Only recursive paths have positions.
  if (std::any_of(entries.begin(), entries.end(),
                  [](const auto& e) { return e.mode == PathMode::Recursive; })) {
    TARNEL_ASSIGN_OR_RETURN(positions, db.prepare(projection::kInsertPositionSql));
    TARNEL_TRY(projection::insert_property_positions_selected(db, positions, kind, schema,
                                                              kActiveNodesOfKindSql));
  }
  TARNEL_TRY(finish_eager_registration(db, kind, entries, separator, exclude_paths));
  TARNEL_TRY(commit_registration_step(db, tx, checkpointer, share));
  return {};
}

// The eager registration: its steps in the engine's write turn, held throughout, with the log
// restarted between them. A failure leaves nothing of it: the table it was building is dropped.
EngineStatus register_eagerly(base::Db& db, std::string_view kind,
                              const std::vector<FtsPropertyPathSpec>& entries,
                              std::string_view separator,
                              const std::vector<std::string>& exclude_paths,
                              const RegistrationLogShare& share) {
  const auto busy = [] {
    return base::err(
        EngineError::sqlite(base::SqliteError{SQLITE_BUSY, sqlite3_errstr(SQLITE_BUSY)}));
  };
  // A hold of the writes under way is waited out first, within the call's bound, as the call's
  // connection waits for it: the restart that holds them keeps the turn meanwhile.
  if (AdminCallBound* call = AdminCallBound::current();
      share.turns && call && call->hold() && call->hold()->held() &&
      !call->hold()->wait_until_allowed(call->deadline())) {
    call->note_gave_up_in_hold();
    return busy();
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  const std::optional<base::TurnLock::Turn> turn =
      share.turns ? take_admin_turn(*share.turns, until) : std::nullopt;
  if (share.turns && !turn) return busy();
  // No turn of its own to take: the registration holds it.
  std::optional<WalCheckpointer> checkpointer;
  if (share.turns)
    checkpointer.emplace(db, nullptr, share.options, std::function<bool()>(), share.hold);
  const std::string table = registration_table_name(kind);
  EngineStatus built = build_and_switch(db, kind, entries, separator, exclude_paths, table,
                                        checkpointer ? &*checkpointer : nullptr, share);
  if (!built.ok()) {
    if (!db.autocommit()) (void)db.exec("ROLLBACK");
    (void)db.exec("DROP TABLE IF EXISTS " + base::quote_ident(table));
  }
  checkpointer.reset();
  if (share.hold) wait_through_holds(db, *share.hold);
  return built;
}

}  // namespace

EngineStatus validate_fts_property_paths(const std::vector<std::string>& paths) {
  if (paths.empty())
    return base::err(EngineError::invalid_write("FTS property paths must not be empty"));
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    if (!path.starts_with("$.")) {
      return base::err(
          EngineError::invalid_write("FTS property path must start with '$.' but got: " + path));
    }
    std::string_view rest = std::string_view(path).substr(2);
    bool empty_segment = false, bad_chars = false;
    for (size_t start = 0;;) {
      const size_t dot = rest.find('.', start);
      const std::string_view segment =
          rest.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      if (segment.empty()) empty_segment = true;
      if (!valid_segment(segment)) bad_chars = true;
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    if (empty_segment)
      return base::err(
          EngineError::invalid_write("FTS property path has empty segment(s): " + path));
    if (bad_chars) {
      return base::err(EngineError::invalid_write(
          "FTS property path segment contains invalid characters: " + path));
    }
    if (std::find(paths.begin(), paths.begin() + static_cast<std::ptrdiff_t>(i), path) !=
        paths.begin() + static_cast<std::ptrdiff_t>(i)) {
      return base::err(EngineError::invalid_write("duplicate FTS property path: " + path));
    }
  }
  return {};
}

namespace {

// A weighted schema gives each path a column of its own, named after the path; FTS5 compares
// column names without case and refuses a name twice, as well as its own "rank" and "rowid",
// only with "vtable constructor failed", so the names are checked here.
EngineStatus check_weighted_columns(const std::vector<FtsPropertyPathSpec>& entries) {
  if (std::none_of(entries.begin(), entries.end(), [](const auto& e) { return e.weight; }))
    return {};
  static constexpr std::string_view kHow =
      " (a weighted path's column is named after the path: lower case, with every character "
      "other than an ASCII letter, digit or '_' made '_')";
  std::vector<std::pair<std::string, const std::string*>> named;
  for (const auto& e : entries) {
    std::string column = schema::fts_column_name(e.path, e.mode == PathMode::Recursive);
    if (column == "rank" || column == "rowid" || column == "node_logical_id") {
      return base::err(EngineError::invalid_write(
          "weighted FTS property path " + e.path + " makes the column name '" + column +
          "', which a property full-text table cannot have" + std::string(kHow)));
    }
    for (const auto& [other, path] : named) {
      if (other != column) continue;
      return base::err(EngineError::invalid_write("weighted FTS property paths " + *path + " and " +
                                                  e.path + " make the same column name '" + column +
                                                  "'" + std::string(kHow)));
    }
    named.emplace_back(std::move(column), &e.path);
  }
  return {};
}

}  // namespace

EngineStatus validate_fts_property_schema(const std::vector<FtsPropertyPathSpec>& entries,
                                          const std::vector<std::string>& exclude_paths) {
  TARNEL_TRY(validate_fts_property_paths(paths_of(entries)));
  for (const auto& exclude : exclude_paths) {
    if (!exclude.starts_with("$.")) {
      return base::err(EngineError::invalid_write(
          "exclude_paths entries must start with '$.' but got: " + exclude));
    }
  }
  for (const auto& e : entries) {
    if (e.weight && !(*e.weight > 0.0f && *e.weight <= 1000.0f)) {
      return base::err(EngineError::bridge("weight out of range: " + weight_text(*e.weight) +
                                           " (must satisfy 0.0 < weight <= 1000.0)"));
    }
  }
  return check_weighted_columns(entries);
}

std::string serialize_property_paths_json(const std::vector<FtsPropertyPathSpec>& entries,
                                          const std::vector<std::string>& exclude_paths) {
  const bool plain =
      exclude_paths.empty() && std::all_of(entries.begin(), entries.end(), [](const auto& e) {
        return e.mode == PathMode::Scalar && !e.weight;
      });
  // Paths arrive as UTF-8 (text from Python), so writing does not fail here.
  std::string out;
  if (plain) {
    (void)json::write_into(out, paths_of(entries));
    return out;
  }
  StoredSchema stored;
  stored.exclude_paths = exclude_paths;
  for (const auto& e : entries) {
    stored.paths.push_back(StoredPath{e.mode, e.path, e.weight});
  }
  (void)json::write_into(out, stored);
  return out;
}

FtsPropertySchemaRecord build_fts_property_schema_record(std::string kind,
                                                         std::string_view property_paths_json,
                                                         std::string separator,
                                                         int64_t format_version) {
  fts_extract::PropertyFtsSchema parsed =
      fts_extract::parse_property_schema_json(property_paths_json, separator);
  FtsPropertySchemaRecord r;
  r.kind = std::move(kind);
  r.property_paths = paths_of(parsed.paths);
  r.entries = std::move(parsed.paths);
  r.exclude_paths = std::move(parsed.exclude_paths);
  r.separator = std::move(separator);
  r.format_version = format_version;
  return r;
}

namespace {

EngineResult<FtsPropertySchemaRecord> record_of_row(base::Stmt& st) {
  for (int col = 0; col < 3; ++col) {
    if (st.column_type(col) != SQLITE_TEXT) {
      return base::err(EngineError::sqlite(base::SqliteError{
          SQLITE_MISMATCH, "fts_property_schemas column " + st.column_name(col) + " is not text"}));
    }
  }
  if (st.column_type(3) != SQLITE_INTEGER) {
    return base::err(EngineError::sqlite(
        base::SqliteError{SQLITE_MISMATCH, "fts_property_schemas format_version is not integer"}));
  }
  return build_fts_property_schema_record(st.column_text(0), st.column_text(1), st.column_text(2),
                                          st.column_int(3));
}

}  // namespace

EngineResult<std::optional<FtsPropertySchemaRecord>> load_fts_property_schema_record(
    base::Db& db, std::string_view kind) {
  TARNEL_ASSIGN_OR_RETURN(st,
                          db.prepare("SELECT kind, property_paths_json, separator, "
                                     "format_version FROM fts_property_schemas WHERE kind = ?1"));
  TARNEL_TRY(st.bind_text(1, kind));
  TARNEL_ASSIGN_OR_RETURN(found, st.step());
  if (!found) return std::optional<FtsPropertySchemaRecord>();
  TARNEL_ASSIGN_OR_RETURN(record, record_of_row(st));
  return std::optional<FtsPropertySchemaRecord>(std::move(record));
}

EngineResult<std::vector<FtsPropertySchemaRecord>> load_fts_property_schema_records(base::Db& db) {
  TARNEL_ASSIGN_OR_RETURN(st, db.prepare("SELECT kind, property_paths_json, separator, "
                                         "format_version FROM fts_property_schemas ORDER BY kind"));
  std::vector<FtsPropertySchemaRecord> out;
  while (true) {
    TARNEL_ASSIGN_OR_RETURN(row, st.step());
    if (!row) break;
    TARNEL_ASSIGN_OR_RETURN(record, record_of_row(st));
    out.push_back(std::move(record));
  }
  return out;
}

EngineResult<std::optional<RebuildRequest>> store_fts_property_schema(
    base::Db& db, std::string_view kind, const std::vector<FtsPropertyPathSpec>& entries,
    std::string_view separator, const std::vector<std::string>& exclude_paths,
    FtsRegistrationMode mode, const RegistrationLogShare& log_share) {
  if (mode == FtsRegistrationMode::Eager) {
    TARNEL_TRY(register_eagerly(db, kind, entries, separator, exclude_paths, log_share));
    return std::optional<RebuildRequest>();
  }
  TARNEL_ASSIGN_OR_RETURN(tx, base::Transaction::begin(db));
  TARNEL_ASSIGN_OR_RETURN(
      request, register_async_in_transaction(db, kind, entries, separator, exclude_paths));
  TARNEL_TRY(tx.commit());
  return std::optional<RebuildRequest>(std::move(request));
}

EngineStatus delete_fts_property_schema(base::Db& db, std::string_view kind) {
  TARNEL_ASSIGN_OR_RETURN(tx, base::Transaction::begin(db));
  TARNEL_TRY(run_with_kind(db, "DELETE FROM fts_property_schemas WHERE kind = ?1", kind));
  if (db.changes() == 0) {
    return base::err(EngineError::invalid_write("FTS property schema for kind '" +
                                                std::string(kind) + "' is not registered"));
  }
  const std::string table = schema::fts_kind_table_name(kind);
  auto exists = projection::property_fts_table_exists(db, kind);
  // A probe that cannot be read leaves the table as it is; the schema is removed all the same.
  if (exists.ok() && *exists) TARNEL_TRY(db.exec("DELETE FROM " + base::quote_ident(table)));
  TARNEL_TRY(
      persist_simple_provenance_event(db, "fts_property_schema_removed", kind, std::nullopt));
  TARNEL_TRY(tx.commit());
  return {};
}

}  // namespace tarnel::engine
