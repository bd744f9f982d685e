/*
 * Checks how resolve_fts_tokenizer chooses a kind's full-text tokenizer from its 'fts' projection
 * profile. It falls back to kDefaultFtsTokenizer and fails only when the stored value is not text.
 */
#include "schema/tokenizer.h"

#include <gtest/gtest.h>

#include "schema/bootstrap.h"
#include "test_util.h"

namespace tarnel::schema::testing {
namespace {

TEST(TokenizerTest, ResolvesConfiguredOrDefault) {
  ScratchDir dir;
  auto db = open_rw(dir.file("t.db"));
  ASSERT_TRUE(SchemaManager().bootstrap(db).ok());
  // A doubled quote inside these SQL literals stands for one quote, so the Code row stores the
  // tokenizer unicode61 tokenchars '._-$@'.
  exec_ok(db,
          "INSERT INTO projection_profiles (kind, facet, config_json) VALUES "
          "('Code', 'fts', '{\"tokenizer\":\"unicode61 tokenchars ''._-$@''\"}'),"
          "('Space', 'fts', '{\"tokenizer\":\" \"}'),"
          "('Empty', 'fts', '{\"tokenizer\":\"\"}'),"
          "('Null', 'fts', '{\"tokenizer\":null}'),"
          "('Absent', 'fts', '{}'),"
          "('VecOnly', 'vec', '{\"tokenizer\":\"trigram\"}'),"
          "('Number', 'fts', '{\"tokenizer\":42}');");
  const std::string def(kDefaultFtsTokenizer);
  const std::pair<const char*, std::string> cases[] = {
      {"Code", "unicode61 tokenchars '._-$@'"},
      {"Space", " "},
      {"Empty", def},
      {"Null", def},
      {"Absent", def},
      {"VecOnly", def},
      {"Unknown", def},
  };
  // A lone space is kept as configured. An empty string, a null, a missing key, a vec-only row and
  // an unknown kind all take the default.
  for (const auto& [kind, expected] : cases) {
    auto t = resolve_fts_tokenizer(db, kind);
    ASSERT_TRUE(t.ok()) << kind;
    EXPECT_EQ(*t, expected) << kind;
  }

  auto number = resolve_fts_tokenizer(db, "Number");
  ASSERT_FALSE(number.ok());
  EXPECT_EQ(number.error().kind(), SchemaError::Kind::Sqlite);
  EXPECT_EQ(number.error().message(), "sqlite error: tokenizer of kind 'Number' is not text");
}

// Without bootstrap no profile table exists, and the lookup still succeeds with the default.
TEST(TokenizerTest, FileWithoutProfilesGivesDefault) {
  auto db = open_rw(":memory:");
  auto t = resolve_fts_tokenizer(db, "Doc");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, kDefaultFtsTokenizer);
}

}  // namespace
}  // namespace tarnel::schema::testing
