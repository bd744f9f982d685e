// The property FTS rebuild's batch sizing, the log it leaves beside it, and how a failed run is
// recorded.
#include "engine/text/property_fts_rebuild.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/fixtures/engine_temp_dir.h"
#include "engine/fixtures/held_thread.h"
#include "engine/fixtures/search_fixture.h"
#include "engine/runtime/runtime.h"
#include "engine/text/fts_schema.h"
#include "schema/names.h"

namespace tarnel::engine {
namespace {

TEST(RebuildBatchSize, FollowsTheMeasuredRateWithinBounds) {
  struct Case {
    uint64_t batch, ms, next;
  } cases[] = {{5000, 0, 5000}, {5000, 2, 50000}, {5000, 100000, 100}, {5000, 500, 10000}};
  for (const auto& c : cases) EXPECT_EQ(next_rebuild_batch_size(c.batch, c.ms), c.next) << c.ms;
}

TEST(RebuildBatchSize, KeepsABatchsShareOfTheLogAndCreepsUp) {
  struct Case {
    uint64_t rows, frames, budget, next;
  } cases[] = {
      {1, 0, 16, 2}, {1, 4, 16, 2}, {10, 40, 16, 4}, {10, 400, 16, 1}, {100, 50, 100, 200}};
  for (const auto& c : cases) {
    EXPECT_EQ(log_bounded_batch_size(c.rows, c.frames, c.budget), c.next)
        << c.rows << " rows, " << c.frames << " frames";
  }
}

// The furthest byte written into any log of this process's SQLite: the log's length at its
// peak, since a log that starts over is written again from its start. A VFS over the default one
// (the engine's) watches the writes of the files SQLite opens as logs.
struct LogPeak {
  static inline std::atomic<int64_t> bytes{0};
  static inline sqlite3_vfs* below = nullptr;
  static inline sqlite3_vfs vfs{};
  static inline const sqlite3_io_methods* log_methods = nullptr;
  static inline sqlite3_io_methods watched{};

