/*
 * Checks the naming functions against fixed tables of expected output: kind names to slugs and to
 * hashed and legacy table names for both facets, and JSON paths to FTS column names. The last test
 * runs the generated DDL and an insert on an in-memory database, showing that keyword and digit
 * column names work once quoted.
 */
#include "schema/names.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace tarnel::schema::testing {
namespace {

// Builds a string of n copies of c, used for the length-cap cases.
std::string rep(char c, size_t n) {
  return std::string(n, c);
}

// Names that slug alike, such as Notes and notes, still get different hashed names through their
// suffixes, while their legacy names are the same.
TEST(NamesTest, KindTableNames) {
  struct Case {
    std::string kind;
    std::string slug;
    std::string fts;
    std::string vec;
    std::string legacy_fts;
    std::string legacy_vec;
  };
  const Case cases[] = {
      {"Document", "document", "fts_props_document_d6bd8c0aee", "vec_document_d6bd8c0aee",
       "fts_props_document", "vec_document"},
      {"Meeting Notes/2024", "meeting_notes_2024", "fts_props_meeting_notes_2024_9766585e0b",
       "vec_meeting_notes_2024_9766585e0b", "fts_props_meeting_notes_2024",
       "vec_meeting_notes_2024"},
      // Runs of other characters, the non-ASCII ñ among them, become one "_" each; the outer
      // ones are trimmed.
      {"  \xC2\xA1Hola, Se\xC3\xB1or!  ", "hola_se_or", "fts_props_hola_se_or_4d29050560",
       "vec_hola_se_or_4d29050560", "fts_props_hola_se_or", "vec_hola_se_or"},
      {"***", "kind", "fts_props_kind_596f4162a5", "vec_kind_596f4162a5", "fts_props_kind",
       "vec_kind"},
      {"", "kind", "fts_props_kind_e3b0c44298", "vec_kind_e3b0c44298", "fts_props_kind",
       "vec_kind"},
      {"*", "kind", "fts_props_kind_684888c0eb", "vec_kind_684888c0eb", "fts_props_kind",
       "vec_kind"},
      // Same slug, different names.
      {"Notes", "notes", "fts_props_notes_8a7525b149", "vec_notes_8a7525b149", "fts_props_notes",
       "vec_notes"},
      {"notes", "notes", "fts_props_notes_ab5aa97074", "vec_notes_ab5aa97074", "fts_props_notes",
       "vec_notes"},
      {"a-b", "a_b", "fts_props_a_b_d44362d67d", "vec_a_b_d44362d67d", "fts_props_a_b", "vec_a_b"},
      {"a_b", "a_b", "fts_props_a_b_648fa9b31b", "vec_a_b_648fa9b31b", "fts_props_a_b", "vec_a_b"},
      {"a b", "a_b", "fts_props_a_b_c8687a08aa", "vec_a_b_c8687a08aa", "fts_props_a_b", "vec_a_b"},
      // Length caps: 42 slug characters after "fts_props", 48 after "vec"; 63 characters at most.
      {rep('a', 60), rep('a', 60), "fts_props_" + rep('a', 42) + "_11ee391211",
       "vec_" + rep('a', 48) + "_11ee391211", "fts_props_" + rep('a', 45) + "_11ee391",
       "vec_" + rep('a', 60)},
      {rep('b', 43), rep('b', 43), "fts_props_" + rep('b', 42) + "_f01b572262",
       "vec_" + rep('b', 43) + "_f01b572262", "fts_props_" + rep('b', 43), "vec_" + rep('b', 43)},
      // The Kelvin sign lower-cases to ASCII k; U+0130 to i plus a combining dot ("other");
      // Greek letters stay other.
      {"\xE2\x84\xAA"
       "elvin",
       "kelvin", "fts_props_kelvin_4a274a9859", "vec_kelvin_4a274a9859", "fts_props_kelvin",
       "vec_kelvin"},
      {"\xC4\xB0stanbul", "i_stanbul", "fts_props_i_stanbul_24ec8f72b5", "vec_i_stanbul_24ec8f72b5",
       "fts_props_i_stanbul", "vec_i_stanbul"},
      {"\xCE\xA3\xCE\x91\xCE\xA3", "kind", "fts_props_kind_7c594b0e16", "vec_kind_7c594b0e16",
       "fts_props_kind", "vec_kind"},
  };
  // The 63-character bound is checked only on the expected hashed names; e.g. 60 a's give 10 + 42
  // + 1 + 10 = 63 for fts and 4 + 48 + 1 + 10 = 63 for vec.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(sanitize_kind_slug(c.kind), c.slug);
    EXPECT_EQ(fts_kind_table_name(c.kind), c.fts);
    EXPECT_EQ(vec_kind_table_name(c.kind), c.vec);
    EXPECT_EQ(legacy_fts_kind_table_name(c.kind), c.legacy_fts);
    EXPECT_EQ(legacy_vec_kind_table_name(c.kind), c.legacy_vec);
    EXPECT_LE(c.fts.size(), 63u);
    EXPECT_LE(c.vec.size(), 63u);
  }
}

