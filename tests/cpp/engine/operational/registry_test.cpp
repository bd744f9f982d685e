/*
 * Tests registering and reconfiguring operational collections: a change to filter fields or
 * secondary indexes re-derives rows from the stored mutations, removes rows the old configuration
 * derived, and writes one audit event. A failure partway through any of these must leave the
 * registry, derived rows and audit log unchanged. A stored kind the code does not know must fail
 * when read back. The fixture registers "log" through the public call, appends two mutations, and
 * renders the derived tables as '|'-joined rows for comparison.
 */
#include "engine/operational/registry.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/fixtures/admin_fixture.h"

namespace tarnel::engine {
namespace {

using testing_support::AdminTest;
using Rows = std::vector<std::string>;

// kActorAndTs declares two filter fields, kTsOnly keeps only ts, and kByActor declares an index on
// actor ordered by ts.
constexpr const char* kActorAndTs = R"([{"name":"actor","type":"string","modes":["exact"]},)"
                                    R"({"name":"ts","type":"timestamp","modes":["range"]}])";
constexpr const char* kTsOnly = R"([{"name":"ts","type":"timestamp","modes":["range"]}])";
constexpr const char* kByActor =
    R"([{"kind":"append_only_field_time","name":"by_actor","field":"actor",)"
    R"("value_type":"string","time_field":"ts"}])";

// The failure's message, or "ok".
template <class R>
std::string outcome(const R& result) {
  // Collapses any result into one comparable string, so success and each failure message can be
  // checked with the same equality.
  return result.ok() ? std::string("ok") : result.error().message();
}

class OperationalRegistryTest : public AdminTest {
 protected:
  // Registers the append_only_log "log" with the given filter fields and indexes, and appends
  // two mutations to it.
  void log_with_history(const std::string& filter_fields_json,
                        const std::string& secondary_indexes_json) {
    OperationalRegisterRequest r;
    r.name = "log";
    r.kind = OperationalCollectionKind::AppendOnlyLog;
    r.schema_json = "{}";
    r.retention_json = R"({"mode":"keep_all"})";
    r.filter_fields_json = filter_fields_json;
    r.secondary_indexes_json = secondary_indexes_json;
    r.format_version = 1;
    auto registered = engine::register_operational_collection(admin_context(), r);
    ASSERT_TRUE(registered.ok()) << registered.error().message();
    WriteRequest w;
    w.operational_writes = {
        OperationalWrite::append("log", "a", R"({"actor":"ann","ts":5})", "src"),
        OperationalWrite::append("log", "b", R"({"actor":"bob","ts":6})", "src")};
    submit(std::move(w));
  }

  Rows filter_values() {
    return rows(
        "SELECT m.record_key, f.field_name, f.string_value, f.integer_value FROM "
        "operational_filter_values f JOIN operational_mutations m ON m.id = f.mutation_id ORDER "
        "BY m.mutation_order, f.field_name");
  }

  Rows index_entries() {
    return rows(
        "SELECT index_name, record_key, sort_timestamp, slot1_text FROM "
        "operational_secondary_index_entries ORDER BY record_key");
  }

  Rows collection_row() {
    return rows(
        "SELECT filter_fields_json, secondary_indexes_json FROM operational_collections WHERE "
        "name = 'log'");
  }

