#include "query/text_query.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include "base/strings.h"
#include "base/utf8.h"

namespace tarnel::query {
namespace {

// Whether a blank starts at byte `i` of `s`, and its length in `len` (else the length of the
// character there). A NUL is a blank, so that it never reaches FTS5 between words.
bool is_blank(std::string_view s, size_t i, size_t& len) {
  const auto byte = static_cast<unsigned char>(s[i]);
  if (byte < 0x80) {
    len = 1;
    return byte == 0 || byte == ' ' || (byte >= 0x09 && byte <= 0x0D);
  }
  const base::utf8::Char ch = base::utf8::decode_at(s, i);
  len = ch.len;
  return ch.valid && text_query::is_white_space(ch.cp);
}

// A word or quoted run of search text, viewed in the text itself.
struct Token {
  bool quoted;
  std::string_view text;
};

// Splits search text into words and quoted runs, one at a time, with one token of lookahead. A
// quote opens a run only when another quote follows somewhere later; otherwise it is an ordinary
// word character.
class Tokens {
 public:
  explicit Tokens(std::string_view s) : s_(s), quote_at_(s.find('"')) { next_ = read(); }

  // The token after the current one, if any.
  const std::optional<Token>& peek() const { return next_; }
  std::optional<Token> take() { return std::exchange(next_, read()); }

 private:
  std::optional<Token> read() {
    size_t len = 0;
    while (i_ < s_.size() && is_blank(s_, i_, len)) i_ += len;
    if (i_ == s_.size()) return std::nullopt;
    if (s_[i_] == '"') {
      // The next quote after this one, found once for the whole text: a text of many quotes is
      // searched once rather than once per quote.
      if (quote_at_ != std::string_view::npos && quote_at_ <= i_) quote_at_ = s_.find('"', i_ + 1);
      if (quote_at_ != std::string_view::npos) {
        const Token t{true, s_.substr(i_ + 1, quote_at_ - i_ - 1)};
        i_ = quote_at_ + 1;
        return t;
      }
    }
    const size_t start = i_;
    while (i_ < s_.size() && !is_blank(s_, i_, len)) i_ += len;
    return Token{false, s_.substr(start, i_ - start)};
  }

