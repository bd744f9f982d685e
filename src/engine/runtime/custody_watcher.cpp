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

// A one-shot watch of the writes of the file at `path`; -1 when none can be had.
int watch_writes(int notify, const std::string& path) {
  return ::inotify_add_watch(notify, path.c_str(), kWatchedWrites);
}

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

// An engine's file in the thread's care: what a pass over it does, what a report from inotify means
// for it, and when its record is settled.
struct CustodyWatcher::Watched {
  Watched(LockedFile f, FileCustody::Fold fo)
      : file(std::move(f)), fold(std::move(fo)), name(base::file_name_of(file.path)) {}

  // A pass checks the names (a loss found is recorded), then folds when a fold is due; the last,
  // as the engine's watcher ends, folds whatever the WAL holds past the last fold.
  void pass(bool last) {
    (void)check_still_named(file);
    file.custody->fold_when_due(fold, /*again=*/last);
    // Where no write of the file is reported, its record is settled on the same round.
    if (writes < 0 && !last) settle_wal_owner(file);
    // Looked at again on time only where inotify may miss a change, and while a fold that a
    // reader held back is to be tried again.
    next_check = polled || file.custody->state() == FileCustody::State::Unfolded
                     ? std::chrono::steady_clock::now() + kCustodyCheckInterval
                     : std::chrono::steady_clock::time_point::max();
  }

  // Takes a report from inotify; true when it concerns the file. A change that may have taken a
  // name makes a pass due. The file written: its record is settled a while after (the writes of
  // one checkpoint come in a row); the one-shot watch is gone (IN_IGNORED follows). Reports lost
  // (the queue overflowed): a pass is due, and the settle comes at once, since a lost report of
  // the writes leaves a watch that is gone, which the settle makes again.
  bool take_report(const inotify_event& event) {
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      due.store(true, std::memory_order_release);
      if (!settle_at) settle_at = std::chrono::steady_clock::now();
      return true;
    }
    if (writes == event.wd) {
      writes = -1;
      if (!settle_at) settle_at = std::chrono::steady_clock::now() + WalOwnerRecord::kSettleEvery;
      return true;
    }
    if (!touched_by(event)) return false;
    due.store(true, std::memory_order_release);
    return true;
  }

  // Whether a reported change may have taken a name from the file: an entry of its folder that is
  // its database, -wal or -shm, the folder itself (removed, moved, or its watch gone), or a folder
  // above it (removed or moved).
  bool touched_by(const inotify_event& event) const {
    if (event.wd == folder) return event.len == 0 || concerns(event.name, name);
    return event.len == 0 && std::ranges::find(above, event.wd) != above.end();
  }

  // The record of the file (wal_owner.h) tells the file as it is once the writes reported have
  // ended: settled a while after the first of them, when the next write is watched for again
  // first (on `notify`), so that a write that the settle does not see (under way, or after it) is
  // reported. (Made again even when it seems armed: a report lost to an overflow of the queue
  // leaves a watch that is gone; the kernel answers the same watch when it is still there.)
  void settle_when_due(int notify) {
    if (!settle_at || std::chrono::steady_clock::now() < *settle_at) return;
    settle_at.reset();
    if (file.custody->loss()) return;
    writes = watch_writes(notify, file.path);
    settle_wal_owner(file);
  }

  // When the thread is to pass over the file, or settle its record, unasked.
  std::chrono::steady_clock::time_point next_due() const {
    return settle_at ? std::min(next_check, *settle_at) : next_check;
  }

  // Whether the thread has made its last pass on the file: its watcher's end may be reading its
  // fields, which the thread then leaves alone. (The thread sets it itself.)
  bool let_go() const { return passed_last.load(std::memory_order_relaxed); }

  const LockedFile file;
  const FileCustody::Fold fold;
  const std::string name;  // the database's name in its folder
  // Set before the thread sees it: the folder's inotify watch (-1 without), those of the folders
  // above it, and whether the names are checked every kCustodyCheckInterval besides (no watch of
  // the folder, or a file system whose changes by others inotify does not see).
  int folder = -1;
  std::vector<int> above;
  bool polled = true;
  // Armed with those, then the thread's alone until its last pass: the watch of the file's writes
  // (-1: none armed). The thread's alone: when the record of the file is to be settled after
  // writes it reported, and when the names are next checked on time.
  int writes = -1;
  std::optional<std::chrono::steady_clock::time_point> settle_at;
  std::chrono::steady_clock::time_point next_check{};
  // Set by the engine's waker (a loss recorded, a fold asked for) and by the thread (a change of
  // the files reported): a pass is due at once.
  std::atomic<bool> due{true};
  // The engine's watcher ends: one last pass, after which the thread sets `passed_last` (under
  // its lock, which the watcher's end waits on) and leaves the file alone.
  std::atomic<bool> stopping{false};
  std::atomic<bool> passed_last{false};
};

