// The writer restarting the WAL under overlapping pooled reads, with a threshold of a few pages.
#include "engine/runtime/wal_checkpoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/fixtures/engine_temp_dir.h"
#include "engine/fixtures/read_fixture.h"
#include "engine/runtime/read_pool.h"
#include "engine/runtime/sqlite.h"
#include "engine/runtime/writer_actor.h"
#include "engine/writer_work.h"
#include "schema/bootstrap.h"

namespace tarnel::engine {
namespace {

using namespace std::chrono_literals;
using testing_support::LogCapture;
using testing_support::TempDir;

// The writer's checkpoint events, in order.
std::vector<std::string> checkpoint_events(const LogCapture& log) {
  std::vector<std::string> out;
  for (const std::string& line : log.lines())
    if (line.rfind("wal checkpoint", 0) == 0) out.push_back(line);
  return out;
}

void wait_until(const std::function<bool()>& done) {
  while (!done()) std::this_thread::sleep_for(1ms);
}

class WalCheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_connection(path_);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(schema_->bootstrap(*db).ok());
    ASSERT_TRUE(db->exec("PRAGMA wal_checkpoint(TRUNCATE)").ok());  // the WAL starts empty
    auto pool = ReadPool::open(path_, 2, *schema_, false);
    ASSERT_TRUE(pool.ok());
    pool_ = std::move(pool).value();
  }

  // Starts over on another file of the same folder, with a pool of its own.
  void use_file(const std::string& name) {
    pool_.reset();
    path_ = dir_.file(name);
    SetUp();
  }

  SharedWriter start(WalCheckpointOptions checkpoint) {
    WriterOptions options;
    options.wal_checkpoint = checkpoint;
    auto w = WriterActor::start(path_, schema_, telemetry_, ProvenanceMode::Warn, writer_work(),
                                pool_->read_gate(), std::move(options));
    EXPECT_TRUE(w.ok());
    return std::move(w).value();
  }

  static WalCheckpointOptions small(std::chrono::milliseconds drain_timeout = 1000ms) {
    WalCheckpointOptions o;
    o.restart_frames = 64;
    o.drain_timeout = drain_timeout;
    o.max_drain_timeout = 8 * drain_timeout;
    o.first_backoff = 20ms;
    o.max_backoff = 50ms;
    return o;
  }

  // Ten nodes of about 2 KB each: a few dozen pages per commit.
  bool write(WriterActor& writer, int n) {
    WriteRequest r;
    r.label = "w" + std::to_string(n);
    for (int k = 0; k < 10; ++k) {
      NodeInsert node;
      node.row_id = "r" + std::to_string(n) + "-" + std::to_string(k);
      node.logical_id = "n" + std::to_string(n) + "-" + std::to_string(k);
      node.kind = "Doc";
      node.properties = "{\"text\":\"" + std::string(2000, static_cast<char>('a' + k)) + "\"}";
      r.nodes.push_back(std::move(node));
    }
    return writer.submit(std::move(r)).ok();
  }

  std::optional<PooledConnection> lend() {
    auto conn = pool_->acquire();
    EXPECT_TRUE(conn.ok());
    return std::optional<PooledConnection>(std::move(conn).value());
  }

  // Writes until the WAL (never restarted yet) holds the threshold's frames, so that the writer
  // attempts the restart right after the last reply. Returns the number of writes.
  int write_past_threshold(WriterActor& writer) {
    int n = 0;
    do {
      EXPECT_TRUE(write(writer, n++));
    } while (wal_size() < wal_bytes(64));
    return n;
  }

