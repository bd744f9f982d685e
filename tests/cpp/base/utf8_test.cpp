// UTF-8 decoding at the edges of well-formedness, lossy repair, encoding, and the letter/digit
// table.
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnel::base::utf8 {
namespace {

TEST(Utf8Test, DecodeAtTellsWellFormedFromIllFormed) {
  struct Case {
    std::string text;
    uint32_t cp;
    size_t len;
    bool valid;
  };
  const Case cases[] = {
      {"A", 'A', 1, true},
      {"\xC2\x80", 0x80, 2, true},
      {"\xDF\xBF", 0x7FF, 2, true},
      {"\xE0\xA0\x80", 0x800, 3, true},
      {"\xED\x9F\xBF", 0xD7FF, 3, true},
      {"\xEF\xBF\xBF", 0xFFFF, 3, true},
      {"\xF0\x90\x80\x80", 0x10000, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\xC0\x80", 0xC0, 1, false},          // overlong NUL
      {"\xE0\x9F\xBF", 0xE0, 1, false},      // overlong
      {"\xED\xA0\x80", 0xED, 1, false},      // surrogate
      {"\xF4\x90\x80\x80", 0xF4, 1, false},  // above U+10FFFF
      {"\xE2\x82", 0xE2, 1, false},          // cut short
      {"\x80", 0x80, 1, false},              // lone continuation byte
      {"\xFF", 0xFF, 1, false},
  };
  for (const Case& c : cases) {
    const Char ch = decode_at(c.text, 0);
    EXPECT_EQ(ch.cp, c.cp) << c.text;
    EXPECT_EQ(ch.len, c.len) << c.text;
    EXPECT_EQ(ch.valid, c.valid) << c.text;
    EXPECT_EQ(valid(c.text), c.valid) << c.text;
  }
}

// The bulk count reads what decode_at reads, a character at a time, wherever a character that
// is not ASCII stands against the eight-byte steps.
TEST(Utf8Test, CharacterCountIsDecodeAtsCount) {
  const std::string pieces[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x80",
                                "\xE2\x82", "\xFF",         "\xED\xA0\x80"};
  for (const std::string& piece : pieces) {
    for (size_t before = 0; before < 18; ++before) {
      for (size_t after : {size_t{0}, size_t{1}, size_t{7}, size_t{9}}) {
        const std::string text = std::string(before, 'a') + piece + std::string(after, 'b');
        size_t n = 0;
        for (size_t i = 0; i < text.size(); ++n) i += decode_at(text, i).len;
        EXPECT_EQ(character_count(text), n) << before << " " << after;
      }
    }
  }
  EXPECT_EQ(character_count(""), 0u);
  EXPECT_EQ(character_count(std::string(1 << 20, 'x')), size_t{1} << 20);
}

TEST(Utf8Test, LossyReplacesEachMaximalIllFormedSubpartOnce) {
  EXPECT_EQ(lossy("plain \xC3\xA9"), "plain \xC3\xA9");
  // A cut-short three-byte sequence is one subpart; the byte after it starts afresh.
  EXPECT_EQ(lossy("a\xE2\x82z"), "a\xEF\xBF\xBDz");
  // A surrogate's second byte is outside what its lead allows: three replacements.
  EXPECT_EQ(lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(lossy("\xFF\xFE"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8Test, AppendEncodesWhatDecodeReads) {
  for (uint32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string s;
    append(s, cp);
    const Char ch = decode_at(s, 0);
    EXPECT_TRUE(ch.valid) << cp;
    EXPECT_EQ(ch.cp, cp);
    EXPECT_EQ(ch.len, s.size());
  }
}

TEST(Utf8Test, LettersAndDigitsAcrossScripts) {
  for (uint32_t cp :
       {uint32_t{'0'}, uint32_t{'z'}, uint32_t{'Q'}, 0xE9u /* e acute */, 0x3B1u /* alpha */,
        0x663u /* Arabic 3 */, 0x4E2Du /* CJK */, 0x2160u /* Roman numeral one, Nl */,
        0xB2u /* No */, 0x20000u /* CJK extension B */}) {
    EXPECT_TRUE(is_letter_or_digit(cp)) << std::hex << cp;
  }
  for (uint32_t cp : {uint32_t{' '}, uint32_t{'_'}, uint32_t{'-'}, 0x7Fu, 0xA0u,
                      0xD7u /* multiplication sign */, 0x2014u, 0x1F600u /* emoji */, 0x10FFFFu}) {
    EXPECT_FALSE(is_letter_or_digit(cp)) << std::hex << cp;
  }
}

}  // namespace
}  // namespace tarnel::base::utf8