namespace custody_watch {

// The custody thread's descriptors: the eventfd that wakes it, the inotify instance on the
// engines' folders and the process's mount table, which polls ready when it changes. A forked
// child has copies of them and no thread: it closes its copies, and nothing else.
class Descriptors {
 public:
  // An eventfd to wake the thread; Io when none can be had.
  static EngineResult<int> open_wake(const std::string& path) {
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake >= 0) return wake;
    const int e = errno;
    return base::err(EngineError::io(io_error_from_errno(e, "failed to watch " + path)));
  }

  // Takes `wake` and opens the others. The thread goes on without either: without inotify (no
  // instance left) the names are checked on time; without the mount table a mount goes unseen.
  explicit Descriptors(int wake)
      : wake_(wake),
        notify_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)),
        notify_error_(notify_ < 0 ? errno : 0),
        mounts_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {}

  Descriptors(const Descriptors&) = delete;
  Descriptors& operator=(const Descriptors&) = delete;

  int notify() const { return notify_; }              // -1 without inotify
  int notify_error() const { return notify_error_; }  // why there is no inotify; 0 with it

  // Makes the thread look at once; never waits.
  void wake() const {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  // What ended a wait.
  enum class News { None, Woken, MountsChanged, Reported };

  // Waits until `deadline` (time_point::max(): none) for a wake, which it takes, a change of the
  // mounts, or inotify's reports, which it leaves to read_reports. None: the deadline passed, or
  // the wait failed.
  News wait(std::chrono::steady_clock::time_point deadline) const {
    for (;;) {
      int timeout = -1;
      if (deadline != std::chrono::steady_clock::time_point::max()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return News::None;
        timeout = static_cast<int>(std::min<int64_t>(left.count() + 1, 24 * 3600 * 1000));
      }
      pollfd fds[3] = {{wake_, POLLIN, 0}, {notify_, POLLIN, 0}, {mounts_, POLLPRI, 0}};
      const int ready = ::poll(fds, 3, timeout);
      if (ready < 0 && errno != EINTR) return News::None;
      if (ready <= 0) continue;
      if (fds[0].revents != 0) {
        uint64_t count = 0;
        while (::read(wake_, &count, sizeof count) > 0) {
        }
        return News::Woken;
      }
      if (fds[2].revents != 0) return News::MountsChanged;
      if (fds[1].revents != 0) return News::Reported;
    }
  }

  // Reads every report queued on the inotify instance, handing each to `take`.
  template <typename Take>
  void read_reports(Take&& take) const {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(notify_, buffer, sizeof buffer);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        take(*event);
      }
    }
  }

  // Closes them, once: at the thread's end, or in a forked child, where they are the child's
  // copies and nothing else is touched (a lock may have been held across the fork).
  void close() {
    if (closed_.exchange(true)) return;
    if (notify_ >= 0) ::close(notify_);
    if (mounts_ >= 0) ::close(mounts_);
    ::close(wake_);
  }

 private:
  const int wake_;    // eventfd: a loss recorded, a fold asked for, a watcher's end, the end
  const int notify_;  // inotify on the engines' folders; -1 without
  const int notify_error_;
  const int mounts_;  // the process's mount table; -1 without
  std::atomic<bool> closed_{false};
};

