#include "base/database_writes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fork.h"
#include "base/mutex.h"

namespace tarnel::base {

namespace {

struct Watched {
  FileIdentity file;
  std::shared_ptr<DatabaseWriteWatch> watch;
};

// The watches of one process. A forked child makes its own: the parent's may have been locked by
// a thread that the child does not have, and are the parent's anyway. The old one is left behind
// (a few bytes once per fork that watches anything).
struct Registry {
  uint64_t generation = fork_generation();
  Mutex mu;
  std::vector<Watched> watched TARNEL_GUARDED_BY(mu);
};

std::atomic<Registry*> g_registry{nullptr};
// How many watches there are: while none, a write costs no look at its file.
std::atomic<size_t> g_watching{0};

Registry* current_registry(bool make) {
  Registry* r = g_registry.load(std::memory_order_acquire);
  while (r == nullptr || r->generation != fork_generation()) {
    if (!make) return nullptr;
    auto* fresh = new Registry;
    if (g_registry.compare_exchange_strong(r, fresh, std::memory_order_acq_rel)) {
      if (r != nullptr) g_watching.store(0, std::memory_order_release);
      return fresh;
    }
    delete fresh;
  }
  return r;
}

// Which of SQLite's descriptors (by number, up to kNoted) lead to a file that is no database.
constexpr int kNoted = 1 << 16;
std::atomic<bool> g_no_database[kNoted];

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::shared_ptr<DatabaseWriteWatch> watch_of(int fd) {
  if (g_watching.load(std::memory_order_acquire) == 0) return nullptr;
  if (fd >= 0 && fd < kNoted && g_no_database[fd].load(std::memory_order_relaxed)) return nullptr;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return nullptr;
  return database_write_watch(FileIdentity{st.st_dev, st.st_ino});
}

// Announces one write for as long as it lives.
class Announced {
 public:
  Announced(int fd, const DatabaseWrite& write) : watch_(watch_of(fd)), write_(write) {
    if (watch_) watch_->before_write(write_);
  }
  ~Announced() {
    if (!watch_) return;
    const int e = errno;  // SQLite reads the write's errno after this
    watch_->after_write(write_);
    errno = e;
  }
  Announced(const Announced&) = delete;
  Announced& operator=(const Announced&) = delete;

 private:
  std::shared_ptr<DatabaseWriteWatch> watch_;
  const DatabaseWrite write_;
};

}  // namespace

void watch_database_writes(const FileIdentity& file, std::shared_ptr<DatabaseWriteWatch> watch) {
  Registry* r = current_registry(true);
  MutexLock lock(r->mu);
  r->watched.push_back({file, std::move(watch)});
  g_watching.fetch_add(1, std::memory_order_acq_rel);
}

void unwatch_database_writes(const DatabaseWriteWatch* watch) {
  Registry* r = current_registry(false);
  if (r == nullptr) return;
  MutexLock lock(r->mu);
  for (auto it = r->watched.begin(); it != r->watched.end(); ++it) {
    if (it->watch.get() != watch) continue;
    r->watched.erase(it);
    g_watching.fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
}

std::shared_ptr<DatabaseWriteWatch> database_write_watch(const FileIdentity& file) {
  Registry* r = current_registry(false);
  if (r == nullptr) return nullptr;
  MutexLock lock(r->mu);
  for (const Watched& w : r->watched)
    if (w.file == file) return w.watch;
  return nullptr;
}

void note_sqlite_open(int fd, const char* path) {
  if (fd < 0 || fd >= kNoted || path == nullptr) return;
  const std::string_view name(path);
  g_no_database[fd].store(
      ends_with(name, "-wal") || ends_with(name, "-journal") || ends_with(name, "-shm"),
      std::memory_order_relaxed);
}

void note_sqlite_close(int fd) {
  if (fd >= 0 && fd < kNoted) g_no_database[fd].store(false, std::memory_order_relaxed);
}

ssize_t announced_pwrite(int fd, const void* buf, size_t count, off_t offset) {
  Announced announced(fd, {offset, count, false});
  return ::pwrite(fd, buf, count, offset);
}

int announced_ftruncate(int fd, off_t length) {
  Announced announced(fd, {length, 0, true});
  return ::ftruncate(fd, length);
}

}  // namespace tarnel::base
