// The writer restarting the WAL under overlapping pooled reads, with a threshold of a few pages.
#include "engine/runtime/wal_checkpoint.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/admin/admin.h"
#include "engine/audit/audit.h"
#include "engine/fixtures/engine_temp_dir.h"
#include "engine/fixtures/read_fixture.h"
#include "engine/operational/operational.h"
#include "engine/runtime/admin_context.h"
#include "engine/runtime/read_pool.h"
#include "engine/runtime/sqlite.h"
#include "engine/runtime/writer_actor.h"
#include "engine/text/text.h"
#include "engine/vector/vector.h"
#include "engine/writer_work.h"
#include "schema/bootstrap.h"

namespace {

// Syncs of a -wal file by anyone in this process: SQLite syncs through fsync (or fdatasync where
// it is built to), which this binary's definitions count and then pass on to the kernel.
std::atomic<int> g_wal_syncs{0};

void count_if_wal(int fd) {
  char link[64];
  char target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n > 4 && std::string(target, static_cast<size_t>(n)).ends_with("-wal")) ++g_wal_syncs;
}

}  // namespace

extern "C" int fsync(int fd) {
  count_if_wal(fd);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
  count_if_wal(fd);
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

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

  SharedWriter start(WalCheckpointOptions checkpoint, WriterOptions options = {}) {
    options.wal_checkpoint = checkpoint;
    auto w = WriterActor::start(path_, schema_, telemetry_, ProvenanceMode::Warn, writer_work(),
                                std::move(options));
    EXPECT_TRUE(w.ok());
    return std::move(w).value();
  }

  // Restarts past 64 frames; the writes are held for the reads in flight from 6 times that, as
  // long as the reads last.
  static WalCheckpointOptions small() {
    WalCheckpointOptions o;
    o.restart_frames = 64;
    o.hold_frames = 6 * 64;
    o.max_hold = std::chrono::hours(1);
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

  // A read transaction kept open on a pooled connection, as a long read would, or on a connection
  // of its own, as an administration call or a peek with another SQLite would.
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

  // A short read on a thread of its own, as each caller's read is: made, it has taken a pooled
  // connection and read `sql` (its snapshot); destroyed, it gives the connection back.
  class ThreadRead {
   public:
    ThreadRead(WalCheckpointTest& test, std::string sql)
        : thread_([this, &test, sql = std::move(sql)] {
            std::optional<PooledConnection> conn = test.lend();
            EXPECT_TRUE(conn->db().query_int(sql).ok());
            lent_ = true;
            wait_until([&] { return end_.load(); });
          }) {
      wait_until([&] { return lent_.load(); });
    }
    ~ThreadRead() {
      end_ = true;
      thread_.join();
    }
    ThreadRead(const ThreadRead&) = delete;
    ThreadRead& operator=(const ThreadRead&) = delete;

   private:
    std::atomic<bool> lent_{false};
    std::atomic<bool> end_{false};
    std::thread thread_;  // declared last: it starts once the flags exist
  };

  // The length of a WAL file of `frames` frames.
  static uint64_t wal_bytes(uint64_t frames) { return 32 + frames * (4096 + 24); }

  uint64_t wal_size() const {
    std::error_code ec;
    auto size = std::filesystem::file_size(path_ + "-wal", ec);
    return ec ? 0 : size;
  }

  // `count` writes one after another on a thread of their own, noting how many committed and the
  // WAL's largest size after each; join() waits for the last.
  struct Writes {
    Writes(WalCheckpointTest& test, WriterActor& writer, int count)
        : thread([this, &test, &writer, count] {
            for (int n = 0; n < count && test.write(writer, n); ++n) {
              ++written;
              peak = std::max<uint64_t>(peak, test.wal_size());
            }
          }) {}
    ~Writes() { join(); }
    void join() {
      if (thread.joinable()) thread.join();
    }
    std::atomic<int> written{0};
    std::atomic<uint64_t> peak{0};
    std::thread thread;
  };

  TempDir dir_;
  std::string path_ = dir_.file("db.sqlite");
  schema::SharedSchemaManager schema_ = std::make_shared<const schema::SchemaManager>();
  SharedTelemetry telemetry_ = std::make_shared<TelemetryCounters>();
  std::unique_ptr<ReadPool> pool_;
};

// Two readers that take turns keeping a read transaction open leave SQLite no moment to start
// the WAL over by itself: without the writer's restart, these 200 writes (several MiB) all stay
// in the WAL.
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

// Reads that overlap without pause (a new one is lent before the last one ends): there is never a
// moment without a read in flight, yet the WAL starts over. Once the restart has copied the WAL
// whole into the file, the reads that begin read the file and do not hold the WAL; the reads that
// began before end, and the restart goes through.
TEST_F(WalCheckpointTest, ReadsOverlappingWithoutPauseDoNotDeferTheRestartForever) {
  LogCapture log;
  SharedWriter writer = start(small());

  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writes([&] {
    while (!stop && log.count_starting_with("wal checkpoint completed") == 0)
      written += write(*writer, written);
  });

  const std::string count = "SELECT count(*) FROM nodes";
  auto current = std::make_unique<ThreadRead>(*this, count);
  const size_t kMostDeferrals = 40;
  while (log.count_starting_with("wal checkpoint completed") == 0 &&
         log.count_starting_with("wal checkpoint deferred") < kMostDeferrals) {
    auto next = std::make_unique<ThreadRead>(*this, count);
    current = std::move(next);  // the read before ends once the next one has begun
  }
  stop = true;
  writes.join();
  current.reset();
  ASSERT_GT(log.count_starting_with("wal checkpoint completed"), 0u)
      << log.count_starting_with("wal checkpoint deferred") << " deferrals, WAL " << wal_size();
  ASSERT_TRUE(write(*writer, written));  // the next commit writes the WAL from its start again
  EXPECT_LT(wal_size(), wal_bytes(64 * 3 / 2));
}

// Short reads taking turns on one pooled connection after another, every one of them over within
// milliseconds, but never all at once: the restart waits for the reads in flight, then for those
// that began before the WAL was copied whole, and goes through while the turns go on. The moment
// is held by the hook the checkpoint asks while it waits: a read ends and the next begins right
// then, on the read slot the checkpoint waits for, as reads back to back on a busy pool do. Before,
// SQLite's checkpoint waited for that slot as it found it first, and the reads that took it
// afresh, each one overlapping the next, kept it busy: the writes were held until the reads
// stopped (or for the whole hold).
TEST_F(WalCheckpointTest, ShortReadsTakingTurnsOnAReadSlotDoNotHoldTheRestart) {
  auto opened = open_connection(path_);
  ASSERT_TRUE(opened.ok());
  base::Db writes = std::move(opened).value();
  ASSERT_TRUE(writes.exec("CREATE TABLE scratch(b)").ok());
  auto write_pages = [&](int rows) {
    return writes
        .exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
              std::to_string(rows) + ") INSERT INTO scratch SELECT randomblob(3000) FROM n")
        .ok();
  };

  std::atomic<bool> waiting{false};
  std::atomic<bool> hold_the_hook{true};
  WalCheckpointOptions options = small();
  options.hold_frames = options.restart_frames;  // the first attempt holds for the reads
  options.max_hold = 30s;
  WalCheckpointer checkpointer(writes, nullptr, options, [&] {
    waiting = true;
    while (hold_the_hook) std::this_thread::sleep_for(1ms);
    return false;
  });

  // A read in flight on an earlier state of the WAL, on the first read slot.
  const std::string count = "SELECT count(*) FROM scratch";
  ASSERT_TRUE(write_pages(4));
  auto current = std::make_unique<ThreadRead>(*this, count);
  for (int k = 0; k < 12; ++k) ASSERT_TRUE(write_pages(4));
  ASSERT_GE(checkpointer.wal_frames(), options.restart_frames);

  std::atomic<bool> done{false};
  std::thread restart([&] {
    checkpointer.run_if_due();
    done = true;
  });
  wait_until([&] { return waiting.load(); });
  // The read ends, and the next one (on the same connection, the first free one) begins before
  // the checkpoint looks at the slot again.
  current.reset();
  current = std::make_unique<ThreadRead>(*this, count);
  hold_the_hook = false;

  // The pool's two connections take turns: the next read begins, then the one before it ends.
  constexpr int kTurns = 2000;
  int turns = 0;
  for (; turns < kTurns && !done; ++turns) {
    auto next = std::make_unique<ThreadRead>(*this, count);
    current = std::move(next);
    std::this_thread::sleep_for(1ms);
  }
  const bool done_while_reading = done;
  current.reset();
  restart.join();
  EXPECT_TRUE(done_while_reading) << "the restart waited through " << turns << " short reads";
  EXPECT_EQ(checkpointer.wal_frames(), 0);  // restarted, not deferred
  ASSERT_TRUE(write_pages(1));              // the next commit writes the WAL from its start again
  EXPECT_LT(checkpointer.wal_frames(), options.restart_frames);
}

