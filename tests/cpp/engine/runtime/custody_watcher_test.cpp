#include "engine/runtime/custody_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "engine/engine_runtime.h"
#include "engine/fixtures/engine_temp_dir.h"
#include "engine/fixtures/folded.h"
#include "engine/fixtures/open_runtime.h"
#include "engine/fixtures/runtime_access.h"
#include "engine/runtime/runtime.h"
#include "engine/runtime/wal_owner.h"
#include "test_support/sanitized.h"

namespace tarnel::engine {
namespace custody_watcher_test {

using testing_support::TempDir;
using testing_support::wait_until_folded;

// The inotify instances this process holds.
size_t inotify_instances() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    n += std::filesystem::read_symlink(entry.path(), ec).string() == "anon_inode:inotify";
  }
  return n;
}

size_t custody_threads() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == "tarneldb-custod";
  }
  return n;
}

// The custody threads, once they number `expected` (a new thread names itself as it starts), or
// as they are after 10 s.
size_t custody_threads_once(size_t expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  size_t n = custody_threads();
  while (n != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    n = custody_threads();
  }
  return n;
}

LockedFile plain_file(const std::string& path) {
  std::ofstream(path) << "x";
  return LockedFile{path, *base::identity_of(path)};
}

bool folded_after_a_move(const LockedFile& file) {
  if (std::rename(file.path.c_str(), (file.path + ".moved").c_str()) != 0) return false;
  wait_until_folded(file);
  return file.custody->state() == FileCustody::State::Folded;
}

// The descriptor limit, raised or lowered for a test and set back after it.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &before_);
    struct rlimit limit = before_;
    limit.rlim_cur = std::min(soft, before_.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &before_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  struct rlimit before_{};
};

// A service holding one database per tenant, in a few folders: its engines share one custody
// thread and one inotify instance (the kernel allows a user 128, for all of its programs), and
// each engine's files are still watched: a log removed or a file moved under any of them is
// noticed and folded.
TEST(CustodyWatcherTest, TheEnginesOfAProcessShareOneThreadThatWatchesEachOne) {
  constexpr int kEngines = 200;
  DescriptorLimit raised(RLIM_INFINITY);  // as such a service would: 1024 is too few
  TempDir dir;
  std::vector<std::string> paths;
  std::vector<std::unique_ptr<EngineRuntime>> engines;
  for (int i = 0; i < kEngines; ++i) {
    const std::string folder = dir.file("f" + std::to_string(i % 8));
    std::filesystem::create_directories(folder);
    paths.push_back(folder + "/tenant" + std::to_string(i) + ".db");
    auto rt = EngineRuntime::open(paths.back(), ProvenanceMode::Warn, std::nullopt, 1,
                                  TelemetryLevel::Counters, nullptr);
    ASSERT_TRUE(rt.ok()) << i << ": " << rt.error().message();
    engines.push_back(std::move(rt).value());
  }
  EXPECT_EQ(inotify_instances(), 1u);
  EXPECT_EQ(custody_threads(), 1u);

  for (int i = 0; i < kEngines; ++i) {
    if (i % 2 == 0) {
      ASSERT_EQ(std::rename(paths[i].c_str(), (paths[i] + ".moved").c_str()), 0);
    } else {
      ASSERT_EQ(::unlink((paths[i] + "-wal").c_str()), 0);
    }
  }
  for (int i = 0; i < kEngines; ++i) {
    const LockedFile& file = *testing_support::admin_context_of(*engines[i]).locked_file;
    wait_until_folded(file);
    EXPECT_EQ(file.custody->state(), FileCustody::State::Folded) << paths[i];
  }

  engines.clear();
  EXPECT_EQ(inotify_instances(), 0u);
  EXPECT_EQ(custody_threads(), 0u);
}

// The process's descriptors that name a file (not the kernel's anonymous objects, such as the
// custody thread's eventfd and inotify instance, nor the listing's own), with what each names.
std::map<int, std::string> file_descriptors() {
  std::map<int, std::string> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec || target.starts_with("anon_inode:") || target.starts_with("/proc/")) continue;
    fds[std::stoi(entry.path().filename().string())] = target;
  }
  return fds;
}

// Holds the first closer to reach BeforeDeciding there, and the first to decide that its thread
// has no file left, until the test lets each go.
struct EndGates {
  std::mutex mu;
  std::condition_variable cv;
  int arrivals = 0;
  bool first_released = false;
  bool decided = false;
  bool decider_released = false;

