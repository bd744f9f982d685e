// Small text helpers shared by the layers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnel::base {

// `text` with every occurrence of `from` (non-empty) replaced by `to`, scanning left to right.
inline std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// The parts joined with `sep` between them ("" for no parts).
inline std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// The folder part of a file path: what comes before its last "/" ("/" for a file at the root, "."
// for a bare name).
inline std::string folder_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
}

// The file name of a path: what comes after its last "/" (all of a bare name).
inline std::string file_name_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The parameter texts "?first" .. "?last" in increasing order; empty when first > last.
std::vector<std::string> numbered_placeholders(size_t first, size_t last);

// How messages show a text: in double quotes, with \" \\ \n \r \t \0, every other control
// character as \u{hex} (lower-case hex, no leading zeros) and everything else as it is.
// kBytes looks at single bytes (the controls are those below 0x20 and 0x7F; every other byte is
// copied, UTF-8 or not). kCodePoints decodes UTF-8: the controls also include U+0080..U+009F,
// and a byte that does not start a well-formed sequence shows as \x{hex}.
enum class QuoteUnit { kBytes, kCodePoints };
std::string quoted_for_message(std::string_view text, QuoteUnit unit);

}  // namespace tarnel::base
