/*
 * Tests reading an append-only operational collection through JSON filter clauses, with and
 * without a secondary index, and the trace report for a collection. The fixture writes two
 * collections straight into the registry table: a filterable append_only_log "log" and a
 * latest_state "state". Helpers append one mutation per write request, parse filter JSON into a
 * read request, and run the read to return either the record keys or the refusal detail. The tests
 * check matching, newest-first order, limit cutting and clamping, refusal messages, glob quoting,
 * index order against filter-path order, snapshot freshness on the pooled connection, and trace
 * output.
 */
#include "engine/operational/read.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/fixtures/admin_fixture.h"
#include "engine/operational/trace.h"

namespace tarnel::engine {
namespace {

using testing_support::AdminTest;
using Rows = std::vector<std::string>;

class OperationalReadTest : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    // The log declares actor for exact and prefix filters, n for exact and range filters, and ts
    // for range only. The refusal cases depend on exactly these modes. state declares no filter
    // fields and has kind latest_state, so reading it is refused.
    exec(R"(INSERT INTO operational_collections (name, kind, schema_json, retention_json,
        filter_fields_json, secondary_indexes_json) VALUES
      ('log', 'append_only_log', '{}', '{}',
       '[{"name":"actor","type":"string","modes":["exact","prefix"]},
         {"name":"n","type":"integer","modes":["exact","range"]},
         {"name":"ts","type":"timestamp","modes":["range"]}]', '[]'),
      ('state', 'latest_state', '{}', '{}', '[]', '[]'))");
  }

  // The definitions are spliced into raw SQL between single quotes, so they must not contain a
  // quote. Passing "[]" removes every index.
  void use_index(const std::string& definitions) {
    exec("UPDATE operational_collections SET secondary_indexes_json = '" + definitions +
         "' WHERE name = 'log'");
  }

  // Each call submits its own write request, so each mutation lands after the one before it. The
  // newest-first expectations rely on that order.
  void append(const std::string& key, const std::string& payload) {
    WriteRequest r;
    r.operational_writes = {OperationalWrite::append("log", key, payload, "src")};
    submit(std::move(r));
  }

  OperationalReadRequest request(const std::string& filters_json,
                                 std::optional<uint64_t> limit = std::nullopt) {
    // A parse failure is recorded against the offending JSON text.
    auto filters = json::read<std::vector<OperationalFilterClause>>(filters_json);
    EXPECT_TRUE(filters.ok()) << filters_json;
    // Leaving limit empty makes the read apply its default limit, which the first test checks is
    // 100.
    return OperationalReadRequest{"log", std::move(filters).value(), limit};
  }

  // The record keys read, newest first, and whether the read was cut.
  std::pair<Rows, bool> keys(const OperationalReadRequest& r) {
    auto report = read_operational_collection(runtime->coordinator(), r);
    EXPECT_TRUE(report.ok()) << report.error().message();
    // On a failed read this returns an empty pair, so the caller's comparison fails too.
    if (!report.ok()) return {};
    Rows out;
    for (const auto& row : report->rows) out.push_back(row.record_key);
    // Checks the reported row_count against the rows actually returned.
    EXPECT_EQ(report->row_count, out.size());
    return {out, report->was_limited};
  }

  std::string failure(const OperationalReadRequest& r) {
    auto report = read_operational_collection(runtime->coordinator(), r);
    EXPECT_FALSE(report.ok());
    // Returns an empty string when the read succeeds, so it never equals an expected refusal
    // message.
    return report.ok() ? "" : report.error().detail();
  }
};

