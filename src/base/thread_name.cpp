#include "base/thread_name.h"

#include <pthread.h>

#include "base/utf8.h"

namespace tarnel::base {

std::string os_thread_name(std::string_view name) {
  name = name.substr(0, name.find('\0'));
  if (name.size() <= kMaxOsThreadNameBytes) return std::string(name);
  size_t cut = kMaxOsThreadNameBytes;
  // Back off over continuation bytes (10xxxxxx) so the cut falls before a character's lead byte.
  while (cut > 0 && utf8::is_continuation(static_cast<unsigned char>(name[cut]))) --cut;
  return std::string(name.substr(0, cut));
}

bool set_current_thread_name(std::string_view name) {
  std::string os_name = os_thread_name(name);
  return pthread_setname_np(pthread_self(), os_name.c_str()) == 0;
}

std::string current_thread_name() {
  char buf[kMaxOsThreadNameBytes + 1] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

}  // namespace tarnel::base
