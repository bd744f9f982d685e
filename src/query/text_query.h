// Search text as users type it, parsed into a small tree and rendered as an FTS5 MATCH
// expression. Every term and phrase is rendered as an FTS5 string in double quotes, so the only
// operators FTS5 ever sees are the implicit AND (a blank), OR, NOT and parentheses that this
// grammar produces; nothing a user types can reach FTS5 as syntax.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel::query {

// Placed between recursively extracted property leaves (and between a node's scalar and
// recursive text) in the stored property full-text rows, so that a phrase never matches across
// two leaves. It is the engine's, not the node's: a blank, nine distinct private-use characters
// (U+E6F3 U+E1B8 U+F2C5 U+E94D U+F61A U+EB07 U+E42E U+F0D9 U+E7B2) and a blank. No case folding
// or diacritic removal changes them, a word tokenizer keeps the run as one word, and no ordinary
// text holds three of them in this order, so only a search text that itself holds them can meet
// the separator on a trigram table. Its length (29 bytes) is part of every stored position map.
// Parsing leaves out every word of a search text that could only match it (TextQuery::parse),
// and property snippets show a blank in its place.
inline constexpr std::string_view kLeafSeparator =
    " "
    "\xee\x9b\xb3\xee\x86\xb8\xef\x8b\x85"
    "\xee\xa5\x8d\xef\x98\x9a\xee\xac\x87"
    "\xee\x90\xae\xef\x83\x99\xee\x9e\xb2"
    " ";
static_assert(kLeafSeparator.size() == 29);
inline constexpr std::string_view kLeafSeparatorWord =
    kLeafSeparator.substr(1, kLeafSeparator.size() - 2);

// One node of a parsed text query. `text` is the payload of Term and Phrase; `children` holds the
// one child of Not and the items of And and Or. Copies are deep.
struct TextQuery {
  enum class Kind { Empty, Term, Phrase, Not, And, Or };

  Kind kind = Kind::Empty;
  std::string text;
  std::vector<TextQuery> children;

  static TextQuery empty() { return TextQuery{}; }
  static TextQuery term(std::string t) { return TextQuery{Kind::Term, std::move(t), {}}; }
  static TextQuery phrase(std::string t) { return TextQuery{Kind::Phrase, std::move(t), {}}; }
  static TextQuery negate(TextQuery child) { return TextQuery{Kind::Not, {}, {std::move(child)}}; }
  static TextQuery conj(std::vector<TextQuery> items) {
    return TextQuery{Kind::And, {}, std::move(items)};
  }
  static TextQuery disj(std::vector<TextQuery> items) {
    return TextQuery{Kind::Or, {}, std::move(items)};
  }

  // Parses search text; never fails. Blanks are Unicode White_Space plus U+0000 (so a NUL never
  // reaches FTS5); a pair of double quotes makes a phrase; "OR" and "NOT" in capitals are
  // operators where the grammar allows and plain words elsewhere; neighbouring items are ANDed.
  // A NOT excludes the one item after it, and only that one: "a NOT b c NOT d" is a AND c, with
  // neither b nor d.
  // Bytes that are not valid UTF-8 are kept as ordinary word characters. A term or phrase holding
  // the leaf separator word matches nothing: an And holding one becomes nothing, an Or and a NOT
  // leave it out, and a query of nothing else is Empty. An And that the leaf separator leaves
  // alone of the text's alternatives stays an Or's only item, so that a text with an OR at its
  // top reads as one (relax::derive_relaxed gives it no relaxed form).
  static TextQuery parse(std::string_view text);

  bool operator==(const TextQuery&) const = default;
};

namespace text_query {

// without_repeats(TextQuery::parse(text)), with the repeats left out as the text is read: the
// tree never holds them, so a text repeating a few words to megabytes costs one pass over it.
TextQuery parse_without_repeats(std::string_view text);

// The FTS5 MATCH text of a query: render_with_grouping(q, false).
std::string render_text_query_fts5(const TextQuery& q);

// The MATCH text every full-text search runs, whether it comes from a search request or from a
// query's text_search step: as render_text_query_fts5, but an item of an And or Or that renders
// exactly like an earlier item of the same And or Or (both negated, or neither) is left out.
// Such a repeat matches the same rows, and FTS5's ranking and snippet functions cost the square
// of the number of phrases that match one place, so a text repeating one word thousands of times
// would run for minutes. An And or Or of more than 64 items is written in nested groups of
// parentheses, which FTS5 parses in far less time and merges back into the same flat expression;
// each group of an And holds an item with a letter or digit where the And has one, since a group
// of word-less phrases ("-", "...") matches nothing on a word index. A query without repeats and
// with at most 64 items per And or Or renders exactly as render_text_query_fts5.
std::string render_search_match_dropping_repeats(const TextQuery& q);

// The MATCH text as render_search_match_dropping_repeats writes it, but with every item written,
// a repeat included: for a query that has none (what without_repeats returns) it is the same
// text, without the work of looking for them again.
std::string render_search_match_keeping_repeats(const TextQuery& q);

// `q` with the repeats that render_search_match_dropping_repeats leaves out left out of the tree
// as well: an
// item of an And or Or that reads exactly like an earlier item of the same And or Or (both
// negated, or neither; a term and a phrase of the same text alike) matches the same rows. What
// evaluates a query on each row it finds (a row check) takes this form, so that a text repeating
// one word thousands of times costs each row one look for it.
TextQuery without_repeats(const TextQuery& q);

// The number of search terms render_search_match_dropping_repeats(q) writes, found without
// writing the
// text: each word FTS5 looks up, that is each run of ASCII letters and digits and bytes outside
// ASCII in a term or phrase (so each word of a phrase and each part of a term joined by
// punctuation, as in "a-b", counts), and at least one for every term and phrase. A negated one
// counts, a repeat left out does not. An estimate that needs no tokenizer: it is the default
// tokenizer's count for ASCII text, but takes every character outside ASCII for a letter, so words
// joined by other punctuation count as one; a search counts its MATCH text again with each index's
// own tokenizer before it runs (engine/text/search_tokens.h).
size_t count_search_match_terms(const TextQuery& q);

// The strings of a MATCH text rendered above, in order, each with its doubled quotes made single:
// the texts FTS5 hands its tokenizer (each term's and phrase's text). Operators and parentheses
// are skipped; an unclosed string runs to the end.
std::vector<std::string> match_text_strings(std::string_view match);

// Renders `q`; `grouped` asks for parentheses around an And or Or of more than one child. An And
// with negated items renders its other items first and the negated ones after a single NOT, joined
// by OR: "report NOT memo budget" is `("report" "budget") NOT "memo"`, which FTS5 reads as the
// parsed tree means it (in place, FTS5 would give the NOT every item after it).
std::string render_with_grouping(const TextQuery& q, bool grouped);

// No items give Empty, one gives that item, more give an And of the items in order.
TextQuery normalize_and(std::vector<TextQuery> items);

// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool is_white_space(uint32_t cp);

// True when `s` holds nothing but White_Space (the empty text included).
bool is_white_space_only(std::string_view s);

// A readable tree for test failures and diagnostics, e.g. And[Term("a"), Not[Phrase("b c")]].
std::string debug_tree(const TextQuery& q);

}  // namespace text_query
}  // namespace tarnel::query