// The inotify watches of the engines' folders and of the folders above them. A folder may hold
// several engines' files, and be above another engine's folder: the kernel answers one watch for
// it (IN_MASK_ADD joins the masks asked for), which counts the files that use it and goes with
// the last of them.
class FolderWatches {
 public:
  explicit FolderWatches(int notify) : notify_(notify) {}

  // Watches `w`'s folder `folder`, the folders above it and the file's writes, and decides
  // whether its names are checked on time besides (`unreported`: a file system whose changes by
  // others inotify does not see). Returns the errno of a failure to watch the folder, 0 when
  // watched or without inotify (the file is then checked on time only).
  int watch(CustodyWatcher::Watched& w, const std::string& folder, bool unreported) {
    if (notify_ < 0) return 0;
    w.folder = ::inotify_add_watch(notify_, folder.c_str(), kWatched);
    if (w.folder < 0) return errno;
    ++users_[w.folder];
    w.polled = unreported;
    // A folder above that cannot be watched leaves a rename there to the check: polled.
    for (const std::string& above : folders_above(folder)) {
      const int wd = ::inotify_add_watch(notify_, above.c_str(), kWatchedAbove);
      if (wd < 0) {
        w.polled = true;
        continue;
      }
      ++users_[wd];
      w.above.push_back(wd);
    }
    // Writes that cannot be watched leave the record's settle to the check's rounds.
    w.writes = watch_writes(notify_, w.file.path);
    if (w.writes < 0) w.polled = true;
    return 0;
  }

  // Removes `w`'s watches: of its writes, and of each folder no other file uses any more.
  void unwatch(const CustodyWatcher::Watched& w) {
    std::vector<int> watches = w.above;
    if (w.folder >= 0) watches.push_back(w.folder);
    for (int wd : watches) {
      if (--users_[wd] == 0) {
        users_.erase(wd);
        (void)::inotify_rm_watch(notify_, wd);
      }
    }
    if (w.writes >= 0) (void)::inotify_rm_watch(notify_, w.writes);
  }

 private:
  const int notify_;
  std::map<int, int> users_;  // watch -> files that use it
};

}  // namespace custody_watch

// The process's custody thread. It sleeps until news comes (a wake, a change reported, a change of
// the mounts) or a pass it scheduled is due, passes over each file that is due, and waits again.
class CustodyWatcher::Thread {
 public:
  explicit Thread(int wake_fd) : descriptors_(wake_fd), folder_watches_(descriptors_.notify()) {}

  // Starts the thread. Throws std::system_error when none can be started.
  void run_thread() {
    thread_ = base::start_named_thread("tarneldb-custody", outcome_, [this] { run(); });
  }