  // A read transaction kept open on a pooled connection (the gate's drain gives up on it) or on
  // a connection of its own, as an administration call or a peek with another SQLite would (the
  // checkpoint itself gives up on it).
  struct LongRead {
    std::optional<PooledConnection> pooled;
    base::Db outside;
    base::Db& db() { return pooled ? pooled->db() : outside; }
  };
  void begin_long_read(LongRead& read, bool pooled) {
    if (pooled) {
      read.pooled.emplace(std::move(pool_->acquire()).value());
    } else {
      auto opened = open_readonly_connection(path_);
      ASSERT_TRUE(opened.ok());
      read.outside = std::move(opened).value();
    }
    // A lent connection is inside its read transaction already; the snapshot is taken by the
    // first statement.
    if (!pooled) {
      ASSERT_TRUE(read.db().exec("BEGIN").ok());
    }
    ASSERT_TRUE(read.db().query_int("SELECT count(*) FROM nodes").ok());
  }
  static void end_long_read(LongRead& read) {
    if (!read.pooled) {
      EXPECT_TRUE(read.db().exec("COMMIT").ok());
    }
    read.pooled.reset();
    read.outside = base::Db();
  }

  // The length of a WAL file of `frames` frames.
  static uint64_t wal_bytes(uint64_t frames) { return 32 + frames * (4096 + 24); }

  uint64_t wal_size() const {
    std::error_code ec;
    auto size = std::filesystem::file_size(path_ + "-wal", ec);
    return ec ? 0 : size;
  }

  TempDir dir_;
  std::string path_ = dir_.file("db.sqlite");
  schema::SharedSchemaManager schema_ = std::make_shared<const schema::SchemaManager>();
  SharedTelemetry telemetry_ = std::make_shared<TelemetryCounters>();
  std::unique_ptr<ReadPool> pool_;
};

// Two readers that take turns keeping a read transaction open leave SQLite no moment to start
// the WAL over by itself: without the gate, these 200 writes (several MiB) all stay in the WAL.
TEST_F(WalCheckpointTest, WalStaysBoundedWhilePooledReadsOverlapTheWrites) {
  SharedWriter writer = start(small());
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::atomic<int> failed_reads{0};
  auto reader = [&] {
    while (!stop) {
      // Each lending is one read transaction: its snapshot lasts until the connection is back.
      auto conn = pool_->acquire();
      if (!conn.ok()) {
        ++failed_reads;
        continue;
      }
      if (!conn->db().query_int("SELECT count(*) FROM nodes").ok()) ++failed_reads;
      std::this_thread::sleep_for(1ms);
      ++reads;
    }
  };
  std::thread r1(reader);
  std::thread r2(reader);

  uint64_t peak = 0;
  int written = 0;
  for (int n = 0; n < 200; ++n) {
    written += write(*writer, n);
    peak = std::max(peak, wal_size());
  }
  stop = true;
  r1.join();
  r2.join();

  EXPECT_EQ(written, 200);
  EXPECT_EQ(failed_reads, 0);
  EXPECT_GT(reads, 0);
  EXPECT_LT(peak, 2u << 20) << "WAL reached " << peak << " bytes";
  std::optional<PooledConnection> conn = lend();
  EXPECT_EQ(conn->db().query_int("SELECT count(*) FROM nodes")->value_or(-1), 2000);
}

