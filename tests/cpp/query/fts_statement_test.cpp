#include "query/fts_statement.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "query/text_query.h"
#include "query_fixtures.h"

namespace tarnel::query {
namespace {

using namespace testing;
using fts_statement::PropertyArm;

// The parameter numbers a statement's text mentions.
std::set<size_t> mentioned_params(const std::string& sql) {
  std::set<size_t> out;
  static const std::regex param(R"(\?(\d+))");
  for (auto it = std::sregex_iterator(sql.begin(), sql.end(), param); it != std::sregex_iterator();
       ++it) {
    out.insert(std::stoul((*it)[1].str()));
  }
  return out;
}

std::set<size_t> one_to(size_t n) {
  std::set<size_t> out;
  for (size_t i = 1; i <= n; ++i) out.insert(i);
  return out;
}

CompiledSearch search_of(std::string root_kind, std::vector<Predicate> fusable,
                         std::vector<Predicate> residual) {
  CompiledSearch s;
  s.text_query = TextQuery::parse("alpha");
  s.root_kind = std::move(root_kind);
  s.fusable_filters = std::move(fusable);
  s.residual_filters = std::move(residual);
  s.limit = 7;
  return s;
}

// Every value is bound, in the order the text mentions it: the match text, the root kind, the
// property arms' match text, the fusable filters', the residual filters', then the limit (full
// statement) or one K per arm (ranked rounds, which rebind those last values round by round), or
// a rowid bound and N per arm (scans), or a cap per arm (the count).
TEST(FtsStatementTest, BindsFollowTheTextAndEveryParameterIsBound) {
  const std::vector<PropertyArm> arms = {{"Doc", "fts_props_doc", {"text_content"}},
                                         {"Note", "fts_props_note", {"a", "b"}}};
  const std::vector<std::string> scores = {"bm25(fts_props_doc)",
                                           "bm25(fts_props_note, 1.0, 2, 1)"};
  struct Case {
    CompiledSearch search;
    std::vector<PropertyArm> arms;
    std::vector<BindValue> head;  // the binds before the limit or the Ks
  };
  const std::vector<Case> cases = {
      {search_of("", {}, {}), {}, {T("alpha")}},
      {search_of("Doc", {}, {}), {arms[0]}, {T("alpha"), T("Doc"), T("alpha")}},
      {search_of("", {P::SourceRefEq{"s1"}, P::JsonPathEq{"$.x", ScalarValue::integer(3)}},
                 {P::JsonPathEq{"$.status", ScalarValue::text("closed")}}),
       arms,
       {T("alpha"), T("alpha"), T("s1"), T("$.status"), T("closed")}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::vector<std::string> arm_scores(scores.begin(), scores.begin() + c.arms.size());

    auto full = fts_statement::build_branch_statement(c.search, "alpha", c.arms, arm_scores);
    std::vector<BindValue> expected = c.head;
    expected.push_back(I(7));
    EXPECT_EQ(binds_debug(full.binds), binds_debug(expected)) << "case " << i;
    EXPECT_EQ(mentioned_params(full.sql), one_to(full.binds.size())) << "case " << i;

    for (bool reverse : {false, true}) {
      auto ranked =
          fts_statement::build_ranked_statement(c.search, "alpha", c.arms, arm_scores, reverse);
      expected = c.head;
      for (size_t a = 0; a <= c.arms.size(); ++a) expected.push_back(I(0));
      EXPECT_EQ(binds_debug(ranked.binds), binds_debug(expected)) << "case " << i;
      EXPECT_EQ(mentioned_params(ranked.sql), one_to(ranked.binds.size())) << "case " << i;
      EXPECT_EQ(ranked.sql.find("rowid DESC") != std::string::npos, reverse) << "case " << i;
    }

    // The scan statements bind each arm's lower rowid bound and N after the filters' values.
    for (auto order : {fts_statement::ScanOrder::Rowid, fts_statement::ScanOrder::Score}) {
      auto scan =
          fts_statement::build_scan_statement(c.search, "alpha", c.arms, arm_scores, order, false);
      expected = c.head;
      for (size_t a = 0; a <= c.arms.size(); ++a) {
        expected.push_back(I(0));
        expected.push_back(I(0));
      }
      EXPECT_EQ(binds_debug(scan.binds), binds_debug(expected)) << "case " << i;
      EXPECT_EQ(mentioned_params(scan.sql), one_to(scan.binds.size())) << "case " << i;
    }
    auto count = fts_statement::build_count_statement("alpha", c.arms);
    expected = {T("alpha")};
    if (!c.arms.empty()) expected.push_back(T("alpha"));
    for (size_t a = 0; a <= c.arms.size(); ++a) expected.push_back(I(0));
    EXPECT_EQ(binds_debug(count.binds), binds_debug(expected)) << "case " << i;
    EXPECT_EQ(mentioned_params(count.sql), one_to(count.binds.size())) << "case " << i;
  }
}

// Each arm reads its own table, scored by its own expression; the snippet comes from the stored
// text only for a table with the single text column.
TEST(FtsStatementTest, ArmsReadTheirTablesWithTheirScores) {
  const std::vector<PropertyArm> arms = {{"Doc", "fts_props_doc", {"text_content"}},
                                         {"Note", "fts_props_note", {"a", "b"}}};
  const std::vector<std::string> scores = {"bm25(fts_props_doc)",
                                           "bm25(fts_props_note, 1.0, 2, 1)"};
  const CompiledSearch search = search_of("", {}, {});
  for (const auto& st :
       {fts_statement::build_branch_statement(search, "alpha", arms, scores).sql,
        fts_statement::build_ranked_statement(search, "alpha", arms, scores, false).sql}) {
    EXPECT_NE(st.find("-bm25(fts_props_doc)"), std::string::npos) << st;
    EXPECT_NE(st.find("-bm25(fts_props_note, 1.0, 2, 1)"), std::string::npos) << st;
    EXPECT_NE(st.find("fts_props_note MATCH ?2"), std::string::npos) << st;
    // The single-column table's snippet: its first 200 characters, leaf separators blanked.
    EXPECT_NE(st.find("substr(replace(substr(fp.text_content, 1, 6030), '" +
                      std::string(query::kLeafSeparator) + "', ' '), 1, 200)"),
              std::string::npos)
        << st;
    EXPECT_NE(st.find("'' AS snippet"), std::string::npos) << st;
  }
}

}  // namespace
}  // namespace tarnel::query