  std::string_view s_;
  size_t i_ = 0;
  size_t quote_at_;
  std::optional<Token> next_;
};

bool is_word(const std::optional<Token>& t, std::string_view w) {
  return t && !t->quoted && t->text == w;
}

// Whether the item before a "NOT" lets it act as an operator: a phrase, an exclusion (so that
// "a NOT b NOT c" excludes both b and c), or a term that is not itself one of the operator words.
bool negatable_predecessor(const TextQuery& last) {
  if (last.kind == TextQuery::Kind::Phrase || last.kind == TextQuery::Kind::Not) return true;
  return last.kind == TextQuery::Kind::Term && last.text != "OR" && last.text != "AND" &&
         last.text != "NOT";
}

TextQuery item_of(const Token& t) {
  if (!t.quoted) return TextQuery::term(std::string(t.text));
  // A NUL inside a phrase would reach FTS5: it reads as the blank it stands for.
  std::string text(t.text);
  std::replace(text.begin(), text.end(), '\0', ' ');
  return TextQuery::phrase(std::move(text));
}

// The number of tokens FTS5's word tokenizers make of a term's or phrase's text: its runs of
// ASCII letters and digits and bytes outside ASCII (the letters of other scripts), split at
// everything else, so each word of a phrase and each part of "a-b" or "a.b" is one. FTS5 looks
// each of them up and checks its positions in every row that holds it, so the work of a search
// grows with this number and not with the number of items. A text with no such run (an empty
// phrase, a lone "-") still is one item of the MATCH text and counts as one.
size_t word_pieces(std::string_view text) {
  size_t pieces = 0;
  bool in_word = false;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool word = byte >= 0x80 || (byte >= '0' && byte <= '9') ||
                      (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
    if (word && !in_word) ++pieces;
    in_word = word;
  }
  return std::max<size_t>(pieces, 1);
}

// Whether a term's or phrase's text holds the leaf separator word inside one of the words FTS5's
// tokenizers make of it (runs of ASCII letters and digits and bytes outside ASCII). No text the
// engine stores holds the word but where it separates two leaves, with a blank on each side, so
// such a word matches nothing but the separator itself (a word tokenizer that breaks a word at
// the private-use characters would make a phrase of it that ends or starts at a leaf's edge).
bool holds_separator_word(std::string_view text) {
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    const auto byte = i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
    if (i < text.size() && (byte >= 0x80 || std::isalnum(byte))) continue;
    if (text.substr(start, i - start).find(kLeafSeparatorWord) != std::string_view::npos)
      return true;
    start = i + 1;
  }
  return false;
}

// `q` without the parts that could only match the leaf separator, which is in the stored text of
// every node with recursively extracted leaves but in none of its properties: such a term or
// phrase matches nothing, so an And holding one matches nothing, an Or leaves it out and a NOT
// of it excludes nothing. nullopt when the whole query matches nothing.
std::optional<TextQuery> without_separator_word(TextQuery q) {
  using K = TextQuery::Kind;
  switch (q.kind) {
    case K::Empty:
      return q;
    case K::Term:
    case K::Phrase:
      if (holds_separator_word(q.text)) return std::nullopt;
      return q;
    case K::Not: {
      if (q.children.empty()) return q;
      std::optional<TextQuery> child = without_separator_word(std::move(q.children.front()));
      if (!child) return std::nullopt;
      return TextQuery::negate(std::move(*child));
    }
    case K::And: {
      const bool clean = std::none_of(q.children.begin(), q.children.end(), [](const auto& c) {
        const TextQuery& item = c.kind == K::Not && !c.children.empty() ? c.children.front() : c;
        if (item.kind != K::Term && item.kind != K::Phrase) return true;  // looked into below
        return holds_separator_word(item.text);
      });
      if (clean) return q;  // nothing to leave out, nothing moved
      std::vector<TextQuery> items;
      for (TextQuery& item : q.children) {
        const bool negated = item.kind == K::Not;
        std::optional<TextQuery> kept = without_separator_word(std::move(item));
        if (kept) {
          items.push_back(std::move(*kept));
        } else if (!negated) {
          return std::nullopt;
        }
      }
      return text_query::normalize_and(std::move(items));
    }
    case K::Or: {
      std::vector<TextQuery> items;
      for (TextQuery& item : q.children) {
        if (std::optional<TextQuery> kept = without_separator_word(std::move(item)))
          items.push_back(std::move(*kept));
      }
      if (items.empty()) return std::nullopt;
      if (items.size() == 1) return std::move(items.front());
      return TextQuery::disj(std::move(items));
    }
  }
  return q;
}

// An item of an And or Or as repeats are found: a repeated item (same list, same negation, same
// rendered text) matches the same rows. A term or phrase renders as its text in quotes, so its
// text is its key (`quoted`); any other item is keyed by its rendered text, or by the text of the
// one string it renders as, if so (an And of repeats of one term renders as that term does).
struct RepeatKey {
  bool negated;
  bool quoted;
  std::string_view text;
  size_t index;
  bool operator==(const RepeatKey& o) const {
    return negated == o.negated && quoted == o.quoted && text == o.text;
  }
};

size_t hash_of(const RepeatKey& k) {
  return std::hash<std::string_view>{}(k.text) ^ (static_cast<size_t>(k.negated) << 1) ^
         static_cast<size_t>(k.quoted);
}

// Sorts (hash, item) pairs by hash and item: a list of up to a few dozen at once; a longer one
// first spread by the top bits of the hash over about one bucket per eight pairs (one pass to
// count, one to place), then each bucket sorted, so that a list of millions is sorted in two
// passes and many small sorts.
void sort_by_hash(std::vector<std::pair<size_t, size_t>>& pairs) {
  const size_t n = pairs.size();
  if (n <= 64) {
    std::sort(pairs.begin(), pairs.end());
    return;
  }
  unsigned bits = 0;
  while (bits < 16 && (size_t{8} << bits) < n) ++bits;
  const unsigned shift = 8 * sizeof(size_t) - bits;
  std::vector<size_t> start((size_t{1} << bits) + 1, 0);
  for (const auto& p : pairs) ++start[(p.first >> shift) + 1];
  for (size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
  std::vector<std::pair<size_t, size_t>> placed(n);
  std::vector<size_t> next(start.begin(), start.end() - 1);
  for (const auto& p : pairs) placed[next[p.first >> shift]++] = p;
  for (size_t b = 0; b + 1 < start.size(); ++b)
    std::sort(placed.begin() + static_cast<std::ptrdiff_t>(start[b]),
              placed.begin() + static_cast<std::ptrdiff_t>(start[b + 1]));
  pairs.swap(placed);
}

// Which of the `n` items keyed by `keys` (in item order) repeat an earlier one. The keys are
// ordered by hash and item (sort_by_hash), so that a list of millions of items is sorted without
// comparing a text and walked in order rather than looked up at random; only keys of equal hash
// are compared. A run of one item repeated is marked at once.
std::vector<bool> repeated_items(const std::vector<RepeatKey>& keys, size_t n) {
  std::vector<bool> repeat(n, false);
  std::vector<std::pair<size_t, size_t>> order;  // (hash, position in keys)
  order.reserve(keys.size());
  for (size_t k = 0; k < keys.size(); ++k) {
    if (k > 0 && keys[k] == keys[k - 1]) {
      repeat[keys[k].index] = true;
    } else {
      order.emplace_back(hash_of(keys[k]), k);
    }
  }
  sort_by_hash(order);
  for (size_t first = 0; first < order.size();) {
    size_t end = first + 1;
    while (end < order.size() && order[end].first == order[first].first) ++end;
    // Items of one hash, in item order: each repeats the earliest of them with its key.
    for (size_t i = first + 1; i < end; ++i) {
      const RepeatKey& key = keys[order[i].second];
      for (size_t j = first; j < i; ++j) {
        const RepeatKey& earlier = keys[order[j].second];
        if (!repeat[earlier.index] && earlier == key) {
          repeat[key.index] = true;
          break;
        }
      }
    }
    first = end;
  }
  return repeat;
}

// The last item kept of each of kSlots classes of hash, so that a text repeating a few items
// drops most repeats as it is read, before a list of them is built; repeated_items finds what it
// misses. An item is read back through `key_of(item)`, and only while `item < live` (the items
// kept so far), so that it needs no clearing when its list is emptied.
class RecentItems {
 public:
  // Whether item `item`'s key is that of the last item remembered in its class (a repeat); else
  // `item` is remembered there.
  template <class KeyOf>
  bool seen(size_t item, size_t live, const KeyOf& key_of) {
    if (slots_.empty()) slots_.assign(kSlots, Slot{0, 0});
    const RepeatKey key = key_of(item);
    const size_t hash = hash_of(key);
    Slot& slot = slots_[hash % kSlots];
    // The hash first: an item of another key is not read back.
    if (slot.item != 0 && slot.hash == hash && slot.item - 1 < live && slot.item - 1 != item &&
        key_of(slot.item - 1) == key) {
      return true;
    }
    slot = {item + 1, hash};
    return false;
  }

 private:
  static constexpr size_t kSlots = 4096;
  struct Slot {
    size_t item;  // item + 1; 0 for none
    size_t hash;
  };
  std::vector<Slot> slots_;
};

// The text of the one string a rendered item is (`"a ""b"""` is `a "b"`), or nullopt when it is
// more than one string or an operator.
std::optional<std::string> single_string(std::string_view rendered) {
  if (rendered.size() < 2 || rendered.front() != '"' || rendered.back() != '"') return std::nullopt;
  std::string text;
  for (size_t i = 1; i + 1 < rendered.size(); ++i) {
    if (rendered[i] == '"') {
      if (i + 2 >= rendered.size() || rendered[i + 1] != '"') return std::nullopt;
      ++i;
    }
    text.push_back(rendered[i]);
  }
  return text;
}

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  // Copied a run at a time between the quotes it doubles.
  for (size_t at = 0; at < text.size();) {
    const size_t quote = std::min(text.find('"', at), text.size());
    out.append(text.substr(at, quote - at));
    if (quote == text.size()) break;
    out.append("\"\"");
    at = quote + 1;
  }
  out.push_back('"');
}

}  // namespace

