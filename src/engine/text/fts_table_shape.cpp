/*
 * Reads back and creates the per-kind property FTS5 tables. The tokenizer is recovered by
 * lower-casing a table's CREATE statement from sqlite_master with ICU and parsing the quoted
 * literal after the first "tokenize" and "=". The columns come from the table's column list minus
 * node_logical_id. A shape pairs that tokenizer with sorted column names, so the desired and the
 * existing shape compare with plain equality. Creation checks the tokenizer text, then runs the
 * DROP and the CREATE DDL in a single exec.
 */
#include "engine/text/fts_table_shape.h"

#include <unicode/ucasemap.h>

#include <algorithm>

#include "engine/text/fts_profile.h"
#include "schema/fts_keys.h"
#include "schema/names.h"
#include "schema/repairs.h"

namespace tarnel::engine::projection {

namespace {

// Unicode lower case of UTF-8 text; the text unchanged when ICU cannot do it.
std::string lower_case(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  // An empty locale string selects ICU's root casing rules.
  UCaseMap* map = ucasemap_open("", 0, &status);
  if (U_FAILURE(status)) return text;
  // Lower-casing UTF-8 can lengthen the text, so the buffer gets three times the input plus slack;
  // if it is still too small, ICU reports a failure and the input comes back unchanged.
  std::string out(text.size() * 3 + 4, '\0');
  const int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()),
                                         text.data(), static_cast<int32_t>(text.size()), &status);
  ucasemap_close(map);
  if (U_FAILURE(status)) return text;
  // n is the byte length ICU wrote, so the unused padding is cut off.
  out.resize(static_cast<size_t>(n));
  return out;
}

// The tokenizer of a lower-cased CREATE statement: the SQL string literal after the first
// "tokenize" and its "="; empty when there is none or it is not closed.
std::string tokenizer_of(const std::string& sql) {
  // The search runs on already lower-cased SQL and takes the first occurrence anywhere in the
  // statement.
  const size_t key = sql.find("tokenize");
  if (key == std::string::npos) return {};
  size_t i = sql.find('=', key);
  if (i == std::string::npos) return {};
  ++i;
  // Only space, tab, newline and carriage return are skipped between "=" and the literal; any
  // other character there yields the empty text.
  while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\n' || sql[i] == '\r'))
    ++i;
  if (i >= sql.size() || sql[i] != '\'') return {};
  std::string out;
  for (++i; i < sql.size(); ++i) {
    if (sql[i] != '\'') {
      out += sql[i];
    } else if (i + 1 < sql.size() && sql[i + 1] == '\'') {
      out += '\'';
      ++i;
    } else {
      return out;
    }
  }
  return {};  // not closed
}

}  // namespace

base::SqlResult<bool> property_fts_table_exists(base::Db& db, std::string_view kind) {
  return db.has_virtual_table(schema::fts_kind_table_name(kind));
}

base::SqlResult<std::vector<std::string>> fts_table_text_columns(base::Db& db,
                                                                 std::string_view table) {
  TARNEL_ASSIGN_OR_RETURN(columns, schema::column_names(db, table));
  // std::erase removes every node_logical_id entry and leaves the text columns in their declared
  // order.
  std::erase(columns, std::string("node_logical_id"));
  return columns;
}

std::vector<std::string> weighted_column_names(
    const std::vector<fts_extract::PropertyPathEntry>& entries) {
  std::vector<std::string> names;
  // Per-path columns appear only when at least one entry has a weight; otherwise the empty list
  // stands for the single text_content column.
  const bool weighted = std::any_of(entries.begin(), entries.end(),
                                    [](const auto& e) { return e.weight.has_value(); });
  if (!weighted) return names;
  for (const auto& e : entries)
    names.push_back(schema::fts_column_name(e.path, e.mode == fts_extract::PathMode::Recursive));
  return names;
}

FtsTableShape desired_fts_shape(const std::vector<fts_extract::PropertyPathEntry>& entries,
                                std::string_view tokenizer) {
  FtsTableShape shape{std::string(tokenizer), weighted_column_names(entries)};
  if (shape.columns.empty()) shape.columns.push_back("text_content");
  // The columns are sorted so that declaration order does not affect equality;
  // fts_kind_table_shape sorts the columns it reads the same way.
  std::sort(shape.columns.begin(), shape.columns.end());
  return shape;
}