  void release_first() {
    std::lock_guard<std::mutex> lock(mu);
    first_released = true;
    cv.notify_all();
  }
  void release_decider() {
    std::lock_guard<std::mutex> lock(mu);
    decider_released = true;
    cv.notify_all();
  }
};
EndGates* g_gates = nullptr;

void hold_at_end_moments(WatcherEndMoment moment) {
  std::unique_lock<std::mutex> lock(g_gates->mu);
  if (moment == WatcherEndMoment::BeforeDeciding) {
    if (++g_gates->arrivals != 1) return;
    g_gates->cv.notify_all();
    g_gates->cv.wait(lock, [] { return g_gates->first_released; });
  } else if (!g_gates->decided) {
    g_gates->decided = true;
    g_gates->cv.notify_all();
    g_gates->cv.wait(lock, [] { return g_gates->decider_released; });
  }
}

// Waits at most `limit` for `done`: for a step that may rightly wait for a held moment.
bool finishes_within(const std::atomic<bool>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return done.load();
}

// The two last engines of a process closed at once (a service closing its databases in parallel):
// closer B has let its file go and is about to decide; closer A lets its own go, finds no file
// left and is held right after that decision. B then decides, and an open starts (its own files
// first, then its watcher), while A is still held. Exactly one of them ends the thread: B does not
// end it again (two joins of one thread, two closes of its descriptors, whose numbers the open may
// have taken by then), and the open gets a thread of its own that watches its file.
TEST(CustodyWatcherTest, TwoLastClosesAndAnOpenAtOnceEndTheThreadOnceAndTheOpenGetsAWorkingOne) {
  TempDir dir;
  auto a =
      CustodyWatcher::start(plain_file(dir.file("a.db")), [](FileCustody::Loss) { return true; });
  auto b =
      CustodyWatcher::start(plain_file(dir.file("b.db")), [](FileCustody::Loss) { return true; });
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ(custody_threads_once(1), 1u);
  const LockedFile c_file = plain_file(dir.file("c.db"));
  std::ofstream(dir.file("c.data1")) << "1";
  std::ofstream(dir.file("c.data2")) << "2";

  EndGates gates;
  g_gates = &gates;
  const WatcherEndHook before = replace_watcher_end_hook_for_testing(&hold_at_end_moments);
  std::atomic<bool> b_closed{false};
  std::thread close_b([&] {
    b->reset();
    b_closed = true;
  });
  {
    std::unique_lock<std::mutex> lock(gates.mu);
    gates.cv.wait(lock, [&] { return gates.arrivals >= 1; });
  }
  std::thread close_a([&] { a->reset(); });
  {
    std::unique_lock<std::mutex> lock(gates.mu);
    gates.cv.wait(lock, [&] { return gates.decided; });
  }
  gates.release_first();
  // B either waits for A's end or (wrongly) ends the thread itself.
  (void)finishes_within(b_closed, std::chrono::milliseconds(1000));

  std::atomic<bool> c_opened{false};
  int c_fds[2] = {-1, -1};
  std::unique_ptr<CustodyWatcher> c;
  std::thread open_c([&] {
    c_fds[0] = ::open(dir.file("c.data1").c_str(), O_RDONLY | O_CLOEXEC);
    c_fds[1] = ::open(dir.file("c.data2").c_str(), O_RDONLY | O_CLOEXEC);
    auto started = CustodyWatcher::start(c_file, [](FileCustody::Loss) { return true; });
    if (started.ok()) c = std::move(started).value();
    c_opened = true;
  });
  (void)finishes_within(c_opened, std::chrono::milliseconds(1000));
  const std::map<int, std::string> files_before_a_ends = file_descriptors();
  gates.release_decider();
  close_a.join();
  close_b.join();
  open_c.join();
  replace_watcher_end_hook_for_testing(before);
  g_gates = nullptr;

  const std::map<int, std::string> files_after = file_descriptors();
  for (const auto& [fd, target] : files_before_a_ends) {
    auto found = files_after.find(fd);
    EXPECT_TRUE(found != files_after.end() && found->second == target)
        << "descriptor " << fd << " (" << target << ") was closed by another's end";
  }
  for (int fd : c_fds) {
    EXPECT_GE(fd, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD), -1) << fd;
  }
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(custody_threads_once(1), 1u);
  EXPECT_EQ(inotify_instances(), 1u);
  EXPECT_TRUE(folded_after_a_move(c_file));
  c.reset();
  EXPECT_EQ(custody_threads(), 0u);
  EXPECT_EQ(inotify_instances(), 0u);
  for (int fd : c_fds) ::close(fd);
}

