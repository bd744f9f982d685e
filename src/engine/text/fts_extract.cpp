/*
 * Turns a node's JSON properties into the text indexed by a kind's property FTS table, following a
 * schema of paths read from fts_property_schemas. parse_property_schema_json accepts either a bare
 * array of paths or an object with paths and exclude_paths, each entry a string or an object with
 * path, mode and weight. Scalar paths give the text of a leaf or of each scalar array element.
 * Recursive paths are walked by RecursiveWalker, which visits members in name order, skips
 * excluded paths, caps depth and total bytes, and records each leaf's byte range.
 * extract_property_fts joins everything into one text, while the column forms keep each path
 * apart.
 */
#include "engine/text/fts_extract.h"

#include <algorithm>

#include "json/number.h"
#include "json/record.h"
#include "schema/names.h"

namespace tarnel::engine::fts_extract {

namespace {

using Kind = json::Value::Kind;

// The text of a scalar leaf, or nullopt for null, arrays and objects.
std::optional<std::string> scalar_text(const json::Value& v) {
  // Numbers become decimal text (doubles through json::f64_text) and booleans "true" or "false";
  // null, arrays and objects give nullopt so callers skip them.
  switch (v.kind()) {
    case Kind::String:
      return v.as_string();
    case Kind::Bool:
      return std::string(v.as_bool() ? "true" : "false");
    case Kind::U64:
      return std::to_string(v.as_u64());
    case Kind::I64:
      return std::to_string(v.as_i64());
    case Kind::F64:
      return json::f64_text(v.as_f64());
    default:
      return std::nullopt;
  }
}

// The value at "$.a.b" (object members only); nullptr when any step is missing or not an object.
const json::Value* descend(const json::Value& root, std::string_view path) {
  // Only paths starting with "$." are accepted. Names are split on dots and looked up as object
  // members; brackets are not parsed, so "$.a[0]" looks up a member named "a[0]". Example: "$.a.b"
  // on {"a":{"b":1}} finds "a", then "b", and returns the 1.
  if (path.size() < 2 || path.substr(0, 2) != "$.") return nullptr;
  std::string_view rest = path.substr(2);
  const json::Value* cur = &root;
  for (;;) {
    size_t dot = rest.find('.');
    std::string_view name = rest.substr(0, dot);
    // The kind is checked before each lookup, so a scalar or array part-way down ends the descent
    // with nullptr.
    if (cur->kind() != Kind::Object) return nullptr;
    cur = cur->find(name);
    if (!cur) return nullptr;
    if (dot == std::string_view::npos) return cur;
    rest = rest.substr(dot + 1);
  }
}

// The members of an object in ascending byte order of their names. Values read from text are
// already in that order; an object built in another order is sorted here.
std::vector<const json::Value::Member*> members_by_name(const json::Value& obj) {
  std::vector<const json::Value::Member*> out;
  out.reserve(obj.members().size());
  for (const auto& m : obj.members()) out.push_back(&m);
  // Names compare with <, and the stable sort keeps members with equal names in their original
  // order.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  return out;
}

// The state of one recursive extraction: the text built so far with the position of each leaf.
class RecursiveWalker {
 public:
  explicit RecursiveWalker(std::vector<std::string> exclude_paths)
      : exclude_paths_(std::move(exclude_paths)) {}

  // Exclusions match the whole path text exactly: excluding "$.a" skips that subtree but not
  // "$.ab". Depth is 0 at the schema path; a container deeper than kMaxRecursiveDepth is skipped
  // and counted, while leaves are emitted at any depth.
  void walk(const std::string& path, const json::Value& value, size_t depth) {
    if (stopped_) return;
    if (std::find(exclude_paths_.begin(), exclude_paths_.end(), path) != exclude_paths_.end()) {
      ++excluded_subtree;
      return;
    }
    switch (value.kind()) {
      case Kind::Null:
        return;
      case Kind::Array: {
        if (depth > kMaxRecursiveDepth) {
          ++depth_cap_hit;
          return;
        }
        const auto& items = value.items();
        for (size_t i = 0; i < items.size() && !stopped_; ++i)
          walk(path + "[" + std::to_string(i) + "]", items[i], depth + 1);
        return;
      }
      case Kind::Object: {
        if (depth > kMaxRecursiveDepth) {
          ++depth_cap_hit;
          return;
        }
        for (const auto* m : members_by_name(value)) {
          if (stopped_) break;
          walk(path + "." + m->first, m->second, depth + 1);
        }
        return;
      }
      default:
        if (auto leaf = scalar_text(value)) emit_leaf(path, *leaf);
    }
  }

