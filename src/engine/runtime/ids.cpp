#include "engine/runtime/ids.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace tarnel::engine {

namespace {

std::atomic<uint64_t> g_row_id_counter{0};

// Fills `out` from OpenSSL's per-thread generator, which the OS random source seeds. Should that
// ever fail, the kernel's generator is asked directly; ids must never come from a weak source.
void fill_random(uint8_t* out, size_t len) {
  if (RAND_bytes(out, static_cast<int>(len)) == 1) return;
  size_t got = 0;
  while (got < len) {
    ssize_t n = getrandom(out + got, len - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // Without any random source there is no sound id to give; this cannot happen on a
      // working Linux system (getrandom only fails on bad arguments or before boot entropy).
      std::abort();
    }
  }
}

}  // namespace

std::string format_ulid(uint64_t unix_millis, const uint8_t (&random)[10]) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  unsigned __int128 value = static_cast<unsigned __int128>(unix_millis & 0xFFFFFFFFFFFFull) << 80;
  for (int i = 0; i < 10; ++i) value |= static_cast<unsigned __int128>(random[i]) << (8 * (9 - i));
  // 26 characters of 5 bits hold 130 bits; the top two are always zero.
  std::string out(26, '0');
  for (int i = 25; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kAlphabet[static_cast<unsigned>(value & 0x1F)];
    value >>= 5;
  }
  return out;
}

std::string new_id() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  int64_t millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  uint8_t random[10];
  fill_random(random, sizeof random);
  return format_ulid(millis < 0 ? 0 : static_cast<uint64_t>(millis), random);
}

std::string format_row_id(uint64_t seconds, uint32_t nanos, uint64_t counter) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%016llx-%08x-%016llx", static_cast<unsigned long long>(seconds),
                static_cast<unsigned>(nanos), static_cast<unsigned long long>(counter));
  return buf;
}

std::string new_row_id() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  uint64_t seconds = 0;
  uint32_t nanos = 0;
  if (since_epoch.count() >= 0) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    seconds = static_cast<uint64_t>(secs.count());
    nanos = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count());
  }
  uint64_t counter = g_row_id_counter.fetch_add(1, std::memory_order_seq_cst);
  return format_row_id(seconds, nanos, counter);
}

}  // namespace tarnel::engine
