// FNV-1a, the engine's one non-cryptographic hash of bytes: shape hashes, the hashes a lock file's
// record keeps of a database file's ranges, and the record line's check sum. Its values are kept
// on disk and in caches, so they never change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnel::base {

// The offset basis each width starts from.
inline constexpr uint32_t kFnv1a32Start = 2166136261u;
inline constexpr uint64_t kFnv1a64Start = 14695981039346656037ull;

// The hash of `n` bytes at `p` at the width of `Hash` (uint32_t or uint64_t), from `h` on: a hash
// of bytes that arrive in parts is the hash of the last part from the hash of those before.
template <typename Hash>
constexpr Hash fnv1a(const unsigned char* p, size_t n, Hash h) {
  static_assert(sizeof(Hash) == 4 || sizeof(Hash) == 8);
  constexpr Hash kPrime = static_cast<Hash>(sizeof(Hash) == 4 ? 16777619ull : 1099511628211ull);
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= kPrime;
  }
  return h;
}

inline uint64_t fnv1a64(const unsigned char* p, size_t n, uint64_t h = kFnv1a64Start) {
  return fnv1a(p, n, h);
}
inline uint64_t fnv1a64(std::string_view text) {
  return fnv1a64(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}
inline uint32_t fnv1a32(std::string_view text) {
  return fnv1a(reinterpret_cast<const unsigned char*>(text.data()), text.size(), kFnv1a32Start);
}

}  // namespace tarnel::base
