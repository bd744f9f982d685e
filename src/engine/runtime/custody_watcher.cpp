#include "engine/runtime/custody_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/background_thread.h"
#include "base/fork.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "engine/runtime/log_targets.h"
#include "engine/runtime/wal_owner.h"

namespace tarnel::engine {

namespace {

// The changes of an entry that can take a name from the engine's file, or from its -wal or -shm:
// a rename away or onto it, a removal, a new entry (a link left in its place), a change of link
// count; and the folder itself removed or renamed.
constexpr uint32_t kWatched = IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_CREATE | IN_ATTRIB |
                              IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD;
// The folders above it: each one renamed or removed takes the name away too. (IN_MASK_ADD: a
// folder above one engine's file may be another's folder, whose watch it shares.)
constexpr uint32_t kWatchedAbove = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD;
// The database file itself written (by a checkpoint of any connection, any library, any process),
// once: the watch is made again when the record of the file is settled after it.
constexpr uint32_t kWatchedWrites = IN_MODIFY | IN_ONESHOT;

// The folders above `folder`, nearest first, up to the root (or the relative path's start).
std::vector<std::string> folders_above(const std::string& folder) {
  std::vector<std::string> above;
  for (std::string at = folder; at != "/" && at != ".";) {
    at = base::folder_of(at);
    above.push_back(at);
  }
  return above;
}

// Whether changes made to files in `folder` by others may never reach inotify: a network or
// user-space file system (another host's changes, or a server's own, are not reported there).
bool changes_go_unreported(const std::string& folder) {
  struct statfs fs{};
  if (::statfs(folder.c_str(), &fs) != 0) return true;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE
    case 0x01021997:  // 9P
    case 0x00C36400:  // Ceph
    case 0x5346414F:  // AFS
    case 0x6B414653:  // kAFS
    case 0x47504653:  // GPFS
    case 0x0BD00BD0:  // Lustre
    case 0x01161970:  // GFS2
    case 0x7461636F:  // OCFS2
      return true;
    default:
      return false;
  }
}

// Whether an entry named `name` is the database `database`, its -wal or its -shm.
bool concerns(std::string_view name, std::string_view database) {
  if (name == database) return true;
  return name.size() == database.size() + 4 && name.starts_with(database) &&
         (name.ends_with("-wal") || name.ends_with("-shm"));
}

void drain_wake(int fd) {
  uint64_t count = 0;
  while (::read(fd, &count, sizeof count) > 0) {
  }
}

std::atomic<WatcherEndHook> g_end_hook{nullptr};

void at_end_moment(WatcherEndMoment moment) {
  if (WatcherEndHook hook = g_end_hook.load(std::memory_order_acquire)) hook(moment);
}

// Without inotify every engine of the process is checked once a second only: said once.
std::atomic<bool> g_told_without_inotify{false};

void tell_without_inotify(const std::string& path, int error) {
  if (g_told_without_inotify.exchange(true)) return;
  log::warn(log_target::kRuntime,
            "the kernel's notification of file changes (inotify) cannot be had: a move or "
            "removal of a database file, its -wal or -shm is noticed by a check once a second",
            {{"path", path}, {"error", std::string(std::strerror(error))}});
}

}  // namespace

struct CustodyWatcher::Watched {
  Watched(LockedFile f, FileCustody::Fold fo)
      : file(std::move(f)), fold(std::move(fo)), name(base::file_name_of(file.path)) {}
  const LockedFile file;
  const FileCustody::Fold fold;
  const std::string name;  // the database's name in its folder
  // Set before the thread sees it: the folder's inotify watch (-1 without), those of the folders
  // above it, and whether the names are checked every kCustodyCheckInterval besides (no watch of
  // the folder, or a file system whose changes by others inotify does not see).
  int folder = -1;
  std::vector<int> above;
  bool polled = true;
  // The thread's alone from then on: the watch of the file's writes (-1: none armed), and when the
  // record of the file is to be settled after writes it reported.
  int writes = -1;
  std::optional<std::chrono::steady_clock::time_point> settle_at;
  // Set by the engine's waker (a loss recorded, a fold asked for) and by the thread (a change of
  // the files reported): a pass is due at once.
  std::atomic<bool> due{true};
  // The engine's watcher ends: one last pass, after which the thread sets `passed_last` (under
  // its lock, which the watcher's end waits on) and leaves the file alone.
  std::atomic<bool> stopping{false};
  std::atomic<bool> passed_last{false};
  std::chrono::steady_clock::time_point next_check{};  // the thread's alone
};

