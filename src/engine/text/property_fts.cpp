/*
 * Writes per-kind property FTS rows and their position rows from node property JSON. The selected
 * variants run a one-parameter node query, bound to the kind, and read all rows into memory.
 * write_node then extracts each node's text under the schema and inserts one row, keyed by a rowid
 * derived from the logical id. The row uses per-column texts when the schema has weights, else a
 * single text_content. Position rows are written through a statement the caller prepares. Tables
 * are created on demand with the kind's tokenizer. Staged rebuild rows encode positions and column
 * texts as JSON, and parse_staged_positions reads positions back.
 */
#include "engine/text/property_fts.h"

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/numeric.h"
#include "base/strings.h"
#include "engine/graph/graph.h"
#include "engine/text/fts_table_shape.h"
#include "json/record.h"
#include "schema/fts_keys.h"
#include "schema/names.h"
#include "schema/tokenizer.h"

namespace tarnel::engine::projection {

namespace {

using fts_extract::PropertyFtsSchema;

// Owned copies of the two selected columns, so the select statement is done before any write
// starts.
struct NodeText {
  std::string logical_id;
  std::string properties;
};

// Writes one node's row (in the table's layout) and its position rows. Returns whether the node
// got a row: a node whose schema yields no text gets nothing.
base::SqlResult<bool> write_node(base::Db& db, base::Stmt& positions, std::string_view kind,
                                 const PropertyFtsSchema& schema, const NodeText& node) {
  const json::Value properties = fts_extract::parse_properties(node.properties);
  fts_extract::PropertyFtsExtraction extracted =
      fts_extract::extract_property_fts(properties, schema);
  // A node with no extracted text gets neither a row nor positions, even when positions were
  // found.
  if (!extracted.text) return false;
  // When the schema has weights, only the per-column texts are stored and the combined text is
  // ignored by insert_property_fts_table_row.
  TARNEL_TRY(insert_property_fts_table_row(
      db, kind, node.logical_id,
      schema.has_weights() ? fts_extract::extract_property_fts_columns(properties, schema)
                           : std::vector<std::pair<std::string, std::string>>{},
      *extracted.text));
  TARNEL_TRY(insert_position_rows(positions, node.logical_id, kind, extracted.positions));
  return true;
}

// Reads every selected node of `kind` into memory before the first insert, so the selection
// never sees the rows being written.
base::SqlResult<std::vector<NodeText>> select_nodes(base::Db& db, std::string_view node_sql,
                                                    std::string_view kind) {
  TARNEL_ASSIGN_OR_RETURN(stmt, db.prepare(node_sql));
  // node_sql must have exactly one parameter, ?1, bound to the kind. A repeated ?1, as in the
  // repair's positions query, still counts once.
  const int params = sqlite3_bind_parameter_count(stmt.raw());
  if (params != 1) {
    return base::err(base::SqliteError{
        SQLITE_RANGE,
        "wrong number of parameters passed to query: got 1, needed " + std::to_string(params)});
  }
  TARNEL_TRY(stmt.bind_text(1, kind));
  std::vector<NodeText> nodes;
  while (true) {
    TARNEL_ASSIGN_OR_RETURN(has_row, stmt.step());
    if (!has_row) break;
    // A NULL or non-text logical id or properties value fails the whole call with SQLITE_MISMATCH
    // instead of skipping that node.
    if (stmt.column_type(0) != SQLITE_TEXT || stmt.column_type(1) != SQLITE_TEXT) {
      return base::err(
          base::SqliteError{SQLITE_MISMATCH, "node statement returned a value that is not text"});
    }
    nodes.push_back(NodeText{stmt.column_text(0), stmt.column_text(1)});
  }
  return nodes;
}

}  // namespace

base::SqlResult<uint64_t> insert_property_fts_rows_selected(base::Db& db, base::Stmt& positions,
                                                            std::string_view kind,
                                                            const PropertyFtsSchema& schema,
                                                            std::string_view node_sql) {
  TARNEL_TRY(ensure_property_fts_table(db, kind, schema.paths));
  return fill_property_fts_rows_selected(db, positions, kind, schema, node_sql);
}

// The returned count is nodes that got a row, not position rows. The kind's table must already
// exist.
base::SqlResult<uint64_t> fill_property_fts_rows_selected(base::Db& db, base::Stmt& positions,
                                                          std::string_view kind,
                                                          const PropertyFtsSchema& schema,
                                                          std::string_view node_sql) {
  TARNEL_ASSIGN_OR_RETURN(nodes, select_nodes(db, node_sql, kind));
  uint64_t written = 0;
  for (const NodeText& node : nodes) {
    TARNEL_ASSIGN_OR_RETURN(got_row, write_node(db, positions, kind, schema, node));
    if (got_row) ++written;
  }
  return written;
}

// Writes only position rows, never FTS rows, whether or not the node yields text. It counts nodes
// that had at least one position.
base::SqlResult<uint64_t> insert_property_positions_selected(base::Db& db, base::Stmt& positions,
                                                             std::string_view kind,
                                                             const PropertyFtsSchema& schema,
                                                             std::string_view node_sql) {
  TARNEL_ASSIGN_OR_RETURN(nodes, select_nodes(db, node_sql, kind));
  uint64_t counted = 0;
  for (const NodeText& node : nodes) {
    const auto extracted =
        fts_extract::extract_property_fts(fts_extract::parse_properties(node.properties), schema);
    if (extracted.positions.empty()) continue;
    TARNEL_TRY(insert_position_rows(positions, node.logical_id, kind, extracted.positions));
    ++counted;
  }
  return counted;
}

base::SqlStatus insert_property_fts_columns_row(
    base::Db& db, std::string_view kind, std::string_view logical_id,
    const std::vector<std::pair<std::string, std::string>>& columns) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const auto& c : columns) names.push_back(c.first);
  // ?1 serves both the derived rowid and node_logical_id. Two columns, for example, give VALUES
  // (rowid(?1), ?1, ?2, ?3), matching the binds i+2 below. Because the rowid comes from the
  // logical id, OR REPLACE overwrites the node's earlier row. Each kind and column set gets its
  // own cached statement text.
  TARNEL_ASSIGN_OR_RETURN(
      insert, db.prepare_cached(
                  "INSERT OR REPLACE INTO " + schema::fts_kind_table_name(kind) +
                  "(rowid, node_logical_id, " + schema::quoted_column_list(names) + ") VALUES (" +
                  schema::node_fts_rowid("?1") + ", ?1, " +
                  base::join(base::numbered_placeholders(2, columns.size() + 1), ", ") + ")"));
  TARNEL_TRY(insert.bind_text(1, logical_id));
  for (size_t i = 0; i < columns.size(); ++i)
    TARNEL_TRY(insert.bind_text(static_cast<int>(i + 2), columns[i].second));
  return insert.run();
}