  static int write(sqlite3_file* f, const void* data, int n, sqlite3_int64 offset) {
    const int64_t end = offset + n;
    for (int64_t seen = bytes.load(); end > seen && !bytes.compare_exchange_weak(seen, end);) {
    }
    return log_methods->xWrite(f, data, n, offset);
  }
  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
    const int rc = below->xOpen(below, name, f, flags, out);
    if (rc != SQLITE_OK || f->pMethods == nullptr || (flags & SQLITE_OPEN_WAL) == 0) return rc;
    if (log_methods == nullptr) {
      log_methods = f->pMethods;
      watched = *f->pMethods;
      watched.xWrite = write;
    }
    EXPECT_EQ(f->pMethods, log_methods);
    if (f->pMethods == log_methods) f->pMethods = &watched;
    return rc;
  }
  // Made the default until the end of the scope, with the log's options shrunk for it.
  struct Installed {
    explicit Installed(const WalCheckpointOptions& options) {
      EXPECT_TRUE(base::ensure_sqlite_configured());
      below = sqlite3_vfs_find(nullptr);
      vfs = *below;
      vfs.zName = "log-peak";
      vfs.pNext = nullptr;
      vfs.xOpen = open;
      EXPECT_EQ(sqlite3_vfs_register(&vfs, 1), SQLITE_OK);
      set_engine_wal_checkpoint_options_for_testing(options);
    }
    ~Installed() {
      set_engine_wal_checkpoint_options_for_testing(std::nullopt);
      sqlite3_vfs_register(below, 1);
      sqlite3_vfs_unregister(&vfs);
    }
  };
};

// Making a property searchable on a kind whose index is many times the log's bound keeps the
// log under the bound, in the background as in the registration that fills the table before it
// returns, and the table it leaves holds every node. The bound is shrunk for the test (a restart
// from 128 frames on, about 512 KiB; at most 512 frames, about 2 MiB, which leaves room for
// FTS5's merge work of one commit, 64 pages per level of its index); the index of 1,000 texts of
// about 1 KB under the trigram tokenizer is several times that, and both registrations once
// wrote it in one transaction.
TEST(RebuildLog, StaysUnderTheBoundWhileAKindIsMadeSearchable) {
  WalCheckpointOptions options;
  options.restart_frames = 128;
  options.hold_frames = 192;
  options.limit_frames = 512;
  options.sync_frames = 128;
  const int64_t bound = options.limit_frames * (4096 + 24);
  constexpr int kNodes = 1000;
  for (const FtsRegistrationMode mode : {FtsRegistrationMode::Async, FtsRegistrationMode::Eager}) {
    SCOPED_TRACE(mode == FtsRegistrationMode::Async ? "in the background" : "before it returns");
    LogPeak::Installed installed(options);
    testing_support::TempDir dir;
    EngineOptions engine_options;
    engine_options.database_path = dir.file("kind.db");
    auto opened = Engine::open(engine_options);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    const Engine& engine = **opened;
    SetFtsProfileRequest profile;
    profile.kind = "Doc";
    profile.tokenizer = "substring-trigram";
    ASSERT_TRUE(engine.set_fts_profile(profile).ok());
    // Small writes, each far under the bound.
    for (int first = 0; first < kNodes; first += 10) {
      WriteRequest write;
      for (int i = first; i < first + 10; ++i) {
        NodeInsert node;
        node.row_id = "r" + std::to_string(i);
        node.logical_id = "doc-" + std::to_string(1000 + i);
        node.kind = "Doc";
        std::string body = "note" + std::to_string(1000 + i);
        for (int word = 0; body.size() < 1000; ++word)
          body += " w" + std::to_string((i * 7919 + word * 104729) % 1000003);
        node.properties = R"({"body":")" + body + R"("})";
        node.source_ref = "import";
        write.nodes.push_back(std::move(node));
      }
      ASSERT_TRUE(engine.submit_write(std::move(write)).ok());
    }
    LogPeak::bytes = 0;
    auto registered = engine.register_fts_property_schema("Doc", {"$.body"}, std::nullopt, mode);
    ASSERT_TRUE(registered.ok()) << registered.error().message();
    for (bool complete = mode == FtsRegistrationMode::Eager; !complete;) {
      auto progress = engine.get_property_fts_rebuild_progress("Doc");
      ASSERT_TRUE(progress.ok() && *progress);
      ASSERT_NE((*progress)->state, "FAILED") << (*progress)->error_message.value_or("");
      complete = (*progress)->state == "COMPLETE";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LT(LogPeak::bytes.load(), bound);
    opened->reset();

    auto db = open_connection(dir.file("kind.db"));
    ASSERT_TRUE(db.ok());
    auto count = [&](const std::string& sql) -> int64_t {
      auto n = db->query_int(sql);
      EXPECT_TRUE(n.ok()) << sql << ": " << (n.ok() ? "" : n.error().message);
      return n.ok() ? n->value_or(-1) : -1;
    };
    const std::string table = schema::fts_kind_table_name("Doc");
    EXPECT_EQ(count("SELECT count(*) FROM " + table), kNodes);
    EXPECT_EQ(count("SELECT count(*) FROM " + table + " f JOIN nodes n ON n.rowid = f.rowid AND " +
                    "n.superseded_at IS NULL AND n.logical_id = f.node_logical_id"),
              kNodes);
    EXPECT_EQ(count("SELECT count(*) FROM " + table + " WHERE " + table + " MATCH 'note1234'"), 1);
    EXPECT_TRUE(
        db->exec("INSERT INTO " + table + "(" + table + ") VALUES ('integrity-check')").ok());
    EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE name LIKE 'fts_rebuild%'"), 0);
  }
}

// What a statement trace sees a connection run: every statement, SQLite's nested ones (FTS5's own
// among them) included, and how many of them rename a table. A rename makes SQLite parse every
// entry of the schema again (to rename what refers to the table, to check the result, and to
// read the schema back), and FTS5 renames each table it keeps for an index with one of its own;
// no other statement a registration runs parses more than the entries it makes itself.
class StatementCount {
 public:
  explicit StatementCount(base::Db& db) : db_(db) {
    EXPECT_EQ(sqlite3_trace_v2(db_.raw(), SQLITE_TRACE_STMT, &StatementCount::seen, this),
              SQLITE_OK);
  }
  ~StatementCount() { sqlite3_trace_v2(db_.raw(), 0, nullptr, nullptr); }
  StatementCount(const StatementCount&) = delete;
  StatementCount& operator=(const StatementCount&) = delete;

  int statements = 0;
  int renames = 0;

 private:
  static int seen(unsigned, void* self, void*, void* text) {
    auto* count = static_cast<StatementCount*>(self);
    const std::string_view sql(static_cast<const char*>(text));
    ++count->statements;
    if (sql.find("ALTER TABLE") != std::string_view::npos &&
        sql.find("RENAME TO") != std::string_view::npos)
      ++count->renames;
    return 0;
  }
  base::Db& db_;
};

// What registering one kind cost SQLite on the registering connection (the background rebuild
// run on it too): the statements, the schema changes, and the schema entries parsed again.
struct RegistrationCost {
  int statements = 0;
  int64_t schema_changes = 0;
  int64_t entries_parsed = 0;
  bool operator==(const RegistrationCost&) const = default;
};

std::ostream& operator<<(std::ostream& os, const RegistrationCost& c) {
  return os << c.statements << " statements, " << c.schema_changes << " schema changes, "
            << c.entries_parsed << " schema entries parsed again";
}

// Registering a kind costs as many statements, schema changes and schema entries parsed with
// 40 kinds registered before it as with 2: a kind whose nodes fit one batch is built where its
// table stands, and nothing it runs goes over every kind's tables. Eagerly with plain paths and
// with weighted and recursive entries, and in the background.
TEST(RegistrationCost, DoesNotGrowWithTheKindsRegisteredBefore) {
  struct Case {
    std::string name;
    std::vector<FtsPropertyPathSpec> entries;
    FtsRegistrationMode mode;
  };
  const std::vector<Case> cases = {
      {"plain paths, eager", {{"$.title", std::nullopt}}, FtsRegistrationMode::Eager},
      {"weighted and recursive entries, eager",
       {{"$.title", 2.0f}, {"$.tags", 1.0f, fts_extract::PathMode::Recursive}},
       FtsRegistrationMode::Eager},
      {"plain paths, in the background", {{"$.title", std::nullopt}}, FtsRegistrationMode::Async},
  };
  constexpr int kFew = 2;
  constexpr int kMany = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::SearchDb sdb;
    base::Db& db = sdb.db();
    const auto properties = R"({"title":"a title","tags":{"a":"one","b":"two"}})";
    int registered = 0;
    auto register_up_to = [&](int kinds) {
      for (; registered < kinds; ++registered) {
        const std::string kind = "K" + std::to_string(registered);
        sdb.node("n-" + kind, kind, properties);
        auto stored = store_fts_property_schema(db, kind, {{"$.title", std::nullopt}}, " ", {},
                                                FtsRegistrationMode::Eager);
        ASSERT_TRUE(stored.ok()) << stored.error().message();
      }
    };
    auto schema_number = [&](const std::string& sql) {
      auto n = db.query_int(sql);
      EXPECT_TRUE(n.ok());
      return n.ok() ? n->value_or(-1) : -1;
    };
    auto cost_of_registering = [&](const std::string& kind) {
      sdb.node("n-" + kind, kind, properties);
      const int64_t entries = schema_number("SELECT count(*) FROM sqlite_master");
      const int64_t version = schema_number("PRAGMA schema_version");
      RegistrationCost cost;
      {
        StatementCount count(db);
        auto stored = store_fts_property_schema(db, kind, c.entries, " ", {}, c.mode);
        EXPECT_TRUE(stored.ok()) << stored.error().message();
        if (stored.ok() && *stored) {
          const std::atomic<bool> shutdown{false};
          handle_rebuild_request(db, **stored, shutdown);
        }
        cost.statements = count.statements;
        cost.entries_parsed = count.renames * entries;
      }
      cost.schema_changes = schema_number("PRAGMA schema_version") - version;
      auto rows = db.query_int("SELECT count(*) FROM " + schema::fts_kind_table_name(kind));
      EXPECT_TRUE(rows.ok() && rows->value_or(0) == 1) << kind << " was not built";
      return cost;
    };
    register_up_to(kFew);
    const RegistrationCost few = cost_of_registering("AfterFew");
    register_up_to(kMany);
    const RegistrationCost many = cost_of_registering("AfterMany");
    EXPECT_EQ(many, few) << "with " << kMany << " kinds before it, against " << kFew;
  }
}

// Registers a property schema for Doc with its rebuild PENDING; returns the schema's id.
int64_t pending_doc_rebuild(testing_support::SearchDb& sdb) {
  sdb.exec(
      "INSERT INTO fts_property_schemas (kind, property_paths_json) VALUES ('Doc', "
      "'[\"$.title\"]')");
  sdb.exec(
      "INSERT INTO fts_property_rebuild_state (kind, schema_id, state, started_at) VALUES "
      "('Doc', (SELECT rowid FROM fts_property_schemas WHERE kind = 'Doc'), 'PENDING', 7)");
  return *sdb.db().query_int("SELECT rowid FROM fts_property_schemas WHERE kind = 'Doc'").value();
}

// A disk that fills on demand: the files of connections opened through the VFS "full-disk" refuse
// every write with SQLITE_FULL while `full` is set, and count the writes refused after the run
// began recording its failure.
struct FullDisk {
  static inline std::atomic<bool> full{false};
  static inline std::atomic<int> marks{0};
  static inline std::atomic<int> refused_after_mark{0};
  static inline sqlite3_vfs* real = nullptr;
  static inline sqlite3_vfs vfs{};
  // The files' own methods (the database and its WAL get different ones), each with a copy
  // whose xWrite goes through the fault.
  static constexpr int kSlots = 4;
  static inline const sqlite3_io_methods* real_methods[kSlots] = {};
  static inline sqlite3_io_methods methods[kSlots] = {};

