// Small text helpers shared by the layers.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace tarnel::base
