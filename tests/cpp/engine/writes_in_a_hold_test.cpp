// Every call of the module that writes, met by a hold of the writes (the restart of the log
// waiting for the reads in flight). While the hold ends within the call's bound the call waits
// for it and then succeeds; while the hold outlasts the bound the call fails with a time-out that
// says nothing was stored, and nothing is. tests/python/test_module.py holds the module's methods
// to this table, so that a call that writes cannot be left out of it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/fixtures/engine_temp_dir.h"
#include "engine/fixtures/read_fixture.h"
#include "engine/fixtures/runtime_access.h"
#include "engine/fixtures/vector_fixture.h"
#include "engine/runtime/runtime.h"

namespace tarnel::engine {
namespace {

using namespace std::chrono_literals;
using testing_support::LogCapture;
using testing_support::ScriptedEmbedder;
using testing_support::TempDir;

// The writer holds the writes while the test keeps this set (replace_write_hold_hook_for_testing),
// or keeps a hold for the reads going past its limit (replace_hold_extension_hook_for_testing).
std::atomic<bool> g_keep_holding{false};

bool keep_holding() {
  return g_keep_holding;
}

template <typename Done>
void wait_until(Done done) {
  while (!done()) std::this_thread::sleep_for(1ms);
}

template <typename R>
EngineStatus status_of(R result) {
  if (!result.ok()) return base::err(std::move(result).error());
  return {};
}

// One call of the module, on names that end with a suffix, so that the same call can be made
// once per hold.
struct Case {
  std::string method;  // EngineCore's name for it
  std::function<EngineStatus(const Engine&, const std::string& s)> call;
  // What the call needs in the file beforehand (none: nothing).
  std::function<void(const Engine&, base::Db&, const std::string& s)> before;
  // SQL counting what the call stores, "@S" standing for the suffix (empty: not looked for).
  std::string stored;
  // Whether it waits for the hold in the writer's queue (its answer is then the writer's).
  bool through_writer = false;
};

std::string with_suffix(std::string sql, const std::string& s) {
  for (size_t at = sql.find("@S"); at != std::string::npos; at = sql.find("@S", at + s.size()))
    sql.replace(at, 2, s);
  return sql;
}

void must(const EngineStatus& s) {
  ASSERT_TRUE(s.ok()) << s.error().message();
}
void must(const base::SqlStatus& s) {
  ASSERT_TRUE(s.ok()) << s.error().message;
}

WriteRequest node_write(const std::string& id, const std::string& kind,
                        std::optional<std::string> source_ref = std::nullopt,
                        std::optional<std::string> chunk = std::nullopt) {
  WriteRequest r;
  r.label = "w";
  r.nodes = {NodeInsert{id + "-r", id, kind, R"({"text":"some words"})", std::move(source_ref),
                        false, ChunkPolicy::Preserve, std::nullopt}};
  if (chunk)
    r.chunks = {ChunkInsert{id + "-c", id, *chunk, std::nullopt, std::nullopt, std::nullopt}};
  return r;
}

void retire(const Engine& engine, const std::string& id) {
  WriteRequest r;
  r.label = "retire";
  r.node_retires = {{id, std::nullopt}};
  must(status_of(engine.submit_write(std::move(r))));
}

OperationalRegisterRequest collection(const std::string& name, OperationalCollectionKind kind,
                                      const std::string& retention_json) {
  OperationalRegisterRequest r;
  r.name = name;
  r.kind = kind;
  r.schema_json = "{}";
  r.retention_json = retention_json;
  r.format_version = 1;
  return r;
}

// An append-only log of two mutations that keeps the last one.
void log_of_two(const Engine& engine, const std::string& name) {
  must(status_of(engine.register_operational_collection(collection(
      name, OperationalCollectionKind::AppendOnlyLog, R"({"mode":"keep_last","max_rows":1})"))));
  WriteRequest r;
  r.label = "appends";
  r.operational_writes = {OperationalWrite::append(name, "a", R"({"f":"x","t":1})"),
                          OperationalWrite::append(name, "b", R"({"f":"y","t":2})")};
  must(status_of(engine.submit_write(std::move(r))));
}

using Before = std::function<void(const Engine&, base::Db&, const std::string& s)>;

// A `before` that registers a collection of `kind` called `prefix` and the suffix, keeping all.
Before registers(std::string prefix, OperationalCollectionKind kind) {
  return [prefix, kind](const Engine& e, base::Db&, const std::string& s) {
    must(status_of(
        e.register_operational_collection(collection(prefix + s, kind, R"({"mode":"keep_all"})"))));
  };
}

// A `before` that makes the log of two of log_of_two, called `prefix` and the suffix.
Before log_of_two_called(std::string prefix) {
  return [prefix](const Engine& e, base::Db&, const std::string& s) { log_of_two(e, prefix + s); };
}

const std::vector<Case>& cases() {
  using Kind = OperationalCollectionKind;
  static const std::vector<Case> all = {
      {"submit_write",
       [](const Engine& e, const std::string& s) {
         return status_of(e.submit_write(node_write("w" + s, "Doc")));
       },
       nullptr, "SELECT count(*) FROM nodes WHERE logical_id = 'w@S'", true},
      {"touch_last_accessed",
       [](const Engine& e, const std::string& s) {
         return status_of(
             e.touch_last_accessed(LastAccessTouchRequest{{"t" + s}, 77, std::nullopt}));
       },
       [](const Engine& e, base::Db&, const std::string& s) {
         must(status_of(e.submit_write(node_write("t" + s, "Doc"))));
       },
       "SELECT count(*) FROM node_access_metadata WHERE logical_id = 't@S'", true},
      {"excise_source",
       [](const Engine& e, const std::string& s) { return status_of(e.excise_source("src" + s)); },
       [](const Engine& e, base::Db&, const std::string& s) {
         must(status_of(e.submit_write(node_write("x" + s, "Doc", "src" + s))));
       },
       "SELECT count(*) = 0 FROM nodes WHERE logical_id = 'x@S' AND superseded_at IS NULL"},
      {"purge_logical_id",
       [](const Engine& e, const std::string& s) { return status_of(e.purge_logical_id("p" + s)); },
       [](const Engine& e, base::Db&, const std::string& s) {
         must(status_of(e.submit_write(node_write("p" + s, "Doc"))));
         retire(e, "p" + s);
       },
       "SELECT count(*) = 0 FROM nodes WHERE logical_id = 'p@S'"},
      {"restore_logical_id",
       [](const Engine& e, const std::string& s) {
         return status_of(e.restore_logical_id("r" + s));
       },
       [](const Engine& e, base::Db&, const std::string& s) {
         must(status_of(e.submit_write(node_write("r" + s, "Doc"))));
         retire(e, "r" + s);
       },
       "SELECT count(*) FROM nodes WHERE logical_id = 'r@S' AND superseded_at IS NULL"},
      {"purge_provenance_events",
       [](const Engine& e, const std::string&) {
         return status_of(e.purge_provenance_events(int64_t{1} << 40, ProvenancePurgeOptions{}));
       },
       [](const Engine&, base::Db& db, const std::string& s) {
         must(
             db.exec("INSERT INTO provenance_events (id, event_type, subject, created_at) "
                     "VALUES ('e" +
                     s + "', 'marker', 'm', 1)"));
       },
       "SELECT count(*) = 0 FROM provenance_events WHERE id = 'e@S'"},
      {"register_operational_collection",
       [](const Engine& e, const std::string& s) {
         return status_of(e.register_operational_collection(
             collection("reg" + s, Kind::AppendOnlyLog, R"({"mode":"keep_all"})")));
       },
       nullptr, "SELECT count(*) FROM operational_collections WHERE name = 'reg@S'"},
      {"update_operational_collection_filters",
       [](const Engine& e, const std::string& s) {
         return status_of(e.update_operational_collection_filters(
             "upd" + s, R"([{"name":"f","type":"string","modes":["exact"]}])"));
       },
       registers("upd", Kind::AppendOnlyLog),
       "SELECT count(*) FROM operational_collections WHERE name = 'upd@S' AND "
       "filter_fields_json LIKE '%exact%'"},
      {"update_operational_collection_validation",
       [](const Engine& e, const std::string& s) {
         return status_of(e.update_operational_collection_validation(
             "upd" + s,
             R"({"format_version":1,"mode":"enforce","fields":[{"name":"f","type":"string"}]})"));
       },
       nullptr,
       "SELECT count(*) FROM operational_collections WHERE name = 'upd@S' AND "
       "validation_json LIKE '%enforce%'"},
      {"update_operational_collection_secondary_indexes",
       [](const Engine& e, const std::string& s) {
         return status_of(e.update_operational_collection_secondary_indexes(
             "upd" + s,
             R"([{"kind":"append_only_field_time","name":"i","field":"f","value_type":"string",)"
             R"("time_field":"t"}])"));
       },
       nullptr,
       "SELECT count(*) FROM operational_collections WHERE name = 'upd@S' AND "
       "secondary_indexes_json LIKE '%append_only_field_time%'"},
      {"rebuild_operational_secondary_indexes",
       [](const Engine& e, const std::string& s) {
         return status_of(e.rebuild_operational_secondary_indexes("upd" + s));
       },
       nullptr, ""},
      {"disable_operational_collection",
       [](const Engine& e, const std::string& s) {
         return status_of(e.disable_operational_collection("off" + s));
       },
       registers("off", Kind::AppendOnlyLog),
       "SELECT count(*) FROM operational_collections WHERE name = 'off@S' AND "
       "disabled_at IS NOT NULL"},
      {"rebuild_operational_current",
       [](const Engine& e, const std::string& s) {
         return status_of(e.rebuild_operational_current("state" + s));
       },
       registers("state", Kind::LatestState), ""},
      {"run_operational_retention",
       [](const Engine& e, const std::string& s) {
         return status_of(e.run_operational_retention(
             int64_t{1} << 40, std::vector<std::string>{"ret" + s}, std::nullopt, false));
       },
       log_of_two_called("ret"),
       "SELECT count(*) = 1 FROM operational_mutations WHERE collection_name = 'ret@S'"},
      {"compact_operational_collection",
       [](const Engine& e, const std::string& s) {
         return status_of(e.compact_operational_collection("cmp" + s, false));
       },
       log_of_two_called("cmp"),
       "SELECT count(*) = 1 FROM operational_mutations WHERE collection_name = 'cmp@S'"},
      {"purge_operational_collection",
       [](const Engine& e, const std::string& s) {
         return status_of(e.purge_operational_collection("prg" + s, int64_t{1} << 40));
       },
       log_of_two_called("prg"),
       "SELECT count(*) = 0 FROM operational_mutations WHERE collection_name = 'prg@S'"},
      {"register_fts_property_schema",
       [](const Engine& e, const std::string& s) {
         return status_of(e.register_fts_property_schema("Eager" + s, {"$.text"}, std::nullopt,
                                                         FtsRegistrationMode::Eager));
       },
       nullptr, "SELECT count(*) FROM fts_property_schemas WHERE kind = 'Eager@S'"},
      {"register_fts_property_schema_async",
       [](const Engine& e, const std::string& s) {
         return status_of(e.register_fts_property_schema("Async" + s, {"$.text"}, std::nullopt,
                                                         FtsRegistrationMode::Async));
       },
       nullptr, "SELECT count(*) FROM fts_property_schemas WHERE kind = 'Async@S'"},
      {"register_fts_property_schema_with_entries",
       [](const Engine& e, const std::string& s) {
         RegisterFtsPropertySchemaRequest request;
         request.kind = "Entries" + s;
         request.entries = {FtsPropertyPathSpec{"$.text", std::nullopt}};
         return status_of(e.register_fts_property_schema_with_entries(request));
       },
       nullptr, "SELECT count(*) FROM fts_property_schemas WHERE kind = 'Entries@S'"},
      {"remove_fts_property_schema",
       [](const Engine& e, const std::string& s) {
         return e.remove_fts_property_schema("Gone" + s);
       },
       [](const Engine& e, base::Db&, const std::string& s) {
         must(status_of(e.register_fts_property_schema("Gone" + s, {"$.text"}, std::nullopt,
                                                       FtsRegistrationMode::Eager)));
       },
       "SELECT count(*) = 0 FROM fts_property_schemas WHERE kind = 'Gone@S'"},
      {"set_fts_profile",
       [](const Engine& e, const std::string& s) {
         return status_of(e.set_fts_profile(SetFtsProfileRequest{"Prof" + s, "unicode61"}));
       },
       nullptr, "SELECT count(*) FROM projection_profiles WHERE kind = 'Prof@S' AND facet = 'fts'"},
      {"rebuild_projections",
       [](const Engine& e, const std::string&) {
         return status_of(e.rebuild_projections(ProjectionTarget::Fts));
       },
       nullptr, ""},
      {"rebuild_missing_projections",
       [](const Engine& e, const std::string&) {
         return status_of(e.rebuild_missing_projections());
       },
       nullptr, ""},
      {"restore_vector_profiles",
       [](const Engine& e, const std::string&) { return status_of(e.restore_vector_profiles()); },
       [](const Engine&, base::Db& db, const std::string&) {
         // A vector table to restore.
         const auto tables = test_support::rows(db, "SELECT table_name FROM vector_profiles");
         ASSERT_FALSE(tables.empty());
         must(db.exec("DROP TABLE " + base::quote_ident(tables.front())));
       },
       "SELECT count(*) = (SELECT count(*) FROM vector_profiles) FROM sqlite_master WHERE name IN "
       "(SELECT table_name FROM vector_profiles)"},
      {"set_vec_profile",
       [](const Engine& e, const std::string& s) {
         return status_of(
             e.set_vec_profile(R"({"model_identity":"v)" + s + R"(","dimensions":4})"));
       },
       nullptr,
       "SELECT count(*) FROM projection_profiles WHERE facet = 'vec' AND "
       "json_extract(config_json, '$.model_identity') = 'v@S'"},
      {"configure_vec_kind",
       [](const Engine& e, const std::string& s) {
         return status_of(e.configure_vec_kind(ConfigureVecKindRequest{"Vk" + s, "chunks"}));
       },
       nullptr, "SELECT count(*) FROM vector_index_schemas WHERE kind = 'Vk@S'"},
      {"configure_vec_kinds",
       [](const Engine& e, const std::string& s) {
         ConfigureVecKindsRequest request;
         request.items = {ConfigureVecKindsItem{"Vks" + s, "chunks"}};
         return status_of(e.configure_vec_kinds(request));
       },
       nullptr, "SELECT count(*) FROM vector_index_schemas WHERE kind = 'Vks@S'"},
      {"drain_vector_projection",
       [](const Engine& e, const std::string&) {
         return status_of(e.drain_vector_projection(DrainVectorProjectionRequest{60'000}));
       },
       [](const Engine& e, base::Db&, const std::string& s) {
         must(status_of(e.submit_write(node_write("d" + s, "Drain" + s, std::nullopt, "words"))));
         must(status_of(e.configure_vec_kind(ConfigureVecKindRequest{"Drain" + s, "chunks"})));
       },
       "SELECT count(*) = 0 FROM vector_projection_work WHERE kind = 'Drain@S' AND "
       "state = 'pending'",
       true},
      {"regenerate_vector_embeddings",
       [](const Engine& e, const std::string& s) {
         return status_of(e.regenerate_vector_embeddings(
             VectorRegenerationConfig{"Regen" + s, "p" + s, "per-chunk", "none"}));
       },
       nullptr,
       "SELECT count(*) FROM provenance_events WHERE event_type = "
       "'vector_regeneration_requested' AND subject = 'p@S'"},
      // Last: it changes the embedding profile that the vector calls above work with.
      {"configure_embedding",
       [](const Engine& e, const std::string& s) {
         ConfigureEmbeddingRequest request;
         request.model_identity = "m" + s;
         request.dimensions = 4;
         request.acknowledge_rebuild_impact = true;
         return status_of(e.configure_embedding(request));
       },
       nullptr, "SELECT count(*) FROM vector_embedding_profiles WHERE model_identity = 'm@S'"},
  };
  return all;
}

class WritesInAHoldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_timeout_ = replace_reply_timeout_for_testing(kReplyTimeout);
    previous_hook_ = replace_write_hold_hook_for_testing(&keep_holding);
    EngineOptions options;
    options.database_path = dir_.file("hold.db");
    options.embedder = EmbedderChoice::in_process(embedder_);
    auto opened = Engine::open(options);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    engine_ = std::move(opened).value();
    auto db = open_connection(options.database_path);
    ASSERT_TRUE(db.ok());
    db_ = std::move(db).value();
  }
  void TearDown() override {
    g_keep_holding = false;
    if (nudge_.joinable()) nudge_.join();
    db_ = base::Db();
    engine_.reset();
    replace_write_hold_hook_for_testing(previous_hook_);
    replace_reply_timeout_for_testing(previous_timeout_);
  }

  const WriterActor& writer() const { return *EngineTestAccess::runtime(*engine_).writer(); }
  // The callers waiting for the hold to end: in a busy wait, for the write turn, or in the
  // writer's queue.
  size_t waiting() const {
    return writer().write_hold().waiting_for_testing() +
           writer().write_turns().waiting_for_testing() + writer().queued_messages_for_testing();
  }

  // What every case needs on names ending with `s`.
  void prepare(const std::string& s) {
    ConfigureEmbeddingRequest active;
    const QueryEmbedderIdentity identity = embedder_->identity();
    active.model_identity = identity.model_identity;
    active.model_version = identity.model_version;
    active.dimensions = static_cast<uint32_t>(identity.dimension);
    active.normalization_policy = identity.normalization_policy;
    active.acknowledge_rebuild_impact = true;
    must(status_of(engine_->configure_embedding(active)));
    must(status_of(engine_->submit_write(node_write("v" + s, "Regen" + s, std::nullopt, "text"))));
    must(status_of(engine_->configure_vec_kind(ConfigureVecKindRequest{"Regen" + s, "chunks"})));
    for (const Case& c : cases()) {
      SCOPED_TRACE(c.method);
      if (c.before) c.before(*engine_, db_, s);
    }
  }

  // The writer holds the writes from the return on, until end_hold(). The hold begins after the
  // next message, or after one that was being handled as it was asked for: the nudge may then wait
  // in the queue through the hold (and time out when the hold outlasts its bound). Returns the
  // callers already waiting for it.
  size_t begin_hold() {
    g_keep_holding = true;
    nudge_ = std::thread([this, id = "nudge" + std::to_string(nudges_++)] {
      (void)engine_->submit_write(node_write(id, "Nudge"));
    });
    wait_until([&] { return writer().write_hold().held(); });
    return waiting();
  }
  void end_hold() {
    g_keep_holding = false;
    nudge_.join();
  }

  bool stored(const Case& c, const std::string& s) {
    auto found = db_.query_int(with_suffix(c.stored, s));
    EXPECT_TRUE(found.ok()) << c.stored;
    return found.ok() && found->value_or(0) != 0;
  }

  // The writer's answer bound, and with it the administration calls' (less its margin).
  static constexpr std::chrono::milliseconds kReplyTimeout{5000};

  TempDir dir_;
  std::shared_ptr<ScriptedEmbedder> embedder_ = std::make_shared<ScriptedEmbedder>(4);
  std::unique_ptr<Engine> engine_;
  base::Db db_;  // the test's own connection, to look and to set up behind the engine's back
  int nudges_ = 0;
  std::thread nudge_;
  std::chrono::milliseconds previous_timeout_{0};
  WriteHoldHook previous_hook_ = nullptr;
};

// Each call alone in a hold that ends while it waits: it waits, then succeeds and stores what it
// was asked to.
TEST_F(WritesInAHoldTest, EveryWritingCallWaitsForAHoldThatEndsWithinItsBound) {
  prepare("0");
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.method);
    const size_t waiting_before = begin_hold();
    std::optional<EngineStatus> outcome;
    std::atomic<bool> finished{false};
    std::thread caller([&] {
      outcome = c.call(*engine_, "0");
      finished = true;
    });
    wait_until([&] { return waiting() > waiting_before || finished; });
    EXPECT_FALSE(finished) << "the call did not wait for the hold: "
                           << (outcome->ok() ? "ok" : outcome->error().message());
    end_hold();
    caller.join();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->ok()) << outcome->error().message();
    if (!c.stored.empty()) {
      EXPECT_TRUE(stored(c, "0"));
    }
  }
}

