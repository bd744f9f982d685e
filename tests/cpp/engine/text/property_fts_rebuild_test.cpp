// The property FTS rebuild's batch sizing, and how a failed run is recorded.
#include "engine/text/property_fts_rebuild.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/fixtures/held_thread.h"
#include "engine/fixtures/search_fixture.h"

namespace tarnel::engine {
namespace {

TEST(RebuildBatchSize, FollowsTheMeasuredRateWithinBounds) {
  struct Case {
    uint64_t batch, ms, next;
  } cases[] = {{5000, 0, 5000}, {5000, 2, 50000}, {5000, 100000, 100}, {5000, 500, 10000}};
  for (const auto& c : cases) EXPECT_EQ(next_rebuild_batch_size(c.batch, c.ms), c.next) << c.ms;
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
  // The disk fills as the run stages its first batch; counts the attempts to record the failure.
  static void observe(sqlite3*, std::string_view sql) {
    if (sql.find("INSERT INTO fts_property_rebuild_staging") != std::string_view::npos) full = true;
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