// Under the bound, a long read only defers the restart: the writes are held briefly, then go on
// (and the other reads all along), and once the long read ends the idle writer retries on its
// own.
TEST_F(WalCheckpointTest, LongReadDefersTheRestartUntilItEnds) {
  struct Case {
    bool pooled;
    std::string reason;
  };
  for (const Case& c : {Case{true, "reason=reads or other connections' writes in flight"},
                        Case{false, "reason=reads or other connections' writes in flight"}}) {
    SCOPED_TRACE(c.reason);
    use_file(c.pooled ? "pooled.sqlite" : "outside.sqlite");
    LogCapture log;
    SharedWriter writer = start(small());
    LongRead long_read;
    begin_long_read(long_read, c.pooled);

    const int written = write_past_threshold(*writer);
    wait_until([&] { return log.count_starting_with("wal checkpoint deferred") > 0; });
    EXPECT_EQ(log.count_starting_with("wal checkpoint completed"), 0u);
    EXPECT_TRUE(write(*writer, written));
    {
      std::optional<PooledConnection> other = lend();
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

// While restarts are deferred the WAL file grows far past the threshold; SQLite only trims it to
// journal_size_limit (hundreds of MiB) when the WAL starts over. The restart that finally
// succeeds brings the file itself back near the threshold, whichever kind of read held it.
TEST_F(WalCheckpointTest, WalFileGrownWhileRestartsWereDeferredShrinksOnceOneSucceeds) {
  for (bool pooled : {true, false}) {
    SCOPED_TRACE(pooled ? "pooled read" : "outside read");
    use_file(pooled ? "trim-pooled.sqlite" : "trim-outside.sqlite");
    LogCapture log;
    SharedWriter writer = start(small());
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

// Past the bound the writer holds the writes, never the reads: with a read held open (a pooled
// connection's snapshot, as a long grouped read keeps it), the WAL stops growing at the bound and
// the writes wait until that read has ended, while new reads keep finishing; then the WAL starts
// over and the writes go on. Before, the writes went on and the WAL grew for as long as the read
// ran.
TEST_F(WalCheckpointTest, PastTheBoundTheWritesWaitForTheReadInFlightWhileNewReadsGoOn) {
  LogCapture log;
  WalCheckpointOptions options = small();
  SharedWriter writer = start(options);
  LongRead long_read;
  begin_long_read(long_read, true);

  constexpr int kWrites = 200;  // many times the bound
  Writes writes(*this, *writer, kWrites);
  std::atomic<int>& written = writes.written;
  std::atomic<uint64_t>& peak = writes.peak;
  wait_until([&] {
    return log.count_starting_with("wal checkpoint holding writes") > 0 || written == kWrites;
  });
  const bool held = log.count_starting_with("wal checkpoint holding writes") > 0;
  EXPECT_TRUE(held) << "all " << kWrites << " writes went on; WAL " << wal_size();
  if (held) {
    const uint64_t at_hold = wal_size();
    EXPECT_LT(at_hold, wal_bytes(2 * options.hold_frames));
    for (int k = 0; k < 3; ++k) {  // new reads finish while the writes wait
      const int committed = written;
      std::optional<PooledConnection> other = lend();
      EXPECT_GE(other->db().query_int("SELECT count(*) FROM nodes")->value_or(-1), 10 * committed);
    }
    EXPECT_EQ(wal_size(), at_hold) << "a write committed while the writes were held";
    EXPECT_LT(written, kWrites);
  }

  end_long_read(long_read);
  writes.join();
  EXPECT_EQ(written, kWrites);
  EXPECT_GT(log.count_starting_with("wal checkpoint completed"), 0u);
  EXPECT_LT(peak, wal_bytes(2 * options.hold_frames)) << "WAL reached " << peak << " bytes";
  std::optional<PooledConnection> conn = lend();
  EXPECT_EQ(conn->db().query_int("SELECT count(*) FROM nodes")->value_or(-1), 10 * kWrites);
}

// A read that outlasts the bound's hold defers the restart, and the writes go on between two
// holds; but from the WAL's hard limit on they are held until the read has ended, however long it
// runs, so the WAL grows no further. Before, the writes went on between holds for as long as the
// read ran.
TEST_F(WalCheckpointTest, FromTheLimitOnTheWritesWaitForTheReadWhateverItsLength) {
  WalCheckpointOptions options = small();
  options.max_hold = 20ms;  // every read here outlasts the bound's hold
  options.limit_frames = 8 * 64;
  SharedWriter writer = start(options);
  LongRead long_read;
  begin_long_read(long_read, true);

  constexpr int kWrites = 200;  // many times the limit
  Writes writes(*this, *writer, kWrites);
  std::atomic<int>& written = writes.written;
  std::atomic<uint64_t>& peak = writes.peak;
  wait_until([&] { return wal_size() >= wal_bytes(options.limit_frames) || written == kWrites; });
  // Room for many of the bound's holds and the writes between them.
  std::this_thread::sleep_for(50 * options.max_hold);
  const uint64_t while_read = peak;
  end_long_read(long_read);
  writes.join();
  EXPECT_LT(while_read, wal_bytes(options.limit_frames + 2 * 64))
      << "WAL reached " << while_read << " bytes while the read ran";
  EXPECT_EQ(written, kWrites);
  std::optional<PooledConnection> conn = lend();
  EXPECT_EQ(conn->db().query_int("SELECT count(*) FROM nodes")->value_or(-1), 10 * kWrites);
}

// The frame count of each "wal checkpoint holding writes" event, in order.
std::vector<int64_t> holds_at(const LogCapture& log) {
  std::vector<int64_t> out;
  for (const std::string& line : checkpoint_events(log)) {
    if (line.rfind("wal checkpoint holding writes", 0) != 0) continue;
    const size_t at = line.find("wal_frames=");
    out.push_back(at == std::string::npos ? -1 : std::stoll(line.substr(at + 11)));
  }
  return out;
}

// A long hold earns the writes a free run: beside reads of seconds, the next hold comes only
// after the writes have gone on `free_run_ratio` times as long as they were held (here
// thousands of times, so at least seconds), while the WAL grows past the bound; the limit still
// holds them. Before, every time the WAL passed the bound the writes were held again, for the
// reads in flight whatever their length.
TEST_F(WalCheckpointTest, ALongHoldLetsTheWritesRunBeforeTheNextOneUpToTheLimit) {
  LogCapture log;
  WalCheckpointOptions options = small();
  options.long_hold = 1ms;
  options.free_run_ratio = 1000;
  options.limit_frames = 2 * options.hold_frames;
  SharedWriter writer = start(options);
  LongRead first;
  begin_long_read(first, true);

  constexpr int kWrites = 400;  // several times the limit
  Writes writes(*this, *writer, kWrites);
  wait_until([&] { return holds_at(log).size() == 1 || writes.written == kWrites; });
  ASSERT_EQ(holds_at(log).size(), 1u);
  std::this_thread::sleep_for(10ms);  // the hold lasts at least this long: 10 s of free run
  end_long_read(first);
  wait_until([&] { return log.count_starting_with("wal checkpoint completed") > 0; });
  // Reads go on: the next restarts can only be brief attempts, or holds.
  LongRead second;
  begin_long_read(second, true);
  wait_until([&] { return holds_at(log).size() == 2 || writes.written == kWrites; });
  const std::vector<int64_t> holds = holds_at(log);
  end_long_read(second);
  writes.join();
  ASSERT_EQ(holds.size(), 2u);
  EXPECT_LT(holds[0], 2 * options.hold_frames);
  EXPECT_GE(holds[1], options.limit_frames) << "held again at the bound";
  EXPECT_EQ(writes.written, kWrites);
}

// While a read keeps the checkpoints from copying anything (so nothing of theirs syncs the WAL),
// the writer syncs the WAL itself each time it has grown `sync_frames`: a power cut takes at most
// that much of what was acknowledged. Before, nothing synced it until the read ended.
TEST_F(WalCheckpointTest, WalIsSyncedAsItGrowsWhileAReadKeepsItFromBeingCopied) {
  WalCheckpointOptions options = small();
  options.hold_frames = int64_t{1} << 30;  // never held: the WAL grows while the read lasts
  options.sync_frames = 64;
  SharedWriter writer = start(options);
  LongRead long_read;
  begin_long_read(long_read, true);

  const int before = g_wal_syncs;
  int n = 0;
  while (wal_size() < wal_bytes(8 * 64)) ASSERT_TRUE(write(*writer, n++));
  // A write adds a few dozen frames, so a sync comes within 64 frames and one write: at least
  // four over 512 frames (the last one may still be under way).
  EXPECT_GE(g_wal_syncs - before, 4) << n << " writes";
  end_long_read(long_read);
}

// Releasing the writer (as the engine's close does) while it holds the writes for a read that
// goes on: the hold ends and the release returns without waiting for the read.
TEST_F(WalCheckpointTest, ReleasingTheWriterWhileItHoldsTheWritesReturns) {
  LogCapture log;
  WalCheckpointOptions options = small();
  SharedWriter writer = start(options);
  LongRead long_read;
  begin_long_read(long_read, true);

  int n = 0;
  while (wal_size() < wal_bytes(options.hold_frames)) ASSERT_TRUE(write(*writer, n++));
  wait_until([&] { return log.count_starting_with("wal checkpoint holding writes") > 0; });
  writer.reset();
  EXPECT_EQ(log.count_starting_with("wal checkpoint completed"), 0u);
  end_long_read(long_read);
}

// A write queued while the writes are held, whose caller stops waiting before the hold ends, is
// passed over: its caller is told that it was not stored and may be sent again, and it is not
// stored once the hold ends. Before, the writer stored it after the hold, when its caller had
// been told only that it may still commit (and a resent copy failed on its ids, or was stored
// twice).
TEST_F(WalCheckpointTest, AWriteWhoseCallerStoppedWaitingThroughAHoldIsNeverStored) {
  LogCapture log;
  WalCheckpointOptions options = small();
  WriterOptions writer_options;
  writer_options.reply_timeout = 3s;
  SharedWriter writer = start(options, writer_options);
  LongRead long_read;
  begin_long_read(long_read, true);

  int n = 0;
  while (wal_size() < wal_bytes(options.hold_frames)) ASSERT_TRUE(write(*writer, n++));
  wait_until([&] { return log.count_starting_with("wal checkpoint holding writes") > 0; });
  // The hold lasts as long as the read: the write waits its whole time in the queue.
  WriteRequest queued;
  queued.label = "queued";
  NodeInsert node;
  node.row_id = "queued-row";
  node.logical_id = "queued";
  node.kind = "Doc";
  node.properties = "{}";
  queued.nodes.push_back(node);
  auto receipt = writer->submit(std::move(queued));
  ASSERT_FALSE(receipt.ok());
  EXPECT_EQ(receipt.error().kind(), EngineErrorKind::WriterTimedOut);
  EXPECT_TRUE(receipt.error().not_stored());
  EXPECT_EQ(*receipt.error().text(),
            "write timed out waiting for writer thread reply \xE2\x80\x94 the write was not "
            "stored and may be sent again");

  end_long_read(long_read);
  ASSERT_TRUE(write(*writer, n++));  // after the hold, behind the abandoned write
  writer.reset();
  EXPECT_EQ(log.count_starting_with("message passed over: its sender stopped waiting label=queued"),
            1u);
  std::optional<PooledConnection> conn = lend();
  EXPECT_EQ(
      conn->db().query_int("SELECT count(*) FROM nodes WHERE logical_id = 'queued'")->value_or(-1),
      0);
  EXPECT_EQ(conn->db().query_int("SELECT count(*) FROM nodes")->value_or(-1), 10 * n);
}

// A hold of the writes keeps an administration write out even while SQLite's write lock is free:
// the restart gives the lock up between the slices of its wait, and a call that began its write
// just then used to commit inside the hold. Here the hold is marked with no lock taken at all, as
// in that moment. Reads of the call, and writes outside any call (the writer's), go on.
TEST_F(WalCheckpointTest, AHoldKeepsAdministrationWritesOutWhileTheWriteLockIsFree) {
  WriteHold hold;
  auto opened = open_connection(path_);
  ASSERT_TRUE(opened.ok());
  base::Db db = std::move(opened).value();
  wait_through_holds(db, hold);
  ASSERT_TRUE(db.exec("CREATE TABLE probe(x)").ok());

  for (bool in_call : {true, false}) {
    SCOPED_TRACE(in_call ? "inside a call" : "outside a call");
    const int64_t before = db.query_int("SELECT count(*) FROM probe")->value_or(-1);
    std::optional<WriteHold::Scope> held(std::in_place, &hold);
    std::atomic<bool> finished{false};
    std::optional<base::SqlStatus> written;
    bool read = false;
    std::thread call([&] {
      std::optional<AdminCallBound> bound;
      if (in_call) bound.emplace(&hold, AdminCallBound::Clock::now() + 3s);
      read = db.query_int("SELECT count(*) FROM probe").ok();
      written = db.exec("INSERT INTO probe VALUES (1)");
      finished = true;
    });
    if (in_call) {
      wait_until([&] { return hold.waiting_for_testing() == 1 || finished; });
      EXPECT_FALSE(finished) << "the write did not wait for the hold";
      EXPECT_TRUE(read);
      held.reset();
    }
    call.join();
    held.reset();
    EXPECT_TRUE(read);
    EXPECT_TRUE(written->ok()) << written->error().message;
    EXPECT_EQ(db.query_int("SELECT count(*) FROM probe")->value_or(-1), before + 1);
  }
}

// The administration calls that write, each started inside a hold of the writes. While the hold
// ends within their bound (the writer's reply bound, less its margin) they wait for it and go
// on; while it outlasts the bound they fail at its end with a time-out that says why, and store
// nothing. Before, each failed after its connection's 5 s busy timeout with SQLite's "database is
// locked", whether or not the hold was about to end.
TEST_F(WalCheckpointTest, AdministrationCallsThatWriteWaitForAHoldWithinTheirBound) {
  WalCheckpointOptions options = small();
  WriterOptions writer_options;
  writer_options.reply_timeout = 6s;  // its bound, 5.4 s, past the usual 5 s wait for a lock
  SharedWriter writer = start(options, writer_options);
  const AdminContext context{path_, schema_, writer};
  const WriteHold& hold = writer->write_hold();

  struct Case {
    std::string name;
    // The call, on names that end with `suffix`.
    std::function<EngineStatus(const AdminContext&, const std::string& suffix)> call;
    // Whether what the call writes is in the file (none: not looked for).
    std::function<bool(const AdminContext&, const std::string& suffix)> stored;
  };
  auto status = [](auto result) -> EngineStatus {
    if (!result.ok()) return base::err(std::move(result).error());
    return {};
  };
  // A call whose change is not looked for.
  const std::function<bool(const AdminContext&, const std::string&)> nothing;
  const std::vector<Case> cases = {
      {"register_operational_collection",
       [&](const AdminContext& c, const std::string& suffix) {
         OperationalRegisterRequest r;
         r.name = "log" + suffix;
         r.schema_json = "{}";
         r.retention_json = R"({"mode":"keep_all"})";
         r.format_version = 1;
         return status(register_operational_collection(c, r));
       },
       [](const AdminContext& c, const std::string& suffix) {
         auto found = describe_operational_collection(c, "log" + suffix);
         return found.ok() && found->has_value();
       }},
      {"purge_logical_id",
       [&](const AdminContext& c, const std::string& suffix) {
         return status(purge_logical_id(c, "n0-" + suffix));
       },
       [](const AdminContext& c, const std::string& suffix) {
         auto db = c.connect();
         return db.ok() &&
                db->query_int("SELECT count(*) FROM nodes WHERE logical_id = 'n0-" + suffix + "'")
                        ->value_or(0) == 0;
       }},
      {"excise_source",
       [&](const AdminContext& c, const std::string&) {
         return status(excise_source(c, "nobody"));
       },
       nothing},
      {"set_fts_profile",
       [&](const AdminContext& c, const std::string& suffix) {
         return status(set_fts_profile(c, "Kind" + suffix, "unicode61"));
       },
       [](const AdminContext& c, const std::string& suffix) {
         auto found = get_fts_profile(c, "Kind" + suffix);
         return found.ok() && found->has_value();
       }},
      {"register_fts_property_schema",
       [&](const AdminContext& c, const std::string& suffix) {
         return status(
             register_fts_property_schema(c, nullptr, "Doc" + suffix, {"$.text"}, std::nullopt));
       },
       [](const AdminContext& c, const std::string& suffix) {
         auto found = describe_fts_property_schema(c, "Doc" + suffix);
         return found.ok() && found->has_value();
       }},
      {"rebuild_projections",
       [&](const AdminContext& c, const std::string&) {
         return status(rebuild_projections(c, ProjectionTarget::Fts));
       },
       nothing},
      {"purge_provenance_events",
       [&](const AdminContext& c, const std::string&) {
         return status(purge_provenance_events(c, int64_t{1} << 40, ProvenancePurgeOptions{}));
       },
       nothing},
  };

  // Holds the writes until the read ends: a read in flight, and the WAL past the bound.
  int n = 0;
  LongRead long_read;
  auto hold_the_writes = [&] {
    begin_long_read(long_read, true);
    while (wal_size() < wal_bytes(options.hold_frames)) ASSERT_TRUE(write(*writer, n++));
    wait_until([&] { return hold.held(); });
  };
  // Every call at once, each on its own thread, through AdminContext::run as the engine's calls.
  std::vector<std::optional<EngineStatus>> outcomes(cases.size());
  std::atomic<size_t> finished{0};
  std::vector<std::thread> callers;
  auto start_calls = [&](const std::string& suffix) {
    finished = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
      callers.emplace_back([&, i, suffix] {
        outcomes[i] = context.run([&](const AdminContext& c) { return cases[i].call(c, suffix); });
        ++finished;
      });
    }
  };
  auto join_calls = [&] {
    for (std::thread& t : callers) t.join();
    callers.clear();
  };

  // The ids purge_logical_id purges: retired, as a purge wants them.
  ASSERT_TRUE(write(*writer, n++));
  WriteRequest retire;
  retire.node_retires = {{"n0-0", std::nullopt}, {"n0-1", std::nullopt}};
  ASSERT_TRUE(writer->submit(std::move(retire)).ok());

  // A hold that ends while they wait.
  hold_the_writes();
  start_calls("0");
  wait_until([&] { return hold.waiting_for_testing() == cases.size() || finished > 0; });
  EXPECT_EQ(finished, 0u) << "a call did not wait for the hold";
  end_long_read(long_read);
  join_calls();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(outcomes[i].has_value());
    EXPECT_TRUE(outcomes[i]->ok()) << outcomes[i]->error().message();
  }

  // A hold that outlasts their bound.
  hold_the_writes();
  const auto started = std::chrono::steady_clock::now();
  start_calls("1");
  join_calls();
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, writer_options.reply_timeout - answer_margin(writer_options.reply_timeout));
  EXPECT_LT(waited, writer_options.reply_timeout);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(outcomes[i].has_value());
    ASSERT_FALSE(outcomes[i]->ok());
    const EngineError& e = outcomes[i]->error();
    EXPECT_EQ(e.kind(), EngineErrorKind::WriterTimedOut);
    EXPECT_TRUE(e.not_stored());
    EXPECT_EQ(*e.text(), kAdminHeldText);
  }
  end_long_read(long_read);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (!cases[i].stored) continue;
    EXPECT_TRUE(cases[i].stored(context, "0"));
    EXPECT_FALSE(cases[i].stored(context, "1"));
  }
}

}  // namespace
}  // namespace tarnel::engine