// Every call at once in a hold that outlasts their bound: each fails with the time-out that says
// it stored nothing, and none of them has stored anything once the hold is over.
TEST_F(WritesInAHoldTest, EveryWritingCallInAHoldPastItsBoundTimesOutAndStoresNothing) {
  prepare("1");
  begin_hold();
  std::vector<std::optional<EngineStatus>> outcomes(cases().size());
  std::vector<std::thread> callers;
  for (size_t i = 0; i < cases().size(); ++i)
    callers.emplace_back([&, i] { outcomes[i] = cases()[i].call(*engine_, "1"); });
  for (std::thread& t : callers) t.join();
  end_hold();
  // Whatever a caller left in the writer's queue has been passed over once this is answered.
  must(status_of(engine_->submit_write(node_write("after", "Nudge"))));

  for (size_t i = 0; i < cases().size(); ++i) {
    const Case& c = cases()[i];
    SCOPED_TRACE(c.method);
    ASSERT_TRUE(outcomes[i].has_value());
    ASSERT_FALSE(outcomes[i]->ok());
    const EngineError& e = outcomes[i]->error();
    EXPECT_EQ(e.kind(), EngineErrorKind::WriterTimedOut) << e.message();
    EXPECT_TRUE(e.not_stored()) << e.message();
    ASSERT_NE(e.text(), nullptr);
    if (c.through_writer) {
      EXPECT_NE(e.text()->find("the write was not stored"), std::string::npos) << *e.text();
    } else {
      EXPECT_EQ(*e.text(), kAdminHeldText);
    }
    if (!c.stored.empty()) {
      EXPECT_FALSE(stored(c, "1"));
    }
  }
}