  Rows events() {
    return rows("SELECT event_type, metadata_json FROM provenance_events ORDER BY rowid");
  }
};

// A change derives the new configuration's rows and removes every row the old one derived:
// values of a field no longer declared and entries of an index no longer declared.
TEST_F(OperationalRegistryTest, ChangesReplaceWhatTheOldConfigurationDerived) {
  log_with_history(kActorAndTs, kByActor);
  // String fields fill string_value and timestamp fields fill integer_value, leaving the other
  // column NULL. Rows are listed per mutation in mutation order, then by field name.
  ASSERT_EQ(filter_values(),
            (Rows{"a|actor|ann|NULL", "a|ts|NULL|5", "b|actor|bob|NULL", "b|ts|NULL|6"}));
  ASSERT_EQ(index_entries(), (Rows{"by_actor|a|5|ann", "by_actor|b|6|bob"}));

  // Dropping actor deletes both actor values and keeps both ts values.
  auto filters = engine::update_operational_collection_filters(admin_context(), "log", kTsOnly);
  ASSERT_TRUE(filters.ok()) << filters.error().message();
  EXPECT_EQ(filters->filter_fields_json, kTsOnly);
  // Only the values of the dropped field are gone.
  EXPECT_EQ(filter_values(), (Rows{"a|ts|NULL|5", "b|ts|NULL|6"}));

  // An empty index list removes every index entry.
  auto indexes =
      engine::update_operational_collection_secondary_indexes(admin_context(), "log", "[]");
  ASSERT_TRUE(indexes.ok()) << indexes.error().message();
  EXPECT_EQ(indexes->secondary_indexes_json, "[]");
  EXPECT_TRUE(index_entries().empty());

  // The filter event counts one declared field and two ts values inserted across two backfilled
  // mutations. The index event counts no rebuilt entries because no index remains.
  EXPECT_EQ(
      events(),
      (Rows{R"(operational_collection_registered|{"format_version":1,"kind":"append_only_log"})",
            "operational_collection_filter_fields_updated|"
            R"({"field_count":1,"inserted_filter_values":2,"mutations_backfilled":2})",
            "operational_collection_secondary_indexes_updated|"
            R"({"current_entries_rebuilt":0,"index_count":0,"mutation_entries_rebuilt":0})"}));
}

// A failure halfway through a registration or a change (here a trigger refusing the rows it
// writes) leaves the registry, the derived rows and the audit log exactly as they were.
TEST_F(OperationalRegistryTest, AFailureHalfwayLeavesEverythingAsItWas) {
  log_with_history(kActorAndTs, kByActor);
  // Snapshots of every table the changes touch, taken after setup and compared after each refused
  // change.
  const Rows row_before = collection_row();
  const Rows values_before = filter_values();
  const Rows entries_before = index_entries();
  const Rows events_before = events();

  // Each case names the table that a trigger refuses inserts into and the change that must insert
  // there.
  struct Case {
    const char* what;
    const char* refused_table;
    std::function<std::string()> change;
  };
  const std::vector<Case> cases = {
      {"filter backfill", "operational_filter_values",
       [&] {
         return outcome(
             engine::update_operational_collection_filters(admin_context(), "log", kTsOnly));
       }},
      {"index rebuild", "operational_secondary_index_entries",
       [&] {
         // Declaring a new index forces an entry rebuild, which is the first insert refused.
         return outcome(engine::update_operational_collection_secondary_indexes(
             admin_context(), "log",
             R"([{"kind":"append_only_field_time","name":"by_ts","field":"actor",)"
             R"("value_type":"string","time_field":"ts"}])"));
       }},
      {"filter audit event", "provenance_events",
       [&] {
         // Here the filter backfill succeeds, and the audit event insert fails afterwards. The
         // unchanged filter values therefore show that the backfill was rolled back.
         return outcome(
             engine::update_operational_collection_filters(admin_context(), "log", kTsOnly));
       }},
      {"registration audit event", "provenance_events",
       [&] {
         // Registering a new collection fails at its audit event. The collection count check
         // confirms that no registry row survives.
         OperationalRegisterRequest r;
         r.name = "other";
         r.schema_json = "{}";
         r.retention_json = R"({"mode":"keep_all"})";
         r.format_version = 1;
         return outcome(engine::register_operational_collection(admin_context(), r));
       }},
  };
  for (const Case& c : cases) {
    // RAISE(ABORT) makes the insert fail with the message 'refused', which surfaces as "sqlite
    // error: refused".
    exec(std::string("CREATE TRIGGER refuse BEFORE INSERT ON ") + c.refused_table +
         " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const std::string failure = c.change();
    // The trigger is dropped before the checks so the reads, and the cases after this one, are not
    // refused.
    exec("DROP TRIGGER refuse");
    EXPECT_EQ(failure, "sqlite error: refused") << c.what;
    EXPECT_EQ(collection_row(), row_before) << c.what;
    EXPECT_EQ(count("SELECT count(*) FROM operational_collections"), 1) << c.what;
    EXPECT_EQ(filter_values(), values_before) << c.what;
    EXPECT_EQ(index_entries(), entries_before) << c.what;
    EXPECT_EQ(events(), events_before) << c.what;
  }
}

TEST_F(OperationalRegistryTest, AStoredRowOfUnknownKindIsAConversionError) {
  log_with_history("[]", "[]");
  // Writes a kind the converter does not know straight into the registry, bypassing registration.
  exec("UPDATE operational_collections SET kind = 'ledger' WHERE name = 'log'");
  // The failure surfaces when the stored row's kind column, index 1 of the row read, is converted.
  EXPECT_EQ(outcome(engine::describe_operational_collection(admin_context(), "log")),
            "sqlite error: Conversion error from type Text at index: 1, unknown operational "
            "collection kind 'ledger'");
}

}  // namespace
}  // namespace tarnel::engine
