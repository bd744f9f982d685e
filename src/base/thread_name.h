// Naming threads for the operating system. Linux keeps at most 15 bytes of a thread's name, so
// longer names are cut for the OS while callers keep the full name for their log events.
#pragma once

#include <string>
#include <string_view>

namespace tarnel::base {

// The longest thread name, in bytes, that Linux stores (16 including the terminating zero).
inline constexpr size_t kMaxOsThreadNameBytes = 15;

// The part of `name` the OS is given: at most 15 bytes, cut back to a whole UTF-8 character so
// that tools listing threads never see half a character, and cut at the first zero byte.
std::string os_thread_name(std::string_view name);

// Names the calling thread os_thread_name(name). Returns false when the OS refuses; a thread
// without a name works as well as one with, so callers normally ignore the result.
bool set_current_thread_name(std::string_view name);

// The calling thread's name as the OS holds it (empty when it cannot be read).
std::string current_thread_name();

}  // namespace tarnel::base
