#include "engine/text/icu_tokenizer.h"

#include <unicode/ubrk.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "query/text_query.h"

namespace tarnel::engine {

namespace {

// One tokenizer instance: a word break iterator kept for the life of the FTS5 table's handle.
// SQLite uses one instance from one thread at a time (the connection's own mutex).
struct IcuTokenizer {
  UBreakIterator* words = nullptr;
  std::vector<UChar> text;       // the input as UTF-16
  std::vector<int> byte_offset;  // per UTF-16 unit: the byte where its character starts, + end
  std::vector<UChar> folded;
  std::string token;
};

// Decodes one UTF-8 character at `i`; a byte that does not start a valid character is U+FFFD
// and one byte long, so every input has a defined token stream.
UChar32 decode_utf8(const unsigned char* s, int n, int& i) {
  UChar32 c = 0;
  U8_NEXT(s, i, n, c);
  return c < 0 ? 0xFFFD : c;
}

void to_utf16(IcuTokenizer& t, const char* text, int n) {
  t.text.clear();
  t.byte_offset.clear();
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  for (int i = 0; i < n;) {
    const int start = i;
    const UChar32 c = decode_utf8(s, n, i);
    if (U_IS_BMP(c)) {
      t.text.push_back(static_cast<UChar>(c));
      t.byte_offset.push_back(start);
    } else {
      t.text.push_back(U16_LEAD(c));
      t.text.push_back(U16_TRAIL(c));
      t.byte_offset.push_back(start);
      t.byte_offset.push_back(start);
    }
  }
  t.byte_offset.push_back(n);
}

// The case-folded UTF-8 form of text[start, end) in t.token; false when ICU refuses it.
bool fold_to_utf8(IcuTokenizer& t, int32_t start, int32_t end) {
  UErrorCode status = U_ZERO_ERROR;
  const int32_t len = end - start;
  t.folded.resize(static_cast<size_t>(len) * 3 + 4);  // folding grows a text at most 3 times
  const int32_t folded_len =
      u_strFoldCase(t.folded.data(), static_cast<int32_t>(t.folded.size()), t.text.data() + start,
                    len, U_FOLD_CASE_DEFAULT, &status);
  if (U_FAILURE(status)) return false;
  t.token.resize(static_cast<size_t>(folded_len) * 3 + 4);
  int32_t utf8_len = 0;
  u_strToUTF8WithSub(t.token.data(), static_cast<int32_t>(t.token.size()), &utf8_len,
                     t.folded.data(), folded_len, 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return false;
  t.token.resize(static_cast<size_t>(utf8_len));
  return true;
}

// The leaf separator's word in UTF-16. Its private-use characters are each a segment of their own
// with the rule status "none", which would leave the separator out of the token stream and let a
// phrase match across two leaves: the run is kept as one word, as unicode61 keeps it.
const std::vector<UChar>& separator_word() {
  static const std::vector<UChar> word = [] {
    std::vector<UChar> out;
    const auto* s = reinterpret_cast<const unsigned char*>(query::kLeafSeparatorWord.data());
    const int n = static_cast<int>(query::kLeafSeparatorWord.size());
    for (int i = 0; i < n;) out.push_back(static_cast<UChar>(decode_utf8(s, n, i)));
    return out;
  }();
  return word;
}

// Set by EarlierIcuReading: SQLite tokenizes on the thread that runs the statement.
thread_local bool earlier_reading = false;

// Whether the separator's word starts at text[start] (never under the earlier reading).
bool separator_word_at(const IcuTokenizer& t, int32_t start) {
  if (earlier_reading) return false;
  const std::vector<UChar>& word = separator_word();
  const auto at = static_cast<size_t>(start);
  return t.text.size() - at >= word.size() &&
         std::equal(word.begin(), word.end(), t.text.begin() + static_cast<std::ptrdiff_t>(at));
}

int icu_create(void*, const char** args, int nargs, Fts5Tokenizer** out) {
  if (nargs > 1) return SQLITE_ERROR;
  auto* t = new (std::nothrow) IcuTokenizer;
  if (t == nullptr) return SQLITE_NOMEM;
  UErrorCode status = U_ZERO_ERROR;
  t->words = ubrk_open(UBRK_WORD, nargs == 1 ? args[0] : "", nullptr, 0, &status);
  if (U_FAILURE(status) || t->words == nullptr) {
    delete t;
    return SQLITE_ERROR;
  }
  *out = reinterpret_cast<Fts5Tokenizer*>(t);
  return SQLITE_OK;
}

void icu_delete(Fts5Tokenizer* handle) {
  auto* t = reinterpret_cast<IcuTokenizer*>(handle);
  if (t == nullptr) return;
  ubrk_close(t->words);
  delete t;
}

int icu_tokenize(Fts5Tokenizer* handle, void* ctx, int, const char* text, int n,
                 int (*emit)(void*, int, const char*, int, int, int)) {
  auto* t = reinterpret_cast<IcuTokenizer*>(handle);
  if (n <= 0) return SQLITE_OK;
  try {
    to_utf16(*t, text, n);
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  }
  UErrorCode status = U_ZERO_ERROR;
  ubrk_setText(t->words, t->text.data(), static_cast<int32_t>(t->text.size()), &status);
  if (U_FAILURE(status)) return SQLITE_ERROR;
  int32_t start = ubrk_first(t->words);
  for (int32_t end = ubrk_next(t->words); end != UBRK_DONE;
       start = end, end = ubrk_next(t->words)) {
    // Segments of spaces and punctuation have the rule status "none"; everything else is a word.
    if (ubrk_getRuleStatus(t->words) < UBRK_WORD_NONE_LIMIT) {
      if (!separator_word_at(*t, start)) continue;
      end = ubrk_following(t->words, start + static_cast<int32_t>(separator_word().size()) - 1);
      if (end == UBRK_DONE) break;
    }
    try {
      if (!fold_to_utf8(*t, start, end)) return SQLITE_ERROR;
    } catch (const std::bad_alloc&) {
      return SQLITE_NOMEM;
    }
    const int rc =
        emit(ctx, 0, t->token.data(), static_cast<int>(t->token.size()),
             t->byte_offset[static_cast<size_t>(start)], t->byte_offset[static_cast<size_t>(end)]);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

}  // namespace

EarlierIcuReading::EarlierIcuReading() : was_(earlier_reading) {
  earlier_reading = true;
}

EarlierIcuReading::~EarlierIcuReading() {
  earlier_reading = was_;
}

int icu_tokenizer_init(sqlite3* db, char** error, const void*) {
  fts5_api* api = base::fts5_api_of(db);
  if (api == nullptr || api->iVersion < 2) {
    if (error) *error = sqlite3_mprintf("FTS5 is not available for the icu tokenizer");
    return SQLITE_ERROR;
  }
  static fts5_tokenizer tokenizer{icu_create, icu_delete, icu_tokenize};
  return api->xCreateTokenizer(api, "icu", nullptr, &tokenizer, nullptr);
}

}  // namespace tarnel::engine