// Four mutations are appended in order a..d, so newest first is d, c, b, a. Row d has no actor, so
// the empty prefix matches c, b, a but not d. Range bounds are inclusive: lower 2 gives n = 2, 3,
// 4 (d, c, b), and adding upper 3 leaves c, b. Clauses combine with AND: prefix "an" gives a and
// b, and ts at most 20 keeps only b (ts 10, while a has ts 30).
TEST_F(OperationalReadTest, FilterClausesAndLimits) {
  append("a", R"({"actor":"ann","n":1,"ts":30})");
  append("b", R"({"actor":"an*","n":2,"ts":10})");
  append("c", R"({"actor":"bob","n":3,"ts":20})");
  append("d", R"({"n":4})");
  const std::vector<std::pair<std::string, Rows>> cases = {
      {R"([{"mode":"exact","field":"actor","value":"ann"}])", {"a"}},
      {R"([{"mode":"exact","field":"n","value":3}])", {"c"}},
      {R"([{"mode":"prefix","field":"actor","value":"an"}])", {"b", "a"}},
      {R"([{"mode":"prefix","field":"actor","value":"an*"}])", {"b"}},  // '*' is literal
      {R"([{"mode":"prefix","field":"actor","value":""}])", {"c", "b", "a"}},
      {R"([{"mode":"range","field":"n","lower":2}])", {"d", "c", "b"}},
      {R"([{"mode":"range","field":"n","lower":2,"upper":3}])", {"c", "b"}},
      {R"([{"mode":"prefix","field":"actor","value":"an"},{"mode":"range","field":"ts","upper":20}])",
       {"b"}},
  };
  for (const auto& [filters, expected] : cases) {
    EXPECT_EQ(keys(request(filters)).first, expected) << filters;
  }
  // A lower bound of 0 matches all four rows.
  const auto all = R"([{"mode":"range","field":"n","lower":0}])";
  // A limit equal to the number of matches returns everything and is not reported as cut.
  EXPECT_EQ(keys(request(all, 4)), (std::pair<Rows, bool>{{"d", "c", "b", "a"}, false}));
  EXPECT_EQ(keys(request(all, 3)), (std::pair<Rows, bool>{{"d", "c", "b"}, true}));
  auto capped = read_operational_collection(runtime->coordinator(), request(all, 5000));
  ASSERT_TRUE(capped.ok());
  // A requested limit of 5000 is clamped to 1000.
  EXPECT_EQ(capped->applied_limit, 1000u);
  EXPECT_EQ(read_operational_collection(runtime->coordinator(), request(all))->applied_limit, 100u);
}

// Each refusal detail names the offending field or setting.
TEST_F(OperationalReadTest, RefusalsNameTheField) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([{"mode":"exact","field":"zz","value":1}])",
       "operational read filter uses undeclared field 'zz'"},
      {R"([{"mode":"exact","field":"ts","value":1}])",
       "operational read field 'ts' does not allow exact filters"},
      {R"([{"mode":"exact","field":"actor","value":5}])",
       "operational read field 'actor' received a value with the wrong type"},
      {R"([{"mode":"exact","field":"n","value":"5"}])",
       "operational read field 'n' received a value with the wrong type"},
      {R"([{"mode":"prefix","field":"n","value":"5"}])",
       "operational read field 'n' does not allow prefix filters"},
      {R"([{"mode":"range","field":"actor","lower":1}])",
       "operational read field 'actor' does not allow range filters"},
      {R"([{"mode":"range","field":"n"}])",
       "operational read range filter for 'n' must specify a lower or upper bound"},
      {"[]", "operational read requires at least one filter clause"},
  };
  for (const auto& [filters, message] : cases) EXPECT_EQ(failure(request(filters)), message);
  // A zero limit is refused even when the filters are valid.
  auto r = request(R"([{"mode":"range","field":"n","lower":1}])", 0);
  EXPECT_EQ(failure(r), "operational read limit must be greater than zero");
  r.limit.reset();
  // An ASCII space plus an ideographic space counts as empty, so Unicode whitespace is trimmed
  // before the emptiness check.
  r.collection_name = " \u3000";
  EXPECT_EQ(failure(r), "operational read collection_name must not be empty");
  // A leading space is kept when the collection is looked up, so " log" is not found.
  r.collection_name = " log";
  EXPECT_EQ(failure(r), "operational collection ' log' is not registered");
  // The collection exists but has the wrong kind for a read.
  r.collection_name = "state";
  EXPECT_EQ(failure(r), "operational collection 'state' must be append_only_log to read");
}

TEST_F(OperationalReadTest, GlobPrefixPatternQuotesItsMetacharacters) {
  // An empty prefix becomes a bare "*", which matches every value.
  EXPECT_EQ(glob_prefix_pattern(""), "*");
  // Each '*', '?' and '[' is wrapped in brackets so it matches literally, a lone ']' stays as is,
  // and a trailing '*' is appended.
  EXPECT_EQ(glob_prefix_pattern("a*b?c[d]"), "a[*]b[?]c[[]d]*");
}

