#include "engine/runtime/custody_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/fork.h"
#include "base/log.h"

namespace tarnel::engine {

namespace {

constexpr std::string_view kRuntimeLog = "tarneldb_engine::runtime";

// The changes of an entry that can take a name from the engine's file, or from its -wal or -shm:
// a rename away or onto it, a removal, a new entry (a link left in its place), a change of link
// count; and the folder itself removed or renamed.
constexpr uint32_t kWatched = IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_CREATE | IN_ATTRIB |
                              IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string_view name_in_folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string_view(path)
                                    : std::string_view(path).substr(slash + 1);
}

// An inotify descriptor watching `path`'s folder, or -1 (no inotify, no descriptor left, the
// watch limit reached, a folder that cannot be watched): the once-a-second check remains.
int watch_folder_of(const std::string& path) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return -1;
  if (::inotify_add_watch(fd, folder_of(path).c_str(), kWatched) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads every queued event; true when one concerns the database, its -wal or -shm, the folder
// itself, or events were lost (the queue overflowed).
bool drain_events(int fd, std::string_view database) {
  bool concerns = false;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return concerns;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->len == 0) {
        concerns = true;  // the folder itself, or an overflow
        continue;
      }
      const std::string_view name(event->name);
      if (name == database ||
          (name.size() == database.size() + 4 && name.substr(0, database.size()) == database &&
           (name.ends_with("-wal") || name.ends_with("-shm"))))
        concerns = true;
    }
  }
}

void drain_wake(int fd) {
  uint64_t count = 0;
  while (::read(fd, &count, sizeof count) > 0) {
  }
}

}  // namespace

EngineResult<std::unique_ptr<CustodyWatcher>> CustodyWatcher::start(LockedFile file,
                                                                    FileCustody::Fold fold) {
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    const int e = errno;
    return base::err(EngineError::io(io_error_from_errno(e, "failed to watch " + file.path)));
  }
  const int notify_fd = watch_folder_of(file.path);
  auto watcher =
      std::make_unique<CustodyWatcher>(std::move(file), std::move(fold), wake_fd, notify_fd);
  CustodyWatcher* self = watcher.get();
  try {
    watcher->thread_ =
        base::start_named_thread("tarneldb-custody", watcher->outcome_, [self] { self->run(); });
  } catch (const std::system_error& e) {
    return base::err(EngineError::io(IoError{e.code().value(), e.what()}));
  }
  watcher->file_.custody->set_waker([self] { self->wake(); });
  return watcher;
}

CustodyWatcher::CustodyWatcher(LockedFile file, FileCustody::Fold fold, int wake_fd, int notify_fd)
    : file_(std::move(file)),
      fold_(std::move(fold)),
      wake_fd_(wake_fd),
      notify_fd_(notify_fd),
      generation_(base::fork_generation()) {}

void CustodyWatcher::wake() const {
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void CustodyWatcher::run() {
  const std::string_view database = name_in_folder(file_.path);
  for (;;) {
    const bool stopping = stopping_.load(std::memory_order_acquire);
    // Each pass looks at the names (a loss found is recorded), then folds when one is due.
    (void)check_still_named(file_);
    file_.custody->fold_when_due(fold_, /*again=*/stopping);
    if (stopping) return;
    // A change that concerns the engine's files wakes the thread at once; any other change in
    // the folder is read and waited past.
    const auto deadline = std::chrono::steady_clock::now() + kCustodyCheckInterval;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {notify_fd_, POLLIN, 0}};
      const int ready = ::poll(fds, notify_fd_ >= 0 ? 2 : 1, static_cast<int>(left.count()) + 1);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      if (fds[0].revents != 0) {
        drain_wake(wake_fd_);
        break;
      }
      if (fds[1].revents != 0 && drain_events(notify_fd_, database)) break;
    }
  }
}

CustodyWatcher::~CustodyWatcher() {
  if (generation_ != base::fork_generation()) {
    // A forked child: the thread is its parent's. The std::thread is left as it is (joining or
    // destroying it would wait for, or end the process over, a thread the child does not have).
    new std::thread(std::move(thread_));
  } else {
    file_.custody->set_waker(nullptr);
    stopping_.store(true, std::memory_order_release);
    wake();
    if (thread_.joinable()) thread_.join();
    base::report_thread_failure(*outcome_, kRuntimeLog, "custody watcher thread");
  }
  if (notify_fd_ >= 0) ::close(notify_fd_);
  ::close(wake_fd_);
}

}  // namespace tarnel::engine