// A read held open past the writes' hold for it (a connection of the test's own, inside its read
// transaction), with the log past the bound, so that the writer's restart holds the writes for
// that read until `kHold` is up, then lets them run free (long_hold and free_run_ratio: for longer
// than the test).
class ReadHeldPastTheHoldTest : public ::testing::Test {
 protected:
  // The hold's limit: the test keeps the writer's hold going past it until the calls are in
  // place (replace_hold_extension_hook_for_testing), then lets it end there.
  static constexpr std::chrono::milliseconds kHold{1000};
  // The writes' bound: ample for the calls that go before them once the hold ends.
  static constexpr std::chrono::milliseconds kReplyTimeout{5000};

  void SetUp() override {
    WalCheckpointOptions options;
    options.restart_frames = 64;
    options.hold_frames = 6 * 64;
    options.max_hold = kHold;
    options.long_hold = kHold / 2;
    options.free_run_ratio = 1000;
    options.brief_hold = 10ms;
    set_engine_wal_checkpoint_options_for_testing(options);
    previous_timeout_ = replace_reply_timeout_for_testing(kReplyTimeout);
    previous_extension_ = replace_hold_extension_hook_for_testing(&keep_holding);
    EngineOptions engine_options;
    engine_options.database_path = dir_.file("read.db");
    auto opened = Engine::open(engine_options);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    engine_ = std::move(opened).value();
    auto read = open_readonly_connection(engine_options.database_path);
    ASSERT_TRUE(read.ok());
    read_ = std::move(read).value();
  }
  void TearDown() override {
    g_keep_holding = false;
    if (filler_.joinable()) filler_.join();
    read_ = base::Db();
    engine_.reset();
    replace_hold_extension_hook_for_testing(previous_extension_);
    replace_reply_timeout_for_testing(previous_timeout_);
    set_engine_wal_checkpoint_options_for_testing(std::nullopt);
  }