base::SqlStatus insert_property_fts_table_row(
    base::Db& db, std::string_view kind, std::string_view logical_id,
    const std::vector<std::pair<std::string, std::string>>& columns, std::string_view text) {
  // With columns present, `text` is unused.
  if (!columns.empty()) return insert_property_fts_columns_row(db, kind, logical_id, columns);
  TARNEL_ASSIGN_OR_RETURN(
      insert, db.prepare_cached("INSERT OR REPLACE INTO " + schema::fts_kind_table_name(kind) +
                                " (rowid, node_logical_id, text_content) VALUES (" +
                                schema::node_fts_rowid("?1") + ", ?1, ?2)"));
  TARNEL_TRY(insert.bind(logical_id, text));
  return insert.run();
}

base::SqlStatus insert_position_rows(base::Stmt& insert, std::string_view logical_id,
                                     std::string_view kind,
                                     const std::vector<PositionEntry>& positions) {
  for (const PositionEntry& p : positions) {
    // The reset before each bind lets one prepared statement serve every position. An empty list
    // writes nothing and succeeds.
    insert.reset();
    // Offsets are unsigned and are saturated into the signed 64-bit range SQLite stores.
    TARNEL_TRY(insert.bind(logical_id, kind, base::saturating_i64(p.start_offset),
                           base::saturating_i64(p.end_offset), p.leaf_path));
    TARNEL_TRY(insert.run());
  }
  return {};
}

// Staged texts are copied byte for byte even when they are not UTF-8, so every node still gets
// its staged row.
std::string staged_columns_json(const std::vector<std::pair<std::string, std::string>>& columns) {
  std::map<std::string_view, std::string_view> sorted;
  // The map orders the columns by name, and a repeated name keeps its last text. The views point
  // into `columns`, which outlives the call.
  for (const auto& [name, text] : columns) sorted[name] = text;
  return json::write_bytes(sorted);
}

// Each position as [start, end, "leaf path"].
std::optional<std::string> staged_positions_json(const std::vector<PositionEntry>& positions) {
  // No positions yields nullopt, so the staged row stores NULL rather than an empty array. One
  // position with start 0, end 5 and leaf path L becomes [[0,5,"L"]].
  if (positions.empty()) return std::nullopt;
  std::vector<std::tuple<uint64_t, uint64_t, std::string_view>> rows;
  rows.reserve(positions.size());
  for (const PositionEntry& p : positions)
    rows.emplace_back(p.start_offset, p.end_offset, p.leaf_path);
  return json::write_bytes(rows);
}