  template <int Slot>
  static int write(sqlite3_file* f, const void* data, int n, sqlite3_int64 offset) {
    if (full.load()) {
      if (marks.load() > 0) ++refused_after_mark;
      return SQLITE_FULL;
    }
    return real_methods[Slot]->xWrite(f, data, n, offset);
  }
  template <int Slot>
  static bool wrap(sqlite3_file* f) {
    if (real_methods[Slot] == nullptr) {
      real_methods[Slot] = f->pMethods;
      methods[Slot] = *f->pMethods;
      methods[Slot].xWrite = write<Slot>;
    }
    if (f->pMethods != real_methods[Slot]) return false;
    f->pMethods = &methods[Slot];
    return true;
  }
  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
    const int rc = real->xOpen(real, name, f, flags, out);
    if (rc == SQLITE_OK && f->pMethods != nullptr) {
      const bool wrapped = wrap<0>(f) || wrap<1>(f) || wrap<2>(f) || wrap<3>(f);
      EXPECT_TRUE(wrapped);
    }
    return rc;
  }
  // The disk fills as the run writes its first node; counts the attempts to record the failure.
  static void observe(sqlite3*, std::string_view sql) {
    if (sql.find("INSERT OR REPLACE INTO") != std::string_view::npos) full = true;
    if (sql.find("SET state = 'FAILED'") != std::string_view::npos) ++marks;
  }
  static void install() {
    if (real == nullptr) {
      real = sqlite3_vfs_find(nullptr);
      vfs = *real;
      vfs.zName = "full-disk";
      vfs.pNext = nullptr;
      vfs.xOpen = open;
      ASSERT_EQ(sqlite3_vfs_register(&vfs, 0), SQLITE_OK);
    }
    full = false;
    marks = 0;
    refused_after_mark = 0;
  }
};

