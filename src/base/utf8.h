// UTF-8 text: checking, decoding, encoding, and which characters count as letters or digits.
// Well-formed means what Unicode allows: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnel::base::utf8 {

// Length (2..4) of the well-formed sequence at `p` whose lead byte is not ASCII, or 0 when none
// starts there. `avail` bytes are readable. Inline: the JSON writer calls it for every non-ASCII
// character it writes.
inline size_t sequence_length(const unsigned char* p, size_t avail) {
  const unsigned char c = p[0];
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < avail && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;  // no surrogates
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// True for a continuation byte (10xxxxxx): one that never starts a character.
inline bool is_continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// True when all of `s` is well-formed.
bool valid(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD, one per maximal ill-formed subpart.
std::string lossy(std::string_view s);

// One decoded character. A byte that starts no well-formed sequence decodes as itself with
// `valid` false and length 1, so malformed text is carried along, never rejected.
struct Char {
  uint32_t cp;
  size_t len;
  bool valid;
};
// The character starting at byte `i` (< s.size()) of `s`, at a non-ASCII byte.
Char decode_multibyte_at(std::string_view s, size_t i);
// The character starting at byte `i` (< s.size()) of `s`. Inline for ASCII, which is most of
// what a long text holds: callers decode megabytes a character at a time.
inline Char decode_at(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1, true};
  return decode_multibyte_at(s, i);
}

// The number of characters decode_at reads in `s` (an ill-formed byte counts as one). ASCII is
// counted eight bytes at a time.
size_t character_count(std::string_view s);

// Appends the encoding of `cp` (at most U+10FFFF; surrogates are the caller's concern).
void append(std::string& out, uint32_t cp);

// Letters and numbers: ASCII [0-9A-Za-z], and above U+007F the Alphabetic property or the general
// categories Nd, Nl and No (Unicode 15.0 character data).
bool is_letter_or_digit(uint32_t cp);

}  // namespace tarnel::base::utf8
