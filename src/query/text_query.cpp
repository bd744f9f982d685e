#include "query/text_query.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>

#include "base/strings.h"
#include "base/utf8.h"

namespace tarnel::query {
namespace {

bool is_blank(std::string_view s, size_t i, size_t& len) {
  const base::utf8::Char ch = base::utf8::decode_at(s, i);
  len = ch.len;
  return ch.valid && text_query::is_white_space(ch.cp);
}

struct Token {
  bool quoted;
  std::string text;
};

// Splits search text into words and quoted runs. A quote opens a run only when another quote
// follows somewhere later; otherwise it is an ordinary word character.
std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 0;
    if (is_blank(s, i, len)) {
      i += len;
      continue;
    }
    if (s[i] == '"') {
      const size_t close = s.find('"', i + 1);
      if (close != std::string_view::npos) {
        out.push_back({true, std::string(s.substr(i + 1, close - i - 1))});
        i = close + 1;
        continue;
      }
    }
    const size_t start = i;
    while (i < s.size() && !is_blank(s, i, len)) i += len;
    out.push_back({false, std::string(s.substr(start, i - start))});
  }
  return out;
}

bool is_word(const Token& t, std::string_view w) {
  return !t.quoted && t.text == w;
}

// Whether the item before a "NOT" lets it act as an operator: a phrase, an exclusion (so that
// "a NOT b NOT c" excludes both b and c), or a term that is not itself one of the operator words.
bool negatable_predecessor(const TextQuery& last) {
  if (last.kind == TextQuery::Kind::Phrase || last.kind == TextQuery::Kind::Not) return true;
  return last.kind == TextQuery::Kind::Term && last.text != "OR" && last.text != "AND" &&
         last.text != "NOT";
}

TextQuery item_of(const Token& t) {
  return t.quoted ? TextQuery::phrase(t.text) : TextQuery::term(t.text);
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
// text is its key; any other item is keyed by its rendered text.
struct RepeatKey {
  bool negated;
  bool quoted;
  std::string_view text;
  size_t index;
  auto rank() const { return std::tie(negated, quoted, text, index); }
};

// Which of the `n` items keyed by `keys` (in item order) repeat an earlier one. An item that
// repeats the one before it is marked at once, so that a text repeating one word a million times
// sorts nothing; the rest are found by sorting their keys, which takes far less time and memory
// than a hash set of a million distinct words.
std::vector<bool> repeated_items(std::vector<RepeatKey> keys, size_t n) {
  std::vector<bool> repeat(n, false);
  auto same = [](const RepeatKey& a, const RepeatKey& b) {
    return a.negated == b.negated && a.quoted == b.quoted && a.text == b.text;
  };
  size_t kept = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (kept > 0 && same(keys[kept - 1], keys[i])) {
      repeat[keys[i].index] = true;
    } else {
      keys[kept++] = keys[i];
    }
  }
  keys.resize(kept);
  std::sort(keys.begin(), keys.end(),
            [](const RepeatKey& a, const RepeatKey& b) { return a.rank() < b.rank(); });
  for (size_t i = 1; i < keys.size(); ++i) {
    if (same(keys[i - 1], keys[i])) repeat[keys[i].index] = true;
  }
  return repeat;
}

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace

TextQuery TextQuery::parse(std::string_view text) {
  // A NUL inside a phrase would reach FTS5 as well, so every NUL becomes a plain blank before
  // tokenizing; between words it then separates them like any other blank.
  std::string cleaned(text);
  for (char& c : cleaned) {
    if (c == '\0') c = ' ';
  }
  const std::vector<Token> tokens = tokenize(cleaned);

  std::vector<TextQuery> groups;
  std::vector<TextQuery> current;
  for (size_t i = 0; i < tokens.size();) {
    const Token& t = tokens[i];
    const Token* next = i + 1 < tokens.size() ? &tokens[i + 1] : nullptr;
    const bool next_is_operator = next && (is_word(*next, "OR") || is_word(*next, "NOT"));
    if (is_word(t, "OR")) {
      if (current.empty() || !next || next_is_operator) {
        current.push_back(TextQuery::term("OR"));
      } else {
        groups.push_back(text_query::normalize_and(std::move(current)));
        current.clear();
      }
      ++i;
      continue;
    }
    if (is_word(t, "NOT")) {
      if (!current.empty() && negatable_predecessor(current.back()) && next && !next_is_operator) {
        current.push_back(TextQuery::negate(item_of(*next)));
        i += 2;
      } else {
        current.push_back(TextQuery::term("NOT"));
        ++i;
      }
      continue;
    }
    current.push_back(item_of(t));
    ++i;
  }
  if (!current.empty()) groups.push_back(text_query::normalize_and(std::move(current)));

  if (groups.empty()) return TextQuery::empty();
  std::optional<TextQuery> kept = without_separator_word(
      groups.size() == 1 ? std::move(groups.front()) : TextQuery::disj(std::move(groups)));
  return kept ? std::move(*kept) : TextQuery::empty();
}

