// The FTS5 tokenizer "icu": words found by ICU's word break rules, which segment text without
// spaces (Chinese, Japanese, Thai) with ICU's dictionaries. Kinds whose tokenizer is "icu" (the
// "global-cjk" preset) create their property FTS tables with it.
//
// Tokens are the word segments (letters, numbers, ideographs, kana); spaces and punctuation
// between them are dropped. Each token is case-folded, and its offsets are the UTF-8 byte range
// of the segment in the input, so highlights and snippets point at the original text. An
// optional argument names the break rules' locale ("icu ja"); without one ICU's root rules apply.
#pragma once

#include "base/db.h"

namespace tarnel::engine {

// Registers the "icu" tokenizer as an automatic extension (once per process), so that every
// connection opened afterwards has it. Installs SQLite's log callback first, since registering
// initialises SQLite. Fails with SQLite's error when the registration is refused.
base::SqlStatus register_icu_tokenizer();

}  // namespace tarnel::engine