// Reads that overlap without pause (a new one is lent before the last one ends) while the gate is
// open, each lasting longer than the first drain's wait but ending by itself once a drain has
// waited for it a while: with a fixed wait every attempt gave up, for as long as the load lasted.
// The wait grows as the WAL grows past its threshold, new reads are held at the gate meanwhile,
// and the read in flight ends within it: the WAL starts over.
TEST_F(WalCheckpointTest, ReadsOverlappingWithoutPauseDoNotDeferTheRestartForever) {
  LogCapture log;
  WalCheckpointOptions options = small(20ms);
  options.max_drain_timeout = std::chrono::hours(1);
  SharedWriter writer = start(options);
  std::shared_ptr<ReadGate> gate = pool_->read_gate();
  // The length of each read: it ends when the gate has been shut on it for a drain that waits
  // four times the first one, or when the next read is in flight.
  const auto long_enough = 4 * options.drain_timeout;

  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writes([&] {
    while (!stop && log.count_starting_with("wal checkpoint completed") == 0)
      written += write(*writer, written);
  });

  struct Read {
    std::thread thread;
    std::atomic<bool> lent{false};
    std::atomic<bool> end{false};
  };
  auto start_read = [&](Read& r) {
    r.thread = std::thread([&] {
      std::optional<PooledConnection> conn = lend();
      EXPECT_TRUE(conn->db().query_int("SELECT count(*) FROM nodes").ok());
      r.lent = true;
      wait_until([&] { return r.end.load(); });
    });
  };
  std::vector<std::unique_ptr<Read>> reads;
  reads.push_back(std::make_unique<Read>());
  start_read(*reads.back());
  wait_until([&] { return reads.back()->lent.load(); });
  const size_t kMostDeferrals = 40;
  while (log.count_starting_with("wal checkpoint completed") == 0 &&
         log.count_starting_with("wal checkpoint deferred") < kMostDeferrals) {
    Read& current = *reads.back();
    reads.push_back(std::make_unique<Read>());
    Read& next = *reads.back();
    start_read(next);
    wait_until([&] {
      return next.lent || (gate->is_shut() && gate->drain_wait() >= long_enough) ||
             log.count_starting_with("wal checkpoint completed") > 0;
    });
    current.end = true;
    wait_until([&] { return next.lent.load(); });
  }
  stop = true;
  writes.join();
  for (auto& r : reads) {
    r->end = true;
    r->thread.join();
  }
  ASSERT_GT(log.count_starting_with("wal checkpoint completed"), 0u)
      << log.count_starting_with("wal checkpoint deferred") << " deferrals, WAL " << wal_size();
  ASSERT_TRUE(write(*writer, written));  // the next commit writes the WAL from its start again
  EXPECT_LT(wal_size(), wal_bytes(64 * 3 / 2));
}

TEST(WalCheckpointOptionsTest, TheDrainWaitGrowsWithTheWalPastItsThreshold) {
  WalCheckpointOptions o;
  o.restart_frames = 1000;  // trimmed past 1500 frames
  o.drain_timeout = 100ms;
  o.max_drain_timeout = 10000ms;
  struct Case {
    int64_t frames;
    std::chrono::milliseconds wait;
  };
  for (const Case& c : {Case{0, 100ms}, Case{1000, 100ms}, Case{1125, 316ms}, Case{1250, 1000ms},
                        Case{1375, 3162ms}, Case{1500, 10000ms}, Case{1000000, 10000ms}}) {
    EXPECT_EQ(o.drain_timeout_at(c.frames), c.wait) << c.frames;
  }
  o.max_drain_timeout = 50ms;  // never below the wait at the threshold
  EXPECT_EQ(o.drain_timeout_at(1500), 100ms);
}

// A long read only defers the restart: the gate opens again (other reads and the writes go on),
// and once the long read ends the idle writer retries on its own.
TEST_F(WalCheckpointTest, LongReadDefersTheRestartUntilItEnds) {
  struct Case {
    bool pooled;
    std::string reason;
  };
  for (const Case& c : {Case{true, "reason=pooled reads still running"},
                        Case{false, "reason=other connections still reading or writing"}}) {
    SCOPED_TRACE(c.reason);
    use_file(c.pooled ? "pooled.sqlite" : "outside.sqlite");
    LogCapture log;
    SharedWriter writer = start(small(20ms));
    LongRead long_read;
    begin_long_read(long_read, c.pooled);

    const int written = write_past_threshold(*writer);
    wait_until([&] { return log.count_starting_with("wal checkpoint deferred") > 0; });
    EXPECT_EQ(log.count_starting_with("wal checkpoint completed"), 0u);
    EXPECT_TRUE(write(*writer, written));
    {
      std::optional<PooledConnection> other = lend();  // the gate is open between attempts
      EXPECT_EQ(other->db().query_int("SELECT count(*) FROM nodes")->value_or(-1),
                10 * (written + 1));
    }

    end_long_read(long_read);
    wait_until([&] { return log.count_starting_with("wal checkpoint completed") > 0; });
    const auto all = checkpoint_events(log);
    EXPECT_NE(all.front().find(c.reason), std::string::npos) << all.front();
    EXPECT_NE(all.back().find("deferred="), std::string::npos) << all.back();
  }
}

