/*
 * Tests retention for operational collections: parsing policies, choosing compaction candidates at
 * a given time, compaction and purge, retention plans and runs across many collections, runs that
 * commit in steps, and the repair and history-validation calls. The fixture writes collections and
 * mutations directly in SQL with chosen ids, created_at values and a global mutation_order, so the
 * candidate lists are predictable. Plans are compared with the runs that follow them, to check
 * that a run deletes exactly what the plan listed and records what it committed.
 */
#include "engine/operational/retention.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "engine/fixtures/admin_fixture.h"
#include "engine/operational/repair.h"

namespace tarnel::engine {
namespace {

using testing_support::AdminTest;
using Rows = std::vector<std::string>;

class OperationalRetentionTest : public AdminTest {
 protected:
  // Policy text is stored unparsed, so an invalid policy can reach planning and runs.
  void collection(const std::string& name, const std::string& kind, const std::string& retention) {
    exec("INSERT INTO operational_collections (name, kind, schema_json, retention_json) VALUES ('" +
         name + "', '" + kind + "', '{}', '" + retention + "')");
  }

  // Mutations k1..kn of `name`, created at 100, 200, ... in mutation order.
  void mutations(const std::string& name, int n, const std::string& op = "append") {
    // Ids are the name followed by i, and created_at is 100*i. mutation_order is one above the
    // highest order across all collections, so order is shared between collections.
    for (int i = 1; i <= n; ++i) {
      exec(
          "INSERT INTO operational_mutations (id, collection_name, record_key, op_kind, "
          "payload_json, created_at, mutation_order) VALUES ('" +
          name + std::to_string(i) + "', '" + name + "', 'k" + std::to_string(i) + "', '" + op +
          "', '{}', " + std::to_string(100 * i) +
          ", (SELECT coalesce(max(mutation_order), 0) + 1 "
          "FROM operational_mutations))");
    }
  }

  Rows ids(const std::string& name) {
    return rows("SELECT id FROM operational_mutations WHERE collection_name = '" + name +
                "' ORDER BY mutation_order");
  }

  Rows events() { return rows("SELECT event_type, subject, metadata_json FROM provenance_events"); }
};

// Five mutations created at 100..500. keep_last 3 makes the two oldest candidates, listed newest
// first as log2, log1. At now 360 with max age 60 the cut-off is 300, so log1 (100) and log2 (200)
// go and log3 (300) stays. With now just above the 64-bit minimum, the cut-off is clamped to the
// minimum, so nothing is older.
TEST_F(OperationalRetentionTest, PoliciesChooseTheirCandidates) {
  collection("log", "append_only_log", "{}");
  mutations("log", 5);
  struct Case {
    std::string policy;
    int64_t now;
    Rows expected;
    std::optional<int64_t> before;
  };
  const std::vector<Case> cases = {
      {R"({"mode":"keep_all"})", 0, {}, std::nullopt},
      {R"({"mode":"keep_last","max_rows":3})", 0, {"log2", "log1"}, std::nullopt},
      {R"({"mode":"keep_last","max_rows":9})", 0, {}, std::nullopt},
      // Created exactly at the cut-off is kept.
      {R"({"mode":"purge_before_seconds","max_age_seconds":60})", 360, {"log1", "log2"}, 300},
      // A cut-off below the 64-bit range keeps everything.
      {R"({"mode":"purge_before_seconds","max_age_seconds":10})",
       std::numeric_limits<int64_t>::min() + 5,
       {},
       std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    // Uses the database handle and the given now directly, so no clock is involved.
    auto got = operational_compaction_candidates_at(db, c.policy, "log", c.now);
    ASSERT_TRUE(got.ok()) << c.policy;
    EXPECT_EQ(got->mutation_ids, c.expected) << c.policy;
    EXPECT_EQ(got->before_timestamp, c.before) << c.policy;
  }
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"mode":"keep_last","max_rows":0})", "retention_json max_rows must be greater than zero"},
      {R"({"mode":"purge_before_seconds","max_age_seconds":-5})",
       "retention_json max_age_seconds must be greater than zero"},
  };
  for (const auto& [policy, message] : refused) {
    EXPECT_EQ(parse_operational_retention_policy(policy).error().detail(), message);
  }
  // An unknown mode, a keep_last without max_rows and non-JSON text all fail with the same prefix.
  for (const auto* text : {R"({"mode":"forever"})", R"({"mode":"keep_last"})", "nope"}) {
    const auto message = parse_operational_retention_policy(text).error().detail();
    // rfind at position 0 returns 0 only when the message starts with the prefix.
    EXPECT_EQ(message.rfind("invalid retention_json: ", 0), 0u) << message;
  }
}