namespace {

// The items of an And group as repeats are found among them: each a term, a phrase or the NOT of
// one, keyed by its text and whether it is negated.
RepeatKey group_item_key(const TextQuery& item, size_t index) {
  const bool negated = item.kind == TextQuery::Kind::Not;
  return {negated, true, negated ? item.children.front().text : item.text, index};
}

// Leaves out of `list` the items that repeated_items finds repeating an earlier one, keyed by
// `key_of(index)`.
template <class KeyOf>
void drop_repeated(std::vector<TextQuery>& list, const KeyOf& key_of) {
  std::vector<RepeatKey> keys;
  keys.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) keys.push_back(key_of(i));
  const std::vector<bool> repeat = repeated_items(keys, list.size());
  keys.clear();  // its texts are in `list`, moved below
  size_t kept = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (repeat[i]) continue;
    if (kept != i) list[kept] = std::move(list[i]);
    ++kept;
  }
  list.resize(kept);
}

bool is_text(const TextQuery& q) {
  return q.kind == TextQuery::Kind::Term || q.kind == TextQuery::Kind::Phrase;
}

// TextQuery::parse, and with `drop_repeats` also without_repeats of it, found as the text is read:
// an item repeating an earlier one of its And, and an item of the top Or repeating an earlier one,
// is never kept, so that a text repeating one word a million times makes a tree of one term.
// The groups are the alternatives of the top Or, each an And of items (or one item); `current`
// is the group being read.
class Parser {
 public:
  Parser(std::string_view text, bool drop_repeats) : tokens_(text), drop_repeats_(drop_repeats) {}

