/*
 * Holds one process-wide hook in an atomic pointer: file_event calls it when set,
 * file_event_hook_set tests it, and the test swap returns the previous hook.
 */
#include "base/file_events.h"

#include <atomic>

namespace tarnel::base {

namespace {
std::atomic<FileEventHook> g_hook{nullptr};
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

}  // namespace tarnel::base
