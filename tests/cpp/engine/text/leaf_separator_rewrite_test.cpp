#include "engine/text/leaf_separator_rewrite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "engine/fixtures/held_file_event.h"
#include "engine/fixtures/open_runtime.h"
#include "engine/fixtures/search_fixture.h"
#include "engine/runtime/runtime.h"
#include "schema/repairs.h"

namespace tarnel::engine {
namespace {

using query::SearchMatchMode;
using query::TextQuery;
using testing_support::FileEventRunner;
using testing_support::SearchDb;
using testing_support::strict_search;
using testing_support::TempDir;

const std::string kNew(query::kLeafSeparator);
const std::string kOld(leaf_separators::kFormerSeparator);

// Three commands, each with its title and body under $.m: the stored text of each holds the
// separator between them.
const std::map<std::string, std::string> kCommands = {
    {"n0", R"({"m":{"title":"email sent to ops","body":"nothing else"},"tag":"x"})"},
    {"n1", R"({"m":{"title":"git log","body":"quarterly numbers"},"tag":"x"})"},
    {"n2", R"({"m":{"title":"tar -xzf a.tgz","body":"git pull"},"tag":"x"})"},
};

struct Layout {
  const char* name;
  const char* paths;
};
const Layout kLayouts[] = {
    {"recursive", R"([{"path":"$.m","mode":"recursive"}])"},
    {"weighted",
     R"([{"path":"$.m","mode":"recursive","weight":2.0},{"path":"$.tag","mode":"scalar","weight":1.0}])"},
    {"scalar first", R"([{"path":"$.m.title","mode":"scalar"},{"path":"$.m","mode":"recursive"}])"},
};

// Indexes a node's properties as the writer does: the weighted layout keeps the position rows of
// the whole text too.
void index(SearchDb& sdb, const std::string& kind, const std::string& paths, const std::string& id,
           const std::string& props) {
  sdb.index_properties(kind, id, props);
  const auto schema = fts_extract::parse_property_schema_json(paths, " ");
  if (!schema.has_weights()) return;
  for (const PositionEntry& p :
       fts_extract::extract_property_fts(fts_extract::parse_properties(props), schema).positions) {
    sdb.run(
        "INSERT INTO fts_node_property_positions (node_logical_id, kind, start_offset, "
        "end_offset, leaf_path) VALUES (?1, ?2, ?3, ?4, ?5)",
        {id, kind, std::to_string(p.start_offset), std::to_string(p.end_offset), p.leaf_path});
  }
}

std::vector<std::string> sorted_ids(const std::vector<query::SearchHit>& hits) {
  std::vector<std::string> ids = testing_support::ids_of(hits);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Every text column of `table`, row by row (rowid order), joined with '|'.
std::string stored_text(base::Db& db, const std::string& table) {
  auto columns = schema::column_names(db, table);
  EXPECT_TRUE(columns.ok());
  std::string select;
  for (const std::string& c : *columns)
    select += (select.empty() ? "" : " || '|' || ") + std::string("coalesce(") +
              base::quote_ident(c) + ", '')";
  auto st =
      db.prepare("SELECT " + select + " FROM " + base::quote_ident(table) + " ORDER BY rowid");
  EXPECT_TRUE(st.ok()) << st.error().message;
  std::string out;
  for (auto row = st->step(); row.ok() && *row; row = st->step()) out += st->column_text(0) + "\n";
  return out;
}

// Kind "Cmd" of `tokenizer` in `layout`, registered, with `nodes` written as this release writes
// them; returns the table's stored text.
std::string write_commands(SearchDb& sdb, const std::string& tokenizer, const Layout& layout,
                           const std::map<std::string, std::string>& nodes) {
  sdb.property_schema("Cmd", layout.paths, tokenizer);
  for (const auto& [id, props] : nodes) {
    sdb.node(id, "Cmd", props);
    index(sdb, "Cmd", layout.paths, id, props);
  }
  return stored_text(sdb.db(), schema::fts_kind_table_name("Cmd"));
}

// Makes the file as an earlier release left it: the old separator in every stored text column
// (and in a staged row of a rebuild), the migration that lists the rewrite not recorded.
void make_earlier(SearchDb& sdb, const std::string& table) {
  auto columns = schema::column_names(sdb.db(), table);
  ASSERT_TRUE(columns.ok());
  std::string set;
  for (const std::string& c : *columns) {
    if (c == "node_logical_id") continue;
    set += (set.empty() ? "" : ", ") + base::quote_ident(c) + " = replace(" + base::quote_ident(c) +
           ", ?1, ?2)";
  }
  sdb.run("UPDATE " + base::quote_ident(table) + " SET " + set, {kNew, kOld});
  sdb.run(
      "INSERT INTO fts_property_rebuild_staging (kind, node_logical_id, text_content, "
      "positions_blob, columns_json) VALUES ('Cmd', 'n2', ?1, ?2, ?3)",
      {"git pull" + kOld + "tar", R"([[0,8,"$.m.body"],[37,40,"$.m.title"]])",
       R"({"m_all":"git pull)" + kOld + R"(tar"})"});
  sdb.exec(
      "DELETE FROM tarnel_schema_migrations WHERE version = 26; "
      "DROP TABLE fts_leaf_separator_rewrite;");
}

std::string staged_text(base::Db& db) {
  auto st = db.prepare(
      "SELECT text_content || '|' || columns_json FROM fts_property_rebuild_staging "
      "WHERE node_logical_id = 'n2'");
  EXPECT_TRUE(st.ok());
  auto row = st->step();
  return row.ok() && *row ? st->column_text(0) : "";
}

TEST(LeafSeparatorRewrite, AnEarlierFilesTablesAnswerRightAndHoldTheNewSeparatorAfterTheOpen) {
  for (const char* tokenizer : {"trigram", "icu", testing_support::kEnglish}) {
    for (const Layout& layout : kLayouts) {
      SCOPED_TRACE(std::string(tokenizer) + ", " + layout.name);
      SearchDb sdb;
      const std::string table = schema::fts_kind_table_name("Cmd");
      const std::string written = write_commands(sdb, tokenizer, layout, kCommands);
      ASSERT_NE(written.find(kNew), std::string::npos);
      make_earlier(sdb, table);
      ASSERT_EQ(stored_text(sdb.db(), table).find(kNew), std::string::npos);

      // Two rows a batch: the rewrite of three rows takes two. A long rewrite says so early, once,
      // and again when it ends.
      auto boot = schema::SchemaManager().bootstrap(sdb.db());
      ASSERT_TRUE(boot.ok());
      EXPECT_EQ(boot->applied_versions, std::vector<uint32_t>{26});
      std::vector<std::string> logged;
      {
        testing_support::LogMessages logs;
        auto done = leaf_separators::finish_rewrite(sdb.db(), 2);
        ASSERT_TRUE(done.ok()) << done.error().message();
        logged = logs.all();
      }
      ASSERT_EQ(logged.size(), 2u);
      EXPECT_TRUE(logged[0].starts_with("rewriting leaf separators table=")) << logged[0];
      EXPECT_TRUE(logged[1].starts_with("leaf separators rewritten ")) << logged[1];
      EXPECT_EQ(stored_text(sdb.db(), table), written);
      EXPECT_EQ(staged_text(sdb.db()),
                "git pull" + kNew + "tar|" + R"({"m_all":"git pull)" + kNew + R"(tar"})");
      EXPECT_EQ(sdb.db().query_int("SELECT count(*) FROM fts_leaf_separator_rewrite")->value_or(-1),
                0);

      // The index agrees with the rewritten text (a delete of a row finds its words), and a
      // term of the old separator finds only what the leaves hold.
      auto check =
          sdb.db().exec("INSERT INTO " + base::quote_ident(table) + " (" +
                        base::quote_ident(table) + ", rank) VALUES ('integrity-check', 1)");
      EXPECT_TRUE(check.ok()) << check.error().message;
      auto coord = sdb.coordinator();
      const std::vector<std::pair<std::string, std::vector<std::string>>> queries = {
          {"tar", {"n2"}},     {"git NOT tar", {"n1"}}, {"sent", {"n0"}},
          {"phrasebreak", {}}, {"\"else email\"", {}},  {"tarneldbphrasebreaksentinel", {}},
      };
      for (const auto& [text, want] : queries) {
        auto hits =
            run_search_branch(*coord, strict_search("Cmd", text, 10), SearchMatchMode::Strict);
        ASSERT_TRUE(hits.ok()) << hits.error().message();
        EXPECT_EQ(sorted_ids(*hits), want) << text;
      }

      // Later opens find nothing listed and change nothing.
      auto again = schema::SchemaManager().bootstrap(sdb.db());
      ASSERT_TRUE(again.ok());
      EXPECT_TRUE(again->applied_versions.empty());
      ASSERT_TRUE(leaf_separators::finish_rewrite(sdb.db(), 2).ok());
      EXPECT_EQ(stored_text(sdb.db(), table), written);
    }
  }
}

// Makes an "icu" table's index as an earlier release built it for texts holding the separator's
// run: that tokenizer left the run's characters out, as it leaves out blanks. The run is swapped
// for blanks through the table (its words go), then put back in the stored text alone.
void index_run_as_earlier(SearchDb& sdb, const std::string& table) {
  const std::string run(query::kLeafSeparatorWord);
  const std::string blanks(run.size(), ' ');
  auto columns = schema::column_names(sdb.db(), table);
  ASSERT_TRUE(columns.ok());
  for (size_t i = 0; i < columns->size(); ++i) {
    if ((*columns)[i] == "node_logical_id") continue;
    const std::string c = base::quote_ident((*columns)[i]);
    sdb.run("UPDATE " + base::quote_ident(table) + " SET " + c + " = replace(" + c + ", ?1, ?2)",
            {run, blanks});
    const std::string stored = "c" + std::to_string(i);
    sdb.run("UPDATE " + base::quote_ident(table + "_content") + " SET " + stored + " = replace(" +
                stored + ", ?1, ?2)",
            {blanks, run});
  }
}

bool index_whole(base::Db& db, const std::string& table) {
  return db
      .exec("INSERT INTO " + base::quote_ident(table) + " (" + base::quote_ident(table) +
            ") VALUES ('integrity-check')")
      .ok();
}

TEST(LeafSeparatorRewrite, ValuesHoldingEitherSeparatorKeepTheirWordsAndTheIndexStaysWhole) {
  // u1's own value holds the earlier separator's word between blanks; u2's the new run. A
  // schema whose recursive paths nest places leaves in two columns, which the position rows of
  // the whole text cannot tell apart: those rows are written again from the node.
  const std::string run(query::kLeafSeparatorWord);
  const std::map<std::string, std::string> nodes = {
      {"u1",
       R"({"m":{"title":"see tarneldbphrasebreaksentinel here","body":"git pull"},"tag":"x"})"},
      {"u2", R"({"m":{"title":"alpha)" + run + R"(beta","body":"gamma"},"tag":"x"})"},
  };
  std::vector<Layout> layouts(std::begin(kLayouts), std::end(kLayouts));
  layouts.push_back({"nested", R"([{"path":"$.m","mode":"recursive","weight":2.0},)"
                               R"({"path":"$.m.title","mode":"recursive","weight":1.0}])"});
  for (const char* tokenizer : {"trigram", "icu", testing_support::kEnglish}) {
    for (const Layout& layout : layouts) {
      SCOPED_TRACE(std::string(tokenizer) + ", " + layout.name);
      SearchDb sdb;
      const std::string table = schema::fts_kind_table_name("Cmd");
      const std::string written = write_commands(sdb, tokenizer, layout, nodes);
      make_earlier(sdb, table);
      if (std::string(tokenizer) == "icu") index_run_as_earlier(sdb, table);

      ASSERT_TRUE(schema::SchemaManager().bootstrap(sdb.db()).ok());
      auto done = leaf_separators::finish_rewrite(sdb.db(), 1);
      ASSERT_TRUE(done.ok()) << done.error().message();
      EXPECT_EQ(stored_text(sdb.db(), table), written);
      EXPECT_TRUE(index_whole(sdb.db(), table));
      auto coord = sdb.coordinator();
      for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
               {"tarneldbphrasebreaksentinel", "u1"},
               {"\"see tarneldbphrasebreaksentinel\"", "u1"},
               {"gamma", "u2"}}) {
        auto hits =
            run_search_branch(*coord, strict_search("Cmd", text, 10), SearchMatchMode::Strict);
        ASSERT_TRUE(hits.ok()) << hits.error().message();
        EXPECT_EQ(sorted_ids(*hits), std::vector<std::string>{want}) << text;
      }
    }
  }
}

// The sum of the index's blocks.
int64_t index_bytes(base::Db& db, const std::string& table) {
  return db.query_int("SELECT sum(length(block)) FROM " + base::quote_ident(table + "_data"))
      ->value_or(-1);
}

TEST(LeafSeparatorRewrite, TheRewrittenIndexIsNoLargerThanAFreshOne) {
  const char* paths = kLayouts[0].paths;
  SearchDb sdb;
  sdb.property_schema("Cmd", paths, "trigram");
  for (int i = 0; i < 300; ++i) {
    const std::string id = "c" + std::to_string(i);
    const std::string props = R"({"m":{"a":"tar -xzf backup-)" + id + R"(.tgz","b":"git log )" +
                              id + R"( --stat","c":"ssh web-)" + std::to_string(i % 7) + R"("}})";
    sdb.node(id, "Cmd", props);
    index(sdb, "Cmd", paths, id, props);
  }
  const std::string table = schema::fts_kind_table_name("Cmd");
  make_earlier(sdb, table);
  ASSERT_TRUE(schema::SchemaManager().bootstrap(sdb.db()).ok());
  ASSERT_TRUE(leaf_separators::finish_rewrite(sdb.db(), 25).ok());

  // The same rows in a table of their own, merged into one segment.
  sdb.exec(
      "CREATE VIRTUAL TABLE fresh USING fts5(node_logical_id UNINDEXED, text_content, "
      "tokenize='trigram')");
  sdb.exec(
      "INSERT INTO fresh (rowid, node_logical_id, text_content) SELECT rowid, "
      "node_logical_id, text_content FROM " +
      table);
  sdb.exec("INSERT INTO fresh (fresh) VALUES ('optimize')");
  const int64_t fresh = index_bytes(sdb.db(), "fresh");
  EXPECT_LE(index_bytes(sdb.db(), table), fresh + fresh / 50);
}