  TextQuery parse() && {
    while (std::optional<Token> t = tokens_.take()) {
      if (is_word(t, "OR")) {
        read_or();
      } else if (is_word(t, "NOT")) {
        read_not();
      } else {
        add(item_of(*t));
      }
    }
    if (read_items_ > 0) close_group();
    if (drop_repeats_ && groups_.size() > 1)
      drop_repeated(groups_, [this](size_t g) { return group_key(g); });
    return result();
  }

 private:
  // Whether the token after the current one is an operator word.
  bool next_is_operator() const {
    return is_word(tokens_.peek(), "OR") || is_word(tokens_.peek(), "NOT");
  }

  // An "OR" closes the group, unless it starts one, ends the text or comes before another
  // operator: then it is a word.
  void read_or() {
    if (read_items_ == 0 || !tokens_.peek() || next_is_operator()) {
      add(TextQuery::term("OR"));
    } else {
      close_group();
    }
  }

  // A "NOT" excludes the item after it when an item that lets it act as an operator comes before
  // it and an item that is not an operator comes after it; else it is a word.
  void read_not() {
    if (read_items_ > 0 && last_negatable_ && tokens_.peek() && !next_is_operator()) {
      add(TextQuery::negate(item_of(*tokens_.take())));
    } else {
      add(TextQuery::term("NOT"));
    }
  }

  void add(TextQuery item) {
    ++read_items_;
    last_negatable_ = negatable_predecessor(item);
    current_.push_back(std::move(item));
    // The first item of a group repeats nothing: a long OR of one word looks nothing up for it.
    if (drop_repeats_ && current_.size() > 1 &&
        recent_items_.seen(current_.size() - 1, current_.size(),
                           [this](size_t j) { return item_key(j); })) {
      current_.pop_back();
    }
  }

