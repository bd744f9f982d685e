#include "engine/text/leaf_separator_rewrite.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "engine/graph/graph.h"
#include "engine/runtime/runtime.h"
#include "engine/text/fts_extract.h"
#include "engine/text/fts_table_shape.h"
#include "engine/text/icu_tokenizer.h"
#include "engine/text/property_fts.h"
#include "json/record.h"
#include "query/text_query.h"
#include "schema/names.h"
#include "schema/repairs.h"

namespace tarnel::engine::leaf_separators {

namespace {

static_assert(kFormerSeparator.size() == query::kLeafSeparator.size());
constexpr uint64_t kWidth = kFormerSeparator.size();

constexpr std::string_view kStaging = "fts_property_rebuild_staging";

// done_through of a table whose rows are all rewritten and whose index is still being merged.
constexpr int64_t kRowsDone = std::numeric_limits<int64_t>::max();

// A listed table and the rowid up to which it is done (none yet: the lowest).
struct Pending {
  std::string table;
  int64_t done_through = std::numeric_limits<int64_t>::min();
};

base::SqlResult<std::vector<Pending>> pending_tables(base::Db& db) {
  TARNEL_ASSIGN_OR_RETURN(listed, db.has_table("fts_leaf_separator_rewrite"));
  std::vector<Pending> out;
  if (!listed) return out;
  TARNEL_ASSIGN_OR_RETURN(st, db.prepare("SELECT table_name, done_through FROM "
                                         "fts_leaf_separator_rewrite ORDER BY table_name"));
  for (;;) {
    TARNEL_ASSIGN_OR_RETURN(row, st.step());
    if (!row) break;
    Pending p{st.column_text(0)};
    if (!st.is_null(1)) p.done_through = st.column_int(1);
    out.push_back(std::move(p));
  }
  return out;
}

base::SqlStatus forget(base::Db& db, const std::string& table) {
  TARNEL_ASSIGN_OR_RETURN(
      st, db.prepare("DELETE FROM fts_leaf_separator_rewrite WHERE table_name = ?1"));
  TARNEL_TRY(st.bind(table));
  return st.run();
}

base::SqlStatus record_done_through(base::Db& db, const std::string& table, int64_t through) {
  TARNEL_ASSIGN_OR_RETURN(st, db.prepare("UPDATE fts_leaf_separator_rewrite SET done_through = ?2 "
                                         "WHERE table_name = ?1"));
  TARNEL_TRY(st.bind(table, through));
  return st.run();
}

// ---- Where the engine's separators stand in a stored text.

using Leaves = std::vector<const PositionEntry*>;

bool former_at(std::string_view text, uint64_t at) {
  return at <= text.size() && text.size() - at >= kWidth &&
         text.substr(at, kWidth) == kFormerSeparator;
}

// The offsets of the separators between `leaves` (in text order) in `text`, when the leaves
// account for it. In a whole text (the single layout) the leaves' offsets are the text's own and a
// first leaf past 0 follows the scalar part and a separator; in a column of the weighted layout
// the leaves were placed in the text of every recursive path, so they are counted from the first
// one's start. Each leaf follows the one before after exactly one separator, the last ends the
// text, and every separator holds the earlier word; else nullopt (a text the position rows do not
// describe, which only the node can tell).
std::optional<std::vector<uint64_t>> separators_between(std::string_view text, const Leaves& leaves,
                                                        bool whole_text) {
  std::vector<uint64_t> out;
  if (leaves.empty()) return out;
  const uint64_t shift = whole_text ? 0 : leaves.front()->start_offset;
  uint64_t previous_end = 0;
  for (size_t i = 0; i < leaves.size(); ++i) {
    const PositionEntry& leaf = *leaves[i];
    if (leaf.end_offset < leaf.start_offset) return std::nullopt;
    const uint64_t start = leaf.start_offset - shift;
    if (i > 0) {
      if (start != previous_end + kWidth) return std::nullopt;
      out.push_back(previous_end);
    } else if (start != 0) {
      if (start < kWidth) return std::nullopt;
      out.push_back(start - kWidth);
    }
    previous_end = leaf.end_offset - shift;
  }
  if (previous_end != text.size()) return std::nullopt;
  for (uint64_t at : out)
    if (!former_at(text, at)) return std::nullopt;
  return out;
}

// Whether the leaf at `leaf_path` was placed in the weighted column `column`: some recursive path
// it lies under names that column.
bool leaf_of_column(std::string_view leaf_path, std::string_view column) {
  for (size_t i = 2; i <= leaf_path.size(); ++i) {
    if (i < leaf_path.size() && leaf_path[i] != '.' && leaf_path[i] != '[') continue;
    if (schema::fts_column_name(leaf_path.substr(0, i), true) == column) return true;
  }
  return false;
}

// A row's texts, one per column of its table, and whether each has been accounted for.
struct RowTexts {
  std::vector<std::string> texts;
  bool explained = true;
};

// The texts with the engine's separators (those `positions` name) rewritten. A text they do not
// account for keeps every word of it but the separators before the leaves that hold the earlier
// word, and marks the row unexplained.
RowTexts rewrite_named(std::vector<std::string> texts, const std::vector<std::string>& columns,
                       const std::vector<PositionEntry>& positions) {
  RowTexts out{std::move(texts)};
  Leaves all;
  for (const PositionEntry& p : positions) all.push_back(&p);
  std::sort(all.begin(), all.end(),
            [](const auto* a, const auto* b) { return a->start_offset < b->start_offset; });
  const bool whole_text = columns.size() == 1 && columns[0] == "text_content";
  for (size_t c = 0; c < out.texts.size(); ++c) {
    std::string& text = out.texts[c];
    if (text.find(kFormerSeparator) == std::string::npos) continue;
    Leaves leaves;
    if (whole_text) {
      leaves = all;
    } else {
      for (const PositionEntry* p : all)
        if (leaf_of_column(p->leaf_path, columns[c])) leaves.push_back(p);
      // A recursive column with no leaf named: a byte cap the whole text reached first.
      if (leaves.empty() && columns[c].ends_with("_all")) out.explained = false;
    }
    std::optional<std::vector<uint64_t>> at = separators_between(text, leaves, whole_text);
    if (!at) {
      out.explained = false;
      at.emplace();
      if (whole_text) {
        for (const PositionEntry* p : leaves)
          if (p->start_offset >= kWidth && former_at(text, p->start_offset - kWidth))
            at->push_back(p->start_offset - kWidth);
      }
    }
    for (uint64_t offset : *at) text.replace(offset, kWidth, query::kLeafSeparator);
  }
  return out;
}

// ---- The tables.

// How one listed table is rewritten.
struct TableRewrite {
  std::string table;
  std::vector<std::string> columns;  // the text columns, in the table's order
  bool staging = false;
  std::optional<std::string> kind;  // none for a table no registered kind names
  // The table tokenizes with "icu", whose reading of the separator's run changed: a row holding
  // the run is deleted under the earlier reading and inserted again.
  bool icu = false;
  std::optional<fts_extract::PropertyFtsSchema> schema;  // the kind's, for rows rebuilt from nodes
};

// The registered kinds with their schemas, by the name of the kind's table (a hash of the kind's
// bytes is part of it). The registry of table names cannot tell: it holds only the kinds a file
// had when their names were first recorded, and none in a file made since.
using KindsByTable = std::map<std::string, std::pair<std::string, fts_extract::PropertyFtsSchema>>;

base::SqlResult<KindsByTable> kinds_by_table(base::Db& db) {
  TARNEL_ASSIGN_OR_RETURN(schemas, fts_extract::load_fts_property_schemas(db));
  KindsByTable out;
  for (auto& [kind, kind_schema] : schemas)
    out.emplace(schema::fts_kind_table_name(kind), std::make_pair(kind, std::move(kind_schema)));
  return out;
}

base::SqlResult<TableRewrite> describe(base::Db& db, const std::string& table,
                                       const KindsByTable& kinds) {
  TableRewrite out{table};
  if (table == kStaging) {
    out.staging = true;
    out.columns = {"text_content", "columns_json"};
    return out;
  }
  TARNEL_ASSIGN_OR_RETURN(columns, projection::fts_table_text_columns(db, table));
  out.columns = std::move(columns);
  TARNEL_ASSIGN_OR_RETURN(tokenizer, projection::fts_table_tokenizer(db, table));
  const std::string t = tokenizer.value_or("");
  out.icu = t == "icu" || t.starts_with("icu ");
  if (auto it = kinds.find(table); it != kinds.end()) {
    out.kind = it->second.first;
    out.schema = it->second.second;
  }
  return out;
}

// One row of a batch as read.
struct StoredRow {
  int64_t rowid = 0;
  std::string logical_id;
  std::vector<std::string> texts;
  std::string positions_blob;  // staged rows
};

bool holds(const std::vector<std::string>& texts, std::string_view word) {
  return std::any_of(texts.begin(), texts.end(),
                     [&](const std::string& t) { return t.find(word) != std::string::npos; });
}

// Reads one row by rowid when it holds the earlier word, or on an "icu" table the separator's
// run: the statement `read_row` prepares, bound to ?1 = the rowid.
base::SqlResult<base::Stmt> prepare_row_read(base::Db& db, const TableRewrite& t) {
  std::string select = t.staging ? "node_logical_id, positions_blob" : "node_logical_id, NULL";
  std::string holds_sql;
  for (const std::string& c : t.columns) {
    const std::string column = base::quote_ident(c);
    select += ", " + column;
    holds_sql += (holds_sql.empty() ? "" : " OR ") + std::string("instr(") + column + ", ?2) > 0";
    if (t.icu) holds_sql += " OR instr(" + column + ", ?3) > 0";
  }
  TARNEL_ASSIGN_OR_RETURN(st,
                          db.prepare("SELECT " + select + " FROM " + base::quote_ident(t.table) +
                                     " WHERE rowid = ?1 AND (" + holds_sql + ")"));
  TARNEL_TRY(st.bind_text(2, kFormerSeparator));
  if (t.icu) TARNEL_TRY(st.bind_text(3, query::kLeafSeparatorWord));
  return st;
}

base::SqlResult<std::optional<StoredRow>> read_row(base::Stmt& st, const TableRewrite& t,
                                                   int64_t rowid) {
  st.reset();
  TARNEL_TRY(st.bind_int(1, rowid));
  TARNEL_ASSIGN_OR_RETURN(found, st.step());
  if (!found) return std::optional<StoredRow>();
  StoredRow r{rowid, st.column_text(0)};
  if (t.staging) r.positions_blob = st.column_blob(1);
  for (size_t c = 0; c < t.columns.size(); ++c)
    r.texts.push_back(st.column_text(static_cast<int>(c) + 2));
  st.reset();
  return std::optional<StoredRow>(std::move(r));
}

// The rowids after `after`, in order, at most `limit`.
base::SqlResult<std::vector<int64_t>> next_rowids(base::Db& db, const std::string& table,
                                                  int64_t after, size_t limit) {
  TARNEL_ASSIGN_OR_RETURN(st, db.prepare("SELECT rowid FROM " + base::quote_ident(table) +
                                         " WHERE rowid > ?1 ORDER BY rowid LIMIT ?2"));
  TARNEL_TRY(st.bind(after, static_cast<int64_t>(limit)));
  std::vector<int64_t> out;
  for (;;) {
    TARNEL_ASSIGN_OR_RETURN(row, st.step());
    if (!row) break;
    out.push_back(st.column_int(0));
  }
  return out;
}

base::SqlResult<std::vector<PositionEntry>> position_rows(base::Db& db, const TableRewrite& t,
                                                          std::string_view logical_id) {
  TARNEL_ASSIGN_OR_RETURN(
      st, db.prepare_cached(
              "SELECT start_offset, end_offset, leaf_path FROM fts_node_property_positions "
              "WHERE node_logical_id = ?1 AND (?2 IS NULL OR kind = ?2)"));
  TARNEL_TRY(st.bind(logical_id, t.kind));
  std::vector<PositionEntry> out;
  for (;;) {
    TARNEL_ASSIGN_OR_RETURN(row, st.step());
    if (!row) break;
    const int64_t start = st.column_int(0);
    const int64_t end = st.column_int(1);
    if (start < 0 || end < 0) continue;
    out.push_back(
        PositionEntry{st.column_text(2), static_cast<uint64_t>(start), static_cast<uint64_t>(end)});
  }
  return out;
}

// What this release writes for the node: its texts in the table's columns and its positions; or
// nullopt when the node has no live version, its kind no schema, it yields no text, or the
// schema's columns are not the table's.
struct NodeRow {
  std::vector<std::string> texts;
  std::vector<PositionEntry> positions;
};

base::SqlResult<std::optional<NodeRow>> node_row(base::Db& db, const TableRewrite& t,
                                                 std::string_view logical_id) {
  if (!t.schema) return std::optional<NodeRow>();
  TARNEL_ASSIGN_OR_RETURN(properties, active_node_properties(db, logical_id));
  if (!properties) return std::optional<NodeRow>();
  const json::Value value = fts_extract::parse_properties(*properties);
  fts_extract::PropertyFtsExtraction extracted =
      fts_extract::extract_property_fts(value, *t.schema);
  if (!extracted.text) return std::optional<NodeRow>();
  NodeRow out{{}, std::move(extracted.positions)};
  if (t.columns.size() == 1 && t.columns[0] == "text_content" && !t.schema->has_weights()) {
    out.texts.push_back(std::move(*extracted.text));
    return std::optional<NodeRow>(std::move(out));
  }
  std::map<std::string, std::string> by_column;
  for (auto& [name, text] : fts_extract::extract_property_fts_columns(value, *t.schema))
    by_column[name] = std::move(text);
  if (by_column.size() != t.columns.size()) return std::optional<NodeRow>();
  for (const std::string& c : t.columns) {
    auto it = by_column.find(c);
    if (it == by_column.end()) return std::optional<NodeRow>();
    out.texts.push_back(std::move(it->second));
  }
  return std::optional<NodeRow>(std::move(out));
}

base::SqlStatus replace_positions(base::Db& db, const TableRewrite& t, std::string_view logical_id,
                                  const std::vector<PositionEntry>& positions) {
  TARNEL_ASSIGN_OR_RETURN(
      drop,
      db.prepare_cached(
          "DELETE FROM fts_node_property_positions WHERE node_logical_id = ?1 AND kind = ?2"));
  TARNEL_TRY(drop.bind(logical_id, *t.kind));
  TARNEL_TRY(drop.run());
  TARNEL_ASSIGN_OR_RETURN(insert, db.prepare_cached(projection::kInsertPositionSql));
  return projection::insert_position_rows(insert, logical_id, *t.kind, positions);
}

// The staged row's per-column texts (columns_json) with the separators its staged positions name.
std::string rewrite_staged_columns(const std::string& columns_json,
                                   const std::vector<PositionEntry>& positions) {
  auto parsed = json::read<json::Value>(columns_json);
  if (!parsed.ok() || parsed->kind() != json::Value::Kind::Object) return columns_json;
  std::vector<std::string> names;
  std::vector<std::string> texts;
  for (const auto& [name, value] : parsed->members()) {
    if (value.kind() != json::Value::Kind::String) return columns_json;
    names.push_back(name);
    texts.push_back(value.as_string());
  }
  RowTexts rewritten = rewrite_named(std::move(texts), names, positions);
  std::vector<std::pair<std::string, std::string>> columns;
  for (size_t i = 0; i < names.size(); ++i)
    columns.emplace_back(std::move(names[i]), std::move(rewritten.texts[i]));
  return projection::staged_columns_json(columns);
}

// Statements that write a row back: by an UPDATE, or (a row whose words the tokenizer now reads
// differently) by a DELETE under the earlier reading and an INSERT of the same rowid.
struct RowWriters {
  base::Stmt update;
  base::Stmt remove;
  base::Stmt insert;
};

base::SqlResult<RowWriters> row_writers(base::Db& db, const TableRewrite& t) {
  const std::string table = base::quote_ident(t.table);
  std::string set;
  std::string names;
  std::string values;
  for (size_t c = 0; c < t.columns.size(); ++c) {
    const std::string column = base::quote_ident(t.columns[c]);
    const std::string param = "?" + std::to_string(c + 3);
    set += (c ? ", " : "") + column + " = " + param;
    names += ", " + column;
    values += ", " + param;
  }
  TARNEL_ASSIGN_OR_RETURN(update,
                          db.prepare("UPDATE " + table + " SET " + set + " WHERE rowid = ?1"));
  if (t.staging) return RowWriters{std::move(update), {}, {}};
  TARNEL_ASSIGN_OR_RETURN(remove, db.prepare("DELETE FROM " + table + " WHERE rowid = ?1"));
  TARNEL_ASSIGN_OR_RETURN(insert, db.prepare("INSERT INTO " + table + " (rowid, node_logical_id" +
                                             names + ") VALUES (?1, ?2" + values + ")"));
  return RowWriters{std::move(update), std::move(remove), std::move(insert)};
}

base::SqlStatus bind_row(base::Stmt& st, const StoredRow& row,
                         const std::vector<std::string>& texts) {
  st.reset();
  TARNEL_TRY(st.bind_int(1, row.rowid));
  if (sqlite3_bind_parameter_count(st.raw()) >= 2) TARNEL_TRY(st.bind_text(2, row.logical_id));
  for (size_t c = 0; c < texts.size(); ++c)
    TARNEL_TRY(st.bind_text(static_cast<int>(c) + 3, texts[c]));
  return {};
}

// Rewrites one row. Returns whether it changed.
base::SqlResult<bool> rewrite_row(base::Db& db, const TableRewrite& t, RowWriters& writers,
                                  const StoredRow& row) {
  if (t.staging) {
    const std::vector<PositionEntry> positions =
        projection::parse_staged_positions(row.positions_blob);
    std::vector<std::string> texts = {
        rewrite_named({row.texts[0]}, {"text_content"}, positions).texts[0],
        row.texts[1].empty() ? row.texts[1] : rewrite_staged_columns(row.texts[1], positions)};
    if (texts == row.texts) return false;
    TARNEL_TRY(bind_row(writers.update, row, texts));
    TARNEL_TRY(writers.update.run());
    return true;
  }
  TARNEL_ASSIGN_OR_RETURN(positions, position_rows(db, t, row.logical_id));
  RowTexts rewritten = rewrite_named(row.texts, t.columns, positions);
  const bool reread = t.icu && holds(row.texts, query::kLeafSeparatorWord);
  // The node tells what the position rows cannot, and the row whose words the tokenizer now
  // reads differently is written again from it.
  if (!rewritten.explained || reread) {
    TARNEL_ASSIGN_OR_RETURN(from_node, node_row(db, t, row.logical_id));
    if (from_node) {
      rewritten.texts = std::move(from_node->texts);
      TARNEL_TRY(replace_positions(db, t, row.logical_id, from_node->positions));
    }
  }
  if (reread) {
    {
      EarlierIcuReading earlier;
      TARNEL_TRY(bind_row(writers.remove, row, {}));
      TARNEL_TRY(writers.remove.run());
    }
    TARNEL_TRY(bind_row(writers.insert, row, rewritten.texts));
    TARNEL_TRY(writers.insert.run());
    return true;
  }
  if (rewritten.texts == row.texts) return false;
  TARNEL_TRY(bind_row(writers.update, row, rewritten.texts));
  TARNEL_TRY(writers.update.run());
  return true;
}

// Rewrites `p.table` batch by batch; the rows rewritten are added to `rewritten`. A batch ends
// after `batch_rows` rows or once the texts it rewrote reach kBatchBytes, whichever comes first,
// since what it writes to the log grows with the text, the more so on a trigram table. Logs once
// per open (`announced`), after the first batch that rewrote rows. A property table stays listed,
// marked kRowsDone, until its index is merged.
base::SqlStatus rewrite_rows(base::Db& db, Pending& p, const KindsByTable& kinds, size_t batch_rows,
                             int64_t& rewritten, bool& announced) {
  TARNEL_ASSIGN_OR_RETURN(t, describe(db, p.table, kinds));
  for (;;) {
    TARNEL_ASSIGN_OR_RETURN(tx, base::Transaction::begin(db));
    int64_t through = kRowsDone;
    bool more = false;
    if (!t.columns.empty()) {
      TARNEL_ASSIGN_OR_RETURN(rowids, next_rowids(db, p.table, p.done_through, batch_rows));
      more = rowids.size() == batch_rows;
      TARNEL_ASSIGN_OR_RETURN(reader, prepare_row_read(db, t));
      std::optional<RowWriters> writers;
      size_t bytes = 0;
      for (size_t i = 0; i < rowids.size(); ++i) {
        through = rowids[i];
        TARNEL_ASSIGN_OR_RETURN(row, read_row(reader, t, rowids[i]));
        if (!row) continue;
        if (!writers) {
          TARNEL_ASSIGN_OR_RETURN(made, row_writers(db, t));
          writers.emplace(std::move(made));
        }
        TARNEL_ASSIGN_OR_RETURN(changed, rewrite_row(db, t, *writers, *row));
        rewritten += changed ? 1 : 0;
        for (const std::string& text : row->texts) bytes += text.size();
        if (bytes >= kBatchBytes && i + 1 < rowids.size()) {
          more = true;
          break;
        }
      }
      if (!more) through = kRowsDone;
    }
    if (!more && t.staging) {
      TARNEL_TRY(forget(db, p.table));
    } else {
      TARNEL_TRY(record_done_through(db, p.table, through));
    }
    TARNEL_TRY(tx.commit());
    if (rewritten > 0 && !announced) {
      log::info(log_target::kProjection, "rewriting leaf separators",
                {{"table", p.table}, {"first_batch_rows", static_cast<long long>(rewritten)}});
      announced = true;
    }
    p.done_through = through;
    if (!more) return {};
  }
}

// Merges the segments of a rewritten table's index, kMergePages pages a transaction, until one
// is left: each rewritten row left its earlier words in the older segments beside the markers
// that delete them, about doubling the index, until segments holding both are merged. FTS5 keeps
// how far a merge got in the index itself, so a merge cut short goes on at the next open.
base::SqlStatus merge_index(base::Db& db, const std::string& table) {
  const std::string merge = "INSERT INTO " + base::quote_ident(table) + " (" +
                            base::quote_ident(table) + ", rank) VALUES ('merge', -" +
                            std::to_string(kMergePages) + ")";
  for (;;) {
    TARNEL_ASSIGN_OR_RETURN(tx, base::Transaction::begin(db));
    const int64_t before = sqlite3_total_changes64(db.raw());
    TARNEL_TRY(db.exec(merge));
    // A step that found nothing to merge changes fewer than two rows of the index.
    const bool merged = sqlite3_total_changes64(db.raw()) - before >= 2;
    if (!merged) TARNEL_TRY(forget(db, table));
    TARNEL_TRY(tx.commit());
    if (!merged) return {};
  }
}

}  // namespace

EngineStatus finish_rewrite(base::Db& db, size_t batch_rows) {
  TARNEL_ASSIGN_OR_RETURN(pending, pending_tables(db));
  if (pending.empty()) return {};
  // Read once for every table: a file of thousands of kinds lists thousands of tables.
  TARNEL_ASSIGN_OR_RETURN(kinds, kinds_by_table(db));
  int64_t rewritten = 0;
  bool announced = false;
  for (Pending& p : pending) {
    TARNEL_ASSIGN_OR_RETURN(exists, db.has_table(p.table));
    if (!exists) {
      TARNEL_ASSIGN_OR_RETURN(tx, base::Transaction::begin(db));
      TARNEL_TRY(forget(db, p.table));
      TARNEL_TRY(tx.commit());
      continue;
    }
    if (p.done_through != kRowsDone)
      TARNEL_TRY(rewrite_rows(db, p, kinds, std::max<size_t>(batch_rows, 1), rewritten, announced));
    if (p.table != kStaging) TARNEL_TRY(merge_index(db, p.table));
  }
  if (rewritten > 0) {
    log::info(log_target::kProjection, "leaf separators rewritten",
              {{"tables", static_cast<long long>(pending.size())},
               {"rows", static_cast<long long>(rewritten)}});
  }
  return {};
}

}  // namespace tarnel::engine::leaf_separators
