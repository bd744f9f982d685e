/*
 * Small helpers for the projection code: a SHA-256 hex digest of a chunk's id and text, an
 * embedding packed as a blob of little-endian 32-bit floats, a run of numbered SQL placeholders,
 * and a test of whether a SQLite error means a vec table or the vec0 module is missing.
 */
#include "engine/projection/projection.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "base/sha256.h"

namespace tarnel::engine {

std::string canonical_chunk_hash(std::string_view chunk_id, std::string_view text) {
  base::Sha256 digest;
  digest.update(chunk_id);
  // The NUL byte separates id from text, so for ids without a NUL, ("ab", "c") and ("a", "bc")
  // hash apart.
  digest.update(std::string_view("\0", 1));
  digest.update(text);
  return digest.hex_digest();
}

std::string embedding_to_blob(const std::vector<float>& embedding) {
  std::string blob;
  blob.reserve(embedding.size() * 4);
  for (float f : embedding) {
    uint32_t bits = std::bit_cast<uint32_t>(f);
    // Written byte by byte so the blob is little-endian whatever the host order.
    blob.push_back(static_cast<char>(bits & 0xff));
    blob.push_back(static_cast<char>((bits >> 8) & 0xff));
    blob.push_back(static_cast<char>((bits >> 16) & 0xff));
    blob.push_back(static_cast<char>((bits >> 24) & 0xff));
  }
  return blob;
}

// (2, 4) gives "?2", "?3", "?4"; first > last gives an empty list.
std::vector<std::string> numbered_placeholders(size_t first, size_t last) {
  std::vector<std::string> out;
  if (first > last) return out;
  out.reserve(last - first + 1);
  for (size_t n = first;; ++n) {
    out.push_back("?" + std::to_string(n));
    if (n == last) break;  // not `n <= last`: that never ends when last is the largest value
  }
  return out;
}

bool is_vec_table_absent(const base::SqliteError& e) {
  const std::string& m = e.message;
  if (m.empty()) return false;
  // A missing vec_ table counts as absent unless its message also names vec_embedding.
  if (m.find("no such table: vec_") != std::string::npos &&
      m.find("vec_embedding") == std::string::npos)
    return true;
  return m.find("no such module: vec0") != std::string::npos;
}

}  // namespace tarnel::engine