  // Closes the group of items ANDed so far. A group that can only match the leaf separator is
  // left out (without_separator_word); with drop_repeats, so are its repeats and a repeat of an
  // earlier group.
  void close_group() {
    ++closed_groups_;
    // A group of one term or phrase that reads like the last group kept repeats it: a long OR of
    // one word is dropped here a group at a time, before any key is made of it.
    if (drop_repeats_ && current_.size() == 1 && !groups_.empty() && is_text(current_.front()) &&
        is_text(groups_.back()) && current_.front().text == groups_.back().text) {
      start_group();
      return;
    }
    if (drop_repeats_ && current_.size() > 1)
      drop_repeated(current_, [this](size_t j) { return item_key(j); });
    std::optional<TextQuery> group = without_separator_word(
        current_.size() == 1 ? std::move(current_.front())
                             : text_query::normalize_and(std::move(current_)));
    start_group();
    if (group) keep_group(std::move(*group));
  }

  void start_group() {
    current_.clear();
    read_items_ = 0;
  }

  // Adds a closed group to the groups; with drop_repeats, a repeat of one kept before is dropped
  // again. Groups are keyed from the second on: a text of one group renders no key.
  void keep_group(TextQuery group) {
    groups_.push_back(std::move(group));
    if (!drop_repeats_) return;
    auto key_of = [this](size_t g) { return group_key(g); };
    if (groups_.size() == 2) {
      group_keys_.push_back(group_key_text(0));
      recent_groups_.seen(0, 1, key_of);
    }
    if (groups_.size() < 2) return;
    group_keys_.push_back(group_key_text(groups_.size() - 1));
    if (recent_groups_.seen(groups_.size() - 1, groups_.size(), key_of)) {
      groups_.pop_back();
      group_keys_.pop_back();
    }
  }

  // The items of the group being read, as repeats are found among them.
  RepeatKey item_key(size_t j) const { return group_item_key(current_[j], j); }

  // A group as repeats are found among the groups: an And by its rendered text, any other by its
  // own text.
  RepeatKey group_key(size_t g) const {
    const TextQuery& item = groups_[g];
    if (item.kind == TextQuery::Kind::And) return {false, false, group_keys_[g], g};
    return {false, true, item.text, g};
  }

  std::string group_key_text(size_t g) const {
    return groups_[g].kind == TextQuery::Kind::And
               ? text_query::render_search_match_keeping_repeats(groups_[g])
               : std::string();
  }

  // No groups give Empty, one gives itself, more an Or of them. An And left alone by the leaf
  // separator of the other groups stays an Or's only item: the text has an OR at its top, and no
  // relaxed form (relax::derive_relaxed reads an And of items as a text without one).
  TextQuery result() {
    if (groups_.empty()) return TextQuery::empty();
    if (groups_.size() == 1) {
      const bool alone_by_separator =
          !drop_repeats_ && closed_groups_ > 1 && groups_.front().kind == TextQuery::Kind::And;
      if (alone_by_separator) return TextQuery::disj(std::move(groups_));
      return std::move(groups_.front());
    }
    return TextQuery::disj(std::move(groups_));
  }

  Tokens tokens_;
  const bool drop_repeats_;
  std::vector<TextQuery> groups_;
  std::vector<std::string> group_keys_;  // with drop_repeats: each group's rendered And, or ""
  RecentItems recent_groups_;
  std::vector<TextQuery> current_;
  RecentItems recent_items_;
  // Items read of the group being built, repeats dropped or not: what the grammar looks back at.
  size_t read_items_ = 0;
  bool last_negatable_ = false;
  // Groups closed, those left out included.
  size_t closed_groups_ = 0;
};

}  // namespace

TextQuery TextQuery::parse(std::string_view text) {
  return Parser(text, false).parse();
}

namespace text_query {

TextQuery parse_without_repeats(std::string_view text) {
  return Parser(text, true).parse();
}

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

bool is_white_space_only(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const base::utf8::Char ch = base::utf8::decode_at(s, i);
    if (!ch.valid || !is_white_space(ch.cp)) return false;
    i += ch.len;
  }
  return true;
}

std::string render_text_query_fts5(const TextQuery& q) {
  return render_with_grouping(q, false);
}