// Many threads opening and closing watchers at once, each on files of its own, pairs closed at
// the same moment: no hang, no abort, and nothing left once all are closed.
TEST(CustodyWatcherTest, ManyThreadsOpeningAndClosingAtOnceLeaveNothingBehind) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 60;
  TempDir dir;
  const size_t fds_before = file_descriptors().size();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const LockedFile files[2] = {plain_file(dir.file("s" + std::to_string(t) + "a.db")),
                                   plain_file(dir.file("s" + std::to_string(t) + "b.db"))};
      for (int round = 0; round < kRounds; ++round) {
        std::unique_ptr<CustodyWatcher> watchers[2];
        for (int i = 0; i < 2; ++i) {
          auto started = CustodyWatcher::start(files[i], [](FileCustody::Loss) { return true; });
          if (!started.ok()) {
            ++failures;
            return;
          }
          watchers[i] = std::move(started).value();
        }
        std::thread other([&] { watchers[1].reset(); });
        watchers[0].reset();
        other.join();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(custody_threads(), 0u);
  EXPECT_EQ(inotify_instances(), 0u);
  EXPECT_EQ(file_descriptors().size(), fds_before);
}

// A folder above the database's folder renamed takes the name away as well, though nothing in the
// database's folder changed: the watcher, which looks on its own only where inotify has gaps,
// watches the folders above too.
TEST(CustodyWatcherTest, AFolderAboveRenamedIsNoticedAndFolded) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("above/folder"));
  const LockedFile file = plain_file(dir.file("above/folder/x.db"));
  auto watcher = CustodyWatcher::start(file, [](FileCustody::Loss) { return true; });
  ASSERT_TRUE(watcher.ok()) << watcher.error().message();
  ASSERT_EQ(std::rename(dir.file("above").c_str(), dir.file("moved").c_str()), 0);
  wait_until_folded(file);
  EXPECT_EQ(file.custody->state(), FileCustody::State::Folded);
}