  const WriterActor& writer() const { return *EngineTestAccess::runtime(*engine_).writer(); }

  // Begins the read, then writes, on a thread of its own, until the writer holds the writes for
  // it. The write that thread sent last may wait in the writer's queue until the hold ends:
  // returns how many messages wait there now (0 or 1).
  size_t hold_the_writes_for_a_read() {
    EXPECT_TRUE(read_.exec("BEGIN").ok());
    EXPECT_TRUE(read_.query_int("SELECT count(*) FROM nodes").ok());
    filler_ = std::thread([this] {
      for (int n = 0; !stop_filling_; ++n) {
        WriteRequest r;
        r.label = "fill";
        for (int k = 0; k < 10; ++k) {
          const std::string id = "f" + std::to_string(n) + "-" + std::to_string(k);
          r.nodes.push_back(NodeInsert{id + "-r", id, "Fill",
                                       R"({"text":")" + std::string(2000, 'a') + R"("})",
                                       std::nullopt, false, ChunkPolicy::Preserve, std::nullopt});
        }
        const EngineStatus written = status_of(engine_->submit_write(std::move(r)));
        EXPECT_TRUE(written.ok()) << written.error().message();
      }
      filled_ = true;
    });
    // The hold for the read (a brief one before it is logged holds no longer than its limit).
    wait_until([&] {
      return log_.count_starting_with("wal checkpoint holding writes") > 0 &&
             writer().write_hold().held();
    });
    stop_filling_ = true;
    wait_until([&] { return filled_ || writer().queued_messages_for_testing() == 1; });
    return filled_ ? 0 : 1;
  }

