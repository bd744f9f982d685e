#include "engine/runtime/custody_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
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
#include "engine/runtime/runtime.h"

namespace tarnel::engine {
namespace custody_watcher_test {

using testing_support::TempDir;
using testing_support::wait_until_folded;

// How many of this process's descriptors are of the kind `link` (an anonymous inode).
size_t descriptors_of_kind(const std::string& link) {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    n += std::filesystem::read_symlink(entry.path(), ec).string() == link;
  }
  return n;
}

size_t inotify_instances() {
  return descriptors_of_kind("anon_inode:inotify");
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
    const LockedFile& file = *engines[i]->admin_context().locked_file;
    wait_until_folded(file);
    EXPECT_EQ(file.custody->state(), FileCustody::State::Folded) << paths[i];
  }

  engines.clear();
  EXPECT_EQ(inotify_instances(), 0u);
  EXPECT_EQ(custody_threads(), 0u);
}

std::mutex g_log_mu;
std::vector<std::string> g_warnings;

void keep_warnings(const log::Event& event) {
  if (event.level != log::Level::Warn) return;
  std::lock_guard<std::mutex> lock(g_log_mu);
  g_warnings.emplace_back(event.message);
}

// With no inotify to be had (here: no descriptor left for it), a warning says so once, and the
// files are still checked once a second.
TEST(CustodyWatcherTest, WithoutInotifyAWarningSaysSoOnceAndTheFilesAreStillChecked) {
  TempDir dir;
  std::vector<LockedFile> files;
  for (const char* name : {"a.db", "b.db"}) {
    const std::string path = dir.file(name);
    std::ofstream(path) << "x";
    files.push_back(LockedFile{path, *base::identity_of(path)});
  }
  const log::Sink previous = log::replace_sink_for_testing(&keep_warnings);
  std::vector<std::unique_ptr<CustodyWatcher>> watchers;
  {
    // One descriptor left: the eventfd's.
    const int free_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(free_fd, 0);
    ::close(free_fd);
    DescriptorLimit lowered(static_cast<rlim_t>(free_fd) + 1);
    auto watcher = CustodyWatcher::start(files[0], [](FileCustody::Loss) { return true; });
    ASSERT_TRUE(watcher.ok()) << watcher.error().message();
    watchers.push_back(std::move(watcher).value());
  }
  auto watcher = CustodyWatcher::start(files[1], [](FileCustody::Loss) { return true; });
  ASSERT_TRUE(watcher.ok()) << watcher.error().message();
  watchers.push_back(std::move(watcher).value());
  EXPECT_EQ(inotify_instances(), 0u);

  ASSERT_EQ(std::rename(files[0].path.c_str(), (files[0].path + ".moved").c_str()), 0);
  ASSERT_EQ(::unlink(files[1].path.c_str()), 0);
  for (const LockedFile& file : files) {
    wait_until_folded(file);
    EXPECT_EQ(file.custody->state(), FileCustody::State::Folded) << file.path;
  }
  watchers.clear();
  log::replace_sink_for_testing(previous);
  std::lock_guard<std::mutex> lock(g_log_mu);
  ASSERT_EQ(g_warnings.size(), 1u);
  EXPECT_NE(g_warnings[0].find("inotify"), std::string::npos) << g_warnings[0];
}

}  // namespace custody_watcher_test
}  // namespace tarnel::engine