base::SqlStatus bind_staged_row(base::Stmt& st, std::string_view kind, std::string_view logical_id,
                                const json::Value& properties,
                                const fts_extract::PropertyFtsSchema& schema) {
  const auto extracted = fts_extract::extract_property_fts(properties, schema);
  const std::optional<std::string> positions = staged_positions_json(extracted.positions);
  std::optional<base::Blob> positions_blob;
  if (positions) positions_blob = base::Blob{*positions};
  std::optional<std::string> columns;
  if (schema.has_weights()) {
    columns = staged_columns_json(fts_extract::extract_property_fts_columns(properties, schema));
  }
  // Binds in this order: kind, logical id, text (empty when extraction gave none), positions blob
  // or NULL, and column JSON or NULL when the schema has no weights.
  return st.bind(kind, logical_id, extracted.text.value_or(""), positions_blob, columns);
}

std::vector<PositionEntry> parse_staged_positions(std::string_view blob) {
  std::vector<PositionEntry> out;
  auto parsed = json::read<json::Value>(blob);
  // Any malformed item empties the whole result; no partial list is returned.
  if (!parsed.ok() || parsed->kind() != json::Value::Kind::Array) return {};
  for (const json::Value& item : parsed->items()) {
    const auto& v = item.items();
    if (item.kind() != json::Value::Kind::Array || v.size() != 3 ||
        v[0].kind() != json::Value::Kind::U64 || v[1].kind() != json::Value::Kind::U64 ||
        v[2].kind() != json::Value::Kind::String) {
      return {};
    }
    // The stored order [start, end, path] is rearranged into the PositionEntry field order.
    out.push_back(PositionEntry{v[2].as_string(), v[0].as_u64(), v[1].as_u64()});
  }
  return out;
}

base::SqlStatus ensure_property_fts_table_with_columns(
    base::Db& db, std::string_view kind, const std::vector<std::string>& weighted_columns) {
  const std::string table = schema::fts_kind_table_name(kind);
  TARNEL_ASSIGN_OR_RETURN(found, property_fts_table_exists(db, kind));
  // An existing table is kept as it is, even if its columns differ from weighted_columns. The
  // tokenizer is resolved only when a table is actually created.
  if (found) return {};
  auto tokenizer = schema::resolve_fts_tokenizer(db, kind);
  if (!tokenizer.ok()) return base::err(tokenizer.error().as_sqlite_error());
  return db.exec(schema::guarded_property_fts_table_ddl(table, weighted_columns, *tokenizer));
}

base::SqlStatus ensure_property_fts_table(
    base::Db& db, std::string_view kind, const std::vector<fts_extract::PropertyPathEntry>& paths) {
  return ensure_property_fts_table_with_columns(db, kind, weighted_column_names(paths));
}

base::SqlResult<uint64_t> insert_property_fts_rows(base::Db& db, std::string_view node_sql) {
  TARNEL_ASSIGN_OR_RETURN(schemas, fts_extract::load_fts_property_schemas(db));
  // No registered schemas returns 0 without preparing anything. Otherwise one position statement
  // is shared across all kinds.
  if (schemas.empty()) return uint64_t{0};
  TARNEL_ASSIGN_OR_RETURN(positions, db.prepare(kInsertPositionSql));
  uint64_t total = 0;
  for (const auto& [kind, schema] : schemas) {
    TARNEL_ASSIGN_OR_RETURN(
        written, insert_property_fts_rows_selected(db, positions, kind, schema, node_sql));
    total += written;
  }
  return total;
}

base::SqlResult<bool> insert_property_fts_row(base::Db& db, std::string_view kind,
                                              const fts_extract::PropertyFtsSchema& schema,
                                              std::string_view logical_id,
                                              std::string_view properties) {
  // A fresh position statement is prepared on each call.
  TARNEL_ASSIGN_OR_RETURN(positions, db.prepare(kInsertPositionSql));
  return write_node(db, positions, kind, schema,
                    NodeText{std::string(logical_id), std::string(properties)});
}

base::SqlResult<uint64_t> insert_property_fts_rows_for_kind(base::Db& db, std::string_view kind) {
  // The kind's own schema only: every kind's would cost a registration more the more kinds
  // there are.
  TARNEL_ASSIGN_OR_RETURN(schema, fts_extract::load_fts_property_schema(db, kind));
  // A kind without a registered schema writes nothing and returns 0.
  if (!schema) return uint64_t{0};
  TARNEL_ASSIGN_OR_RETURN(positions, db.prepare(kInsertPositionSql));
  return insert_property_fts_rows_selected(db, positions, kind, *schema, kActiveNodesOfKindSql);
}

}  // namespace tarnel::engine::projection