  // Results read by callers once every walk is done.
  std::string text;
  std::vector<PositionEntry> positions;
  uint64_t depth_cap_hit = 0;
  uint64_t excluded_subtree = 0;
  bool byte_cap_reached = false;

 private:
  void emit_leaf(const std::string& path, const std::string& leaf) {
    // Empty leaves add neither a separator nor a position entry.
    if (leaf.empty() || stopped_) return;
    // Example: with text "ab" and leaf "cd", needed is 2 + kLeafSeparator.size() + 2; a total
    // equal to kMaxRecursiveBytes still fits.
    size_t needed = text.size() + (text.empty() ? 0 : kLeafSeparator.size()) + leaf.size();
    if (needed > kMaxRecursiveBytes) {
      // Stop at the first leaf that does not fit: later (even short) leaves would make the text
      // depend on leaf sizes in a way no reader could predict.
      byte_cap_reached = true;
      stopped_ = true;
      return;
    }
    if (!text.empty()) text += kLeafSeparator;
    // start is taken after the separator, so each position covers only the leaf's own bytes.
    uint64_t start = text.size();
    text += leaf;
    positions.push_back(PositionEntry{path, start, start + leaf.size()});
  }

  std::vector<std::string> exclude_paths_;
  bool stopped_ = false;
};

// Elements that are not strings are ignored.
void append_string_elements(const json::Value& array, std::vector<std::string>& out) {
  for (const json::Value& item : array.items())
    if (item.kind() == Kind::String) out.push_back(item.as_string());
}

}  // namespace

bool PropertyFtsSchema::has_weights() const {
  // A weight of 0 still counts, since only has_value is tested.
  return std::any_of(paths.begin(), paths.end(),
                     [](const PropertyPathEntry& e) { return e.weight.has_value(); });
}

base::SqlResult<std::optional<PropertyFtsSchema>> load_fts_property_schema(base::Db& db,
                                                                           std::string_view kind) {
  TARNEL_ASSIGN_OR_RETURN(
      st, db.prepare_cached(
              "SELECT property_paths_json, separator FROM fts_property_schemas WHERE kind = ?1"));
  TARNEL_TRY(st.bind_text(1, kind));
  TARNEL_ASSIGN_OR_RETURN(found, st.step());
  // No row gives nullopt, which keeps an absent schema apart from one with no paths.
  if (!found) return std::optional<PropertyFtsSchema>();
  return std::optional<PropertyFtsSchema>(
      parse_property_schema_json(st.column_text(0), st.column_text(1)));
}

base::SqlResult<std::vector<std::pair<std::string, PropertyFtsSchema>>> load_fts_property_schemas(
    base::Db& db) {
  // Unlike the single-kind load, each of the three columns must be TEXT, else the whole load fails
  // with SQLITE_MISMATCH; rows come in whatever order SQLite returns them.
  auto st =
      db.prepare_cached("SELECT kind, property_paths_json, separator FROM fts_property_schemas");
  if (!st.ok()) return base::err(std::move(st).error());
  std::vector<std::pair<std::string, PropertyFtsSchema>> out;
  for (;;) {
    auto row = st->step();
    if (!row.ok()) return base::err(std::move(row).error());
    if (!*row) break;
    for (int col = 0; col < 3; ++col) {
      if (st->column_type(col) != SQLITE_TEXT) {
        return base::err(base::SqliteError{
            SQLITE_MISMATCH, "fts_property_schemas holds a non-text value in column '" +
                                 st->column_name(col) + "'"});
      }
    }
    out.emplace_back(st->column_text(0),
                     parse_property_schema_json(st->column_text(1), st->column_text(2)));
  }
  return out;
}

PropertyFtsSchema parse_property_schema_json(std::string_view json_text,
                                             std::string_view separator) {
  PropertyFtsSchema schema;
  schema.separator = std::string(separator);
  auto parsed = json::read<json::Value>(json_text);
  // Invalid JSON does not fail: the schema keeps only the separator and has no paths.
  if (!parsed.ok()) return schema;
  const json::Value& root = *parsed;

  const json::Value* entries = nullptr;
  if (root.kind() == Kind::Array) {
    entries = &root;
  } else if (root.kind() == Kind::Object) {
    // Schema-wide exclude paths are read only in the object form.
    if (const json::Value* ex = root.find("exclude_paths"); ex && ex->kind() == Kind::Array)
      append_string_elements(*ex, schema.exclude_paths);
    if (const json::Value* p = root.find("paths"); p && p->kind() == Kind::Array) entries = p;
  }
  if (!entries) return schema;

  // A string entry is a scalar path without weight; entries that are neither a string nor an
  // object with a string "path" are skipped.
  for (const json::Value& entry : entries->items()) {
    if (entry.kind() == Kind::String) {
      schema.paths.push_back(PropertyPathEntry{entry.as_string(), std::nullopt, PathMode::Scalar});
      continue;
    }
    if (entry.kind() != Kind::Object) continue;
    const json::Value* path = entry.find("path");
    if (!path || path->kind() != Kind::String) continue;
    PropertyPathEntry e{path->as_string(), std::nullopt, PathMode::Scalar};
    // Any mode other than exactly "recursive" leaves the entry Scalar.
    if (const json::Value* mode = entry.find("mode");
        mode && mode->kind() == Kind::String && mode->as_string() == "recursive")
      e.mode = PathMode::Recursive;
    // Any numeric kind is taken and narrowed to float; a non-numeric weight is ignored.
    if (const json::Value* w = entry.find("weight");
        w && (w->kind() == Kind::U64 || w->kind() == Kind::I64 || w->kind() == Kind::F64))
      e.weight = static_cast<float>(w->number());
    // Per-entry excludes join the schema-wide list, so they apply to every recursive path of the
    // schema.
    if (const json::Value* ex = entry.find("exclude_paths"); ex && ex->kind() == Kind::Array)
      append_string_elements(*ex, schema.exclude_paths);
    schema.paths.push_back(std::move(e));
  }
  return schema;
}

// An array target yields one text per scalar element (nested containers and nulls skipped), a
// scalar target one text, and a missing path or null none.
std::vector<std::string> extract_json_path(const json::Value& value, std::string_view path) {
  std::vector<std::string> out;
  const json::Value* target = descend(value, path);
  if (!target) return out;
  if (target->kind() == Kind::Array) {
    for (const json::Value& item : target->items())
      if (auto t = scalar_text(item)) out.push_back(std::move(*t));
    return out;
  }
  if (auto t = scalar_text(*target)) out.push_back(std::move(*t));
  return out;
}

namespace {

// The values of the scalar paths, each with its path, in schema order: the scalar part of the
// text joins them with the separator.
std::vector<std::pair<const std::string*, std::string>> scalar_values(
    const json::Value& properties, const PropertyFtsSchema& schema) {
  std::vector<std::pair<const std::string*, std::string>> out;
  for (const PropertyPathEntry& entry : schema.paths) {
    if (entry.mode == PathMode::Recursive) continue;
    // The stored pointers point into schema.paths, so they are valid only while the schema lives.
    for (std::string& t : extract_json_path(properties, entry.path))
      out.emplace_back(&entry.path, std::move(t));
  }
  return out;
}

}  // namespace

// Offsets follow the scalar part built by extract_property_fts. Example: separator " " and values
// "ab", "cde" give [0,2) and [3,6).
std::vector<PositionEntry> scalar_positions(const json::Value& properties,
                                            const PropertyFtsSchema& schema) {
  std::vector<PositionEntry> out;
  uint64_t offset = 0;
  for (const auto& [path, text] : scalar_values(properties, schema)) {
    if (!out.empty()) offset += schema.separator.size();
    out.push_back({*path, offset, offset + text.size()});
    offset += text.size();
  }
  return out;
}

PropertyFtsExtraction extract_property_fts(const json::Value& properties,
                                           const PropertyFtsSchema& schema) {
  // A single walker serves every recursive path, so the byte cap is shared across all of them and
  // the text runs in schema order.
  RecursiveWalker walker(schema.exclude_paths);
  for (const PropertyPathEntry& entry : schema.paths) {
    if (entry.mode != PathMode::Recursive) continue;
    if (const json::Value* v = descend(properties, entry.path)) walker.walk(entry.path, *v, 0);
  }
  std::vector<std::string> scalars;
  // Empty scalar values are kept and still take a separator when joined.
  for (auto& value : scalar_values(properties, schema)) scalars.push_back(std::move(value.second));

  PropertyFtsExtraction out;
  out.depth_cap_hit = walker.depth_cap_hit;
  out.excluded_subtree = walker.excluded_subtree;
  out.byte_cap_reached = walker.byte_cap_reached;
  out.positions = std::move(walker.positions);
  // out.positions holds only recursive positions; scalar ones come from scalar_positions. Example:
  // scalars "ab" and "c" with separator " " give "ab c", so a walker position [0,1) shifts by 4 +
  // kLeafSeparator.size().
  if (!scalars.empty()) {
    std::string text;
    for (size_t i = 0; i < scalars.size(); ++i) {
      if (i) text += schema.separator;
      text += scalars[i];
    }
    if (!walker.text.empty()) {
      // The scalar part comes first, so every recursive position moves past it and the sentinel.
      const uint64_t shift = text.size() + kLeafSeparator.size();
      for (PositionEntry& p : out.positions) {
        p.start_offset += shift;
        p.end_offset += shift;
      }
      text += kLeafSeparator;
      text += walker.text;
    }
    out.text = std::move(text);
  } else if (!walker.text.empty()) {
    out.text = std::move(walker.text);
  }
  return out;
}

PropertyColumn extract_property_fts_column(const json::Value& properties,
                                           const PropertyFtsSchema& schema,
                                           const PropertyPathEntry& entry) {
  const bool recursive = entry.mode == PathMode::Recursive;
  PropertyColumn out;
  out.name = schema::fts_column_name(entry.path, recursive);
  if (recursive) {
    // Each recursive column gets its own walker, so the byte cap applies per column rather than
    // across the schema.
    RecursiveWalker walker(schema.exclude_paths);
    if (const json::Value* v = descend(properties, entry.path)) walker.walk(entry.path, *v, 0);
    out.text = std::move(walker.text);
    out.positions = std::move(walker.positions);
    return out;
  }
  // Unlike the recursive walk, empty values are kept here, each still separated from the previous
  // one.
  for (std::string& value : extract_json_path(properties, entry.path)) {
    if (!out.positions.empty()) out.text += schema.separator;
    const uint64_t start = out.text.size();
    out.text += value;
    out.positions.push_back({entry.path, start, out.text.size()});
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> extract_property_fts_columns(
    const json::Value& properties, const PropertyFtsSchema& schema) {
  std::vector<std::pair<std::string, std::string>> out;
  // One pair per path in schema order, even when the text is empty; positions are dropped.
  out.reserve(schema.paths.size());
  for (const PropertyPathEntry& entry : schema.paths) {
    PropertyColumn column = extract_property_fts_column(properties, schema, entry);
    out.emplace_back(std::move(column.name), std::move(column.text));
  }
  return out;
}

json::Value parse_properties(std::string_view properties_json) {
  auto parsed = json::read<json::Value>(properties_json);
  // Invalid JSON becomes null, on which descend finds nothing, so every extraction yields no
  // values.
  return parsed.ok() ? std::move(parsed).value() : json::Value::null();
}

}  // namespace tarnel::engine::fts_extract