// "_all" is appended for the recursive form; a path that leaves no characters, such as "$" or
// "$.é", gives an empty scalar name and "_all".
TEST(NamesTest, FtsColumnNames) {
  struct Case {
    const char* path;
    const char* scalar;
    const char* recursive;
  };
  const Case cases[] = {
      {"$.title", "title", "title_all"},
      {"$.Author.Name", "author_name", "author_name_all"},
      {"$.tags[0]", "tags_0", "tags_0_all"},
      {"$.a..b", "a_b", "a_b_all"},
      {"$.a._b", "a__b", "a__b_all"},
      {"$.a_.b", "a_b", "a_b_all"},
      {"$.__meta", "__meta", "__meta_all"},
      {"$.\xC3\xA9", "", "_all"},
      {"$.a.b", "a_b", "a_b_all"},
      {"$.a_b", "a_b", "a_b_all"},
      {"$", "", "_all"},
      {"$x", "x", "x_all"},
      {"$.order", "order", "order_all"},
      {"$.2024", "2024", "2024_all"},
  };
  // Different paths can map to one column name: "$.a.b", "$.a_b", "$.a_.b" and "$.a..b" all give
  // a_b.
  for (const Case& c : cases) {
    EXPECT_EQ(fts_column_name(c.path, false), c.scalar) << c.path;
    EXPECT_EQ(fts_column_name(c.path, true), c.recursive) << c.path;
  }
}

// Column names made from paths may be SQL keywords or start with a digit; quoted, they create
// and fill a weighted table like any other name.
TEST(NamesTest, KeywordColumnNamesWorkInTableCreationAndWrites) {
  // An in-memory database is enough, since only the DDL and writes are under test.
  auto db = open_rw(":memory:");
  std::vector<std::string> cols;
  for (const char* path : {"$.order", "$.from", "$.2024", "$.select.where"})
    cols.push_back(fts_column_name(path, false));
  EXPECT_EQ(cols, (std::vector<std::string>{"order", "from", "2024", "select_where"}));

  const std::string table = fts_kind_table_name("Invoice");
  // The tokenizer text contains single quotes, which the expected DDL doubles inside
  // tokenize='...'.
  const std::string ddl = fts_property_table_ddl(table, cols, "unicode61 tokenchars '._-$@'");
  EXPECT_EQ(ddl, "CREATE VIRTUAL TABLE IF NOT EXISTS \"" + table +
                     "\" USING fts5(node_logical_id UNINDEXED, \"order\", \"from\", \"2024\", "
                     "\"select_where\", tokenize='unicode61 tokenchars ''._-$@''')");
  exec_ok(db, ddl);
  // Running the same DDL twice must not fail.
  exec_ok(db, ddl);  // IF NOT EXISTS

  // Placeholders 1–5 bind node_logical_id and then the four columns in the order of cols.
  auto ins = db.prepare("INSERT INTO " + base::quote_ident(table) + " (node_logical_id, " +
                        quoted_column_list(cols) + ") VALUES (?1, ?2, ?3, ?4, ?5)");
  ASSERT_TRUE(ins.ok()) << ins.error().message;
  const char* values[] = {"n1", "rush order", "alice", "fiscal year", "x.y"};
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ins->bind_text(i + 1, values[i]).ok());
  ASSERT_TRUE(ins->run().ok());
  // MATCH on the table name searches every indexed column; "alice" is stored only in the "from"
  // column.
  EXPECT_EQ(scalar(db, "SELECT node_logical_id FROM " + base::quote_ident(table) + " WHERE " +
                           base::quote_ident(table) + " MATCH 'alice'"),
            "n1");
  // Quoted, "2024" names the column; unquoted, SQLite would read it as the number 2024.
  EXPECT_EQ(scalar(db, "SELECT \"2024\" FROM " + base::quote_ident(table)), "fiscal year");

  // The single layout.
  EXPECT_EQ(fts_property_table_ddl("t", {}, "trigram"),
            "CREATE VIRTUAL TABLE IF NOT EXISTS \"t\" USING fts5(node_logical_id UNINDEXED, "
            "text_content, tokenize='trigram')");
}

}  // namespace
}  // namespace tarnel::schema::testing
