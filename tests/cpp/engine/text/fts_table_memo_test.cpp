// What the searches remember of the property FTS tables: every table's tokenizer read in one read
// of the schema per schema version, however many kinds a search reaches.
#include "engine/text/fts_table_memo.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/fixtures/search_fixture.h"

namespace tarnel::engine {
namespace {

// Counts the statements a connection runs that look the schema's table up by a condition: SQLite
// keeps no index on it, so each one reads the whole schema.
class SchemaLookups {
 public:
  explicit SchemaLookups(base::Db& db) : db_(db) {
    sqlite3_trace_v2(db_.raw(), SQLITE_TRACE_STMT, &SchemaLookups::seen, &count_);
  }
  ~SchemaLookups() { sqlite3_trace_v2(db_.raw(), 0, nullptr, nullptr); }
  SchemaLookups(const SchemaLookups&) = delete;
  SchemaLookups& operator=(const SchemaLookups&) = delete;

  // The number counted since the last call.
  int take() { return std::exchange(count_, 0); }

 private:
  static int seen(unsigned, void* count, void* stmt, void*) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql != nullptr &&
        std::string_view(sql).find("FROM sqlite_master WHERE") != std::string_view::npos)
      ++*static_cast<int*>(count);
    return 0;
  }
  base::Db& db_;
  int count_ = 0;
};

TEST(FtsTableMemo, ASearchOverEveryKindReadsTheSchemaOncePerSchemaChange) {
  testing_support::SearchDb sdb;
  for (int i = 0; i < 30; ++i) sdb.property_schema("K" + std::to_string(i), R"(["$.t"])");
  sdb.node("n", "K29", R"({"t":"zyzzyva"})");
  sdb.index_properties("K29", "n", R"({"t":"zyzzyva"})");
  auto coord = sdb.coordinator(nullptr, /*pool_size=*/1);
  base::Db* pooled = nullptr;
  {
    auto conn = coord->lock_connection();
    ASSERT_TRUE(conn.ok());
    pooled = &conn->db();
  }
  SchemaLookups lookups(*pooled);

  // A search as the engine runs it: the check of its text, then the branch.
  auto search_every_kind = [&] {
    const query::CompiledSearch search = testing_support::strict_search("", "zyzzyva", 10);
    auto verdict = check_branch_search_tokens(*coord, search);
    ASSERT_TRUE(verdict.ok() && !verdict->has_value());
    auto hits = run_search_branch(*coord, search, query::SearchMatchMode::Strict);
    ASSERT_TRUE(hits.ok()) << hits.error().message();
    EXPECT_EQ(testing_support::ids_of(*hits), std::vector<std::string>{"n"});
  };
  struct Step {
    std::string what;
    std::string new_kind;  // a kind registered before the search ("" for none)
    int lookups;
  };
  const std::vector<Step> steps = {
      {"the first search", "", 1},
      {"the same search again", "", 0},
      {"a search after a kind got its table", "New", 1},
      {"the same search again", "", 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (!step.new_kind.empty()) sdb.property_schema(step.new_kind, R"(["$.t"])");
    search_every_kind();
    EXPECT_EQ(lookups.take(), step.lookups);
  }
}

}  // namespace
}  // namespace tarnel::engine