class CustodyWatcher::Thread {
 public:
  Thread(int wake_fd, int notify_fd, int mounts_fd)
      : wake_fd_(wake_fd), notify_fd_(notify_fd), mounts_fd_(mounts_fd) {}

  // Starts the thread. Throws std::system_error when none can be started.
  void run_thread() {
    thread_ = base::start_named_thread("tarneldb-custody", outcome_, [this] { run(); });
  }

  // Takes `watched` into the thread's care (watching its folder, the folders above it and the
  // file's writes when inotify serves). Returns the errno of a failure to watch the folder, 0 when
  // watched.
  int add(const std::shared_ptr<Watched>& watched) TARNEL_EXCLUDES(mu_) {
    int error = notify_fd_ < 0 ? notify_error_ : 0;
    const std::string folder = base::folder_of(watched->file.path);
    const bool unreported = changes_go_unreported(folder);
    base::MutexLock lock(mu_);
    if (notify_fd_ >= 0) {
      watched->folder = ::inotify_add_watch(notify_fd_, folder.c_str(), kWatched);
      if (watched->folder >= 0) {
        ++folder_users_[watched->folder];
        watched->polled = unreported;
        // A folder above that cannot be watched leaves a rename there to the check: polled.
        for (const std::string& above : folders_above(folder)) {
          const int wd = ::inotify_add_watch(notify_fd_, above.c_str(), kWatchedAbove);
          if (wd < 0) {
            watched->polled = true;
            continue;
          }
          ++folder_users_[wd];
          watched->above.push_back(wd);
        }
        // Writes that cannot be watched leave the record's settle to the check's rounds.
        watched->writes =
            ::inotify_add_watch(notify_fd_, watched->file.path.c_str(), kWatchedWrites);
        if (watched->writes < 0) watched->polled = true;
      } else {
        error = errno;
      }
    }
    watched_.push_back(watched);
    wake();
    return error;
  }

  // Waits for the thread's last pass on `watched` (or for the thread's end), then lets it go.
  void remove(const std::shared_ptr<Watched>& watched) TARNEL_EXCLUDES(mu_) {
    watched->stopping.store(true, std::memory_order_release);
    wake();
    base::MutexLock lock(mu_);
    while (!exited_ && !watched->passed_last.load(std::memory_order_acquire)) passed_cv_.wait(lock);
    std::erase(watched_, watched);
    std::vector<int> watches = watched->above;
    if (watched->folder >= 0) watches.push_back(watched->folder);
    for (int wd : watches) {
      if (--folder_users_[wd] == 0) {
        folder_users_.erase(wd);
        (void)::inotify_rm_watch(notify_fd_, wd);
      }
    }
    if (watched->writes >= 0) (void)::inotify_rm_watch(notify_fd_, watched->writes);
  }