TEST(LeafSeparatorRewrite, ABatchEndsOnceItsTextsReachTheByteBound) {
  // 40 nodes of about 60 KB each: a batch of 2,000 rows would write them all in one transaction,
  // whose log grows with the text.
  const char* paths = kLayouts[0].paths;
  SearchDb sdb;
  sdb.property_schema("Cmd", paths, "trigram");
  const std::string filler(30000, 'q');
  for (int i = 0; i < 40; ++i) {
    const std::string id = "c" + std::to_string(i);
    const std::string props =
        R"({"m":{"a":")" + filler + id + R"(","b":")" + id + filler + R"("}})";
    sdb.node(id, "Cmd", props);
    index(sdb, "Cmd", paths, id, props);
  }
  const std::string table = schema::fts_kind_table_name("Cmd");
  const std::string written = stored_text(sdb.db(), table);
  make_earlier(sdb, table);
  sdb.exec("DELETE FROM fts_property_rebuild_staging");
  ASSERT_TRUE(schema::SchemaManager().bootstrap(sdb.db()).ok());
  std::vector<std::string> logged;
  {
    testing_support::LogMessages logs;
    ASSERT_TRUE(leaf_separators::finish_rewrite(sdb.db()).ok());
    logged = logs.all();
  }
  // Rows of 60,031 bytes: the 18th takes the batch past 1 MiB.
  ASSERT_FALSE(logged.empty());
  EXPECT_NE(logged[0].find("first_batch_rows=18"), std::string::npos) << logged[0];
  EXPECT_EQ(stored_text(sdb.db(), table), written);
}

