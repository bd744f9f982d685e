/*
 * Builds property full-text rows from node properties. Each kind with a property FTS schema gets
 * its table created if absent. Its nodes are read into memory, and each node whose extraction
 * yields text gets one table row, plus one row in fts_node_property_positions per extracted
 * position. The batch entry points share one prepared position statement across all kinds, and
 * they expect a node statement that takes the kind as its only parameter and returns two text
 * columns: logical id and properties.
 */
#include "engine/projection/property_fts.h"

#include <limits>
#include <string>
#include <utility>

#include "engine/projection/projection.h"
#include "schema/names.h"
#include "schema/tokenizer.h"

namespace tarnel::engine::projection {

namespace {

using fts_extract::PropertyFtsSchema;

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(sep);
    out += items[i];
  }
  return out;
}

// Offsets are bound as signed 64-bit values, so anything above the int64 maximum is clamped to it:
// 2^63 binds as 2^63 − 1.
int64_t saturate(uint64_t v) {
  constexpr uint64_t max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(v > max ? max : v);
}

// One selected node: column 0 and column 1 of the node statement.
struct NodeText {
  std::string logical_id;
  std::string properties;
};

// Writes one node's row (in the table's layout) and its position rows. Returns whether the node
// got a row: a node whose schema yields no text gets nothing.
base::SqlResult<bool> write_node(base::Db& db, base::Stmt& positions, std::string_view kind,
                                 const std::string& table, const PropertyFtsSchema& schema,
                                 const NodeText& node) {
  const json::Value properties = fts_extract::parse_properties(node.properties);
  fts_extract::PropertyFtsExtraction extracted =
      fts_extract::extract_property_fts(properties, schema);
  // Without text, neither a table row nor position rows are written.
  if (!extracted.text) return false;

  // In the weighted layout, the logical id binds ?1 and each extracted column binds the next
  // number. Three columns give the placeholders ?2, ?3 and ?4.
  if (schema.has_weights()) {
    const auto columns = fts_extract::extract_property_fts_columns(properties, schema);
    std::vector<std::string> names;
    for (const auto& c : columns) names.push_back(c.first);
    const std::string sql = "INSERT INTO " + table + "(node_logical_id, " +
                            schema::quoted_column_list(names) + ") VALUES (?1, " +
                            join(numbered_placeholders(2, columns.size() + 1), ", ") + ")";
    // This statement is prepared per node, because its column list comes from this node's
    // extraction.
    TARNEL_ASSIGN_OR_RETURN(insert, db.prepare(sql));
    TARNEL_TRY(insert.bind_text(1, node.logical_id));
    for (size_t i = 0; i < columns.size(); ++i)
      TARNEL_TRY(insert.bind_text(static_cast<int>(i + 2), columns[i].second));
    TARNEL_TRY(insert.run());
  } else {
    TARNEL_ASSIGN_OR_RETURN(insert, db.prepare("INSERT INTO " + table +
                                               " (node_logical_id, text_content) VALUES (?1, ?2)"));
    TARNEL_TRY(insert.bind_text(1, node.logical_id));
    TARNEL_TRY(insert.bind_text(2, *extracted.text));
    TARNEL_TRY(insert.run());
  }

  for (const PositionEntry& p : extracted.positions) {
    // The shared statement was run for the previous position or node, so it is reset before
    // rebinding.
    positions.reset();
    TARNEL_TRY(positions.bind_text(1, node.logical_id));
    TARNEL_TRY(positions.bind_text(2, kind));
    TARNEL_TRY(positions.bind_int(3, saturate(p.start_offset)));
    TARNEL_TRY(positions.bind_int(4, saturate(p.end_offset)));
    TARNEL_TRY(positions.bind_text(5, p.leaf_path));
    TARNEL_TRY(positions.run());
  }
  return true;
}

// Reads every selected node of `kind` into memory before the first insert, so the selection
// never sees the rows being written.
base::SqlResult<std::vector<NodeText>> select_nodes(base::Db& db, std::string_view node_sql,
                                                    std::string_view kind) {
  TARNEL_ASSIGN_OR_RETURN(stmt, db.prepare(node_sql));
  // The check runs before anything is bound. Any count other than one fails with SQLITE_RANGE.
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
    // A NULL or non-text value fails with SQLITE_MISMATCH instead of being read as a string.
    if (stmt.column_type(0) != SQLITE_TEXT || stmt.column_type(1) != SQLITE_TEXT) {
      return base::err(
          base::SqliteError{SQLITE_MISMATCH, "node statement returned a value that is not text"});
    }
    nodes.push_back(NodeText{stmt.column_text(0), stmt.column_text(1)});
  }
  return nodes;
}

