// Renaming a full-text table with its five tables by editing their entries of the schema: the
// schema and the rows end as ALTER TABLE ... RENAME leaves them, other connections follow, a
// rollback undoes it, and a table it cannot rename is refused with nothing changed.
#include "schema/fts_rename.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace tarnel::schema {
namespace {

using testing::exec_ok;
using testing::open_rw;
using testing::rows;
using testing::scalar;
using testing::ScratchDir;

// A full-text table named `name` in the layout of a weighted kind, with two rows.
void make_table(base::Db& db, const std::string& name) {
  exec_ok(db, "CREATE VIRTUAL TABLE " + base::quote_ident(name) +
                  " USING fts5(node_logical_id UNINDEXED, \"title\", tokenize='trigram')");
  exec_ok(db, "INSERT INTO " + base::quote_ident(name) +
                  " (rowid, node_logical_id, title) VALUES (7, 'n7', 'alpha beta'), "
                  "(9, 'n9', 'gamma alpha')");
}

// The table's entries of the schema, in rowid order, with `name` written as NAME.
std::vector<std::string> entries_of(base::Db& db, const std::string& name) {
  std::vector<std::string> out;
  for (std::string row : rows(db,
                              "SELECT type || '|' || name || '|' || tbl_name || '|' || "
                              "coalesce(sql, 'NULL') FROM sqlite_master WHERE tbl_name LIKE '" +
                                  name + "%' ORDER BY rowid")) {
    for (size_t at; (at = row.find(name)) != std::string::npos;)
      row.replace(at, name.size(), "NAME");
    out.push_back(row);
  }
  return out;
}

std::vector<std::string> matches(base::Db& db, const std::string& table, const std::string& text) {
  return rows(db, "SELECT rowid || ':' || title FROM " + base::quote_ident(table) + " WHERE " +
                      base::quote_ident(table) + " MATCH '" + text + "' ORDER BY rowid");
}

TEST(FtsRenameTest, LeavesWhatAlterTableRenameLeavesAndOtherConnectionsFollow) {
  ScratchDir dir;
  const std::string path = dir.file("rename.db");
  base::Db db = open_rw(path);
  exec_ok(db, "PRAGMA journal_mode = WAL");
  make_table(db, "built");
  make_table(db, "twin");
  make_table(db, "fts_props_other");
  exec_ok(db,
          "CREATE TRIGGER other_guard AFTER INSERT ON fts_props_other_docsize BEGIN SELECT 1; END");
  const std::vector<std::string> others_before = entries_of(db, "fts_props_other");
  base::Db reader = open_rw(path);
  EXPECT_EQ(matches(reader, "built", "alpha"),
            (std::vector<std::string>{"7:alpha beta", "9:gamma alpha"}));

  exec_ok(db, "BEGIN IMMEDIATE");
  auto renamed = rename_fts_table(db, "built", "fts_props_doc");
  ASSERT_TRUE(renamed.ok()) << renamed.error().message;
  exec_ok(db,
          "INSERT INTO fts_props_doc (rowid, node_logical_id, title) VALUES (8, 'n8', 'alphabet')");
  exec_ok(db, "COMMIT");
  exec_ok(db, "ALTER TABLE twin RENAME TO fts_props_twin");

  EXPECT_EQ(entries_of(db, "fts_props_doc"), entries_of(db, "fts_props_twin"));
  EXPECT_EQ(entries_of(db, "fts_props_doc").size(), 6u);
  EXPECT_EQ(entries_of(db, "fts_props_other"), others_before);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_master WHERE tbl_name LIKE 'built%'"), "0");
  EXPECT_EQ(scalar(db, "PRAGMA writable_schema"), "0");
  EXPECT_EQ(scalar(db, "PRAGMA integrity_check"), "ok");
  exec_ok(db, "INSERT INTO fts_props_doc (fts_props_doc) VALUES ('integrity-check')");
  const std::vector<std::string> found = {"7:alpha beta", "8:alphabet", "9:gamma alpha"};
  EXPECT_EQ(matches(db, "fts_props_doc", "alpha"), found);
  EXPECT_EQ(matches(reader, "fts_props_doc", "alpha"), found);
  EXPECT_FALSE(reader.exec("SELECT * FROM built").ok());
  base::Db fresh = open_rw(path);
  EXPECT_EQ(matches(fresh, "fts_props_doc", "alpha"), found);
}

TEST(FtsRenameTest, ARollbackUndoesIt) {
  ScratchDir dir;
  base::Db db = open_rw(dir.file("rename.db"));
  make_table(db, "built");
  const std::vector<std::string> before = entries_of(db, "built");
  exec_ok(db, "BEGIN IMMEDIATE");
  auto renamed = rename_fts_table(db, "built", "fts_props_doc");
  ASSERT_TRUE(renamed.ok()) << renamed.error().message;
  EXPECT_EQ(matches(db, "fts_props_doc", "beta"), (std::vector<std::string>{"7:alpha beta"}));
  exec_ok(db, "ROLLBACK");
  EXPECT_EQ(entries_of(db, "built"), before);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'fts_props_doc%'"), "0");
  EXPECT_EQ(matches(db, "built", "beta"), (std::vector<std::string>{"7:alpha beta"}));
  EXPECT_EQ(scalar(db, "PRAGMA integrity_check"), "ok");
}

// A table with a trigger on one of its tables (whose statement names it), or one without the
// tables FTS5 keeps beside it, is refused before anything is edited.
TEST(FtsRenameTest, RefusesWhatItCannotRenameAndChangesNothing) {
  struct Case {
    std::string name;
    std::string setup;
    int code;
  } cases[] = {
      {"a trigger on the docsize table",
       "CREATE TRIGGER guard AFTER INSERT ON built_docsize BEGIN SELECT 1; END", SQLITE_CONSTRAINT},
      {"a shadow table gone", "DROP TABLE built_config", SQLITE_CORRUPT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    base::Db db = open_rw(dir.file("rename.db"));
    make_table(db, "built");
    exec_ok(db, c.setup);
    const std::vector<std::string> before = entries_of(db, "built");
    const std::string version = scalar(db, "PRAGMA schema_version");
    exec_ok(db, "BEGIN IMMEDIATE");
    auto renamed = rename_fts_table(db, "built", "fts_props_doc");
    ASSERT_FALSE(renamed.ok());
    EXPECT_EQ(renamed.error().code, c.code) << renamed.error().message;
    exec_ok(db, "COMMIT");
    EXPECT_EQ(entries_of(db, "built"), before);
    EXPECT_EQ(scalar(db, "PRAGMA schema_version"), version);
    EXPECT_EQ(scalar(db, "PRAGMA writable_schema"), "0");
  }
}

}  // namespace
}  // namespace tarnel::schema