base::SqlResult<std::optional<std::string>> fts_table_tokenizer(base::Db& db,
                                                                std::string_view table) {
  TARNEL_ASSIGN_OR_RETURN(st, db.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND "
                                         "name = ?1 AND sql LIKE 'CREATE VIRTUAL TABLE%'"));
  TARNEL_TRY(st.bind_text(1, table));
  TARNEL_ASSIGN_OR_RETURN(found, st.step());
  // No row, or a NULL sql, means there is no virtual table of that name; this gives nullopt, which
  // is distinct from a table that has no tokenize clause.
  if (!found || st.is_null(0)) return std::optional<std::string>();
  return std::optional<std::string>(tokenizer_of(lower_case(st.column_text(0))));
}

base::SqlResult<std::unordered_map<std::string, std::string>> fts_table_tokenizers(base::Db& db) {
  // The condition on `sql` leaves out the plain shadow tables FTS5 keeps beside each table.
  TARNEL_ASSIGN_OR_RETURN(st, db.prepare_cached("SELECT name, sql FROM sqlite_master WHERE type = "
                                                "'table' AND name LIKE 'fts_props_%' AND sql LIKE "
                                                "'CREATE VIRTUAL TABLE%'"));
  std::unordered_map<std::string, std::string> out;
  while (true) {
    TARNEL_ASSIGN_OR_RETURN(found, st.step());
    if (!found) return out;
    // Each CREATE text is lower-cased and parsed the same way fts_table_tokenizer does it, so both
    // functions report the same text for a given table.
    out.emplace(st.column_text(0), tokenizer_of(lower_case(st.column_text(1))));
  }
}

base::SqlResult<std::optional<FtsTableShape>> fts_kind_table_shape(base::Db& db,
                                                                   std::string_view kind) {
  const std::string table = schema::fts_kind_table_name(kind);
  FtsTableShape shape;
  {
    TARNEL_ASSIGN_OR_RETURN(tokenizer, fts_table_tokenizer(db, table));
    // With no virtual table under the kind's name there is no shape, and the columns are not read.
    if (!tokenizer) return std::optional<FtsTableShape>();
    shape.tokenizer = std::move(*tokenizer);
  }
  TARNEL_ASSIGN_OR_RETURN(columns, fts_table_text_columns(db, table));
  shape.columns = std::move(columns);
  // The columns are sorted to match desired_fts_shape, so shape_compatible can compare with
  // operator==.
  std::sort(shape.columns.begin(), shape.columns.end());
  return std::optional<FtsTableShape>(std::move(shape));
}

bool shape_compatible(const FtsTableShape& current, const FtsTableShape& desired) {
  // Member-wise equality with no normalisation: the stored tokenizer comes back lower-cased, so
  // desired text matches only in that same form.
  return current == desired;
}

namespace {

// Unlike weighted_column_names, this gives one column per entry whether or not any entry has a
// weight; the DDL builders receive the list as is.
std::vector<std::string> entry_columns(const std::vector<fts_extract::PropertyPathEntry>& entries) {
  std::vector<std::string> columns;
  for (const auto& e : entries)
    columns.push_back(schema::fts_column_name(e.path, e.mode == fts_extract::PathMode::Recursive));
  return columns;
}

}  // namespace

EngineStatus create_or_replace_fts_kind_table(
    base::Db& db, std::string_view kind, const std::vector<fts_extract::PropertyPathEntry>& entries,
    std::string_view tokenizer) {
  // The tokenizer is checked before any SQL runs, so a rejected tokenizer leaves the existing
  // table untouched.
  TARNEL_TRY(check_tokenizer_text(tokenizer));
  const std::string table = schema::fts_kind_table_name(kind);
  // The DROP and the CREATE go in one exec string; kind tables use the guarded DDL, while the
  // named variant below uses the plain one.
  TARNEL_TRY(
      db.exec("DROP TABLE IF EXISTS " + base::quote_ident(table) + "; " +
              schema::guarded_property_fts_table_ddl(table, entry_columns(entries), tokenizer)));
  return {};
}

EngineStatus create_or_replace_fts_table_named(
    base::Db& db, std::string_view table,
    const std::vector<fts_extract::PropertyPathEntry>& entries, std::string_view tokenizer) {
  TARNEL_TRY(check_tokenizer_text(tokenizer));
  TARNEL_TRY(db.exec("DROP TABLE IF EXISTS " + base::quote_ident(table) + "; " +
                     schema::fts_property_table_ddl(table, entry_columns(entries), tokenizer)));
  return {};
}

}  // namespace tarnel::engine::projection
