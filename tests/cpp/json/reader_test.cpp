// The streaming reader: syntax errors with their exact texts and places, numbers, strings and the
// "any JSON value" kind. Every case reads a whole text; the expected outcome is the message as
// Python would quote it, or the value written back compactly.
#include "json/reader.h"

#include <gtest/gtest.h>

#include <string>

#include "json/record.h"

namespace tarnel::json {
namespace {

// The value written back, or the error's display text.
std::string outcome(std::string_view text) {
  // On success the value is written back compactly, so each expected string is either that text or
  // an error's display with its line and column.
  auto r = read<Value>(text);
  if (!r.ok()) return r.error().display();
  return write(r.value()).value();
}

struct ReaderCase {
  std::string text;
  std::string expected;
};

TEST(ReaderTest, SyntaxErrorsAndTheirPlaces) {
  const ReaderCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[tru e]", "expected ident at line 1 column 5"},
      {"@", "expected value at line 1 column 1"},
      {"[1,@]", "expected value at line 1 column 4"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({,})", "key must be a string at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1.5e400]", "number out of range at line 1 column 9"},
      {"1e99999999999", "number out of range at line 1 column 12"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"[\n1,\n2 3]", "expected `,` or `]` at line 3 column 3"},
      {"\r\n\t [1,\n  ]", "trailing comma at line 3 column 3"},
  };
  // Each mismatch prints its input, since one test holds many cases.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << "input: " << c.text;
}

TEST(ReaderTest, NestingIsLimitedTo128Levels) {
  // Brackets 128 deep read and write back unchanged; the 129th opening bracket, at column 129, is
  // refused.
  std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(outcome(ok), ok);
  EXPECT_EQ(outcome(std::string(129, '[') + std::string(129, ']')),
            "recursion limit exceeded at line 1 column 129");
  // Far deeper input fails at the same place instead of exhausting the stack.
  EXPECT_EQ(outcome(std::string(100000, '{')), "key must be a string at line 1 column 2");
  // The limit is checked at each opening, so 100000 brackets fail at the same 129th byte; 100000
  // braces fail sooner, at column 2, because the second brace is not a string key.
  EXPECT_EQ(outcome(std::string(100000, '[')), "recursion limit exceeded at line 1 column 129");
}

TEST(ReaderTest, NumbersKeepTheirKind) {
  // Integers that fit u64 or i64 keep integer form; written floats carry a fraction or exponent,
  // so 1E2 becomes 100.0; an exponent too large is an error, one too small rounds to zero keeping
  // its sign.
  const ReaderCase cases[] = {
      {"0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      // Beyond 64 bits, and -0, are floats.
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-9223372036854775809", "-9.223372036854776e18"},
      {"-0", "-0.0"},
      {"1.5", "1.5"},
      {"1E2", "100.0"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"0e99999999999", "0.0"},
      {"1e-99999999999", "0.0"},
      {"2.5e+3", "2500.0"},
      // Correctly rounded: the halfway case between two doubles rounds to even.
      {"9007199254740993.0", "9007199254740992.0"},
      {"0.1", "0.1"},
      {"1.7976931348623157e308", "1.7976931348623157e308"},
      {"4.9e-324", "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << "input: " << c.text;
}

TEST(ReaderTest, StringsAndEscapes) {
  const ReaderCase cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
      {R"("\u0041\u00e9\u20AC")", "\"A\xC3\xA9\xE2\x82\xAC\""},
      {R"("\uD834\uDD1E")", "\"\xF0\x9D\x84\x9E\""},
      {R"("\u0000")", R"("\u0000")"},
      {"\"caf\xC3\xA9 \x7F\"", "\"caf\xC3\xA9 \x7F\""},
      {R"("")", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << "input: " << c.text;
}

TEST(ReaderTest, AnyValueSortsKeysAndKeepsTheLastRepeat) {
  // Both objects' keys come out sorted, and "b" keeps its second value, the list.
  EXPECT_EQ(outcome(R"({"b":1,"a":{"z":true,"y":null},"b":[2,{"d":1,"c":2}]})"),
            R"({"a":{"y":null,"z":true},"b":[2,{"c":2,"d":1}]})");
}

// Counting bytes: the bracket is 1, the quote 2, the six letter bytes 3 to 8, the closing quote 9,
// the space 10, so x lands at column 11.
TEST(ReaderTest, PlacesCountBytesNotCharacters) {
  // Three two-byte letters before the error: the column counts their six bytes.
  EXPECT_EQ(outcome("[\"\xC3\xA9\xC3\xA9\xC3\xA9\" x]"), "expected `,` or `]` at line 1 column 11");
}

}  // namespace
}  // namespace tarnel::json