  // When no file is in the thread's care and nobody ended it yet: marks it ending and returns
  // true, once in the thread's life; end() then ends it. The caller holds the process's lock, so
  // that no start adds a file to a thread that is ending, and ends it before letting that lock go.
  bool end_when_unused() TARNEL_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (ending_ || !watched_.empty()) return false;
    ending_ = true;
    return true;
  }

  // Ends the thread and closes its descriptors. Called once: by the one that end_when_unused
  // answered true, or by a start whose thread could not be had.
  void end() TARNEL_EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      ending_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    close_descriptors();
  }

  // Logs a failure that ended the thread before its end; after end(), outside the process's lock.
  void report_failure() const {
    base::report_thread_failure(*outcome_, log_target::kRuntime, "custody watcher thread");
  }

  // In a forked child, where the thread does not exist: closes the child's copies of the
  // descriptors, once, and touches nothing else (a lock may have been held across the fork).
  void forget_in_child() {
    if (!forgotten_in_child_.exchange(true)) close_descriptors();
  }

  // Makes the thread look at once; never waits.
  void wake() const {
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  void set_notify_error(int error) { notify_error_ = error; }

 private:
  void run() {
    // A failure that ends the thread frees the engines' watchers waiting for their last pass.
    struct Exit {
      Thread* self;
      ~Exit() {
        base::MutexLock lock(self->mu_);
        self->exited_ = true;
        self->passed_cv_.notify_all();
      }
    } exit{this};
    for (;;) {
      std::vector<std::shared_ptr<Watched>> watched;
      {
        base::MutexLock lock(mu_);
        if (ending_) return;
        for (const auto& w : watched_) {
          if (!w->passed_last.load(std::memory_order_acquire)) watched.push_back(w);
        }
      }
      // With nothing due the thread sleeps until a wake or a reported change.
      auto deadline = std::chrono::steady_clock::time_point::max();
      for (const auto& w : watched) {
        const bool stopping = w->stopping.load(std::memory_order_acquire);
        const bool due = w->due.exchange(false, std::memory_order_acq_rel);
        const auto now = std::chrono::steady_clock::now();
        if (stopping || due || now >= w->next_check) {
          // Each pass looks at the names (a loss found is recorded), then folds when one is due.
          (void)check_still_named(w->file);
          w->file.custody->fold_when_due(w->fold, /*again=*/stopping);
          // Where no write of the file is reported, its record is settled on the same round.
          if (w->writes < 0 && !stopping) settle_wal_owner(w->file);
          // Looked at again on time only where inotify may miss a change, and while a fold that
          // a reader held back is to be tried again.
          w->next_check = w->polled || w->file.custody->state() == FileCustody::State::Unfolded
                              ? std::chrono::steady_clock::now() + kCustodyCheckInterval
                              : std::chrono::steady_clock::time_point::max();
          if (stopping) {
            base::MutexLock lock(mu_);
            w->passed_last.store(true, std::memory_order_release);
            passed_cv_.notify_all();
            continue;
          }
        }
        if (w->settle_at && std::chrono::steady_clock::now() >= *w->settle_at) settle(*w);
        deadline = std::min(deadline, w->next_check);
        if (w->settle_at) deadline = std::min(deadline, *w->settle_at);
      }
      wait(watched, deadline);
    }
  }

  // The record of the file (wal_owner.h) tells the file as it is once the writes reported have
  // ended: settled a while after the first of them, when the next write is watched for again
  // first, so that a write that the settle does not see (under way, or after it) is reported.
  // (Made again even when it seems armed: a report lost to an overflow of the queue leaves a
  // watch that is gone; the kernel answers the same watch when it is still there.)
  void settle(Watched& w) {
    w.settle_at.reset();
    if (w.file.custody->loss()) return;
    w.writes = ::inotify_add_watch(notify_fd_, w.file.path.c_str(), kWatchedWrites);
    settle_wal_owner(w.file);
  }

  // Waits until `deadline`, a wake, or a reported change that concerns one of `watched` (which
  // is then due); any other change in the folders is read and waited past. A change of the
  // process's mounts (a file system mounted over a folder on the way) makes every one due.
  void wait(const std::vector<std::shared_ptr<Watched>>& watched,
            std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      int timeout = -1;
      if (deadline != std::chrono::steady_clock::time_point::max()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        timeout = static_cast<int>(std::min<int64_t>(left.count() + 1, 24 * 3600 * 1000));
      }
      pollfd fds[3] = {{wake_fd_, POLLIN, 0}, {notify_fd_, POLLIN, 0}, {mounts_fd_, POLLPRI, 0}};
      const int ready = ::poll(fds, 3, timeout);
      if (ready < 0 && errno != EINTR) return;
      if (ready <= 0) continue;
      if (fds[0].revents != 0) {
        drain_wake(wake_fd_);
        return;
      }
      if (fds[2].revents != 0) {
        for (const auto& w : watched) w->due.store(true, std::memory_order_release);
        return;
      }
      if (fds[1].revents != 0 && mark_reported(watched)) return;
    }
  }

  // Reads every queued event and marks due each of `watched` that one concerns: its database,
  // -wal or -shm, its folder itself (removed, moved, or its watch gone), or every one when events
  // were lost (the queue overflowed). True when one was marked.
  // Whether the thread has made its last pass on `w`: its watcher's end may be reading its
  // fields, which the thread then leaves alone. (The thread sets it itself.)
  static bool let_go(const Watched& w) { return w.passed_last.load(std::memory_order_relaxed); }

  bool mark_reported(const std::vector<std::shared_ptr<Watched>>& watched) {
    bool marked = false;
    auto mark = [&](Watched& w) {
      w.due.store(true, std::memory_order_release);
      marked = true;
    };
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(notify_fd_, buffer, sizeof buffer);
      if (n <= 0) return marked;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if ((event->mask & IN_Q_OVERFLOW) != 0) {
          for (const auto& w : watched) {
            if (let_go(*w)) continue;
            mark(*w);
            if (!w->settle_at) w->settle_at = std::chrono::steady_clock::now();
          }
          continue;
        }
        const std::string_view name = event->len == 0 ? std::string_view() : event->name;
        for (const auto& w : watched) {
          if (let_go(*w)) continue;
          if (w->writes == event->wd) {
            // The file written: its record is settled a while after (the writes of one
            // checkpoint come in a row). The one-shot watch is gone (IN_IGNORED follows).
            w->writes = -1;
            if (!w->settle_at)
              w->settle_at = std::chrono::steady_clock::now() + WalOwnerRecord::kSettleEvery;
            marked = true;
          } else if (w->folder == event->wd && (event->len == 0 || concerns(name, w->name))) {
            mark(*w);
          } else if (event->len == 0 && std::ranges::find(w->above, event->wd) != w->above.end()) {
            mark(*w);
          }
        }
      }
    }
  }

  void close_descriptors() {
    if (notify_fd_ >= 0) ::close(notify_fd_);
    if (mounts_fd_ >= 0) ::close(mounts_fd_);
    ::close(wake_fd_);
  }

  const int wake_fd_;    // eventfd: a loss recorded, a fold asked for, a watcher's end, the end
  const int notify_fd_;  // inotify on the engines' folders; -1 without
  const int mounts_fd_;  // the process's mount table, which polls ready when it changes; -1 without
  int notify_error_ = 0;  // why there is no inotify
  base::Mutex mu_;
  base::CondVar passed_cv_;
  std::vector<std::shared_ptr<Watched>> watched_ TARNEL_GUARDED_BY(mu_);
  std::map<int, int> folder_users_ TARNEL_GUARDED_BY(mu_);  // watch -> files in its folder
  bool ending_ TARNEL_GUARDED_BY(mu_) = false;
  bool exited_ TARNEL_GUARDED_BY(mu_) = false;
  std::atomic<bool> forgotten_in_child_{false};
  std::shared_ptr<base::ThreadOutcome> outcome_ = std::make_shared<base::ThreadOutcome>();
  std::thread thread_;
};