// A pooled read that outlasts the drain's wait defers the restart until it ends, and meanwhile
// the other reads and the writes go on: the gate is not shut again for it, however long it runs
// and however often the writer could retry. Before, each retry shut the gate for a wait growing
// to the longest one, holding every other read and every write, for as long as the read ran.
// A read that has already run longer than the longest wait when the restart falls due is not
// waited for at all.
TEST_F(WalCheckpointTest, LongPooledReadDoesNotHoldTheOtherReadsAndWrites) {
  for (bool older_than_any_wait : {false, true}) {
    SCOPED_TRACE(older_than_any_wait ? "read older than the longest wait" : "read outlasts a wait");
    use_file(older_than_any_wait ? "older.sqlite" : "outlasts.sqlite");
    LogCapture log;
    WalCheckpointOptions options = small(20ms);  // the longest wait is 160 ms
    SharedWriter writer = start(options);
    std::shared_ptr<ReadGate> gate = pool_->read_gate();
    LongRead long_read;
    begin_long_read(long_read, true);
    if (older_than_any_wait) {
      wait_until([&] { return gate->oldest_in_flight() > options.max_drain_timeout; });
    }

    int written = write_past_threshold(*writer);
    wait_until([&] { return log.count_starting_with("wal checkpoint deferred") > 0; });
    const uint64_t shut = older_than_any_wait ? 0 : 1;
    EXPECT_EQ(gate->shuts(), shut);
    // Writes and reads while the long read goes on, each after a few of the writer's back-offs:
    // none of them is held at the gate.
    for (int k = 0; k < 5; ++k) {
      std::this_thread::sleep_for(2 * options.max_backoff);
      ASSERT_TRUE(write(*writer, written++));
      std::optional<PooledConnection> other = lend();
      EXPECT_EQ(other->db().query_int("SELECT count(*) FROM nodes")->value_or(-1), 10 * written);
    }
    EXPECT_EQ(gate->shuts(), shut) << "the gate was shut again while the long read ran";
    EXPECT_EQ(log.count_starting_with("wal checkpoint completed"), 0u);

    end_long_read(long_read);
    wait_until([&] { return log.count_starting_with("wal checkpoint completed") > 0; });
    EXPECT_EQ(gate->shuts(), shut + 1);
    ASSERT_TRUE(write(*writer, written));  // the next commit writes the WAL from its start again
    EXPECT_LT(wal_size(), wal_bytes(64 * 3 / 2));
  }
}

// One long read after another: once the first has ended, the next (only just begun) is in flight
// when the restart is tried again, while the WAL has grown past the length that asks for the
// longest wait. The gate is shut for the first wait only: the longest would hold the other reads
// as long, to no avail when the new read is a long one too.
TEST_F(WalCheckpointTest, AfterALongReadTheRestartWaitsTheFirstWaitAgain) {
  LogCapture log;
  WalCheckpointOptions options = small(20ms);
  SharedWriter writer = start(options);
  std::shared_ptr<ReadGate> gate = pool_->read_gate();
  LongRead first;
  begin_long_read(first, true);
  int n = write_past_threshold(*writer);
  wait_until([&] { return log.count_starting_with("wal checkpoint deferred") > 0; });
  while (wal_size() < wal_bytes(4 * 64)) ASSERT_TRUE(write(*writer, n++));
  ASSERT_EQ(options.drain_timeout_at(4 * 64), options.max_drain_timeout);
  wait_until([&] { return gate->oldest_in_flight() > options.max_drain_timeout; });

  LongRead next;
  begin_long_read(next, true);
  end_long_read(first);
  wait_until([&] { return gate->shuts() >= 2; });
  EXPECT_EQ(gate->shuts(), 2u);
  EXPECT_EQ(gate->drain_wait(), options.drain_timeout);
  end_long_read(next);
  wait_until([&] { return log.count_starting_with("wal checkpoint completed") > 0; });
}