// The index changes the order (by the time field) but never which rows a read returns: a
// mutation without the time field has no entry and still matches an exact or prefix read.
TEST_F(OperationalReadTest, IndexPathReturnsTheRowsOfTheFilterPath) {
  // The by_actor index keys entries on actor and orders them by ts.
  use_index(
      R"([{"kind":"append_only_field_time","name":"by_actor","field":"actor","value_type":"string","time_field":"ts"}])");
  append("a", R"({"actor":"ann","ts":30})");
  append("b", R"({"actor":"ann"})");
  append("c", R"({"actor":"ann","ts":10})");
  append("d", R"({"actor":"bob","ts":50})");
  append("e", R"({"actor":"anna","ts":5})");
  const auto exact = R"([{"mode":"exact","field":"actor","value":"ann"}])";
  const auto prefix = R"([{"mode":"prefix","field":"actor","value":"ann"}])";
  const auto timed =
      R"([{"mode":"exact","field":"actor","value":"ann"},{"mode":"range","field":"ts","lower":0}])";
  // Through the index: by the time field, newest first, then the rows without a time value.
  EXPECT_EQ(keys(request(exact)), (std::pair<Rows, bool>{{"a", "c", "b"}, false}));
  // Prefix "ann" also matches "anna". Ordered by ts descending this gives a (30), c (10), e (5),
  // then b, which has no ts.
  EXPECT_EQ(keys(request(prefix)).first, (Rows{"a", "c", "e", "b"}));
  // The ts range clause drops b, which has no ts value.
  EXPECT_EQ(keys(request(timed)).first, (Rows{"a", "c"}));
  // Cut inside the indexed rows, then inside the rows without a time value.
  EXPECT_EQ(keys(request(exact, 1)), (std::pair<Rows, bool>{{"a"}, true}));
  // The limit ends exactly at the last indexed row, but b still matches, so the read is marked
  // cut.
  EXPECT_EQ(keys(request(exact, 2)), (std::pair<Rows, bool>{{"a", "c"}, true}));
  EXPECT_EQ(keys(request(prefix, 3)), (std::pair<Rows, bool>{{"a", "c", "e"}, true}));
  // A limit equal to all four matches is not a cut.
  EXPECT_EQ(keys(request(prefix, 4)), (std::pair<Rows, bool>{{"a", "c", "e", "b"}, false}));

  // The same data without the index: the filter path, in mutation order.
  use_index("[]");
  // Without the index, rows come back in plain newest-first mutation order.
  EXPECT_EQ(keys(request(exact)).first, (Rows{"c", "b", "a"}));
  EXPECT_EQ(keys(request(prefix)).first, (Rows{"e", "c", "b", "a"}));
  EXPECT_EQ(keys(request(timed)).first, (Rows{"c", "a"}));
}

// Reads share the pooled connection and keep their statements on it: a read cut at its limit
// leaves its statement unfinished, which must not pin the next read to an older snapshot.
TEST_F(OperationalReadTest, PooledReadsSeeEachCommittedWrite) {
  const auto all = R"([{"mode":"range","field":"n","lower":0}])";
  append("a", R"({"n":1})");
  append("b", R"({"n":2})");
  // Limit 1 stops after b, leaving the statement unfinished on the pooled connection.
  EXPECT_EQ(keys(request(all, 1)), (std::pair<Rows, bool>{{"b"}, true}));
  append("c", R"({"n":3})");
  // The next read must see c, committed after that unfinished statement.
  EXPECT_EQ(keys(request(all, 1)), (std::pair<Rows, bool>{{"c"}, true}));
  // A registry change is also seen by the next read, which now refuses the undeclared field.
  exec("UPDATE operational_collections SET filter_fields_json = '[]' WHERE name = 'log'");
  EXPECT_EQ(failure(request(all)), "operational read filter uses undeclared field 'n'");
}

TEST_F(OperationalReadTest, TraceListsMutationsAndCurrentRows) {
  WriteRequest r;
  // One request writes put k, put j, then delete k. Only j stays current, and the collection
  // history holds all three mutations.
  r.operational_writes = {OperationalWrite::put("state", "k", R"({"v":1})", "src"),
                          OperationalWrite::put("state", "j", R"({"v":2})"),
                          OperationalWrite::del("state", "k", "src")};
  submit(std::move(r));
  auto all = trace_operational_collection(admin_context(), "state", std::nullopt);
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(all->mutation_count, 3u);
  EXPECT_EQ(all->current_count, 1u);
  EXPECT_EQ(all->current_rows.at(0).record_key, "j");
  // Tracing k alone lists its put and then its delete, and k has no current row.
  auto one = trace_operational_collection(admin_context(), "state", std::string("k"));
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->mutations.size(), 2u);
  EXPECT_EQ(one->mutations[1].op_kind, "delete");
  EXPECT_EQ(one->current_count, 0u);
  // A key that was never written in a registered collection gives an empty report, not an error.
  auto none = trace_operational_collection(admin_context(), "log", std::string("never"));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(json::write(*none, 64).value(),
            R"({"collection_name":"log","record_key":"never","mutation_count":0,)"
            R"("current_count":0,"mutations":[],"current_rows":[]})");
  // An unknown collection is refused with the same not-registered detail as a read.
  EXPECT_EQ(trace_operational_collection(admin_context(), "nope", std::nullopt).error().detail(),
            "operational collection 'nope' is not registered");
}

}  // namespace
}  // namespace tarnel::engine