namespace {

// The process's custody thread, while any engine has a watcher. A forked child makes its own
// record: the parent's lock may have been held by a thread the child does not have. The old one
// is left behind (a few bytes once per fork that watches anything).
struct ProcessWatch {
  uint64_t generation = base::fork_generation();
  base::Mutex mu;
  std::weak_ptr<CustodyWatcher::Thread> thread TARNEL_GUARDED_BY(mu);
};

std::atomic<ProcessWatch*> g_process_watch{nullptr};

ProcessWatch& process_watch() {
  ProcessWatch* p = g_process_watch.load(std::memory_order_acquire);
  while (p == nullptr || p->generation != base::fork_generation()) {
    auto* fresh = new ProcessWatch;
    if (g_process_watch.compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;
  }
  return *p;
}

// A thread with its descriptors, started; Io when the eventfd or the thread cannot be had.
EngineResult<std::shared_ptr<CustodyWatcher::Thread>> start_thread(const std::string& path) {
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    const int e = errno;
    return base::err(EngineError::io(io_error_from_errno(e, "failed to watch " + path)));
  }
  const int notify_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  const int notify_error = notify_fd < 0 ? errno : 0;
  const int mounts_fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  auto thread = std::make_shared<CustodyWatcher::Thread>(wake_fd, notify_fd, mounts_fd);
  thread->set_notify_error(notify_error);
  try {
    thread->run_thread();
  } catch (const std::system_error& e) {
    thread->end();  // never started: closes the descriptors
    return base::err(EngineError::io(IoError{e.code().value(), e.what()}));
  }
  return thread;
}

}  // namespace