TEST(LeafSeparatorRewrite, OrdinaryWordsOnATrigramTableAreLookedUpWithoutARowCheck) {
  SearchDb sdb;
  sdb.property_schema("Cmd", kLayouts[0].paths, "trigram");
  for (const auto& [id, props] : kCommands) {
    sdb.node(id, "Cmd", props);
    sdb.index_properties("Cmd", id, props);
  }
  auto coord = sdb.coordinator();
  FtsTableMemo memo;
  const std::string table = schema::fts_kind_table_name("Cmd");
  const std::string sep3 = kNew.substr(4, 9);  // three of the separator's characters
  // (query, whether each row found is checked): words such as "tar" or "ase" are in no stored
  // text but the leaves', so they are looked up with their NOTs, as any word; only a text that
  // can meet the separator's own characters needs the row check.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"tar", false},
      {"ARN", false},
      {"sent", false},
      {"ase", false},
      {"\"else tar\"", false},
      {"git NOT tar", false},
      {"tar OR ase", false},
      {"phrase break", false},
      {"x" + sep3 + "y", false},
      {sep3, true},
      {"git NOT " + sep3, true},
      {"\"pull " + kNew.substr(1, 6) + "\"", true},
  };
  for (const auto& [text, checked] : cases) {
    const TextQuery q = query::text_query::without_repeats(TextQuery::parse(text));
    auto tx = base::Transaction::begin_read(sdb.db());
    ASSERT_TRUE(tx.ok());
    auto arms = search_text::check_arms(
        sdb.db(), memo, q, query::text_query::render_search_match_dropping_repeats(q),
        {query::fts_statement::PropertyArm{"Cmd", table, {"text_content"}}});
    ASSERT_TRUE(arms.ok()) << arms.error().message();
    ASSERT_EQ((*arms)->arms.size(), 1u) << text;
    EXPECT_EQ((*arms)->arms[0].checked, checked) << text;
    EXPECT_EQ((*arms)->checks[1] != nullptr, checked) << text;
  }
  auto hits =
      run_search_branch(*coord, strict_search("Cmd", "git NOT tar", 10), SearchMatchMode::Strict);
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(sorted_ids(*hits), std::vector<std::string>{"n1"});
}

