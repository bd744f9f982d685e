// Property FTS schemas: which JSON properties of a kind's nodes are extracted into the kind's
// property FTS table, with per-path modes and weights, exclude paths and a separator. Stored in
// fts_property_schemas (property_paths_json in the compact form written here); registering one
// reshapes the kind's table and either refills it at once (eager) or leaves a PENDING rebuild
// for the rebuild thread (async). These functions run on the caller's admin connection; the
// administration functions of text.h wrap them into operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/db.h"
#include "engine/runtime/runtime.h"
#include "engine/text/fts_extract.h"
#include "engine/text/rebuild_actor.h"
#include "json/record.h"

namespace tarnel::engine {

using FtsPropertyPathSpec = fts_extract::PropertyPathEntry;

enum class FtsRegistrationMode : uint8_t { Eager, Async };

// A schema to register eagerly, as callers send it; the engine checks its fields.
struct RegisterFtsPropertySchemaRequest {
  std::string kind;
  std::vector<FtsPropertyPathSpec> entries;
  std::string separator = " ";
  std::vector<std::string> exclude_paths;

  static constexpr auto json_record() {
    using T = RegisterFtsPropertySchemaRequest;
    return json::record("PyRegisterFtsPropertySchemaRequest", json::required("kind", &T::kind),
                        json::required("entries", &T::entries),
                        json::defaulted("separator", &T::separator),
                        json::defaulted("exclude_paths", &T::exclude_paths));
  }
};

// One registered schema as callers see it.
struct FtsPropertySchemaRecord {
  std::string kind;
  std::vector<std::string> property_paths;  // the entries' paths, in order
  std::vector<FtsPropertyPathSpec> entries;
  std::vector<std::string> exclude_paths;
  std::string separator;
  int64_t format_version = 1;

  static constexpr auto json_record() {
    using T = FtsPropertySchemaRecord;
    return json::record("FtsPropertySchemaRecord", json::required("kind", &T::kind),
                        json::required("property_paths", &T::property_paths),
                        json::required("entries", &T::entries),
                        json::required("exclude_paths", &T::exclude_paths),
                        json::required("separator", &T::separator),
                        json::required("format_version", &T::format_version));
  }
  bool operator==(const FtsPropertySchemaRecord&) const = default;
};

// Non-empty; each path "$." followed by non-empty segments of letters, digits (any script) and
// underscores; no path twice. Fails with InvalidWrite naming the first bad path.
EngineStatus validate_fts_property_paths(const std::vector<std::string>& paths);

// Every check of a registration, in order, before anything is opened: the paths, the exclude
// paths (InvalidWrite unless they start with "$."), the weights (Bridge unless 0 < w <= 1000),
// and, when a path is weighted, the column names of the paths (InvalidWrite when two paths make
// one name, or a path makes the name "rank", "rowid" or "node_logical_id").
EngineStatus validate_fts_property_schema(const std::vector<FtsPropertyPathSpec>& entries,
                                          const std::vector<std::string>& exclude_paths);

// The stored form: a JSON array of paths when every entry is a plain scalar path and there are
// no exclude paths, else {"exclude_paths":[...],"paths":[{"mode":..,"path":..,"weight":..}]}
// with sorted keys ("exclude_paths" only when there are some, "weight" only when set). Compact.
std::string serialize_property_paths_json(const std::vector<FtsPropertyPathSpec>& entries,
                                          const std::vector<std::string>& exclude_paths);

// A record from a stored row; text that cannot be read gives no entries and no exclude paths.
FtsPropertySchemaRecord build_fts_property_schema_record(std::string kind,
                                                         std::string_view property_paths_json,
                                                         std::string separator,
                                                         int64_t format_version);

// The kind's schema, or nullopt. Fails with Sqlite.
EngineResult<std::optional<FtsPropertySchemaRecord>> load_fts_property_schema_record(
    base::Db& db, std::string_view kind);

// Every schema, ordered by kind (byte order). Fails with Sqlite on a row that does not read.
EngineResult<std::vector<FtsPropertySchemaRecord>> load_fts_property_schema_records(base::Db& db);

// How an eager registration shares the log with the engine's writer: the write turn, which it
// holds from its first step to its last (the writes wait for it, as they did for one
// transaction), and the restart of the log it runs after each step as the writer does after its
// commits (wal_checkpoint.h), marking the same hold. No turns: no turn, no restart (a context an
// engine did not build).
struct RegistrationLogShare {
  base::TurnLock* turns = nullptr;
  WriteHold* hold = nullptr;
  WalCheckpointOptions options;
};

// Stores the schema and reshapes the kind's table with its audit event. Async does it in one
// immediate transaction, records a PENDING rebuild and returns the request that wakes the rebuild
// thread (sent by the caller after this commit). Eager does it all in one short transaction for
// a kind whose nodes fit one batch (RebuildPace::fits_one_batch): the schema, the kind's table
// replaced and filled, the positions and the audit event. A larger kind's new table is built
// under a name of its own in batches, each a transaction of its own that the log can restart
// after, then one short transaction stores the schema, switches the table in, refills the
// positions and writes the audit event. Either way callers see all of it or none, and the old
// table answers until then. The entries must have passed validate_fts_property_schema. A failure
// leaves the schema, the table and the positions as they were.
EngineResult<std::optional<RebuildRequest>> store_fts_property_schema(
    base::Db& db, std::string_view kind, const std::vector<FtsPropertyPathSpec>& entries,
    std::string_view separator, const std::vector<std::string>& exclude_paths,
    FtsRegistrationMode mode, const RegistrationLogShare& log_share = {});

// Deletes the kind's schema and empties its table (kept, with its positions and rebuild rows)
// in one immediate transaction with the audit event "fts_property_schema_removed". A kind without
// a schema fails with InvalidWrite "FTS property schema for kind '{}' is not registered".
EngineStatus delete_fts_property_schema(base::Db& db, std::string_view kind);

}  // namespace tarnel::engine