TEST_F(OperationalRetentionTest, CompactionAndPurge) {
  collection("log", "append_only_log", R"({"mode":"keep_last","max_rows":3})");
  collection("state", "latest_state", R"({"mode":"keep_all"})");
  mutations("log", 5);
  // A dry run reports the two candidates but deletes nothing and writes no event.
  auto dry = compact_operational_collection(admin_context(), "log", true);
  ASSERT_TRUE(dry.ok()) << dry.error().message();
  EXPECT_EQ(
      json::write(*dry, 64).value(),
      R"({"collection_name":"log","deleted_mutations":2,"dry_run":true,"before_timestamp":null})");
  EXPECT_EQ(ids("log").size(), 5u);
  EXPECT_TRUE(events().empty());
  ASSERT_EQ(compact_operational_collection(admin_context(), "log", false)->deleted_mutations, 2u);
  EXPECT_EQ(ids("log"), (Rows{"log3", "log4", "log5"}));
  // The purge removes only log3 (created 300). log4 (created 400) sits on the cut-off and is kept.
  auto purged = purge_operational_collection(admin_context(), "log", 400);
  ASSERT_TRUE(purged.ok());
  EXPECT_EQ(purged->deleted_mutations, 1u);
  EXPECT_EQ(ids("log"), (Rows{"log4", "log5"}));
  // Each real action writes one event with its subject and counts. The dry run wrote none.
  EXPECT_EQ(
      events(),
      (Rows{
          R"(operational_collection_compacted|log|{"before_timestamp":null,"deleted_mutations":2})",
          R"(operational_collection_purged|log|{"before_timestamp":400,"deleted_mutations":1})"}));
  EXPECT_EQ(compact_operational_collection(admin_context(), "state", false).error().detail(),
            "operational collection 'state' must be append_only_log to compact");
  EXPECT_EQ(purge_operational_collection(admin_context(), "state", 1).error().detail(),
            "operational collection 'state' must be append_only_log to purge");
  EXPECT_EQ(purge_operational_collection(admin_context(), "nope", 1).error().detail(),
            "operational collection 'nope' is not registered");
}

