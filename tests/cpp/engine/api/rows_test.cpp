// The rows and the explain plan written as the query methods return them: every key present,
// absent values as null.
#include "engine/api/rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

namespace tarnel::engine {
namespace {

NodeRow node(std::string id, std::optional<std::string> content_ref = std::nullopt,
             std::optional<int64_t> last_accessed_at = std::nullopt) {
  return {"r-" + id, id, "Doc", R"({"t":"a\"b"})", std::move(content_ref), last_accessed_at};
}

std::string written(const auto& record) {
  auto r = json::write(record);
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::move(r).value() : std::string();
}

TEST(RowsTest, FlatRowsAreWrittenWithEveryKey) {
  QueryRows rows;
  rows.nodes.push_back(node("n1"));
  rows.nodes.push_back(node("n2", "c\u00e9", -5));
  EXPECT_EQ(
      written(rows),
      R"({"nodes":[)"
      R"({"row_id":"r-n1","logical_id":"n1","kind":"Doc","properties":"{\"t\":\"a\\\"b\"}","content_ref":null,"last_accessed_at":null},)"
      R"({"row_id":"r-n2","logical_id":"n2","kind":"Doc","properties":"{\"t\":\"a\\\"b\"}","content_ref":"c)"
      "\u00e9"
      R"(","last_accessed_at":-5}],"runs":[],"steps":[],"actions":[],"was_degraded":false})");
}

TEST(RowsTest, GroupedRowsAreWrittenSlotBySlot) {
  GroupedQueryRows rows;
  rows.roots = {node("a"), node("b")};
  rows.expansions.push_back({"kids", {{"a", {node("c", "x", 7)}}, {"b", {}}}});
  EdgeRow edge{"er", "e1", "a", "c", "cites", "{}", std::nullopt, std::nan("")};
  EdgeRow edge2{"er2", "e2", "b", "c", "cites", "{}", "src", 0.5};
  rows.edge_expansions.push_back(
      {"links", {{"a", {{edge, node("c")}}}, {"b", {{edge2, node("c")}}}}});
  EXPECT_EQ(
      written(rows),
      R"({"roots":[)"
      R"({"row_id":"r-a","logical_id":"a","kind":"Doc","properties":"{\"t\":\"a\\\"b\"}","content_ref":null,"last_accessed_at":null},)"
      R"({"row_id":"r-b","logical_id":"b","kind":"Doc","properties":"{\"t\":\"a\\\"b\"}","content_ref":null,"last_accessed_at":null}],)"
      R"("expansions":[{"slot":"kids","roots":[{"root_logical_id":"a","nodes":[)"
      R"({"row_id":"r-c","logical_id":"c","kind":"Doc","properties":"{\"t\":\"a\\\"b\"}","content_ref":"x","last_accessed_at":7}]},)"
      R"({"root_logical_id":"b","nodes":[]}]}],)"
      R"("edge_expansions":[{"slot":"links","roots":[{"root_logical_id":"a","pairs":[{"edge":)"
      R"({"row_id":"er","logical_id":"e1","source_logical_id":"a","target_logical_id":"c","kind":"cites","properties":"{}","source_ref":null,"confidence":null},)"
      R"("endpoint":{"row_id":"r-c","logical_id":"c","kind":"Doc","properties":"{\"t\":\"a\\\"b\"}","content_ref":null,"last_accessed_at":null}}]},)"
      R"({"root_logical_id":"b","pairs":[{"edge":)"
      R"({"row_id":"er2","logical_id":"e2","source_logical_id":"b","target_logical_id":"c","kind":"cites","properties":"{}","source_ref":"src","confidence":0.5},)"
      R"("endpoint":{"row_id":"r-c","logical_id":"c","kind":"Doc","properties":"{\"t\":\"a\\\"b\"}","content_ref":null,"last_accessed_at":null}}]}]}],)"
      R"("was_degraded":false})");

  GroupedQueryRows degraded;
  degraded.was_degraded = true;
  EXPECT_EQ(written(degraded),
            R"({"roots":[],"expansions":[],"edge_expansions":[],"was_degraded":true})");
}

// The plan's key order differs from a compiled query's: driving_table before shape_hash.
TEST(RowsTest, PlanKeyOrder) {
  QueryPlan plan{"SELECT 1", 3, query::DrivingTable::Nodes, {7}, true};
  EXPECT_EQ(
      written(plan),
      R"({"sql":"SELECT 1","bind_count":3,"driving_table":"nodes","shape_hash":7,"cache_hit":true})");
}

}  // namespace
}  // namespace tarnel::engine
