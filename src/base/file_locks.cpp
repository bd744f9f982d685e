#include "base/file_locks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tarnel::base {

int set_ofd_lock(int fd, short type, off_t start, off_t length) {
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  lock.l_pid = 0;  // required for open-file-description locks
  for (;;) {
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

bool may_carry_record_locks_of_this_process(int fd) {
  struct flock probe{};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  probe.l_len = 0;
  probe.l_pid = 0;
  int rc;
  do {
    rc = fcntl(fd, F_OFD_GETLK, &probe);
  } while (rc != 0 && errno == EINTR);
  return rc != 0 || probe.l_type != F_UNLCK;
}

std::optional<std::vector<ino_t>> inodes_with_record_locks_of_this_process() {
  FILE* table = std::fopen("/proc/locks", "re");
  if (table == nullptr) return std::nullopt;
  // Lines read "<n>: POSIX  ADVISORY  READ <pid> <major>:<minor>:<inode> <start> <end>"; a lock
  // that waits shows "->" before its kind and is not held.
  const long self = static_cast<long>(getpid());
  std::vector<ino_t> inodes;
  char line[256];
  while (std::fgets(line, sizeof line, table) != nullptr) {
    char kind[16] = {};
    long pid = 0;
    unsigned long long inode = 0;
    if (std::sscanf(line, "%*d: %15s %*s %*s %ld %*x:%*x:%llu", kind, &pid, &inode) == 3 &&
        std::strcmp(kind, "POSIX") == 0 && pid == self) {
      inodes.push_back(static_cast<ino_t>(inode));
    }
  }
  std::fclose(table);
  return inodes;
}

}  // namespace tarnel::base