namespace {

// A rendered piece of MATCH text and the number of search terms written into it (the
// word_pieces of each term and phrase). With
// `with_text` false only the number is found and `text` stays empty.
struct Rendered {
  std::string text;
  size_t terms = 0;
};

// How render_tree writes a query.
struct RenderOptions {
  // Parentheses around an And or Or of more than one child (render_with_grouping's flag).
  bool grouped = false;
  // Items that repeat an earlier item of their And or Or are left out.
  bool drop_repeats = false;
  // The text is written; else only the number of terms is found and `text` stays empty.
  bool with_text = true;
  // Lists of more than kMatchGroupSize items are written in nested groups.
  bool grouped_lists = false;
};

Rendered render_tree(const TextQuery& q, const RenderOptions& options);

// FTS5 parses an And or Or of n items by copying the items gathered so far at every step, about
// n * n / 2 copies in all: a 1 MiB search text of distinct words took a minute to parse.
// Parentheses around groups of at most kMatchGroupSize items bring that to about
// n * kMatchGroupSize per level of groups; FTS5 merges nested groups of the same operator back
// into one node, with the phrases in the same order, so matching and ranking are those of the
// text without groups. Lists of up to kMatchGroupSize items get no parentheses at all.
constexpr size_t kMatchGroupSize = 64;

// Whether FTS5's word tokenizers surely make a word of `text`: it holds a letter or a digit.
// A phrase without one matches nothing by itself, and so does a group of such phrases, although
// the implicit AND beside a phrase that has words leaves it out.
bool has_word(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const base::utf8::Char ch = base::utf8::decode_at(text, i);
    if (ch.valid && base::utf8::is_letter_or_digit(ch.cp)) return true;
    i += ch.len;
  }
  return false;
}

// `items` joined by `separator`, in nested groups when there are more than kMatchGroupSize,
// appended to `out`.
// Groups are joined by `group_separator`: FTS5 accepts the implicit AND (a blank) only between
// phrases, so groups of an And need an explicit "AND". Where `worded` is given, every group holds
// an item it marks (when one of `items` is marked): a group start falling on unmarked items moves
// forward to the next marked one, so that a group of word-less items ("-", "...") never stands by
// itself beside an explicit AND, where it would match nothing.
void join_in_groups(std::string& out, const std::vector<std::string>& items,
                    const std::vector<bool>* worded, size_t begin, size_t end,
                    std::string_view separator, std::string_view group_separator) {
  const size_t count = end - begin;
  auto flat = [&] {
    for (size_t i = begin; i < end; ++i) {
      if (i > begin) out += separator;
      out += items[i];
    }
  };
  if (count <= kMatchGroupSize) return flat();
  const size_t step = (count + kMatchGroupSize - 1) / kMatchGroupSize;
  std::vector<size_t> starts = {begin};
  size_t first_worded = begin;
  if (worded) {
    while (first_worded < end && !(*worded)[first_worded]) ++first_worded;
    if (first_worded == end) worded = nullptr;  // nothing to keep company with
  }
  for (size_t i = begin + step; i < end; i += step) {
    size_t at = i;
    if (worded) {
      while (at < end && !(*worded)[at]) ++at;
      if (at == end) break;
      if (at <= first_worded) continue;
    }
    if (at > starts.back()) starts.push_back(at);
  }
  if (starts.size() == 1) return flat();
  starts.push_back(end);
  for (size_t g = 0; g + 1 < starts.size(); ++g) {
    if (g > 0) out += group_separator;
    const size_t first = starts[g];
    const size_t last = starts[g + 1];
    if (last - first > 1) out += '(';
    join_in_groups(out, items, worded, first, last, separator, group_separator);
    if (last - first > 1) out += ')';
  }
}

}  // namespace

std::string render_search_match_dropping_repeats(const TextQuery& q) {
  return render_tree(q, {.drop_repeats = true, .grouped_lists = true}).text;
}

std::string render_search_match_keeping_repeats(const TextQuery& q) {
  return render_tree(q, {.grouped_lists = true}).text;
}

