// Safe export: a consistent copy of the live database, taken with SQLite's online backup from the
// call's own admin connection, and beside it a manifest for whoever receives the copy. The copy
// is whole or absent at its name: written under a temporary name in the same folder, synced, and
// renamed onto the name (replacing an earlier copy there in one step), the folder synced; the
// earlier copy's manifest is removed just before, and the new manifest written after, the same
// way. A destination that is a symbolic link is followed as a database path is: the copy goes
// beside, and onto, the file it leads to; the manifest beside the name given. A failed export
// leaves the name as it was and removes what it made; one killed may leave its temporary copy,
// "{name}.export-XXXXXX.tmp", which no manifest names and the engine never opens again, whole
// or not.
#pragma once

#include <cstdint>
#include <string>

#include "engine/runtime/runtime.h"
#include "json/record.h"

namespace tarnel::engine {

struct SafeExportManifest {
  uint64_t exported_at = 0;  // Unix seconds, read after the copy was hashed
  std::string sha256;        // of the copy's bytes, 64 lower-case hex digits
  uint32_t schema_version = 0;
  uint32_t protocol_version = 1;
  uint64_t page_count = 0;

  static constexpr auto json_record() {
    using M = SafeExportManifest;
    return json::record("SafeExportManifest", json::required("exported_at", &M::exported_at),
                        json::required("sha256", &M::sha256),
                        json::required("schema_version", &M::schema_version),
                        json::required("protocol_version", &M::protocol_version),
                        json::required("page_count", &M::page_count));
  }
};

// The manifest as compact JSON, keys in field order, no trailing newline: the manifest file's
// content and the text safe_export returns.
std::string manifest_json(const SafeExportManifest& m);

// "{name}.export-manifest.json" beside `destination`; empty when `destination` has no final
// component.
std::string manifest_path_for(const std::string& destination);

}  // namespace tarnel::engine