  // Takes `watched` into the thread's care (watching its folder, the folders above it and the
  // file's writes when inotify serves). Returns the errno of a failure to watch the folder, or
  // why there is no inotify; 0 when watched.
  int add(const std::shared_ptr<Watched>& watched) TARNEL_EXCLUDES(mu_) {
    int error = descriptors_.notify_error();
    const std::string folder = base::folder_of(watched->file.path);
    const bool unreported = changes_go_unreported(folder);
    base::MutexLock lock(mu_);
    if (const int failed = folder_watches_.watch(*watched, folder, unreported); failed != 0) {
      error = failed;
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
    folder_watches_.unwatch(*watched);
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
    descriptors_.close();
  }

  // Logs a failure that ended the thread before its end; after end(), outside the process's lock.
  void report_failure() const {
    base::report_thread_failure(*outcome_, log_target::kRuntime, "custody watcher thread");
  }

  // In a forked child, where the thread does not exist: closes the child's copies of the
  // descriptors, once, and touches nothing else (a lock may have been held across the fork).
  void forget_in_child() { descriptors_.close(); }

  // Makes the thread look at once; never waits.
  void wake() const { descriptors_.wake(); }

 private:
  // Until the thread is ended: a pass over each file in its care that is due, then a wait for news
  // or for the earliest pass or settle it scheduled. With nothing due the thread sleeps until a
  // wake or a reported change.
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
      std::optional<std::vector<std::shared_ptr<Watched>>> watched = in_care();
      if (!watched) return;
      auto deadline = std::chrono::steady_clock::time_point::max();
      for (const auto& w : *watched) {
        if (!pass_when_due(*w)) continue;
        w->settle_when_due(descriptors_.notify());
        deadline = std::min(deadline, w->next_due());
      }
      wait_for_news(*watched, deadline);
    }
  }

  // The files in the thread's care that it has not let go; none once the thread is ending.
  std::optional<std::vector<std::shared_ptr<Watched>>> in_care() TARNEL_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (ending_) return std::nullopt;
    std::vector<std::shared_ptr<Watched>> watched;
    for (const auto& w : watched_) {
      if (!w->passed_last.load(std::memory_order_acquire)) watched.push_back(w);
    }
    return watched;
  }

  // Passes over `w` when a pass is due: asked for, on time, or the last one as its watcher ends.
  // False once the last is made: `w` is then its watcher's end's, and the thread leaves it alone.
  bool pass_when_due(Watched& w) TARNEL_EXCLUDES(mu_) {
    const bool last = w.stopping.load(std::memory_order_acquire);
    const bool asked = w.due.exchange(false, std::memory_order_acq_rel);
    if (!last && !asked && std::chrono::steady_clock::now() < w.next_check) return true;
    w.pass(last);
    if (!last) return true;
    base::MutexLock lock(mu_);
    w.passed_last.store(true, std::memory_order_release);
    passed_cv_.notify_all();
    return false;
  }

  // Waits until `deadline`, a wake, or a reported change that concerns one of `watched` (which
  // is then due); any other change in the folders is read and waited past. A change of the
  // process's mounts (a file system mounted over a folder on the way) makes every one due.
  void wait_for_news(const std::vector<std::shared_ptr<Watched>>& watched,
                     std::chrono::steady_clock::time_point deadline) const {
    using News = custody_watch::Descriptors::News;
    for (;;) {
      switch (descriptors_.wait(deadline)) {
        case News::None:
        case News::Woken:
          return;
        case News::MountsChanged:
          for (const auto& w : watched) w->due.store(true, std::memory_order_release);
          return;
        case News::Reported:
          if (take_reports(watched)) return;
          break;
      }
    }
  }

  // Reads every queued report and takes it for each of `watched` the thread has not let go. True
  // when one concerned any of them.
  bool take_reports(const std::vector<std::shared_ptr<Watched>>& watched) const {
    bool taken = false;
    descriptors_.read_reports([&](const inotify_event& event) {
      for (const auto& w : watched) {
        if (!w->let_go() && w->take_report(event)) taken = true;
      }
    });
    return taken;
  }

  custody_watch::Descriptors descriptors_;
  base::Mutex mu_;
  base::CondVar passed_cv_;
  std::vector<std::shared_ptr<Watched>> watched_ TARNEL_GUARDED_BY(mu_);
  custody_watch::FolderWatches folder_watches_ TARNEL_GUARDED_BY(mu_);
  bool ending_ TARNEL_GUARDED_BY(mu_) = false;
  bool exited_ TARNEL_GUARDED_BY(mu_) = false;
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
  TARNEL_ASSIGN_OR_RETURN(wake_fd, custody_watch::Descriptors::open_wake(path));
  auto thread = std::make_shared<CustodyWatcher::Thread>(wake_fd);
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
