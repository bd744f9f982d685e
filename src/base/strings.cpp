/*
 * Builds numbered SQL parameter texts and quotes text for messages, escaping quotes, backslashes
 * and control characters by single bytes or by decoded UTF-8 code points.
 */
#include "base/strings.h"

#include <cstdint>

#include "base/utf8.h"

namespace tarnel::base {

std::vector<std::string> numbered_placeholders(size_t first, size_t last) {
  std::vector<std::string> out;
  if (first > last) return out;
  out.reserve(last - first + 1);
  // Example: first 3 and last 5 give "?3", "?4", "?5".
  for (size_t n = first;; ++n) {
    out.push_back("?" + std::to_string(n));
    if (n == last) break;  // not `n <= last`: that never ends when last is the largest value
  }
  return out;
}

namespace {

void append_hex(std::string& out, uint32_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  char buf[8];
  int n = 0;
  // Digits go into buf least significant first and are then appended in reverse. Eight slots hold
  // any 32-bit value, and the do-while writes "0" for zero. Example: 0x9F gives "9f".
  do {
    buf[n++] = kHex[v & 15];
    v >>= 4;
  } while (v != 0);
  while (n > 0) out += buf[--n];
}

}  // namespace

std::string quoted_for_message(std::string_view text, QuoteUnit unit) {
  const bool by_code_point = unit == QuoteUnit::kCodePoints;
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = static_cast<unsigned char>(text[i]);
    size_t len = 1;
    if (by_code_point) {
      const utf8::Char ch = utf8::decode_at(text, i);
      if (!ch.valid) {
        out += "\\x{";
        append_hex(out, cp);
        out += '}';
        // Only this one byte is consumed, so decoding starts again at the next byte instead of
        // skipping a guessed sequence length.
        ++i;
        continue;
      }
      cp = ch.cp;
      len = ch.len;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F || (by_code_point && cp >= 0x80 && cp <= 0x9F)) {
          out += "\\u{";
          append_hex(out, cp);
          out += '}';
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace tarnel::base
