// SHA-256 digests (OpenSSL libcrypto).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnel::base {

std::array<uint8_t, 32> sha256(std::string_view data);

// Lower-case hexadecimal digest of `data` (64 characters).
std::string sha256_hex(std::string_view data);

// Incremental digest for data that arrives in parts (files, several fields).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  std::string hex_digest();  // finishes the digest; the object must not be updated afterwards

 private:
  void* ctx_;
};

std::string to_hex(const uint8_t* data, size_t len);

}  // namespace tarnel::base