  LogCapture log_;
  TempDir dir_;
  std::unique_ptr<Engine> engine_;
  base::Db read_;
  std::chrono::milliseconds previous_timeout_{0};
  WriteHoldHook previous_extension_ = nullptr;
  std::thread filler_;
  std::atomic<bool> stop_filling_{false};
  std::atomic<bool> filled_{false};
};

// The administration calls started inside the hold take their turn when it ends; a restart of the
// log after their commits (a registration's own, the background rebuild's) holds the writes for
// the same read no more: the free run that hold earned the writes binds every restart of the
// engine. So the write and the touch queued behind them are stored. Before, the registrations
// and the background rebuild each held the writes another `kHold` for the read (four holds in
// all), and a write and a touch queued behind them waited through each.
TEST_F(ReadHeldPastTheHoldTest, CallsStartedInTheHoldDoNotHoldTheWritesAgainForTheRead) {
  const std::vector<std::pair<std::string, std::function<EngineStatus()>>> calls = {
      {"set_fts_profile",
       [&] {
         return status_of(engine_->set_fts_profile(SetFtsProfileRequest{"Prof", "unicode61"}));
       }},
      {"register_fts_property_schema",
       [&] {
         return status_of(engine_->register_fts_property_schema("Eager", {"$.text"}, std::nullopt,
                                                                FtsRegistrationMode::Eager));
       }},
      {"register_fts_property_schema_async",
       [&] {
         return status_of(engine_->register_fts_property_schema("Async", {"$.text"}, std::nullopt,
                                                                FtsRegistrationMode::Async));
       }},
      {"register_fts_property_schema_with_entries",
       [&] {
         RegisterFtsPropertySchemaRequest request;
         request.kind = "Entries";
         request.entries = {FtsPropertyPathSpec{"$.text", std::nullopt}};
         return status_of(engine_->register_fts_property_schema_with_entries(request));
       }},
  };
  g_keep_holding = true;
  const size_t filling = hold_the_writes_for_a_read();
  const WriteHold& hold = writer().write_hold();
  // (An attempt that found the write turn taken may have been logged before it, holding nothing.)
  const size_t holds_logged = log_.count_starting_with("wal checkpoint holding writes");
  std::vector<std::optional<EngineStatus>> outcomes(calls.size() + 2);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < calls.size(); ++i)
    callers.emplace_back([&, i] { outcomes[i] = calls[i].second(); });
  wait_until([&] {
    return hold.waiting_for_testing() + writer().write_turns().waiting_for_testing() ==
           calls.size();
  });
  // Queued behind them.
  callers.emplace_back([&] {
    outcomes[calls.size()] = status_of(engine_->submit_write(node_write("queued", "Doc")));
  });
  callers.emplace_back([&] {
    outcomes[calls.size() + 1] =
        status_of(engine_->touch_last_accessed(LastAccessTouchRequest{{"f0-0"}, 77, std::nullopt}));
  });
  wait_until([&] { return writer().queued_messages_for_testing() == filling + 2; });
  EXPECT_TRUE(hold.held());
  g_keep_holding = false;  // the hold ends at its limit, the read still open
  for (std::thread& t : callers) t.join();
  filler_.join();
  std::string rebuilt;
  wait_until([&] {
    auto progress = engine_->get_property_fts_rebuild_progress("Async");
    if (progress.ok() && *progress) rebuilt = (*progress)->state;
    return !progress.ok() || rebuilt == "COMPLETE" || rebuilt == "FAILED";
  });
  EXPECT_EQ(rebuilt, "COMPLETE");
  // While the read is still held: one hold for it, the writer's.
  EXPECT_EQ(log_.count_starting_with("wal checkpoint holding writes"), holds_logged);
  ASSERT_TRUE(read_.exec("COMMIT").ok());

  const std::vector<std::string> names = {calls[0].first, calls[1].first, calls[2].first,
                                          calls[3].first, "submit_write", "touch_last_accessed"};
  for (size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(names[i]);
    ASSERT_TRUE(outcomes[i].has_value());
    EXPECT_TRUE(outcomes[i]->ok()) << outcomes[i]->error().message();
  }
  auto looked = open_connection(dir_.file("read.db"));
  ASSERT_TRUE(looked.ok());
  EXPECT_EQ(
      looked->query_int("SELECT count(*) FROM nodes WHERE logical_id = 'queued'")->value_or(0), 1);
  EXPECT_EQ(looked->query_int("SELECT count(*) FROM node_access_metadata WHERE logical_id = 'f0-0'")
                ->value_or(0),
            1);
}

}  // namespace
}  // namespace tarnel::engine
