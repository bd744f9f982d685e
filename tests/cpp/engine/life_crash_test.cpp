// One life of a database file, killed at every moment one of its files changes: each write,
// truncation, sync, rename and removal of the database file, its -wal, its lock file or its
// export (base/engine_files.h). The life: a first open with its migrations, writes, a checkpoint
// that restarts the log, more writes, a close beside a read-only reader in another process, a
// second open, writes, an export, writes, a kill, a reopen, a write and a close. At each point
// the file must reopen in place with every acknowledged write and nothing refused; the folder
// carried whole with `cp -a` the same; a backup put in place by file, and by folder with its lock
// file, must be refused with the backup unchanged or open as the backup exactly; an export at its
// name must be whole.
//
// In CI a few points spread over the life run. TARNEL_LIFE_CRASH=all runs every point (about a
// second each); TARNEL_LIFE_CRASH_SHARD=i/n runs the points k with k % n == i of those.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/db.h"
#include "base/sha256.h"
#include "engine/admin/admin.h"
#include "engine/engine_runtime.h"
#include "engine/fixtures/engine_temp_dir.h"
#include "engine/fixtures/held_file_event.h"
#include "engine/fixtures/open_runtime.h"
#include "engine/fixtures/runtime_access.h"
#include "engine/runtime/runtime.h"

namespace tarnel::engine {
namespace {

using testing_support::FileEventRunner;
using testing_support::open_runtime;
using testing_support::read_file;
using testing_support::TempDir;

// What the life's children tell the test, in memory shared with them.
struct LifeRecord {
  std::atomic<int> acknowledged{0};  // rows n0.. acknowledged so far
  std::atomic<int> exported{-1};     // rows in the export, from its start
  char step[64] = {};                // the step under way