TEST_F(OperationalRetentionTest, RunRemovesExactlyWhatThePlanListed) {
  // Now is 400, so a's cut-off is 300: a1 (100) and a2 (200) are candidates and a3 stays. b keeps
  // up to ten of its three rows, so it deletes nothing. c is latest_state and its unparseable
  // policy still plans as noop. d keeps everything.
  collection("a", "append_only_log", R"({"mode":"purge_before_seconds","max_age_seconds":100})");
  collection("b", "append_only_log", R"({"mode":"keep_last","max_rows":10})");
  collection("c", "latest_state", "not a policy");
  collection("d", "append_only_log", R"({"mode":"keep_all"})");
  mutations("a", 4);
  mutations("b", 3);
  mutations("c", 2, "put");

  auto plan = plan_operational_retention(admin_context(), 400, std::nullopt, std::nullopt);
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  EXPECT_EQ(
      json::write(*plan, 64).value(),
      R"({"planned_at":400,"collections_examined":4,"items":[)"
      R"({"collection_name":"a","action_kind":"purge_before_seconds","candidate_deletions":2,"before_timestamp":300,"max_rows":null,"last_run_at":null},)"
      R"({"collection_name":"b","action_kind":"keep_last","candidate_deletions":0,"before_timestamp":null,"max_rows":10,"last_run_at":null},)"
      R"({"collection_name":"c","action_kind":"noop","candidate_deletions":0,"before_timestamp":null,"max_rows":null,"last_run_at":null},)"
      R"({"collection_name":"d","action_kind":"noop","candidate_deletions":0,"before_timestamp":null,"max_rows":null,"last_run_at":null}]})");

  // The dry run acts on a alone, reports the two rows it would leave, and records no run rows.
  auto dry = run_operational_retention(admin_context(), 400, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(dry.ok());
  EXPECT_EQ(dry->collections_acted_on, 1u);
  EXPECT_EQ(dry->items[0].rows_remaining, 2u);
  EXPECT_EQ(ids("a").size(), 4u);
  EXPECT_EQ(rows("SELECT count(*) FROM operational_retention_runs"), Rows{"0"});

  auto run = run_operational_retention(admin_context(), 400, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_EQ(run->collections_acted_on, 1u);
  EXPECT_EQ(ids("a"), (Rows{"a3", "a4"}));      // exactly the plan's two candidates
  EXPECT_EQ(run->items[2].rows_remaining, 2u);  // noop: the latest_state count
  // Run rows are written for a and for b, even though b deleted nothing. Neither noop collection
  // gets a row.
  EXPECT_EQ(rows("SELECT collection_name, executed_at, action_kind, dry_run, deleted_mutations, "
                 "rows_remaining, metadata_json FROM operational_retention_runs ORDER BY 1"),
            (Rows{R"(a|400|purge_before_seconds|0|2|2|{"before_timestamp":300,"max_rows":null})",
                  R"(b|400|keep_last|0|0|3|{"before_timestamp":null,"max_rows":10})"}));
  // Only a, which deleted rows, gets an audit event.
  EXPECT_EQ(rows("SELECT subject FROM provenance_events WHERE event_type = "
                 "'operational_retention_run'"),
            Rows{"a"});
  // max_collections 2 caps the items at two, and the second item reports 400, the time of the run
  // before.
  auto later = plan_operational_retention(admin_context(), 500, Rows{"a", "a", "d"}, 2);
  ASSERT_TRUE(later.ok());
  ASSERT_EQ(later->items.size(), 2u);
  EXPECT_EQ(later->items[1].last_run_at, 400);

  EXPECT_EQ(plan_operational_retention(admin_context(), 0, std::nullopt, 0).error().detail(),
            "max_collections must be greater than zero");
  EXPECT_EQ(
      plan_operational_retention(admin_context(), 0, Rows{"zz"}, std::nullopt).error().detail(),
      "operational collection 'zz' is not registered");
}

TEST_F(OperationalRetentionTest, FailingCollectionKeepsEarlierCommits) {
  collection("a", "append_only_log", R"({"mode":"keep_last","max_rows":1})");
  collection("b", "append_only_log", R"({"mode":"keep_last","max_rows":1})");
  collection("c", "append_only_log", R"({"mode":"unknown"})");
  mutations("a", 2);
  mutations("b", 2);
  mutations("c", 2);
  // a and b are processed before c and their deletions are kept after c's invalid policy fails the
  // run, so each collection commits separately.
  auto run = run_operational_retention(admin_context(), 0, std::nullopt, std::nullopt, false);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().detail().rfind("invalid retention_json: ", 0), 0u);
  // keep_last 1 of two mutations deletes the older one.
  EXPECT_EQ(ids("a"), Rows{"a2"});
  EXPECT_EQ(ids("b"), Rows{"b2"});
  EXPECT_EQ(ids("c").size(), 2u);
}

// A run commits its deletions in steps; whenever it stops (here a failing deletion in the third
// step, as for a crash there), its audit event and run row count exactly what was committed,
// also a mutation appended meanwhile, and a later run deletes the rest.
TEST_F(OperationalRetentionTest, RunCommitsInStepsWhoseRecordsMatchWhatWasDeleted) {
  collection("log", "append_only_log", R"({"mode":"keep_last","max_rows":3})");
  // n leaves three full steps of candidates plus seven more after the three kept rows.
  const int64_t step = static_cast<int64_t>(kRetentionStepDeletions);
  const int64_t n = 3 * step + 10;
  exec(
      "INSERT INTO operational_mutations (id, collection_name, record_key, op_kind, payload_json, "
      "created_at, mutation_order) WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
      "FROM seq WHERE i < " +
      std::to_string(n) + ") SELECT 'log' || i, 'log', 'k' || i, 'append', '{}', i, i FROM seq");
  // Candidates go newest first after the three kept, so step k begins with n - 3 - (k-1) step.
  auto log_id = [](int64_t i) { return "'log" + std::to_string(i) + "'"; };
  // Fires on the first deletion of step two and appends a mutation with the highest mutation_order
  // while the run is still going. The committed rows_remaining must therefore include it.
  exec("CREATE TRIGGER late AFTER DELETE ON operational_mutations WHEN old.id = " +
       log_id(n - 3 - step) +
       " BEGIN INSERT INTO operational_mutations (id, collection_name, record_key, op_kind, "
       "payload_json, created_at, mutation_order) VALUES ('late', 'log', 'late', 'append', '{}', "
       "0, " +
       std::to_string(n + 1) + "); END");
  // Aborts the first deletion of step three, so only steps one and two commit.
  exec("CREATE TRIGGER stop BEFORE DELETE ON operational_mutations WHEN old.id = " +
       log_id(n - 3 - 2 * step) + " BEGIN SELECT RAISE(ABORT, 'stopped'); END");
  // Restricts the run to log, at time 7.
  auto stopped = run_operational_retention(admin_context(), 7, Rows{"log"}, std::nullopt, false);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().detail(), "stopped");

  const std::string two_steps = std::to_string(2 * step);
  const std::string left = std::to_string(n - 2 * step + 1);
  // n rows, minus 2*step deleted, plus the late row.
  EXPECT_EQ(rows("SELECT count(*) FROM operational_mutations"), Rows{left});
  auto event = [](const std::string& deleted, int64_t executed_at) {
    return R"(operational_retention_run|log|{"action_kind":"keep_last","before_timestamp":null,"deleted_mutations":)" +
           deleted + R"(,"executed_at":)" + std::to_string(executed_at) + R"(,"max_rows":3})";
  };
  EXPECT_EQ(events(), Rows{event(two_steps, 7)});
  const std::string runs =
      "SELECT executed_at, action_kind, deleted_mutations, rows_remaining FROM "
      "operational_retention_runs ORDER BY rowid";
  EXPECT_EQ(rows(runs), Rows{"7|keep_last|" + two_steps + "|" + left});

  exec("DROP TRIGGER stop");
  exec("DROP TRIGGER late");
  auto run = run_operational_retention(admin_context(), 8, Rows{"log"}, std::nullopt, false);
  ASSERT_TRUE(run.ok()) << run.error().message();
  // Now there are n - 2*step + 1 rows; keeping three deletes the rest.
  const std::string rest = std::to_string(n - 2 * step + 1 - 3);
  EXPECT_EQ(std::to_string(run->items[0].deleted_mutations), rest);
  EXPECT_EQ(run->items[0].rows_remaining, 3u);
  // late has created_at 0 but the highest mutation_order, so keep_last keeps it. The order decides
  // what is kept, not the creation time.
  EXPECT_EQ(ids("log"), (Rows{"log" + std::to_string(n - 1), "log" + std::to_string(n), "late"}));
  EXPECT_EQ(events(), (Rows{event(two_steps, 7), event(rest, 8)}));
  EXPECT_EQ(rows(runs),
            (Rows{"7|keep_last|" + two_steps + "|" + left, "8|keep_last|" + rest + "|3"}));
}