// Holds each thread that logs "rewriting leaf separators" (its first batch committed, the rest of
// its file still to do) until `expected` threads are there: their rewrites are then under way at
// once. Gives up after a minute, so that opens made one after another fail the test, not hang it.
class AllRewriting {
 public:
  explicit AllRewriting(int expected) {
    expected_() = expected;
    arrived_() = 0;
    gave_up_() = false;
    previous_ = log::replace_sink_for_testing(&sink);
  }
  ~AllRewriting() { log::replace_sink_for_testing(previous_); }
  AllRewriting(const AllRewriting&) = delete;
  AllRewriting& operator=(const AllRewriting&) = delete;
  bool met() const { return arrived_().load() == expected_() && !gave_up_().load(); }

 private:
  static void sink(const log::Event& event) {
    if (event.message != "rewriting leaf separators") return;
    ++arrived_();
    const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (arrived_().load() < expected_()) {
      if (std::chrono::steady_clock::now() > guard) {
        gave_up_() = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  static int& expected_() {
    static int expected = 0;
    return expected;
  }
  static std::atomic<int>& arrived_() {
    static std::atomic<int> arrived{0};
    return arrived;
  }
  static std::atomic<bool>& gave_up_() {
    static std::atomic<bool> gave_up{false};
    return gave_up;
  }
  log::Sink previous_;
};

TEST(LeafSeparatorRewrite, TwoEnginesOfOneProcessUpgradeTheirOwnFilesAtOnce) {
  // One earlier file of more rows than a batch, so that each open still has rows to rewrite when
  // it is held; each engine opens a copy of its own.
  TempDir dir;
  const std::string table = schema::fts_kind_table_name("Cmd");
  std::string written;
  {
    SearchDb sdb;
    sdb.property_schema("Cmd", kLayouts[0].paths, "trigram");
    sdb.exec("BEGIN");
    for (size_t i = 0; i < leaf_separators::kBatchRows + 100; ++i) {
      const std::string id = "c" + std::to_string(i);
      const std::string props = R"({"m":{"a":"tar )" + id + R"(","b":"git )" + id + R"("}})";
      sdb.node(id, "Cmd", props);
      sdb.index_properties("Cmd", id, props);
    }
    sdb.exec("COMMIT");
    written = stored_text(sdb.db(), table);
    make_earlier(sdb, table);
    sdb.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    for (const char* name : {"a.db", "b.db"})
      std::filesystem::copy_file(sdb.path(), dir.file(name));
  }

  {
    AllRewriting both(2);
    std::vector<std::thread> opens;
    std::atomic<int> opened{0};
    for (const char* name : {"a.db", "b.db"}) {
      opens.emplace_back([&, path = dir.file(name)] {
        auto rt = testing_support::open_runtime(path);
        EXPECT_TRUE(rt.ok()) << path << ": " << rt.error().message();
        opened += rt.ok();
      });
    }
    for (std::thread& t : opens) t.join();
    EXPECT_TRUE(both.met()) << "the two opens did not rewrite their files at the same time";
    ASSERT_EQ(opened.load(), 2);
  }
  for (const char* name : {"a.db", "b.db"}) {
    SCOPED_TRACE(name);
    auto db = open_connection(dir.file(name));
    ASSERT_TRUE(db.ok());
    EXPECT_EQ(stored_text(*db, table), written);
    EXPECT_EQ(staged_text(*db),
              "git pull" + kNew + "tar|" + R"({"m_all":"git pull)" + kNew + R"(tar"})");
    EXPECT_EQ(db->query_int("SELECT count(*) FROM fts_leaf_separator_rewrite")->value_or(-1), 0);
    EXPECT_TRUE(db->exec("INSERT INTO " + base::quote_ident(table) + " (" +
                         base::quote_ident(table) + ") VALUES ('integrity-check')")
                    .ok());
  }
}

// Whether a test that kills a process at each of its moments tries this one: every moment when
// TARNEL_EVERY_MOMENT is set, else the first two and every `stride`th.
bool moment_tried(int moment, int stride) {
  return std::getenv("TARNEL_EVERY_MOMENT") != nullptr || moment <= 2 || moment % stride == 0;
}

TEST(LeafSeparatorRewrite, AKillAtAnyMomentOfTheRewriteLeavesAFileThatOpensAndFinishesIt) {
  // An earlier release's file of 12 nodes, kept aside; each run works on a copy of it.
  TempDir kept;
  const std::string earlier = kept.file("earlier.db");
  std::string written;
  const std::string table = schema::fts_kind_table_name("Cmd");
  {
    SearchDb sdb;
    sdb.property_schema("Cmd", kLayouts[0].paths, "trigram");
    for (int i = 0; i < 12; ++i) {
      const std::string id = "c" + std::to_string(i);
      const std::string props = R"({"m":{"a":"tar )" + id + R"(","b":"git )" + id + R"("}})";
      sdb.node(id, "Cmd", props);
      sdb.index_properties("Cmd", id, props);
    }
    written = stored_text(sdb.db(), table);
    make_earlier(sdb, table);
    sdb.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    std::filesystem::copy_file(sdb.path(), earlier);
  }
  auto rewrite = [](const std::string& path) {
    auto db = open_connection(path);
    if (!db.ok()) return 2;
    if (!schema::SchemaManager().bootstrap(*db).ok()) return 3;
    return leaf_separators::finish_rewrite(*db, 3).ok() ? 0 : 4;
  };

  int moments = 0;
  {
    TempDir dir;
    std::filesystem::copy_file(earlier, dir.file("f.db"));
    FileEventRunner runner(dir.path());
    runner.start(0);
    const auto outcome = runner.run_child([&] { return rewrite(dir.file("f.db")); });
    ASSERT_EQ(outcome.end, FileEventRunner::End::Exited);
    ASSERT_EQ(outcome.code, 0);
    moments = runner.count();
  }
  ASSERT_GT(moments, 8);  // four batches, each committed on its own
  std::printf("  %d moments\n", moments);
  int held = 0;
  for (int k = 1; k <= moments; ++k) {
    if (!moment_tried(k, std::max(moments / 6, 1))) continue;
    SCOPED_TRACE("held at moment " + std::to_string(k) + " of " + std::to_string(moments));
    TempDir dir;
    const std::string path = dir.file("f.db");
    std::filesystem::copy_file(earlier, path);
    FileEventRunner runner(dir.path());
    runner.start(k);
    held += runner.run_child([&] { return rewrite(path); }).end == FileEventRunner::End::Held;
    // The engine's open finishes the rewrite; every row is there, as written.
    {
      auto rt = testing_support::open_runtime(path);
      ASSERT_TRUE(rt.ok()) << rt.error().message();
    }
    auto db = open_connection(path);
    ASSERT_TRUE(db.ok());
    EXPECT_EQ(stored_text(*db, table), written);
    EXPECT_EQ(db->query_int("SELECT count(*) FROM fts_leaf_separator_rewrite")->value_or(-1), 0);
    EXPECT_TRUE(db->exec("INSERT INTO " + base::quote_ident(table) + " (" +
                         base::quote_ident(table) + ") VALUES ('integrity-check')")
                    .ok());
  }
  EXPECT_GT(held, 2);
}

}  // namespace
}  // namespace tarnel::engine
