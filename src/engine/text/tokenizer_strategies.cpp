/*
 * Maps a tokenizer text to its strategy class: four exact texts, one prefix, and Custom, which
 * keeps the text, for anything else.
 */
#include "engine/text/tokenizer_strategies.h"

namespace tarnel::engine {

TokenizerStrategy TokenizerStrategy::from_str(std::string_view t) {
  TokenizerStrategy s;
  if (t == "porter unicode61 remove_diacritics 2") {
    s.kind = Kind::RecallOptimizedEnglish;
  } else if (t == "unicode61 remove_diacritics 2") {
    s.kind = Kind::PrecisionOptimized;
  } else if (t == "trigram") {
    s.kind = Kind::SubstringTrigram;
  } else if (t == "icu") {
    s.kind = Kind::GlobalCjk;
  } else if (t.substr(0, 20) == "unicode61 tokenchars") {
    s.kind = Kind::SourceCode;
  } else {
    s.kind = Kind::Custom;
    // Only Custom fills `custom`, so equal non-Custom strategies compare equal.
    s.custom = std::string(t);
  }
  return s;
}

}  // namespace tarnel::engine
