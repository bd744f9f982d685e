#include "engine/runtime/custody_watcher.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "engine/engine_runtime.h"
#include "engine/fixtures/engine_temp_dir.h"
#include "engine/fixtures/folded.h"
#include "engine/fixtures/runtime_access.h"
#include "engine/runtime/runtime.h"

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
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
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
