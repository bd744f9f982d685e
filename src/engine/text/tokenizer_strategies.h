// The class of a kind's FTS5 tokenizer, which the text search branch uses to shape its query.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnel::engine {

// Derived from the tokenizer text alone, byte for byte and case-sensitively: the text of the
// kind's table as it is now (kind_index_tokenizer), not of its profile.
struct TokenizerStrategy {
  enum class Kind : uint8_t {
    RecallOptimizedEnglish,  // exactly "porter unicode61 remove_diacritics 2"
    PrecisionOptimized,      // exactly "unicode61 remove_diacritics 2"
    SubstringTrigram,        // exactly "trigram"
    GlobalCjk,               // exactly "icu"
    SourceCode,              // text beginning with "unicode61 tokenchars"
    Custom,                  // anything else; `custom` holds the text
  };
  Kind kind = Kind::Custom;
  std::string custom;

  static TokenizerStrategy from_str(std::string_view tokenizer);
  bool operator==(const TokenizerStrategy&) const = default;
};

}  // namespace tarnel::engine
