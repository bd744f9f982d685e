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

// An automatic extension's entry point (register_text_sql_extensions registers it): adds the "icu"
// tokenizer to the connection.
int icu_tokenizer_init(sqlite3* db, char** error, const void*);

// While one lives, "icu" tables read on this thread tokenize as files of earlier releases were
// indexed: the leaf separator's private-use run is left out like any other private-use character,
// rather than kept as one word. The index of such a file's row whose text holds the run holds no
// word for it; deleting that row with today's reading would remove words the index never had.
// For the open's rewrite of those files only.
class EarlierIcuReading {
 public:
  EarlierIcuReading();
  ~EarlierIcuReading();
  EarlierIcuReading(const EarlierIcuReading&) = delete;
  EarlierIcuReading& operator=(const EarlierIcuReading&) = delete;

 private:
  bool was_;
};

}  // namespace tarnel::engine