// Engines whose folders share a watch (one folder, or one folder above the other): the one that
// closes first leaves the watch to the other, whose name is still watched. Each case moves the
// folder or file that only the shared watch reports.
TEST(CustodyWatcherTest, AnEngineClosedLeavesTheFolderWatchItSharedToTheOthers) {
  struct Case {
    const char* closed;  // the engine closed first
    const char* kept;    // the one still open
    const char* moved;   // renamed to "gone" afterwards: only the shared watch sees it
  };
  const Case cases[] = {
      {"x/a.db", "x/b.db", "x/b.db"},
      {"x/a.db", "x/sub/b.db", "x"},
      {"x/sub/a.db", "x/b.db", "x/b.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.closed) + " closed, " + c.kept + " kept, " + c.moved + " moved");
    TempDir dir;
    std::filesystem::create_directories(dir.file("x/sub"));
    auto closed = CustodyWatcher::start(plain_file(dir.file(c.closed)),
                                        [](FileCustody::Loss) { return true; });
    const LockedFile kept_file = plain_file(dir.file(c.kept));
    auto kept = CustodyWatcher::start(kept_file, [](FileCustody::Loss) { return true; });
    ASSERT_TRUE(closed.ok() && kept.ok());
    closed->reset();
    ASSERT_EQ(std::rename(dir.file(c.moved).c_str(), dir.file("gone").c_str()), 0);
    wait_until_folded(kept_file);
    EXPECT_EQ(kept_file.custody->state(), FileCustody::State::Folded);
  }
}

// The record of which file the -wal belongs to is settled while the writer sleeps: another
// connection's checkpoint that a reader cuts short writes pages into the file without the
// truncation that settles it at once; the custody watcher, told of the write, settles it a second
// later (the lock file's record then tells the pages written).
TEST(CustodyWatcherTest, AnIdleEnginesRecordIsSettledAfterAnotherConnectionsCheckpointCutShort) {
  TempDir dir;
  const std::string path = dir.file("a.db");
  auto rt = testing_support::open_runtime(path);
  ASSERT_TRUE(rt.ok()) << rt.error().message();
  auto other = open_connection(path);
  auto reader = open_connection(path);
  ASSERT_TRUE(other.ok() && reader.ok());
  ASSERT_TRUE(other->exec("CREATE TABLE t(x); INSERT INTO t VALUES (1)").ok());
  ASSERT_TRUE(reader->exec("BEGIN; SELECT count(*) FROM t").ok());
  ASSERT_TRUE(other->exec("INSERT INTO t VALUES (2)").ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the writer's first look
  const std::string before = testing_support::read_file(path + ".lock");
  ASSERT_TRUE(other->exec("PRAGMA wal_checkpoint(PASSIVE)").ok());
  std::string after = before;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (after == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    after = testing_support::read_file(path + ".lock");
  }
  EXPECT_NE(after, before);
  const std::optional<WalOwner> record = parse_wal_owner(after);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->size, static_cast<int64_t>(std::filesystem::file_size(path)));
  ASSERT_TRUE(reader->exec("COMMIT").ok());
}

std::mutex g_warnings_mu;
std::vector<std::string> g_warnings;

void keep_warnings(const log::Event& event) {
  if (event.level != log::Level::Warn) return;
  std::lock_guard<std::mutex> lock(g_warnings_mu);
  g_warnings.emplace_back(event.message);
}

// A user with no inotify instance left (its programs hold every one the kernel allows it): a
// warning says so once, and the files are still checked once a second. The child that tries it
// runs as a user of its own, so that no other program of the test's user loses its instances.
TEST(CustodyWatcherTest, WithoutInotifyAWarningSaysSoOnceAndTheFilesAreStillChecked) {
  constexpr int kNoOtherUser = 2;
  if (::geteuid() != 0) GTEST_SKIP() << "needs to run a child as another user";
  TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  const std::vector<LockedFile> files = {plain_file(dir.file("a.db")),
                                         plain_file(dir.file("b.db"))};
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    constexpr uid_t kUser = 61234;  // one that no program of the machine runs as
    if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) _exit(kNoOtherUser);
    std::vector<int> held;
    for (int fd; (fd = ::inotify_init1(IN_CLOEXEC)) >= 0;) held.push_back(fd);
    if (errno != EMFILE) _exit(3);
    log::replace_sink_for_testing(&keep_warnings);
    std::vector<std::unique_ptr<CustodyWatcher>> watchers;
    for (const LockedFile& file : files) {
      auto watcher = CustodyWatcher::start(file, [](FileCustody::Loss) { return true; });
      if (!watcher.ok()) _exit(4);
      watchers.push_back(std::move(watcher).value());
    }
    for (const LockedFile& file : files) {
      if (!folded_after_a_move(file)) _exit(5);
    }
    watchers.clear();
    std::lock_guard<std::mutex> lock(g_warnings_mu);
    if (g_warnings.size() != 1) _exit(6);
    _exit(g_warnings[0].find("inotify") != std::string::npos ? 0 : 7);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == kNoOtherUser) GTEST_SKIP() << "no other user to run a child as";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A forked child has no thread of its parent's: the watcher it inherited closes there without
// touching the parent's thread, and its own files get a thread and descriptors of its own.
TEST(CustodyWatcherTest, AForkedChildWatchesItsFilesWithAThreadOfItsOwn) {
#if TARNEL_SANITIZED
  // Their runtimes do not start a thread in a child forked while another thread may be inside
  // them (the parent's watcher thread is).
  GTEST_SKIP() << "the sanitizers' runtimes do not start threads in a child forked from a "
                  "process with threads";
#endif
  TempDir dir;
  const LockedFile parents = plain_file(dir.file("parent.db"));
  auto inherited = CustodyWatcher::start(parents, [](FileCustody::Loss) { return true; });
  ASSERT_TRUE(inherited.ok()) << inherited.error().message();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    inherited->reset();
    if (inotify_instances() != 0) _exit(2);
    const LockedFile own = plain_file(dir.file("child.db"));
    auto watcher = CustodyWatcher::start(own, [](FileCustody::Loss) { return true; });
    if (!watcher.ok() || inotify_instances() != 1) _exit(3);
    _exit(folded_after_a_move(own) ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(folded_after_a_move(parents));
  EXPECT_EQ(custody_threads(), 1u);
}

}  // namespace custody_watcher_test
}  // namespace tarnel::engine
