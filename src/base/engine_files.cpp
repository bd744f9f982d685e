/*
 * Wraps the engine's own file system calls so that each is first reported to a process-wide hook,
 * then made, and made again while EINTR interrupts it. The hook lives in an atomic pointer.
 * replace_file_event_hook_for_testing swaps it, and file_event reads it before every wrapped call.
 * Results and errno pass through from the system call, except that write_all and write_at_once
 * turn a stalled or short write into false with errno set.
 */
#include "base/engine_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace tarnel::base {

namespace {

// The acquire loads pair with the acq_rel exchange, so whatever a hook set up before it was
// installed is visible to the thread that calls it.
std::atomic<FileEventHook> g_hook{nullptr};

// Makes the call again while a signal interrupts it.
template <typename Call>
auto uninterrupted(Call call) {
  auto rc = call();
  while (rc < 0 && errno == EINTR) rc = call();
  return rc;
}

}  // namespace

void file_event(FileOp op, int fd, const char* path) {
  if (FileEventHook hook = g_hook.load(std::memory_order_acquire)) hook(op, fd, path);
}

bool file_event_hook_set() {
  return g_hook.load(std::memory_order_acquire) != nullptr;
}

FileEventHook replace_file_event_hook_for_testing(FileEventHook hook) {
  return g_hook.exchange(hook, std::memory_order_acq_rel);
}

namespace files {

int create(const std::string& path, int flags, mode_t mode) {
  // There is no descriptor yet, so the hook is told -1 and the name.
  file_event(FileOp::Write, -1, path.c_str());
  return uninterrupted([&] { return ::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, mode); });
}

bool write_all(int fd, std::string_view data) {
  file_event(FileOp::Write, fd);
  while (!data.empty()) {
    const ssize_t n = uninterrupted([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return false;
    // A write that takes none of a non-empty buffer would otherwise repeat forever, so it fails
    // with EIO instead.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    // For example, with 10 bytes, a first write of 4 leaves 6 for the next pass.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool write_at_once(int fd, std::string_view data, off_t offset) {
  file_event(FileOp::Write, fd);
  const ssize_t n = uninterrupted([&] { return ::pwrite(fd, data.data(), data.size(), offset); });
  // A short pwrite is not retried. Writing 1000 of 4096 bytes returns false with errno set to
  // ENOSPC.
  if (n >= 0 && static_cast<size_t>(n) != data.size()) errno = ENOSPC;
  return n >= 0 && static_cast<size_t>(n) == data.size();
}

int truncate(int fd, off_t length) {
  file_event(FileOp::Truncate, fd);
  return uninterrupted([&] { return ::ftruncate(fd, length); });
}

int sync(int fd) {
  file_event(FileOp::Sync, fd);
  return uninterrupted([&] { return ::fsync(fd); });
}

int sync_data(int fd) {
  file_event(FileOp::Sync, fd);
  return uninterrupted([&] { return ::fdatasync(fd); });
}

int rename(const std::string& from, const std::string& to) {
  // The hook is told the destination name, not the source.
  file_event(FileOp::Rename, -1, to.c_str());
  return ::rename(from.c_str(), to.c_str());
}

int remove(const std::string& path) {
  file_event(FileOp::Remove, -1, path.c_str());
  return ::unlink(path.c_str());
}

}  // namespace files

}  // namespace tarnel::base