TextQuery without_repeats(const TextQuery& q) {
  using K = TextQuery::Kind;
  if (q.kind == K::Not && !q.children.empty())
    return TextQuery::negate(without_repeats(q.children.front()));
  if (q.kind != K::And && q.kind != K::Or) return q;
  const bool is_and = q.kind == K::And;
  const size_t n = q.children.size();
  // Keyed as the MATCH text keys them: a term or phrase by its own text, so that only the items
  // kept are copied; any other item by the rendered text of its own form without repeats.
  std::vector<TextQuery> nested;
  std::vector<std::string> rendered;
  std::vector<size_t> nested_at(n, SIZE_MAX);
  std::vector<RepeatKey> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const TextQuery& child = q.children[i];
    const bool negated = is_and && child.kind == K::Not && !child.children.empty();
    const TextQuery& item = negated ? child.children.front() : child;
    const bool quoted = item.kind == K::Term || item.kind == K::Phrase;
    if (quoted) {
      keys.push_back({negated, true, item.text, i});
      continue;
    }
    nested_at[i] = nested.size();
    nested.push_back(without_repeats(child));
    rendered.push_back(render_search_match_dropping_repeats(negated ? nested.back().children.front()
                                                                    : nested.back()));
    keys.push_back({negated, false, {}, i});  // its text once `rendered` holds them all
  }
  for (RepeatKey& key : keys) {
    if (nested_at[key.index] == SIZE_MAX) continue;
    std::string& text = rendered[nested_at[key.index]];
    if (std::optional<std::string> one = single_string(text)) {
      text = std::move(*one);
      key.quoted = true;
    }
    key.text = text;
  }
  const std::vector<bool> repeat = repeated_items(keys, n);
  std::vector<TextQuery> kept;
  for (size_t i = 0; i < n; ++i) {
    if (repeat[i]) continue;
    kept.push_back(nested_at[i] == SIZE_MAX ? q.children[i] : std::move(nested[nested_at[i]]));
  }
  if (kept.size() == 1) return std::move(kept.front());
  return TextQuery{q.kind, {}, std::move(kept)};
}

size_t count_search_match_terms(const TextQuery& q) {
  return render_tree(q, {.drop_repeats = true, .with_text = false, .grouped_lists = true}).terms;
}

std::string render_with_grouping(const TextQuery& q, bool grouped) {
  return render_tree(q, {.grouped = grouped}).text;
}

