// What a process that forks while it holds engines must let its child forget.
//
// A forked child is a copy of one thread of its parent: the engines it inherits have no threads
// behind them, their connections belong to the parent's SQLite state, and their lock descriptors
// share the parent's open file descriptions, so a child that merely keeps them open keeps the
// parent's locks alive after the parent has let them go. The child therefore closes those
// descriptors at once (its parent's locks stay, since the parent still has its own) and refuses
// every later use of what it inherited, which it detects through the fork generation.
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

// Registers a descriptor through which the process holds a lock that must stay its own: a forked
// child closes it right after fork. Call forget_in_forked_child before closing it yourself.
void close_in_forked_child(int fd);

// The same for a descriptor whose owner may still use its number in the child (SQLite, for its
// -shm files): the child points the number at /dev/null instead of closing it, so it lets go of
// the open file description, and of the parent's locks, while the owner can never reach another
// file that reused the number. Registering a descriptor twice registers it once.
void blank_in_forked_child(int fd);
// The descriptors registered so, as of the call.
std::vector<int> blanked_in_forked_child();

// Undoes either registration; a descriptor that is not registered is left alone.
void forget_in_forked_child(int fd);

// mmap(2) and munmap(2) for the owner of blanked descriptors. A shared mapping of a blanked
// descriptor's file holds its open file description too, so the child maps anonymous memory over
// it (the addresses stay usable). No fork comes between a mapping and its registration.
void* map_blanked_in_forked_child(void* addr, size_t length, int prot, int flags, int fd,
                                  off_t offset);
int unmap_blanked_in_forked_child(void* addr, size_t length);

}  // namespace tarnel::base
