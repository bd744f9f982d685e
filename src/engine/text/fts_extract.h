// Property full-text extraction: turns a kind's stored property schema into a PropertyFtsSchema
// and a node's JSON properties into the text of its row in the kind's property FTS table, with
// the byte positions of every recursively extracted leaf and, for the weighted layout, one text
// per schema path. Every writer of property text (the writer thread, the rebuild thread, the
// full-text rebuilds, restore, the checks and the search branch) goes through these functions,
// so the text written at insert time and the text rebuilt later are identical.
// Everything here is pure except load_fts_property_schemas, which reads the schema table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/db.h"
#include "engine/api/write_request.h"
#include "json/record.h"
#include "json/value.h"
#include "query/text_query.h"

namespace tarnel::engine::fts_extract {

// A container nested deeper than this below a schema path is not entered (the value at the
// path itself has depth 0).
inline constexpr size_t kMaxRecursiveDepth = 7;
// The most bytes one recursive walk's text may hold, separators included.
inline constexpr size_t kMaxRecursiveBytes = 65536;
// Placed between recursively extracted leaves (and between the scalar and the recursive part)
// so that a phrase query never matches across two leaves (text_query.h).
using query::kLeafSeparator;

enum class PathMode : uint8_t { Scalar, Recursive };
constexpr auto json_enum(json::Tag<PathMode>) {
  return json::enum_values<PathMode>(
      {{"scalar", PathMode::Scalar}, {"recursive", PathMode::Recursive}});
}

// One path of a property schema (FtsPropertyPathSpec where schemas are registered and listed),
// read as it is from a registration's JSON request.
struct PropertyPathEntry {
  std::string path;             // rooted at "$."
  std::optional<float> weight;  // any weighted path selects the per-column table layout
  PathMode mode = PathMode::Scalar;

  // Written as {"path":..,"mode":..,"weight":..} (weight null when absent).
  static constexpr auto json_record() {
    using T = PropertyPathEntry;
    return json::record("PyPropertyPathSpec", json::required("path", &T::path),
                        json::required("mode", &T::mode), json::nullable("weight", &T::weight));
  }

  friend bool operator==(const PropertyPathEntry&, const PropertyPathEntry&) = default;
};

struct PropertyFtsSchema {
  std::vector<PropertyPathEntry> paths;    // in schema order
  std::string separator;                   // joins scalar values
  std::vector<std::string> exclude_paths;  // subtrees the recursive walk skips

  // True when some path carries a weight: the kind's table has one column per path.
  bool has_weights() const;

  friend bool operator==(const PropertyFtsSchema&, const PropertyFtsSchema&) = default;
};

// PositionEntry (leaf path, start and end byte offsets into the final text) is shared with the
// write path's projection rows and lives in engine/api/write_request.h.

struct PropertyFtsExtraction {
  std::vector<PositionEntry> positions;
  std::optional<std::string> text;  // absent when no path yielded anything
  uint64_t depth_cap_hit = 0;       // containers not entered because of the depth limit
  uint64_t excluded_subtree = 0;    // values skipped because their path is excluded
  bool byte_cap_reached = false;    // the recursive text hit kMaxRecursiveBytes
};

// Every registered schema as (kind, schema), in table order, from
// "SELECT kind, property_paths_json, separator FROM fts_property_schemas". Fails with the
// database error, also when a row's columns cannot be read as text.
base::SqlResult<std::vector<std::pair<std::string, PropertyFtsSchema>>> load_fts_property_schemas(
    base::Db& db);

// The kind's registered schema, or nullopt when it has none. Fails with the database error.
base::SqlResult<std::optional<PropertyFtsSchema>> load_fts_property_schema(base::Db& db,
                                                                           std::string_view kind);

// Reads a stored schema: a JSON array of entries, or an object with "paths" (entries) and
// "exclude_paths". An entry is a path string (scalar, no weight) or an object with a string
// "path", an optional "mode" ("recursive" exactly, else scalar), an optional numeric "weight"
// and optional "exclude_paths" (appended to the schema's). Malformed entries are skipped; text
// that is not JSON gives a schema without paths. Never fails.
PropertyFtsSchema parse_property_schema_json(std::string_view json, std::string_view separator);

// The texts of the scalar values at `path` ("$.a.b": object members only, no array indexing):
// a string itself, a boolean "true"/"false", a number as JSON writes it, the string, boolean and
// number elements of an array; nothing for null, objects or a missing path.
std::vector<std::string> extract_json_path(const json::Value& value, std::string_view path);

// The node's property text: the scalar paths' values joined with the separator, followed (after
// one kLeafSeparator) by the leaves of the recursive paths, each leaf with its position.
PropertyFtsExtraction extract_property_fts(const json::Value& properties,
                                           const PropertyFtsSchema& schema);

// The positions of the scalar paths' values in the node's property text, which starts with them
// (joined with the separator), in text order; a value of several texts (an array) gives one
// entry per text. The stored position map holds the recursive leaves only.
std::vector<PositionEntry> scalar_positions(const json::Value& properties,
                                            const PropertyFtsSchema& schema);

// One column of the weighted layout: its name (schema::fts_column_name), its text and where each
// value lies in that text (the path itself for a scalar path's values, the leaf paths for a
// recursive one).
struct PropertyColumn {
  std::string name;
  std::string text;
  std::vector<PositionEntry> positions;
};

// The weighted layout's column for one path of `schema`; a path yielding nothing gives an empty
// text without positions.
PropertyColumn extract_property_fts_column(const json::Value& properties,
                                           const PropertyFtsSchema& schema,
                                           const PropertyPathEntry& entry);

// One (column name, text) pair per schema path, in schema order, for the weighted layout; a path
// yielding nothing gives an empty text. Column names come from schema::fts_column_name.
std::vector<std::pair<std::string, std::string>> extract_property_fts_columns(
    const json::Value& properties, const PropertyFtsSchema& schema);

// A node's `properties` text as a JSON value; text that is not valid JSON counts as null, which
// yields no property text.
json::Value parse_properties(std::string_view properties_json);

}  // namespace tarnel::engine::fts_extract