// While restarts are deferred the WAL file grows far past the threshold; SQLite only trims it to
// journal_size_limit (hundreds of MiB) when the WAL starts over. The restart that finally
// succeeds brings the file itself back near the threshold, whichever kind of read held it.
TEST_F(WalCheckpointTest, WalFileGrownWhileRestartsWereDeferredShrinksOnceOneSucceeds) {
  for (bool pooled : {true, false}) {
    SCOPED_TRACE(pooled ? "pooled read" : "outside read");
    use_file(pooled ? "trim-pooled.sqlite" : "trim-outside.sqlite");
    LogCapture log;
    SharedWriter writer = start(small(20ms));
    LongRead long_read;
    begin_long_read(long_read, pooled);

    int n = 0;
    while (wal_size() < wal_bytes(4 * 64)) ASSERT_TRUE(write(*writer, n++));
    EXPECT_EQ(log.count_starting_with("wal checkpoint completed"), 0u);

    end_long_read(long_read);
    wait_until([&] { return log.count_starting_with("wal checkpoint completed") > 0; });
    EXPECT_TRUE(write(*writer, n++));  // the next commit writes the WAL from its start again
    EXPECT_LT(wal_size(), wal_bytes(64 * 3 / 2));
  }
}

// A WAL file left long by other connections (or by a process that ended during a busy spell)
// and started over by SQLite itself, which trims it only to journal_size_limit: the writer
// truncates it once it sees it, without waiting for the WAL to pass the threshold again.
TEST_F(WalCheckpointTest, WalFileFoundLongAtTheWritersStartIsTrimmed) {
  {
    auto other = open_connection(path_);
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(other->exec("PRAGMA wal_autocheckpoint = 0; CREATE TABLE scratch(b)").ok());
    // Keeps SQLite from starting over: a lent connection holds its snapshot while lent.
    std::optional<PooledConnection> reader = lend();
    ASSERT_TRUE(reader->db().query_int("SELECT count(*) FROM nodes").ok());
    while (wal_size() < wal_bytes(4 * 64))
      ASSERT_TRUE(other
                      ->exec("INSERT INTO scratch SELECT randomblob(3000) FROM nodes "
                             "UNION ALL SELECT randomblob(3000) FROM (VALUES (1),(2),(3))")
                      .ok());
    reader.reset();
    ASSERT_TRUE(other->exec("PRAGMA wal_checkpoint(PASSIVE)").ok());  // all copied back
  }
  const uint64_t grown = wal_size();
  SharedWriter writer = start(small());
  ASSERT_TRUE(write(*writer, 0));  // SQLite starts the WAL over: the file keeps its length
  ASSERT_TRUE(write(*writer, 1));  // handled after the writer's look at the file
  EXPECT_LT(wal_size(), wal_bytes(64 * 3 / 2)) << "grown to " << grown;
}

// Releasing the writer (as the engine's close does) while its gate is shut and a read waits at
// it: the read goes on once the gate opens, and the release returns.
TEST_F(WalCheckpointTest, ReleasingTheWriterWhileTheGateIsShutLetsTheWaitingReadOn) {
  SharedWriter writer = start(small(std::chrono::hours(1)));
  std::shared_ptr<ReadGate> gate = pool_->read_gate();
  std::optional<PooledConnection> held = lend();

  const int written = write_past_threshold(*writer);
  wait_until([&] { return gate->is_shut(); });  // draining, until `held` goes

  std::atomic<int64_t> counted{-1};
  std::thread waiting_read([&] {
    std::optional<PooledConnection> conn = lend();
    counted = conn->db().query_int("SELECT count(*) FROM nodes")->value_or(-1);
  });
  wait_until([&] { return gate->waiting() == 1; });
  std::thread release([&] { writer.reset(); });
  std::this_thread::sleep_for(50ms);  // most likely inside the release by now; either way sound

  held.reset();  // the read in flight ends: the drain completes, the gate opens
  release.join();
  waiting_read.join();
  EXPECT_EQ(counted, 10 * written);
  EXPECT_FALSE(gate->is_shut());
  EXPECT_EQ(gate->in_flight(), 0u);
}

}  // namespace
}  // namespace tarnel::engine
