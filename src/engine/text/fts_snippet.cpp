/*
 * Implements match_snippet, an FTS5 auxiliary function that returns a window of one column's text
 * with the matched phrases wrapped in marks. cut_snippet scores every allowed column. For each
 * one, a tokenizer pass with SentenceFinder collects the token positions that begin sentences,
 * column_matches gathers the column's phrase instances, and best_window slides two Window counters
 * over them to pick the highest-scoring start. The winning column is then tokenized again with a
 * Highlighter, which copies only the tokens in the window and places marks around the runs that
 * MatchRuns merges from overlapping matches. Ellipses flag a window that starts after the first
 * token or ends before the last.
 */
#include "engine/text/fts_snippet.h"

#include "engine/text/icu_tokenizer.h"

#include <sqlite3.h>

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace tarnel::engine {

namespace snippet_window {

namespace {

// The matches whose first token lies in [start, start + length), for windows whose start and
// end only move forward: each match enters and leaves at most once.
class Window {
 public:
  // phrase_slots sizes the per-phrase counters so that every match's phrase indexes inside them,
  // even a phrase above the phrase count; work, when not null, grows once per match taken or
  // dropped.
  Window(const std::vector<Match>& matches, int phrases, uint64_t* work)
      : matches_(matches), per_phrase_(phrase_slots(matches, phrases), 0), work_(work) {}

  // lo_ and hi_ keep their places between calls and never move back, so each call must pass a
  // start and end no smaller than the previous ones.
  void move_to(int64_t start, int64_t length) {
    const int64_t end = start + length;
    while (lo_ < matches_.size() && matches_[lo_].offset < start) {
      // Only matches already taken are dropped; matches skipped when the window jumps past hi_
      // were never counted.
      if (lo_ < hi_) drop(matches_[lo_]);
      ++lo_;
    }
    // After a jump past every held match, taking resumes at the new first match.
    hi_ = std::max(hi_, lo_);
    while (hi_ < matches_.size() && matches_[hi_].offset < end) take(matches_[hi_++]);
  }

  // 1000 for each phrase with a match in the window, 1 for every further match.
  int64_t score() const {
    const auto held = static_cast<int64_t>(hi_ - lo_);
    // Example: two matches of phrase 0 and one of phrase 1 give distinct 2 and held 3, so the
    // score is 2 * 1000 + 1 = 2001; one more distinct phrase outweighs any repeats below a
    // thousand.
    return distinct_ * 1000 + (held - distinct_);
  }

  // The window's start shifted so that its matches sit in its middle, kept inside the column.
  // Only for a window that holds a match.
  int64_t centred_start(int64_t column_tokens, int64_t length) const {
    const int64_t first = matches_[lo_].offset;
    const int64_t last = matches_[hi_ - 1].offset + matches_[hi_ - 1].size;
    // Example: a length of 10 with the first match at token 4 and the last ending at token 8 gives
    // a span of 4, so start = 4 - (10 - 4) / 2 = 1, leaving three tokens on each side.
    int64_t start = first - (length - (last - first)) / 2;
    // A window running past the last token is pulled back to end there, and a column shorter than
    // the window then starts at 0.
    if (start + length > column_tokens) start = column_tokens - length;
    return std::max<int64_t>(start, 0);
  }

 private:
  static size_t phrase_slots(const std::vector<Match>& matches, int phrases) {
    int slots = std::max(phrases, 0);
    for (const Match& m : matches) slots = std::max(slots, m.phrase + 1);
    return static_cast<size_t>(slots);
  }
  size_t& count_of(const Match& m) {
    // A negative phrase is counted as phrase 0.
    return per_phrase_[static_cast<size_t>(std::max(m.phrase, 0))];
  }
  void take(const Match& m) {
    if (work_) ++*work_;
    if (count_of(m)++ == 0) ++distinct_;
  }
  void drop(const Match& m) {
    if (work_) ++*work_;
    if (--count_of(m) == 0) --distinct_;
  }

  const std::vector<Match>& matches_;
  std::vector<size_t> per_phrase_;
  uint64_t* work_;
  size_t lo_ = 0;
  size_t hi_ = 0;
  int64_t distinct_ = 0;
};

}  // namespace

Best best_window(const std::vector<Match>& matches, const std::vector<int64_t>& sentence_starts,
                 int64_t column_tokens, int64_t window_tokens, int phrases, uint64_t* work) {
  Best best;
  // at_match starts at each match in turn and reports a centred start; at_sentence starts at the
  // last sentence start at or before that match. Both only move forward because the matches come
  // in token order.
  Window at_match(matches, phrases, work);
  Window at_sentence(matches, phrases, work);
  // When the column fits in one window, only the match-centred window is tried.
  const bool sentences = !sentence_starts.empty() && column_tokens > window_tokens;
  size_t sentence = 0;
  for (const Match& m : matches) {
    if (work) ++*work;
    at_match.move_to(m.offset, window_tokens);
    if (at_match.score() > best.score) {
      best = {at_match.score(), at_match.centred_start(column_tokens, window_tokens)};
    }
    if (!sentences) continue;
    // The sentence index ends at the last sentence start at or before the match, and it only
    // grows, as Window requires.
    while (sentence + 1 < sentence_starts.size() && sentence_starts[sentence + 1] <= m.offset) {
      ++sentence;
    }
    const int64_t first = sentence_starts[sentence];
    // A match that begins its sentence is already covered by at_match's window.
    if (first >= m.offset) continue;
    at_sentence.move_to(first, window_tokens);
    // The bonus of 100, or 120 for the column's first sentence, lets a sentence-aligned window
    // beat a centred one holding the same matches (1100 over 1000), but never one with an extra
    // distinct phrase.
    const int64_t score = at_sentence.score() + (first == 0 ? 120 : 100);
    if (score > best.score) best = {score, first};
  }
  return best;
}

}  // namespace snippet_window

namespace {

using snippet_window::Match;

// The matches of one column in token order (FTS5 lists them so already; the stable sort keeps
// that order and only guards it).
int column_matches(const Fts5ExtensionApi* api, Fts5Context* fts, int column,
                   std::vector<Match>& out) {
  out.clear();
  int count = 0;
  // Every phrase instance of the row is read and only those in the column are kept, sized by the
  // phrase's token count; the loop stops at the first failing call and returns its code.
  int rc = api->xInstCount(fts, &count);
  for (int i = 0; rc == SQLITE_OK && i < count; ++i) {
    int phrase = 0, col = 0, offset = 0;
    rc = api->xInst(fts, i, &phrase, &col, &offset);
    if (rc == SQLITE_OK && col == column) {
      out.push_back({phrase, offset, api->xPhraseSize(fts, phrase)});
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Match& a, const Match& b) { return a.offset < b.offset; });
  return rc;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

struct SentenceFinder {
  const char* doc = nullptr;
  int64_t position = 0;
  std::vector<int64_t> starts;
};

// A token begins a sentence when it is token 0, or when the text before it, skipping blanks, ends
// in '.' or ':' with at least one blank in between. Example: in "End. Next", "Next" starts at byte
// 5, byte 4 is blank and byte 3 is '.', so its position is recorded; in "3.14" nothing is.
int sentence_finder_token(void* context, int flags, const char*, int, int start, int) {
  // Colocated tokens take the position of the token before them, so skipping them keeps position
  // in step with the offsets xInst reports.
  if (flags & FTS5_TOKEN_COLOCATED) return SQLITE_OK;
  auto* f = static_cast<SentenceFinder*>(context);
  try {
    if (f->position == 0) {
      f->starts.push_back(0);
    } else {
      int i = start - 1;
      char c = 0;
      for (; i >= 0; --i) {
        c = f->doc[i];
        if (!is_blank(c)) break;
      }
      // i equal to start - 1 means no blank came before the token; a scan that ran past byte 0
      // leaves c blank, so nothing is recorded.
      if (i != start - 1 && (c == '.' || c == ':')) f->starts.push_back(f->position);
    }
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  }
  ++f->position;
  return SQLITE_OK;
}

// Walks the coalesced matches of a column: overlapping matches count as one.
struct MatchRuns {
  const std::vector<Match>* matches = nullptr;
  size_t next = 0;
  int64_t start = -1;
  int64_t end = -1;

  // A match joins the run while it begins at or before the run's last token; one beginning at end
  // + 1 starts a new run. Example: matches at 2 (size 2) and 3 (size 1) give the run [2, 3], and a
  // match at 5 starts the next one.
  void advance() {
    start = end = -1;
    for (; next < matches->size(); ++next) {
      const Match& m = (*matches)[next];
      const int64_t last = m.offset - 1 + m.size;
      if (start < 0) {
        start = m.offset;
        end = last;
      } else if (m.offset <= end) {
        end = std::max(end, last);
      } else {
        break;
      }
    }
  }
};

// Copies the window [range_start, range_end] of the text, the matches in it between the open
// and close marks.
struct Highlighter {
  // Token positions, inclusive at both ends.
  int64_t range_start = 0;
  int64_t range_end = 0;
  std::string_view open, close, in;
  MatchRuns runs;
  int64_t position = 0;
  // Byte offset in in up to which text has been emitted or deliberately skipped.
  size_t copied = 0;
  bool is_open = false;
  std::string out;

  // Text is copied lazily: each mark or window end appends everything from copied up to the given
  // byte.
  void copy_to(size_t offset) {
    if (offset > copied) out.append(in.substr(copied, offset - copied));
  }
};

int highlight_token(void* context, int flags, const char*, int, int start_off, int end_off) {
  if (flags & FTS5_TOKEN_COLOCATED) return SQLITE_OK;
  auto* h = static_cast<Highlighter*>(context);
  const auto start = static_cast<size_t>(start_off);
  const auto end = static_cast<size_t>(end_off);
  // position counts every token, inside the window or not, so it matches the match offsets.
  const int64_t pos = h->position++;
  try {
    if (pos < h->range_start || pos > h->range_end) return SQLITE_OK;
    // A window after token 0 skips the bytes before its first token; a window at 0 keeps any
    // leading text.
    if (h->range_start && pos == h->range_start) h->copied = start;
    // A mark left open closes before a token outside the current run.
    if (h->is_open && (pos <= h->runs.start || h->runs.start < 0) && start > h->copied) {
      h->out.append(h->close);
      h->is_open = false;
    }
    if (pos == h->runs.start && !h->is_open) {
      h->copy_to(start);
      h->out.append(h->open);
      h->copied = start;
      h->is_open = true;
    }
    // At a run's last token, the text through that token goes inside the mark, opening one first
    // if none is open; the next run then becomes current.
    if (pos == h->runs.end) {
      if (!h->is_open) {
        h->out.append(h->open);
        h->is_open = true;
      }
      h->copy_to(end);
      h->copied = end;
      h->runs.advance();
    }
    if (pos == h->range_end) {
      if (h->is_open) {
        // A run still in progress at the window's last token has its text up to here placed inside
        // the mark before it closes.
        if (h->runs.start >= 0 && pos >= h->runs.start) {
          h->copy_to(end);
          h->copied = end;
        }
        h->out.append(h->close);
        h->is_open = false;
      }
      h->copy_to(end);
      h->copied = end;
    }
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  }
  return SQLITE_OK;
}

std::string_view text_of(sqlite3_value* v) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return text ? std::string_view(text, static_cast<size_t>(sqlite3_value_bytes(v)))
              : std::string_view();
}

int tokenize(const Fts5ExtensionApi* api, Fts5Context* fts, int column, const char* text, int size,
             void* context, int (*on_token)(void*, int, const char*, int, int, int)) {
  const char* locale = nullptr;
  int locale_size = 0;
  int rc = api->xColumnLocale(fts, column, &locale, &locale_size);
  if (rc != SQLITE_OK) return rc;
  return api->xTokenize_v2(fts, text, size, locale, locale_size, context, on_token);
}

// The snippet, or nullopt when the chosen column has no text.
int cut_snippet(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_value** args,
                std::optional<std::string>& out) {
  // The arguments are: column (negative for any), open mark, close mark, ellipsis, and window
  // length in tokens.
  const int wanted = sqlite3_value_int(args[0]);
  const std::string_view open = text_of(args[1]);
  const std::string_view close = text_of(args[2]);
  const std::string_view ellipsis = text_of(args[3]);
  const int64_t tokens = sqlite3_value_int(args[4]);
  const int phrases = api->xPhraseCount(fts);

  int best_column = wanted >= 0 ? wanted : 0;
  snippet_window::Best best;
  int best_column_size = 0;
  std::vector<Match> matches;
  const int columns = api->xColumnCount(fts);
  for (int column = 0; column < columns; ++column) {
    if (wanted >= 0 && wanted != column) continue;
    SentenceFinder finder;
    int size = 0;
    int rc = api->xColumnText(fts, column, &finder.doc, &size);
    if (rc == SQLITE_OK)
      rc = tokenize(api, fts, column, finder.doc, size, &finder, sentence_finder_token);
    int column_size = 0;
    if (rc == SQLITE_OK) rc = api->xColumnSize(fts, column, &column_size);
    if (rc == SQLITE_OK) rc = column_matches(api, fts, column, matches);
    if (rc != SQLITE_OK) return rc;
    if (!matches.empty() && matches.back().offset > column_size) return SQLITE_CORRUPT_VTAB;
    const snippet_window::Best b =
        snippet_window::best_window(matches, finder.starts, column_size, tokens, phrases);
    // Strictly greater, so on a tie the earlier column wins; if no column wins, the wanted column
    // or 0 is used and its size is read below.
    if (b.score > best.score) {
      best = b;
      best_column = column;
      best_column_size = column_size;
    }
  }

  Highlighter h;
  h.open = open;
  h.close = close;
  const char* text = nullptr;
  int size = 0;
  int rc = api->xColumnText(fts, best_column, &text, &size);
  if (rc == SQLITE_OK && best_column_size == 0)
    rc = api->xColumnSize(fts, best_column, &best_column_size);
  if (rc != SQLITE_OK) return rc;
  if (text == nullptr) return SQLITE_OK;
  h.in = std::string_view(text, static_cast<size_t>(size));
  // matches still holds the last column scanned, so the chosen column's matches are read again.
  rc = column_matches(api, fts, best_column, matches);
  if (rc != SQLITE_OK) return rc;
  h.runs.matches = &matches;
  h.runs.advance();
  h.range_start = best.start;
  h.range_end = best.start + tokens - 1;
  if (best.start > 0) h.out.append(ellipsis);
  while (h.runs.start >= 0 && h.runs.start < best.start) h.runs.advance();
  rc = tokenize(api, fts, best_column, text, size, &h, highlight_token);
  if (rc != SQLITE_OK) return rc;
  // A mark is left open when tokenizing ends before the window's last position, for example in a
  // column shorter than the window.
  if (h.is_open) h.out.append(close);
  // Example: a 20-token column with an 8-token window starting at 12 ends at token 19, so the text
  // after the last token is copied instead of an ellipsis.
  if (h.range_end >= best_column_size - 1) {
    h.copy_to(h.in.size());
  } else {
    h.out.append(ellipsis);
  }
  out = std::move(h.out);
  return SQLITE_OK;
}

void match_snippet(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                   sqlite3_value** args) {
  if (argc != 5) {
    sqlite3_result_error(ctx, "wrong number of arguments to function match_snippet()", -1);
    return;
  }
  std::optional<std::string> out;
  int rc = SQLITE_OK;
  // An allocation failure becomes SQLITE_NOMEM instead of an exception passing through SQLite.
  try {
    rc = cut_snippet(api, fts, args, out);
  } catch (const std::bad_alloc&) {
    rc = SQLITE_NOMEM;
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  if (!out) {
    sqlite3_result_null(ctx);
    return;
  }
  // SQLITE_TRANSIENT makes SQLite take its own copy before out is destroyed.
  sqlite3_result_text64(ctx, out->data(), out->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

// Registers match_snippet with the connection's FTS5 API. It fails with SQLITE_ERROR and a message
// when that API is missing or reports a version below 2.
int match_snippet_init(sqlite3* db, char** error, const void*) {
  fts5_api* api = base::fts5_api_of(db);
  if (api == nullptr || api->iVersion < 2) {
    if (error) *error = sqlite3_mprintf("FTS5 is not available for match_snippet");
    return SQLITE_ERROR;
  }
  return api->xCreateFunction(api, "match_snippet", nullptr, match_snippet, nullptr);
}

}  // namespace tarnel::engine
