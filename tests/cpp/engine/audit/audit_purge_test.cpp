/*
 * Drives purge_provenance_events on the AdminTest runtime, with audit rows seeded directly into
 * provenance_events. `events` inserts rows of one type and time through a recursive CTE. `purge`
 * parses the options JSON, runs the purge against the admin context, and returns its report as
 * JSON. `left` summarizes the remaining rows by type and time, so a dry run can be shown to change
 * nothing and a failed purge to leave every row. The tests cover the default preserved types, a
 * caller's own list, a large purge, a forced failure, and reading the options.
 */
#include "engine/audit/audit_purge.h"

#include <gtest/gtest.h>

#include "engine/fixtures/admin_fixture.h"
#include "json/record.h"

namespace tarnel::engine {
namespace {

using Rows = std::vector<std::string>;

class AuditPurgeTest : public testing_support::AdminTest {
 protected:
  // `n` audit rows of `type` created at `created_at`.
  void events(int n, const std::string& type, int64_t created_at) {
    // Ids take the form "<type>-<created_at>-<x>" with x running from 1 to n. The trigger in the
    // batch test relies on this form to target "node_retire-5-3".
    exec("WITH RECURSIVE i(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM i WHERE x < " +
         std::to_string(n) +
         ") INSERT INTO provenance_events (id, event_type, subject, created_at) SELECT '" + type +
         "-" + std::to_string(created_at) + "-' || x, '" + type + "', 's', " +
         std::to_string(created_at) + " FROM i");
  }

  std::string purge(int64_t before, const std::string& options_json) {
    auto options = json::read<ProvenancePurgeOptions>(options_json);
    EXPECT_TRUE(options.ok());
    auto r = engine::purge_provenance_events(admin_context(), before, *options);
    EXPECT_TRUE(r.ok()) << r.error().message();
    // An empty string on failure makes the caller's EXPECT_EQ fail as well.
    return r.ok() ? json::write(*r, 128).value() : "";
  }

  Rows left() {
    // Each row reads "type|created_at|count", ordered by type and then time.
    return rows(
        "SELECT event_type, created_at, count(*) FROM provenance_events GROUP BY 1, 2 ORDER BY 1, "
        "2");
  }
};

TEST_F(AuditPurgeTest, DefaultListKeepsPurgeRowsButNotExcisionRows) {
  events(2, "purge_logical_id", 10);
  events(3, "excise_source", 10);
  events(1, "node_retire", 100);  // equal to the time: kept
  events(1, "node_retire", 99);
  // A dry run counts what the purge would delete and reports the oldest row of today.
  const Rows before = left();
  // Of the 7 rows, those older than 100 are 2 purge_logical_id, 3 excise_source and 1 node_retire
  // at 99. The purge deletes the 3 excision rows and the node_retire at 99, 4 in all. The 2 purge
  // rows and the node_retire at 100 remain, so preserved is 3 and the oldest remaining is 10.
  EXPECT_EQ(purge(100, R"({"dry_run":true})"),
            R"({"events_deleted":4,"events_preserved":3,"oldest_remaining":10})");
  EXPECT_EQ(left(), before);
  EXPECT_EQ(purge(100, R"({"dry_run":false})"),
            R"({"events_deleted":4,"events_preserved":3,"oldest_remaining":10})");
  EXPECT_EQ(left(), (Rows{"node_retire|100|1", "purge_logical_id|10|2"}));
  // A list of its own replaces the default list.
  EXPECT_EQ(purge(100, R"({"dry_run":false,"preserve_event_types":["node_retire"]})"),
            R"({"events_deleted":2,"events_preserved":1,"oldest_remaining":100})");
}

TEST_F(AuditPurgeTest, LargePurgesGoInBatchesOfOneTransaction) {
  events(25000, "node_retire", 5);
  // The one-element array form is accepted here, and oldest_remaining is null once no row is left.
  EXPECT_EQ(purge(6, R"([false])"),
            R"({"events_deleted":25000,"events_preserved":0,"oldest_remaining":null})");

  events(3, "node_retire", 5);
  // The trigger aborts the deletion of the third seeded row.
  exec(
      "CREATE TRIGGER refuse_purge BEFORE DELETE ON provenance_events WHEN OLD.id = "
      "'node_retire-5-3' BEGIN SELECT RAISE(ABORT, 'forced failure'); END");
  auto r = engine::purge_provenance_events(admin_context(), 6, ProvenancePurgeOptions{false, {}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().detail(), "forced failure");
  // After the failure all three rows remain, so none of this purge's deletions persisted.
  EXPECT_EQ(left(), Rows{"node_retire|5|3"});
}

TEST_F(AuditPurgeTest, OptionsReadFromObjectsAndArrays) {
  struct Case {
    std::string json, error;
  };
  // dry_run is required, an empty array is refused, and a repeated key is reported at the second
  // occurrence.
  for (const Case& c : std::vector<Case>{
           {"{}", "missing field `dry_run` at line 1 column 2"},
           {"[]",
            "invalid length 0, expected struct ProvenancePurgeOptions with 2 elements at line "
            "1 column 2"},
           {R"({"dry_run":true,"dry_run":false})", "duplicate field `dry_run` at line 1 column 25"},
       }) {
    auto r = json::read<ProvenancePurgeOptions>(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().display(), c.error) << c.json;
  }
  // The array form is positional: dry_run first, then preserve_event_types.
  auto both = json::read<ProvenancePurgeOptions>(R"([true, ["a"]])");
  ASSERT_TRUE(both.ok());
  EXPECT_TRUE(both->dry_run);
  EXPECT_EQ(both->preserve_event_types, Rows{"a"});
}

}  // namespace
}  // namespace tarnel::engine