namespace {

Rendered render_tree(const TextQuery& q, const RenderOptions& options) {
  using K = TextQuery::Kind;
  const bool with_text = options.with_text;
  const bool drop_repeats = options.drop_repeats;
  switch (q.kind) {
    case K::Empty:
      return {};
    case K::Term:
    case K::Phrase: {
      Rendered out{{}, word_pieces(q.text)};
      if (with_text) append_quoted(out.text, q.text);
      return out;
    }
    case K::Not: {
      if (q.children.empty()) return {with_text ? "NOT " : "", 0};
      RenderOptions child_options = options;
      child_options.grouped = true;
      Rendered child = render_tree(q.children.front(), child_options);
      return {with_text ? "NOT " + child.text : std::string(), child.terms};
    }
    case K::And:
    case K::Or: {
      const bool is_and = q.kind == K::And;
      // A child needs parentheses only where its operator binds differently from ours.
      const K nested = is_and ? K::Or : K::And;
      // An And holds for a row that holds each of its items but the negated ones and none of
      // those: it renders as "(items) NOT (negated OR negated ...)". In place, a negated item
      // would not read so: FTS5 reads "a NOT b c" as a NOT (b c), a NOT taking the whole run of
      // items after it. A repeated item matches the same rows, so a search's MATCH text leaves
      // it out (RepeatKey).
      const size_t n = q.children.size();
      std::vector<Rendered> rendered;
      std::vector<RepeatKey> keys;
      std::deque<std::string> unquoted;  // keys point into it: never moved
      std::vector<bool> negated(n, false);
      rendered.reserve(n);  // never reallocated: keys point into it
      keys.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        const TextQuery& child = q.children[i];
        negated[i] = is_and && child.kind == K::Not && !child.children.empty();
        const TextQuery& item = negated[i] ? child.children.front() : child;
        const bool quoted = item.kind == K::Term || item.kind == K::Phrase;
        // Any other item needs its text as its key, whether or not the text is wanted.
        RenderOptions item_options = options;
        item_options.grouped = negated[i] || item.kind == nested;
        item_options.with_text = with_text || (drop_repeats && !quoted);
        const Rendered& r = rendered.emplace_back(render_tree(item, item_options));
        if (drop_repeats) {
          keys.push_back(
              {negated[i], quoted, quoted ? std::string_view(item.text) : r.text, keys.size()});
          if (!quoted) {
            if (std::optional<std::string> one = single_string(r.text)) {
              keys.back().quoted = true;
              keys.back().text = unquoted.emplace_back(std::move(*one));
            }
          }
        }
      }
      const std::vector<bool> repeat = repeated_items(keys, n);
      // [0] the items, [1] the negated ones.
      std::vector<std::string> parts[2];
      std::vector<bool> worded;
      size_t kept = 0;
      size_t terms = 0;
      for (size_t i = 0; i < n; ++i) {
        if (repeat[i]) continue;
        terms += rendered[i].terms;
        ++kept;
        if (!with_text) continue;
        if (!negated[i]) {
          const TextQuery& item = q.children[i];
          const bool quoted = item.kind == K::Term || item.kind == K::Phrase;
          worded.push_back(!quoted || has_word(item.text));
        }
        parts[negated[i] ? 1 : 0].push_back(std::move(rendered[i].text));
      }
      if (!with_text) return {{}, terms};
      auto join = [&](const std::vector<std::string>& items, const std::vector<bool>* marked,
                      std::string_view separator, std::string_view group_separator) {
        if (!options.grouped_lists) return base::join(items, separator);
        // Written into one text, sized for the items and a separator after each.
        size_t size = 0;
        for (const std::string& item : items) size += item.size() + separator.size() + 2;
        std::string out;
        out.reserve(size);
        join_in_groups(out, items, marked, 0, items.size(), separator, group_separator);
        return out;
      };
      std::string out =
          is_and ? join(parts[0], &worded, " ", " AND ") : join(parts[0], nullptr, " OR ", " OR ");
      if (!parts[1].empty()) {
        std::string excluded = join(parts[1], nullptr, " OR ", " OR ");
        if (parts[1].size() > 1) excluded = "(" + excluded + ")";
        if (parts[0].size() > 1) out = "(" + out + ")";
        out = parts[0].empty() ? "NOT " + excluded : out + " NOT " + excluded;
      }
      if (options.grouped && kept > 1) return {"(" + out + ")", terms};
      return {std::move(out), terms};
    }
  }
  return {};
}

}  // namespace

std::vector<std::string> match_text_strings(std::string_view match) {
  std::vector<std::string> out;
  for (size_t i = 0; i < match.size(); ++i) {
    if (match[i] != '"') continue;
    std::string& text = out.emplace_back();
    // Copied a run at a time up to each quote: a doubled one is one quote of the text, a single
    // one ends it (`i` stays on it).
    for (++i; i < match.size();) {
      const size_t quote = std::min(match.find('"', i), match.size());
      text.append(match.substr(i, quote - i));
      i = quote;
      if (quote + 1 >= match.size() || match[quote + 1] != '"') break;
      text.push_back('"');
      i = quote + 2;
    }
  }
  return out;
}

TextQuery normalize_and(std::vector<TextQuery> items) {
  if (items.empty()) return TextQuery::empty();
  if (items.size() == 1) return std::move(items.front());
  return TextQuery::conj(std::move(items));
}

std::string debug_tree(const TextQuery& q) {
  using K = TextQuery::Kind;
  auto list = [&](std::string_view name) {
    std::string out(name);
    out += "[";
    for (size_t i = 0; i < q.children.size(); ++i) {
      if (i > 0) out += ", ";
      out += debug_tree(q.children[i]);
    }
    return out + "]";
  };
  switch (q.kind) {
    case K::Empty:
      return "Empty";
    case K::Term:
      return "Term(" + q.text + ")";
    case K::Phrase:
      return "Phrase(" + q.text + ")";
    case K::Not:
      return list("Not");
    case K::And:
      return list("And");
    case K::Or:
      return list("Or");
  }
  return {};
}

}  // namespace text_query
}  // namespace tarnel::query
