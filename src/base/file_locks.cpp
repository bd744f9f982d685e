/*
 * Sets and probes open-file-description locks with fcntl, restarting any call a signal interrupts.
 */
#include "base/file_locks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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
  // A write-lock probe over the whole file ignores only this description's own locks, so any other
  // lock, this process's record locks included, leaves l_type changed. A failed probe also answers
  // true.
  return rc != 0 || probe.l_type != F_UNLCK;
}

}  // namespace tarnel::base