EngineResult<std::unique_ptr<CustodyWatcher>> CustodyWatcher::start(LockedFile file,
                                                                    FileCustody::Fold fold) {
  auto watched = std::make_shared<Watched>(std::move(file), std::move(fold));
  std::shared_ptr<Thread> thread;
  int watch_error = 0;
  {
    ProcessWatch& process = process_watch();
    base::MutexLock lock(process.mu);
    thread = process.thread.lock();
    if (!thread) {
      TARNEL_ASSIGN_OR_RETURN(started, start_thread(watched->file.path));
      thread = std::move(started);
      process.thread = thread;
    }
    watch_error = thread->add(watched);
  }
  if (watch_error != 0) tell_without_inotify(watched->file.path, watch_error);
  Watched* w = watched.get();
  Thread* t = thread.get();
  watched->file.custody->set_waker([w, t] {
    w->due.store(true, std::memory_order_release);
    t->wake();
  });
  return std::make_unique<CustodyWatcher>(std::move(thread), std::move(watched));
}

bool CustodyWatcher::thread_running() {
  ProcessWatch& process = process_watch();
  base::MutexLock lock(process.mu);
  return !process.thread.expired();
}

CustodyWatcher::CustodyWatcher(std::shared_ptr<Thread> thread, std::shared_ptr<Watched> watched)
    : thread_(std::move(thread)),
      watched_(std::move(watched)),
      generation_(base::fork_generation()) {}

CustodyWatcher::~CustodyWatcher() {
  if (generation_ != base::fork_generation()) {
    // A forked child: the thread is its parent's, and so may be the locks of what it shares.
    // Both are left as they are (joining or destroying the thread would wait for, or end the
    // process over, a thread the child does not have).
    thread_->forget_in_child();
    new std::shared_ptr<Thread>(std::move(thread_));
    new std::shared_ptr<Watched>(std::move(watched_));
    return;
  }
  watched_->file.custody->set_waker(nullptr);
  thread_->remove(watched_);
  at_end_moment(WatcherEndMoment::BeforeDeciding);
  // The last file in the thread's care ends the thread; a later start makes one anew. The
  // decision and the end are one step under the process's lock: a second closer that also finds
  // no file left finds the thread ended (or another in its place) and leaves it alone, and a start
  // meanwhile waits, then makes a thread of its own. A start that came before took this one, and
  // keeps it. The thread ends promptly: every file it had has had its last pass.
  bool ended = false;
  {
    ProcessWatch& process = process_watch();
    base::MutexLock lock(process.mu);
    if (process.thread.lock() == thread_ && thread_->end_when_unused()) {
      at_end_moment(WatcherEndMoment::DecidedLast);
      process.thread.reset();
      thread_->end();
      ended = true;
    }
  }
  if (ended) thread_->report_failure();
}

WatcherEndHook replace_watcher_end_hook_for_testing(WatcherEndHook hook) {
  return g_end_hook.exchange(hook, std::memory_order_acq_rel);
}

}  // namespace tarnel::engine
