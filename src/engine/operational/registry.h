// The registry of operational collections: one operational_collections row per collection, read
// as an OperationalCollectionRecord, and the administration calls that register, describe and
// disable a collection. Each call opens its own connection (AdminService::connect) and closes it
// on return; registering and disabling run in one immediate transaction with their audit event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/db.h"
#include "engine/admin/service.h"
#include "engine/error.h"
#include "engine/operational/collection_kind.h"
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

// Checks the request (name, texts, contract, indexes for its kind, format_version, filter
// fields; InvalidWrite with the first failure's text, before any connection is opened), inserts
// the row with its "operational_collection_registered" event, commits and returns the record read
// back on a fresh connection. A name already registered fails with the constraint error (Sqlite);
// a record missing after the commit with Bridge "registered collection missing after commit".
EngineResult<OperationalCollectionRecord> register_operational_collection(
    const AdminService& admin, const OperationalRegisterRequest& request);

// The record of `name`, or nullopt. Reads only.
EngineResult<std::optional<OperationalCollectionRecord>> describe_operational_collection(
    const AdminService& admin, std::string_view name);

// Sets disabled_at the first time (a second call keeps it) and writes an
// "operational_collection_disabled" event either way; returns the record after the change.
EngineResult<OperationalCollectionRecord> disable_operational_collection(const AdminService& admin,
                                                                         std::string_view name);

}  // namespace tarnel::engine
