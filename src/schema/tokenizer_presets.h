// The named tokenizer presets that callers may give instead of a raw FTS5 tokenizer string.
// The order is part of the interface: listings show the presets in this order.
#pragma once

#include <array>
#include <string_view>

namespace tarnel::schema {

struct TokenizerPreset {
  std::string_view name;
  std::string_view tokenizer;
};

inline constexpr std::array<TokenizerPreset, 5> TOKENIZER_PRESETS{{
    {"recall-optimized-english", "porter unicode61 remove_diacritics 2"},
    {"precision-optimized", "unicode61 remove_diacritics 2"},
    {"global-cjk", "icu"},
    {"substring-trigram", "trigram"},
    {"source-code", "unicode61 tokenchars '._-$@'"},
}};

}  // namespace tarnel::schema