constexpr std::string_view kInsertPositionSql =
    "INSERT INTO fts_node_property_positions (node_logical_id, kind, start_offset, end_offset, "
    "leaf_path) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";

// Makes sure the kind's table exists, then writes every selected node. It returns how many nodes
// got a row, not how many position rows were written.
base::SqlResult<uint64_t> fill_kind(base::Db& db, base::Stmt& positions, std::string_view kind,
                                    const PropertyFtsSchema& schema, std::string_view node_sql) {
  TARNEL_TRY(ensure_property_fts_table(db, kind, schema.paths));
  const std::string table = schema::fts_kind_table_name(kind);
  TARNEL_ASSIGN_OR_RETURN(nodes, select_nodes(db, node_sql, kind));
  uint64_t written = 0;
  for (const NodeText& node : nodes) {
    TARNEL_ASSIGN_OR_RETURN(got_row, write_node(db, positions, kind, table, schema, node));
    if (got_row) ++written;
  }
  return written;
}

}  // namespace

base::SqlStatus ensure_property_fts_table(
    base::Db& db, std::string_view kind, const std::vector<fts_extract::PropertyPathEntry>& paths) {
  const std::string table = schema::fts_kind_table_name(kind);
  TARNEL_ASSIGN_OR_RETURN(found, db.has_virtual_table(table));
  // An existing table is kept as it is; its columns are not checked against `paths`.
  if (found) return {};

  auto tokenizer = schema::resolve_fts_tokenizer(db, kind);
  // A tokenizer lookup failure is returned as a SQLite error.
  if (!tokenizer.ok()) return base::err(tokenizer.error().as_sqlite_error());
  std::vector<std::string> weighted_columns;
  bool weighted = false;
  // If any path has a weight, the table is weighted and every path gets its own column, named by
  // its path and whether it is recursive. Otherwise the table gets no per-path columns.
  for (const auto& p : paths) weighted = weighted || p.weight.has_value();
  if (weighted) {
    for (const auto& p : paths) {
      weighted_columns.push_back(
          schema::fts_column_name(p.path, p.mode == fts_extract::PathMode::Recursive));
    }
  }
  return db.exec(schema::fts_property_table_ddl(table, weighted_columns, *tokenizer));
}

base::SqlResult<uint64_t> insert_property_fts_rows(base::Db& db, std::string_view node_sql) {
  TARNEL_ASSIGN_OR_RETURN(schemas, fts_extract::load_fts_property_schemas(db));
  // With no schemas, no statement is prepared and the count is 0.
  if (schemas.empty()) return uint64_t{0};
  TARNEL_ASSIGN_OR_RETURN(positions, db.prepare(kInsertPositionSql));
  uint64_t total = 0;
  for (const auto& [kind, schema] : schemas) {
    TARNEL_ASSIGN_OR_RETURN(written, fill_kind(db, positions, kind, schema, node_sql));
    total += written;
  }
  return total;
}

// The kind's table is not created here, so if it is missing, preparing the insert fails. The
// result says whether the node got a row.
base::SqlResult<bool> insert_property_fts_row(base::Db& db, std::string_view kind,
                                              const fts_extract::PropertyFtsSchema& schema,
                                              std::string_view logical_id,
                                              std::string_view properties) {
  TARNEL_ASSIGN_OR_RETURN(positions, db.prepare(kInsertPositionSql));
  return write_node(db, positions, kind, schema::fts_kind_table_name(kind), schema,
                    NodeText{std::string(logical_id), std::string(properties)});
}

base::SqlResult<uint64_t> insert_property_fts_rows_for_kind(base::Db& db, std::string_view kind) {
  TARNEL_ASSIGN_OR_RETURN(schemas, fts_extract::load_fts_property_schemas(db));
  // Only the schema registered for `kind` is filled, from the kind's active nodes. A kind without
  // a schema writes nothing and returns 0.
  for (const auto& [schema_kind, schema] : schemas) {
    if (schema_kind != kind) continue;
    TARNEL_ASSIGN_OR_RETURN(positions, db.prepare(kInsertPositionSql));
    return fill_kind(db, positions, kind, schema, kActiveNodesOfKindSql);
  }
  return uint64_t{0};
}

}  // namespace tarnel::engine::projection
