// The fork generation, and what a forked child must let go of that its owner may still reach by
// number. This file owns the process's fork handlers and the registry they empty in the child
// (fork_state.h, shared with kept_descriptors.cpp only). Any code may read fork_generation;
// blank_in_forked_child, blanked_in_forked_child and fork_aware_mmap/munmap are for the owner of
// blanked descriptors, SQLite's unix VFS through its hooks (vfs_hooks.cpp). The descriptors that
// a child closes outright, and the closes that spare the process's record locks, are
// kept_descriptors.h's.
//
// A forked child is a copy of one thread of its parent: the engines it inherits have no threads
// behind them, their connections belong to the parent's SQLite state, and their lock descriptors
// share the parent's open file descriptions, so a child that merely keeps them open keeps the
// parent's locks alive after the parent has let them go. The child therefore closes those
// descriptors at once (its parent's locks stay, since the parent still has its own) and refuses
// every later use of what it inherited, which it detects through the fork generation. Every
// registration, here and in kept_descriptors.h, is made, and undone, under the lock that a fork
// holds, together with the open or close it belongs to, so no fork ever sees a descriptor open
// and unregistered.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnel::base {

// 0 in a process that has not been forked from one using these functions; one more than the
// parent's value in a forked child. An object that records the value when it is made and later
// finds it changed was inherited through fork. Never waits.
uint64_t fork_generation();

// Registers a descriptor whose owner may still use its number in the child (SQLite, for its
// -shm files): the child points the number at /dev/null instead of closing it, so it lets go of
// the open file description, and of the parent's locks, while the owner can never reach another
// file that reused the number. Registering a descriptor twice registers it once; closing it
// through close_sparing_record_locks undoes it.
void blank_in_forked_child(int fd);
// The descriptors registered so, as of the call.
std::vector<int> blanked_in_forked_child();

// mmap(2) and munmap(2), for the owner of blanked descriptors. A shared mapping of a blanked
// descriptor's file holds its open file description too, so the child maps anonymous memory over
// it (the addresses stay usable). No fork comes between a mapping and its registration.
void* fork_aware_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
int fork_aware_munmap(void* addr, size_t length);

}  // namespace tarnel::base