TEST_F(OperationalRetentionTest, RepairsRebuildDamagedRowsAndValidationReportsIssues) {
  // state has a disabled validation contract requiring a string s and a latest_state_field index
  // on s. log has an empty validation_json.
  exec(R"(INSERT INTO operational_collections (name, kind, schema_json, retention_json,
      validation_json, secondary_indexes_json) VALUES
    ('state', 'latest_state', '{}', '{}',
     '{"format_version":1,"mode":"disabled","fields":[{"name":"s","type":"string","required":true}]}',
     '[{"kind":"latest_state_field","name":"by_s","field":"s","value_type":"string"}]'),
    ('log', 'append_only_log', '{}', '{}', '', '[]'))");
  // a satisfies the contract, b lacks s, and c deletes a key that was never put.
  WriteRequest r;
  r.operational_writes = {OperationalWrite::put("state", "a", R"({"s":"x"})", "src"),
                          OperationalWrite::put("state", "b", R"({"t":1})", "src"),
                          OperationalWrite::del("state", "c", "src")};
  submit(std::move(r));
  // These snapshots, taken before the damage, are what both rebuilds must reproduce.
  const Rows current = rows("SELECT record_key, payload_json FROM operational_current ORDER BY 1");
  const Rows entries = rows(
      "SELECT index_name, subject_kind, record_key, slot1_text FROM "
      "operational_secondary_index_entries");
  // Removes one current row and every index entry, so the rebuild has both kinds of damage to
  // restore.
  exec("DELETE FROM operational_current WHERE record_key = 'a'");
  exec("DELETE FROM operational_secondary_index_entries");

  // With no name, every latest_state collection is rebuilt. That is one collection here, giving
  // two current rows, a and b.
  auto repaired = rebuild_operational_current(admin_context(), std::nullopt);
  ASSERT_TRUE(repaired.ok()) << repaired.error().message();
  EXPECT_EQ(json::write(*repaired, 32).value(),
            R"({"collections_rebuilt":1,"current_rows_rebuilt":2})");
  EXPECT_EQ(rows("SELECT record_key, payload_json FROM operational_current ORDER BY 1"), current);
  EXPECT_EQ(rows("SELECT index_name, subject_kind, record_key, slot1_text FROM "
                 "operational_secondary_index_entries"),
            entries);
  exec("DELETE FROM operational_secondary_index_entries");
  // Only a has a value for s, so one current entry is rebuilt.
  auto indexes = rebuild_operational_secondary_indexes(admin_context(), "state");
  ASSERT_TRUE(indexes.ok());
  EXPECT_EQ(
      json::write(*indexes, 32).value(),
      R"({"collection_name":"state","mutation_entries_rebuilt":0,"current_entries_rebuilt":1})");
  EXPECT_EQ(
      events(),
      (Rows{
          R"(operational_current_rebuilt|*|{"collections_rebuilt":1,"current_rows_rebuilt":2})",
          R"(operational_secondary_indexes_rebuilt|state|{"current_entries_rebuilt":1,"index_count":1,"mutation_entries_rebuilt":0})"}));
  // Naming an append-only log is refused.
  EXPECT_EQ(rebuild_operational_current(admin_context(), std::string("log")).error().detail(),
            "operational collection 'log' is not latest_state");

  // A disabled contract still reports every violation; a delete is not checked.
  auto history = validate_operational_collection_history(admin_context(), "state");
  ASSERT_TRUE(history.ok()) << history.error().message();
  // Both puts are checked and c's delete is skipped, so only b is invalid.
  EXPECT_EQ(history->checked_rows, 2u);
  ASSERT_EQ(history->issues.size(), 1u);
  EXPECT_EQ(history->invalid_row_count, 1u);
  EXPECT_EQ(history->issues[0].record_key, "b");
  EXPECT_EQ(history->issues[0].op_kind, "put");
  // A collection with an empty validation_json cannot be validated.
  EXPECT_EQ(validate_operational_collection_history(admin_context(), "log").error().detail(),
            "operational collection 'log' has no validation_json configured");
}

}  // namespace
}  // namespace tarnel::engine
