#include "engine/runtime/database_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/fork.h"
#include "base/utf8.h"

namespace tarnel::engine {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Reads what the lock file holds; a read failure counts as empty content.
std::string read_all(int fd) {
  (void)lseek(fd, 0, SEEK_SET);
  std::string out;
  char buf[512];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      return {};
    }
  }
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // the lock is taken even when the id cannot be recorded
    }
  }
}

}  // namespace

std::string lock_file_path(std::string_view database_path) {
  std::string p(database_path);
  p += ".lock";
  return p;
}

std::optional<uint32_t> parse_lock_holder(std::string_view content) {
  if (!base::utf8::valid(content)) return std::nullopt;
  while (!content.empty() && is_space(content.front())) content.remove_prefix(1);
  while (!content.empty() && is_space(content.back())) content.remove_suffix(1);
  if (!content.empty() && content.front() == '+') content.remove_prefix(1);
  if (content.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : content) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

EngineResult<DatabaseLock> DatabaseLock::acquire(const std::string& database_path) {
  std::string lock_path = lock_file_path(database_path);
  if (lock_path.find('\0') != std::string::npos) {
    return base::err(EngineError::io(
        IoError{EINVAL, "failed to open lock file " + lock_path + ": path contains a zero byte"}));
  }
  // O_CLOEXEC: a child process started later must not inherit the descriptor, or the lock
  // would outlive the engine for as long as the child runs.
  int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    int e = errno;
    return base::err(
        EngineError::io(io_error_from_errno(e, "failed to open lock file " + lock_path)));
  }
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int e = errno;
    if (e == EWOULDBLOCK) {
      std::string holder;
      if (auto pid = parse_lock_holder(read_all(fd)))
        holder = " (held by pid " + std::to_string(*pid) + ")";
      close(fd);
      return base::err(
          EngineError::database_locked("database already in use" + holder + ": " + database_path));
    }
    close(fd);
    return base::err(EngineError::io(io_error_from_errno(e, "failed to lock " + lock_path)));
  }
  (void)!ftruncate(fd, 0);
  (void)lseek(fd, 0, SEEK_SET);
  write_all(fd, std::to_string(getpid()));
  // The lock belongs to the open file description, which a forked child shares: were the child
  // to keep its copy, the lock would outlive this engine's release for as long as the child runs.
  base::close_in_forked_child(fd);
  return DatabaseLock(fd, std::move(lock_path));
}

DatabaseLock::DatabaseLock(DatabaseLock&& o) noexcept
    : fd_(o.fd_), lock_path_(std::move(o.lock_path_)) {
  o.fd_ = -1;
}

DatabaseLock& DatabaseLock::operator=(DatabaseLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    lock_path_ = std::move(o.lock_path_);
    o.fd_ = -1;
  }
  return *this;
}

DatabaseLock::~DatabaseLock() {
  release();
}

void DatabaseLock::release() {
  if (fd_ < 0) return;
  base::forget_in_forked_child(fd_);
  close(fd_);
  fd_ = -1;
}

}  // namespace tarnel::engine