TEST(RebuildFailure, IsRecordedOnceTheDiskHasRoomAgain) {
  testing_support::SearchDb sdb;
  for (int i = 0; i < 50; ++i) {
    sdb.node("doc-" + std::to_string(i), "Doc", R"({"title":"a title long enough to stage"})");
  }
  const int64_t schema_id = pending_doc_rebuild(sdb);

  FullDisk::install();
  const std::string path = sqlite3_db_filename(sdb.db().raw(), "main");
  auto opened =
      base::Db::open("file:" + path + "?vfs=full-disk", SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  base::Db db = std::move(opened).value();
  ASSERT_TRUE(db.exec("PRAGMA busy_timeout = 5000").ok());

  const base::SqlObserver before = base::replace_sql_observer_for_testing(FullDisk::observe);
  std::atomic<bool> shutdown{false};
  std::atomic<bool> done{false};
  std::thread run([&] {
    handle_rebuild_request(db, RebuildRequest{"Doc", schema_id}, shutdown);
    done = true;
  });
  // Once the record of the failure has met the full disk too, room comes back.
  for (int i = 0; i < 30000 && FullDisk::refused_after_mark.load() == 0 && !done.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GT(FullDisk::refused_after_mark.load(), 0);
  FullDisk::full = false;
  run.join();
  base::replace_sql_observer_for_testing(before);

  auto st = sdb.db().prepare(
      "SELECT state, error_message FROM fts_property_rebuild_state WHERE kind = 'Doc'");
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_text(0), "FAILED");
  EXPECT_NE(st->column_opt_text(1).value_or("").find("database or disk is full"), std::string::npos)
      << st->column_opt_text(1).value_or("NULL");
}

// A run stopped by the engine's shutdown is taken up again by the next open, whenever the process
// ends after the stop: while the stop is being recorded (the run held where it logs it, as a kill
// would find it) as well as after. What the file holds at each moment is copied and recovered
// as an open would.
TEST(RebuildFailure, ARunStoppedByShutdownIsQueuedAgainFromEveryMomentOfItsStop) {
  testing_support::SearchDb sdb;
  sdb.node("doc-1", "Doc", R"({"title":"a title"})");
  const int64_t schema_id = pending_doc_rebuild(sdb);
  testing_support::TempDir dir;
  int copies = 0;
  // The state the next open leaves the kind's rebuild in, for the file as it is now.
  auto state_after_recovery = [&] {
    auto copy = open_connection(dir.file("copy" + std::to_string(++copies) + ".db"));
    EXPECT_TRUE(copy.ok());
    sqlite3_backup* backup = sqlite3_backup_init(copy->raw(), "main", sdb.db().raw(), "main");
    EXPECT_NE(backup, nullptr);
    EXPECT_EQ(sqlite3_backup_step(backup, -1), SQLITE_DONE);
    EXPECT_EQ(sqlite3_backup_finish(backup), SQLITE_OK);
    EXPECT_TRUE(recover_interrupted_rebuilds(*copy).ok());
    auto state = copy->prepare(
        "SELECT state || ': ' || coalesce(error_message, '') FROM fts_property_rebuild_state "
        "WHERE kind = 'Doc'");
    EXPECT_TRUE(state.ok() && *state->step());
    return state->column_text(0);
  };

  const std::string path = sqlite3_db_filename(sdb.db().raw(), "main");
  auto opened = open_connection(path);
  ASSERT_TRUE(opened.ok());
  base::Db db = std::move(opened).value();
  // The close came before the run's first batch.
  std::atomic<bool> shutdown{true};
  std::vector<std::string> states;
  {
    testing_support::HeldThread held("rebuild task failed");
    std::thread run(
        [&] { handle_rebuild_request(db, RebuildRequest{"Doc", schema_id}, shutdown); });
    held.wait_until_held();
    states.push_back(state_after_recovery());
    held.release();
    run.join();
  }
  states.push_back(state_after_recovery());
  const std::string queued = "PENDING: interrupted by engine shutdown; restarted at open";
  EXPECT_EQ(states, (std::vector<std::string>{queued, queued}));
}

}  // namespace
}  // namespace tarnel::engine