namespace text_query {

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

// `drop_repeats` leaves repeated items out; `grouped_lists` writes long lists in nested groups.
Rendered render_tree(const TextQuery& q, bool grouped, bool drop_repeats, bool with_text,
                     bool grouped_lists);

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

// `items` joined by `separator`, in nested groups when there are more than kMatchGroupSize.
// Groups are joined by `group_separator`: FTS5 accepts the implicit AND (a blank) only between
// phrases, so groups of an And need an explicit "AND". Where `worded` is given, every group holds
// an item it marks (when one of `items` is marked): a group start falling on unmarked items moves
// forward to the next marked one, so that a group of word-less items ("-", "...") never stands by
// itself beside an explicit AND, where it would match nothing.
std::string join_in_groups(const std::vector<std::string>& items, const std::vector<bool>* worded,
                           size_t begin, size_t end, std::string_view separator,
                           std::string_view group_separator) {
  const size_t count = end - begin;
  auto flat = [&] {
    std::string out;
    for (size_t i = begin; i < end; ++i) {
      if (i > begin) out += separator;
      out += items[i];
    }
    return out;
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
  std::string out;
  for (size_t g = 0; g + 1 < starts.size(); ++g) {
    if (g > 0) out += group_separator;
    const size_t first = starts[g];
    const size_t last = starts[g + 1];
    std::string inner = join_in_groups(items, worded, first, last, separator, group_separator);
    out += last - first == 1 ? inner : "(" + inner + ")";
  }
  return out;
}

}  // namespace

std::string render_search_match_fts5(const TextQuery& q) {
  return render_tree(q, false, true, true, true).text;
}

std::string render_unrepeated_match_fts5(const TextQuery& q) {
  return render_tree(q, false, false, true, true).text;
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
    rendered.push_back(
        render_search_match_fts5(negated ? nested.back().children.front() : nested.back()));
  }
  for (size_t i = 0; i < n; ++i) {
    if (nested_at[i] == SIZE_MAX) continue;
    const TextQuery& child = q.children[i];
    const bool negated = is_and && child.kind == K::Not && !child.children.empty();
    keys.push_back({negated, false, rendered[nested_at[i]], i});
  }
  // Item order, as repeated_items wants it (a repeat is the later one).
  if (!nested.empty()) {
    std::sort(keys.begin(), keys.end(),
              [](const RepeatKey& a, const RepeatKey& b) { return a.index < b.index; });
  }
  const std::vector<bool> repeat = repeated_items(std::move(keys), n);
  std::vector<TextQuery> kept;
  for (size_t i = 0; i < n; ++i) {
    if (repeat[i]) continue;
    kept.push_back(nested_at[i] == SIZE_MAX ? q.children[i] : std::move(nested[nested_at[i]]));
  }
  if (kept.size() == 1) return std::move(kept.front());
  return TextQuery{q.kind, {}, std::move(kept)};
}

size_t count_search_match_terms(const TextQuery& q) {
  return render_tree(q, false, true, false, true).terms;
}

std::string render_with_grouping(const TextQuery& q, bool grouped) {
  return render_tree(q, grouped, false, true, false).text;
}

namespace {

Rendered render_tree(const TextQuery& q, bool grouped, bool drop_repeats, bool with_text,
                     bool grouped_lists) {
  using K = TextQuery::Kind;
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
      Rendered child =
          render_tree(q.children.front(), true, drop_repeats, with_text, grouped_lists);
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
      std::vector<bool> negated(n, false);
      rendered.reserve(n);  // never reallocated: keys point into it
      keys.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        const TextQuery& child = q.children[i];
        negated[i] = is_and && child.kind == K::Not && !child.children.empty();
        const TextQuery& item = negated[i] ? child.children.front() : child;
        const bool quoted = item.kind == K::Term || item.kind == K::Phrase;
        // Any other item needs its text as its key, whether or not the text is wanted.
        const Rendered& r = rendered.emplace_back(
            render_tree(item, negated[i] || item.kind == nested, drop_repeats,
                        with_text || (drop_repeats && !quoted), grouped_lists));
        if (drop_repeats) {
          keys.push_back(
              {negated[i], quoted, quoted ? std::string_view(item.text) : r.text, keys.size()});
        }
      }
      const std::vector<bool> repeat = repeated_items(std::move(keys), n);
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
        if (!grouped_lists) return base::join(items, separator);
        return join_in_groups(items, marked, 0, items.size(), separator, group_separator);
      };
      std::string out =
          is_and ? join(parts[0], &worded, " ", " AND ") : join(parts[0], nullptr, " OR ", " OR ");
      if (!parts[1].empty()) {
        std::string excluded = join(parts[1], nullptr, " OR ", " OR ");
        if (parts[1].size() > 1) excluded = "(" + excluded + ")";
        if (parts[0].size() > 1) out = "(" + out + ")";
        out = parts[0].empty() ? "NOT " + excluded : out + " NOT " + excluded;
      }
      if (grouped && kept > 1) return {"(" + out + ")", terms};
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
    for (++i; i < match.size(); ++i) {
      if (match[i] == '"') {
        if (i + 1 < match.size() && match[i + 1] == '"') {
          text.push_back('"');
          ++i;
          continue;
        }
        break;
      }
      text.push_back(match[i]);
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
