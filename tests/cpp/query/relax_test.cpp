/*
 * Checks relax::derive_relaxed against a table of text queries, each paired with the relaxed query
 * and the degraded flag it must yield. The cases show that only a top-level AND whose children are
 * plain terms or phrases is turned into an OR. Empty and NOT children are skipped, and a text
 * repeated as a term or a phrase counts once. At most four distinct items are kept, and degraded
 * is set when a fifth is dropped.
 */
#include "query/relax.h"

#include <gtest/gtest.h>

namespace tarnel::query {
namespace {

using Q = TextQuery;

// No relaxed query comes out when a nested AND or OR appears anywhere among the children (even
// after the fifth), when fewer than two distinct items remain, or when the input is not an AND; in
// each of these cases degraded stays false.
TEST(RelaxTest, DerivesOnlyFromFlatConjunctions) {
  struct Case {
    std::string name;
    TextQuery input;
    std::optional<TextQuery> relaxed;
    bool degraded;
  };
  const std::vector<Case> cases = {
      {"two_terms", Q::conj({Q::term("a"), Q::phrase("b c")}),
       Q::disj({Q::term("a"), Q::phrase("b c")}), false},
      {"empty_and_not_skipped",
       Q::conj({Q::empty(), Q::term("a"), Q::negate(Q::term("x")), Q::term("b")}),
       Q::disj({Q::term("a"), Q::term("b")}), false},
      {"four_kept", Q::conj({Q::term("a"), Q::term("b"), Q::term("c"), Q::term("d")}),
       Q::disj({Q::term("a"), Q::term("b"), Q::term("c"), Q::term("d")}), false},
      {"fifth_dropped",
       Q::conj({Q::term("a"), Q::term("b"), Q::term("c"), Q::term("d"), Q::phrase("e")}),
       Q::disj({Q::term("a"), Q::term("b"), Q::term("c"), Q::term("d")}), true},
      // A repeat counts once (a term and a phrase of one text alike): the four are distinct.
      {"repeats_left_out_before_four",
       Q::conj({Q::term("a"), Q::term("a"), Q::phrase("a"), Q::term("a"), Q::term("b"),
                Q::term("c"), Q::term("b"), Q::term("d")}),
       Q::disj({Q::term("a"), Q::term("b"), Q::term("c"), Q::term("d")}), false},
      {"repeats_left_out_then_fifth_dropped",
       Q::conj(
           {Q::term("a"), Q::term("a"), Q::term("b"), Q::term("c"), Q::term("d"), Q::term("e")}),
       Q::disj({Q::term("a"), Q::term("b"), Q::term("c"), Q::term("d")}), true},
      {"one_word_repeated", Q::conj({Q::term("a"), Q::phrase("a"), Q::negate(Q::term("b"))}),
       std::nullopt, false},
      {"nested_or_stops",
       Q::conj({Q::term("a"), Q::term("b"), Q::disj({Q::term("c"), Q::term("d")})}), std::nullopt,
       false},
      {"nested_after_the_fifth_stops",
       Q::conj({Q::term("a"), Q::term("b"), Q::term("c"), Q::term("d"), Q::term("e"), Q::term("f"),
                Q::disj({Q::term("g"), Q::term("h")})}),
       std::nullopt, false},
      {"nested_and_stops",
       Q::conj({Q::term("a"), Q::conj({Q::term("c"), Q::term("d")}), Q::term("b")}), std::nullopt,
       false},
      {"one_item", Q::conj({Q::term("a"), Q::negate(Q::term("b"))}), std::nullopt, false},
      {"not_an_and", Q::disj({Q::term("a"), Q::term("b")}), std::nullopt, false},
      {"single_term", Q::term("a"), std::nullopt, false},
      {"empty", Q::empty(), std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relax::Relaxed r = relax::derive_relaxed(c.input);
    EXPECT_EQ(r.query, c.relaxed);
    // Degraded reports dropping, not relaxing: four distinct items relax with the flag still
    // false.
    EXPECT_EQ(r.degraded, c.degraded);
  }
}

}  // namespace
}  // namespace tarnel::query
