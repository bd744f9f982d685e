// The fork registry: every descriptor and mapping a forked child must let go of, and the pool of
// kept descriptors, under the one lock that the forking thread holds across fork. Internal to two
// files: fork.cpp (the fork handlers, which empty it in the child) and kept_descriptors.cpp (the
// opens and closes that fill and empty it). Everyone else goes through base/fork.h and
// base/kept_descriptors.h. It stays one structure under one lock because every open or close
// registers under the same lock that a fork takes, so no fork ever sees a descriptor open and
// unregistered, and the child finds all of it in one consistent state.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/file_identity.h"
#include "base/mutex.h"

namespace tarnel::base::detail {

// A descriptor left open because closing it might have dropped the process's record locks.
struct Kept {
  int fd;
  FileIdentity file;
  int access;        // O_RDONLY, O_WRONLY or O_RDWR
  std::string name;  // the name it was opened by, if known
};

// A descriptor opened here and not yet closed here: its file and the name it was opened by.
struct Opened {
  int fd;
  std::optional<FileIdentity> file;
  std::string name;
};

struct ForkState {
  std::atomic<uint64_t> generation{0};
  // Held by the forking thread from just before fork to just after it, so the child never
  // inherits it locked by a thread it does not have.
  Mutex mu;
  std::vector<int> descriptors TARNEL_GUARDED_BY(mu);
  std::vector<int> blanked TARNEL_GUARDED_BY(mu);
  std::vector<std::pair<void*, size_t>> blanked_mappings TARNEL_GUARDED_BY(mu);
  std::vector<Kept> kept TARNEL_GUARDED_BY(mu);
  std::vector<std::pair<FileIdentity, int>> lock_descriptors TARNEL_GUARDED_BY(mu);
  // Each descriptor opened here, until it is closed here.
  std::vector<Opened> opened TARNEL_GUARDED_BY(mu);
};

// The process's one registry, made (with the fork handlers installed) on first use and never
// destroyed: a fork may happen while the process exits. Defined in fork.cpp.
ForkState& fork_state();

}  // namespace tarnel::base::detail
