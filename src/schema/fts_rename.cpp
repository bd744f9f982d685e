#include "schema/fts_rename.h"

#include <array>
#include <cctype>
#include <optional>
#include <vector>

namespace tarnel::schema {

namespace {

// The tables FTS5 keeps beside a table, by the ends of their names.
constexpr std::array<std::string_view, 5> kShadowSuffixes = {"_data", "_idx", "_content",
                                                             "_docsize", "_config"};

base::SqliteError corrupt(std::string message) {
  return base::SqliteError{SQLITE_CORRUPT, std::move(message)};
}

// A name as written at `at` in a statement: quoted ('...', "...", `...` or [...], a doubled quote
// standing for one) or bare; nullopt when there is none.
struct WrittenName {
  std::string name;
  size_t end = 0;  // just past it
};

std::optional<WrittenName> written_name_at(std::string_view sql, size_t at) {
  if (at >= sql.size()) return std::nullopt;
  const char open = sql[at];
  if (open == '\'' || open == '"' || open == '`' || open == '[') {
    const char close = open == '[' ? ']' : open;
    WrittenName out;
    for (size_t i = at + 1; i < sql.size(); ++i) {
      if (sql[i] != close) {
        out.name += sql[i];
        continue;
      }
      if (close != ']' && i + 1 < sql.size() && sql[i + 1] == close) {
        out.name += close;
        ++i;
        continue;
      }
      out.end = i + 1;
      return out;
    }
    return std::nullopt;
  }
  size_t end = at;
  while (end < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[end])) ||
                              sql[end] == '_' || static_cast<unsigned char>(sql[end]) >= 0x80))
    ++end;
  if (end == at) return std::nullopt;
  return WrittenName{std::string(sql.substr(at, end - at)), end};
}

bool starts_with_word(std::string_view sql, std::string_view words) {
  if (sql.size() < words.size()) return false;
  for (size_t i = 0; i < words.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(sql[i])) != words[i]) return false;
  }
  return true;
}

// `sql` ("<create> <name> ...") with the name replaced by `name`, quoted; when `expected` is
// given, the name written must be it.
base::SqlResult<std::string> statement_named(std::string_view sql, std::string_view create,
                                             std::optional<std::string_view> expected,
                                             std::string_view name) {
  std::optional<WrittenName> written;
  if (starts_with_word(sql, create)) written = written_name_at(sql, create.size());
  if (!written || (expected && written->name != *expected)) {
    return base::err(corrupt("unexpected statement for a full-text table: " + std::string(sql)));
  }
  return std::string(create) + base::quote_ident(name) + std::string(sql.substr(written->end));
}

// An entry of sqlite_master, as read and as it is to be.
struct Entry {
  int64_t rowid = 0;
  std::string name;
  std::string table;
  std::optional<std::string> sql;
};

}  // namespace

base::SqlResult<std::string> virtual_table_statement_named(std::string_view sql,
                                                           std::string_view name) {
  return statement_named(sql, "CREATE VIRTUAL TABLE ", std::nullopt, name);
}

base::SqlStatus rename_fts_table(base::Db& db, std::string_view from, std::string_view to) {
  std::vector<std::string> tables = {std::string(from)};
  for (std::string_view suffix : kShadowSuffixes)
    tables.push_back(std::string(from).append(suffix));
  std::vector<Entry> entries;
  {
    TARNEL_ASSIGN_OR_RETURN(st, db.prepare("SELECT rowid, type, name, tbl_name, sql FROM "
                                           "sqlite_master WHERE tbl_name IN (?1, ?2, ?3, ?4, ?5, "
                                           "?6)"));
    for (size_t i = 0; i < tables.size(); ++i)
      TARNEL_TRY(st.bind_text(static_cast<int>(i + 1), tables[i]));
    size_t tables_found = 0;
    while (true) {
      TARNEL_ASSIGN_OR_RETURN(row, st.step());
      if (!row) break;
      const std::string type = st.column_text(1);
      const std::string name = st.column_text(2);
      const std::string table = st.column_text(3);
      const std::string renamed_table = std::string(to) + table.substr(from.size());
      Entry entry{st.column_int(0), name, renamed_table, st.column_opt_text(4)};
      if (type == "trigger") {
        return base::err(base::SqliteError{
            SQLITE_CONSTRAINT, "a trigger sits on " + table + ", which is to be renamed"});
      }
      if (type == "table" && name == table && entry.sql) {
        entry.name = renamed_table;
        TARNEL_ASSIGN_OR_RETURN(
            sql, name == from
                     ? statement_named(*entry.sql, "CREATE VIRTUAL TABLE ", name, renamed_table)
                     : statement_named(*entry.sql, "CREATE TABLE ", name, renamed_table));
        entry.sql = std::move(sql);
        ++tables_found;
      } else {
        return base::err(corrupt("unexpected entry " + name + " of full-text table " + table));
      }
      entries.push_back(std::move(entry));
    }
    if (tables_found != tables.size()) {
      return base::err(
          corrupt("full-text table " + std::string(from) + " lacks tables of its own"));
    }
  }
  TARNEL_ASSIGN_OR_RETURN(version, db.query_int("PRAGMA schema_version"));

  // The entries are writable only meanwhile; RESET turns that off again and drops the schema the
  // connection keeps, which its next statement reads anew, renamed.
  TARNEL_TRY(db.exec("PRAGMA writable_schema = ON"));
  struct Writable {
    base::Db& db;
    bool reset = false;
    ~Writable() {
      if (!reset) (void)db.exec("PRAGMA writable_schema = RESET");
    }
  } writable{db};
  {
    TARNEL_ASSIGN_OR_RETURN(
        st, db.prepare("UPDATE sqlite_master SET name = ?1, tbl_name = ?2, sql = ?3 WHERE "
                       "rowid = ?4"));
    for (const Entry& entry : entries) {
      st.reset();
      TARNEL_TRY(st.bind_text(1, entry.name));
      TARNEL_TRY(st.bind_text(2, entry.table));
      TARNEL_TRY(st.bind_opt_text(3, entry.sql));
      TARNEL_TRY(st.bind_int(4, entry.rowid));
      TARNEL_TRY(st.run());
    }
  }
  // A new schema version, as every change of the schema makes: other connections then read it
  // anew.
  TARNEL_TRY(db.exec("PRAGMA schema_version = " + std::to_string(version.value_or(0) + 1)));
  writable.reset = true;
  return db.exec("PRAGMA writable_schema = RESET");
}

}  // namespace tarnel::schema