  void begin(const char* what) { std::snprintf(step, sizeof step, "%s", what); }
};

bool write_row(EngineRuntime& rt, LifeRecord& life) {
  const int i = life.acknowledged;
  WriteRequest r;
  r.label = "w";
  r.nodes = {NodeInsert{"r" + std::to_string(i), "n" + std::to_string(i), "Doc",
                        R"({"pad":")" + std::string(2000, 'x') + R"("})", std::nullopt, false,
                        ChunkPolicy::Preserve, std::nullopt}};
  if (!rt.writer()->submit(r).ok()) return false;
  ++life.acknowledged;
  return true;
}

bool write_rows(EngineRuntime& rt, LifeRecord& life, int count) {
  for (int i = 0; i < count; ++i)
    if (!write_row(rt, life)) return false;
  return true;
}

// A read-only reader of the file in a process of its own, as a user peeks at the data with the
// sqlite3 shell: opens the file when told, reads, says so, and closes when told.
class Reader {
 public:
  explicit Reader(const std::string& path) {
    if (::pipe(go_) != 0 || ::pipe(ready_) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(go_[1]);
      ::close(ready_[0]);
      char byte = 0;
      if (::read(go_[0], &byte, 1) != 1) ::_exit(0);
      sqlite3* db = nullptr;
      if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
        (void)sqlite3_exec(db, "SELECT count(*) FROM nodes", nullptr, nullptr, nullptr);
      (void)!::write(ready_[1], "r", 1);
      (void)::read(go_[0], &byte, 1);  // told to close, or the test ended
      sqlite3_close(db);
      (void)!::write(ready_[1], "c", 1);
      ::_exit(0);
    }
    ::close(go_[0]);
    ::close(ready_[1]);
  }
  ~Reader() {
    ::close(go_[1]);
    ::close(ready_[0]);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // From the life's child: each returns once the reader has done it.
  void open_and_read() const { step(); }
  void close() const { step(); }

 private:
  void step() const {
    char byte = 0;
    (void)!::write(go_[1], "g", 1);
    (void)!::read(ready_[0], &byte, 1);
  }
  int go_[2];
  int ready_[2];
  pid_t pid_;
};

// The stored rows' numbers and the quick check's answer, or the open's error.
struct Opened {
  std::string error;
  std::set<int> rows;
  std::string check;
};

Opened open_and_read(const std::string& path) {
  Opened o;
  auto rt = open_runtime(path);
  if (!rt.ok()) {
    o.error = rt.error().message();
    return o;
  }
  auto conn = (*rt)->coordinator().lock_connection();
  if (!conn.ok()) {
    o.error = conn.error().message();
    return o;
  }
  auto rows = conn->db().prepare("SELECT logical_id FROM nodes WHERE superseded_at IS NULL");
  auto check = conn->db().prepare("PRAGMA quick_check");
  if (!rows.ok() || !check.ok()) {
    o.error = "cannot read the file";
    return o;
  }
  while (true) {
    auto row = rows->step();
    if (!row.ok()) {
      o.error = row.error().message;
      return o;
    }
    if (!*row) break;
    o.rows.insert(std::atoi(rows->column_text(0).c_str() + 1));
  }
  auto row = check->step();
  o.check = row.ok() && *row ? check->column_text(0) : "no answer";
  return o;
}

std::set<int> rows_up_to(int n) {
  std::set<int> s;
  for (int i = 0; i < n; ++i) s.insert(i);
  return s;
}

// Opened with every acknowledged row (and perhaps the one in flight), nothing refused.
std::string every_acknowledged_row(const std::string& path, int acknowledged) {
  const Opened o = open_and_read(path);
  if (!o.error.empty()) return "refused or failed: " + o.error;
  if (o.check != "ok") return "damaged: " + o.check;
  if (o.rows != rows_up_to(acknowledged) && o.rows != rows_up_to(acknowledged + 1))
    return std::to_string(o.rows.size()) + " rows of " + std::to_string(acknowledged) +
           " acknowledged";
  return {};
}

// Refused with the backup unchanged at `path`, or opened as the backup exactly.
std::string refused_or_the_backup(const std::string& path, const std::string& backup_bytes,
                                  int backup_rows) {
  const Opened o = open_and_read(path);
  if (!o.error.empty()) {
    if (o.error.find("refusing to open") == std::string::npos) return "failed: " + o.error;
    return read_file(path) == backup_bytes ? "" : "refused, but the backup was changed";
  }
  if (o.check != "ok") return "opened damaged: " + o.check;
  std::set<int> expected;
  for (int i = 0; i < backup_rows; ++i) expected.insert(1000 + i);
  if (o.rows != expected)
    return "opened as neither the backup nor refused (" + std::to_string(o.rows.size()) +
           " rows, the backup has " + std::to_string(backup_rows) + ")";
  return {};
}

// An export at its name is whole, with the rows it was made with, and its manifest is its own.
std::string whole_export(const std::string& path, int exported) {
  if (!std::filesystem::exists(path)) return {};
  if (std::filesystem::exists(path + "-journal")) return "a journal beside the export";
  auto db = base::Db::open("file:" + path + "?mode=ro&immutable=1",
                           SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
  if (!db.ok()) return "the export cannot be opened";
  auto rows = db->query_int("SELECT count(*) FROM nodes");
  auto pages = db->query_int("PRAGMA page_count");
  auto page_size = db->query_int("PRAGMA page_size");
  if (!rows.ok() || !pages.ok() || !page_size.ok()) return "the export cannot be read";
  if (rows->value_or(-1) != exported) return "the export holds other rows";
  if (static_cast<int64_t>(std::filesystem::file_size(path)) !=
      pages->value_or(0) * page_size->value_or(0))
    return "the export is cut short";
  const std::string manifest = read_file(path + ".export-manifest.json");
  if (!manifest.empty() && manifest.find("\"sha256\":\"" + base::sha256_hex(read_file(path)) +
                                         "\"") == std::string::npos)
    return "a manifest beside an export it does not describe";
  return {};
}

void run_or_die(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::abort();
}

class LifeCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The backup: a folder of the same service, stopped cleanly, with rows of its own.
    std::filesystem::create_directories(backup_.file("svc"));
    auto rt = open_runtime(backup_.file("svc/x.db"));
    ASSERT_TRUE(rt.ok()) << rt.error().message();
    for (int i = 1000; i < 1000 + kBackupRows; ++i) {
      WriteRequest r;
      r.label = "b";
      r.nodes = {NodeInsert{"b" + std::to_string(i), "n" + std::to_string(i), "Doc", "{}",
                            std::nullopt, false, ChunkPolicy::Preserve, std::nullopt}};
      ASSERT_TRUE((*rt)->writer()->submit(r).ok());
    }
    rt->reset();
    backup_bytes_ = read_file(backup_.file("svc/x.db"));
    void* at = ::mmap(nullptr, sizeof(LifeRecord), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    life_ = new (at) LifeRecord();
  }
  void TearDown() override { ::munmap(life_, sizeof(LifeRecord)); }

  // Runs the life in `dir`, held and killed at moment `hold_at` (0: never). True when held.
  bool live(const TempDir& dir, FileEventRunner& runner, int hold_at) {
    const std::string db = dir.file("svc/x.db");
    const std::string exported = dir.file("out/x.db");
    std::filesystem::create_directories(dir.file("svc"));
    life_->acknowledged = 0;
    life_->begin("");
    life_->exported = -1;
    runner.start(hold_at);
    LifeRecord& life = *life_;
    {
      Reader reader(db);
      // The first open with its migrations, writes, a checkpoint that restarts the log, writes,
      // and a close while a reader in another process holds the file.
      const auto first = runner.run_child([&] {
        life.begin("first open");
        auto rt = open_runtime(db);
        if (!rt.ok()) return 2;
        life.begin("writes");
        if (!write_rows(**rt, life, 4)) return 2;
        life.begin("checkpoint");
        {
          auto side = open_connection(db);
          if (!side.ok() || !side->exec("PRAGMA wal_checkpoint(TRUNCATE)").ok()) return 3;
        }
        life.begin("writes after the checkpoint");
        if (!write_rows(**rt, life, 2)) return 4;
        reader.open_and_read();
        life.begin("close beside a reader");
        rt->reset();
        reader.close();
        life.begin("after the close");
        return 0;
      });
      if (first.end == FileEventRunner::End::Held) return true;
      EXPECT_EQ(first.code, 0) << "the life's first part failed";
    }
    // A second open, writes, an export, writes, and a kill.
    const auto second = runner.run_child([&] {
      life.begin("second open");
      auto rt = open_runtime(db);
      if (!rt.ok()) return 2;
      life.begin("writes");
      if (!write_rows(**rt, life, 2)) return 2;
      life.begin("export");
      life.exported = life.acknowledged.load();  // what a copy at the name must hold
      if (!engine::safe_export(testing_support::admin_context_of(**rt), exported, true).ok())
        return 3;
      life.begin("writes after the export");
      if (!write_rows(**rt, life, 2)) return 4;
      life.begin("after the kill");
      ::raise(SIGKILL);
      return 5;
    });
    if (second.end == FileEventRunner::End::Held) return true;
    EXPECT_EQ(second.end, FileEventRunner::End::Killed) << "the life's second part failed";
    // A reopen after the kill, a write, a close.
    const auto third = runner.run_child([&] {
      life.begin("reopen after the kill");
      auto rt = open_runtime(db);
      if (!rt.ok()) return 2;
      life.begin("a write and the close");
      if (!write_rows(**rt, life, 1)) return 2;
      rt->reset();
      life.begin("after the life");
      return 0;
    });
    if (third.end == FileEventRunner::End::Held) return true;
    EXPECT_EQ(third.code, 0) << "the life's last part failed";
    return false;
  }

  // What is wrong with the files a life left in `dir`, as text (empty: nothing).
  std::string check(const TempDir& dir) {
    const std::string svc = dir.file("svc");
    std::string wrong;
    auto note = [&](const std::string& what, const std::string& found) {
      if (!found.empty()) wrong += " [" + what + ": " + found.substr(0, 150) + "]";
    };
    run_or_die("cp -a '" + svc + "' '" + dir.file("carried") + "'");
    run_or_die("cp -a '" + svc + "' '" + dir.file("by-file") + "'");
    {
      const int fd = ::open(dir.file("by-file/x.db").c_str(), O_WRONLY | O_TRUNC | O_CREAT, 0644);
      if (fd < 0 || ::write(fd, backup_bytes_.data(), backup_bytes_.size()) !=
                        static_cast<ssize_t>(backup_bytes_.size()))
        std::abort();
      ::close(fd);
    }
    run_or_die("cp -a '" + svc + "' '" + dir.file("by-folder") + "'");
    run_or_die("cp -a '" + backup_.file("svc") + "/.' '" + dir.file("by-folder") + "/'");

    note("carried with cp -a",
         every_acknowledged_row(dir.file("carried/x.db"), life_->acknowledged));
    note("a backup put in place by file",
         refused_or_the_backup(dir.file("by-file/x.db"), backup_bytes_, kBackupRows));
    note("a backup put in place by folder with its lock file",
         refused_or_the_backup(dir.file("by-folder/x.db"), backup_bytes_, kBackupRows));
    note("reopened in place", every_acknowledged_row(dir.file("svc/x.db"), life_->acknowledged));
    note("the export", whole_export(dir.file("out/x.db"), life_->exported));
    return wrong;
  }

  static constexpr int kBackupRows = 3;
  TempDir backup_;
  std::string backup_bytes_;
  LifeRecord* life_ = nullptr;
};

TEST_F(LifeCrashTest, AKillAtAnyMomentOfAFilesLifeLosesNothingAndTakesNoBackupForTheFile) {
  // The moments, from a life that is not killed.
  int moments = 0;
  std::vector<testing_support::FileEventRecord> events;  // of the life not killed
  {
    TempDir dir;
    FileEventRunner runner(dir.path());
    ASSERT_FALSE(live(dir, runner, 0));
    moments = runner.count();
    events = runner.recorded();
    EXPECT_EQ(check(dir), "");
  }
  ASSERT_GT(moments, 20);
  std::map<std::string, int> kinds;
  for (const auto& e : events)
    ++kinds[std::string(testing_support::file_op_name(e.op)) + " " +
            std::filesystem::path(e.path).filename().string()];
  for (const auto& [kind, n] : kinds) std::printf("  %5d %s\n", n, kind.c_str());

  std::vector<int> points;
  const char* all = std::getenv("TARNEL_LIFE_CRASH");
  if (all != nullptr && std::string(all) == "all") {
    for (int k = 1; k <= moments + 1; ++k) points.push_back(k);
  } else {
    for (int i = 1; i <= 6; ++i) points.push_back(std::max(1, moments * i / 7));
  }
  if (const char* shard = std::getenv("TARNEL_LIFE_CRASH_SHARD")) {
    const int of = std::atoi(std::strchr(shard, '/') ? std::strchr(shard, '/') + 1 : "1");
    const int index = std::atoi(shard);
    std::erase_if(points, [&](int k) { return of > 0 && k % of != index; });
  }

  std::vector<std::string> failed;
  int held = 0;
  for (int k : points) {
    TempDir dir;
    FileEventRunner runner(dir.path());
    const bool was_held = live(dir, runner, k);
    held += was_held;
    // The moment as the held run met it (the dry run's k-th may differ by a background write).
    const std::vector<testing_support::FileEventRecord> met = runner.recorded();
    const std::string moment =
        std::string(life_->step) + ", " +
        (was_held && !met.empty()
             ? std::string(testing_support::file_op_name(met.back().op)) + " " +
                   std::filesystem::path(met.back().path).filename().string()
             : "no moment");
    const std::string wrong = check(dir);
    if (!wrong.empty()) failed.push_back(std::to_string(k) + " (" + moment + "):" + wrong);
  }
  std::string report;
  for (const std::string& f : failed) report += "\n  " + f;
  std::printf("life crash: %zu points of %d moments, %d held, %zu failed\n", points.size(), moments,
              held, failed.size());
  EXPECT_TRUE(failed.empty()) << failed.size() << " of " << points.size() << " points:" << report;
}

}  // namespace
}  // namespace tarnel::engine
