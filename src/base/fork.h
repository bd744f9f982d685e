// What a process that forks while it holds engines must let its child forget.
//
// A forked child is a copy of one thread of its parent: the engines it inherits have no threads
// behind them, their connections belong to the parent's SQLite state, and their lock descriptors
// share the parent's open file descriptions, so a child that merely keeps them open keeps the
// parent's locks alive after the parent has let them go. The child therefore closes those
// descriptors at once (its parent's locks stay, since the parent still has its own) and refuses
// every later use of what it inherited, which it detects through the fork generation.
#pragma once

#include <cstdint>

namespace tarnel::base {

// 0 in a process that has not been forked from one using these functions; one more than the
// parent's value in a forked child. An object that records the value when it is made and later
// finds it changed was inherited through fork. Never waits.
uint64_t fork_generation();

// Registers a descriptor through which the process holds a lock that must stay its own: a forked
// child closes it right after fork. Call forget_in_forked_child before closing it yourself.
void close_in_forked_child(int fd);
void forget_in_forked_child(int fd);

}  // namespace tarnel::base
