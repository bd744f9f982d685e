// The registry of operational collections: one operational_collections row per collection, read
// as an OperationalCollectionRecord, and the registration request. The administration calls that
// register, describe and disable a collection are defined in registry.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/db.h"
#include "engine/operational/collection_kind.h"
#include "engine/runtime/runtime.h"
#include "json/record.h"

namespace tarnel::engine {

// One row of operational_collections; its JSON form has these ten keys in this order.
struct OperationalCollectionRecord {
  std::string name;
  OperationalCollectionKind kind = OperationalCollectionKind::AppendOnlyLog;
  std::string schema_json;
  std::string retention_json;
  std::string filter_fields_json;
  std::string validation_json;  // empty: no contract
  std::string secondary_indexes_json;
  int64_t format_version = 0;
  int64_t created_at = 0;              // Unix seconds
  std::optional<int64_t> disabled_at;  // Unix seconds; absent while enabled

  static constexpr auto json_record() {
    using T = OperationalCollectionRecord;
    return json::record("OperationalCollectionRecord", json::required("name", &T::name),
                        json::required("kind", &T::kind),
                        json::required("schema_json", &T::schema_json),
                        json::required("retention_json", &T::retention_json),
                        json::required("filter_fields_json", &T::filter_fields_json),
                        json::required("validation_json", &T::validation_json),
                        json::required("secondary_indexes_json", &T::secondary_indexes_json),
                        json::required("format_version", &T::format_version),
                        json::required("created_at", &T::created_at),
                        json::nullable("disabled_at", &T::disabled_at));
  }
  friend bool operator==(const OperationalCollectionRecord&,
                         const OperationalCollectionRecord&) = default;
};

// A registration. The five configuration texts travel as JSON strings holding JSON text.
struct OperationalRegisterRequest {
  std::string name;
  OperationalCollectionKind kind = OperationalCollectionKind::AppendOnlyLog;
  std::string schema_json;
  std::string retention_json;
  std::string filter_fields_json = "[]";      // default_filter_fields_json()
  std::string validation_json;                // empty: no contract
  std::string secondary_indexes_json = "[]";  // default_filter_fields_json()
  int64_t format_version = 0;

  static constexpr auto json_record() {
    using T = OperationalRegisterRequest;
    return json::record("OperationalRegisterRequest", json::required("name", &T::name),
                        json::required("kind", &T::kind),
                        json::required("schema_json", &T::schema_json),
                        json::required("retention_json", &T::retention_json),
                        json::defaulted("filter_fields_json", &T::filter_fields_json),
                        json::defaulted("validation_json", &T::validation_json),
                        json::defaulted("secondary_indexes_json", &T::secondary_indexes_json),
                        json::required("format_version", &T::format_version));
  }
};

// The ten columns map_operational_collection_row reads, in its order.
inline constexpr std::string_view kOperationalCollectionColumns =
    "name, kind, schema_json, retention_json, filter_fields_json, validation_json, "
    "secondary_indexes_json, format_version, created_at, disabled_at";

// Maps one row of kOperationalCollectionColumns. A kind text other than the two fails as a
// conversion error of column 1 ("unknown operational collection kind '{}'").
base::SqlResult<OperationalCollectionRecord> map_operational_collection_row(const base::Stmt& row);

// The row of `name` (exact), nullopt when it is not registered. Runs on the caller's connection,
// inside or outside its transaction. Fails with Sqlite.
EngineResult<std::optional<OperationalCollectionRecord>> load_operational_collection_record(
    base::Db& db, std::string_view name);

}  // namespace tarnel::engine
