// The compact writer: string escaping, float forms that read back exactly, invalid UTF-8 refused
// cleanly (or copied in the byte form), and records written with their fields in order.
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/utf8.h"
#include "fixture_records.h"
#include "json/number.h"
#include "json/record.h"

namespace tarnel::json::testing {
namespace {

std::string written(std::string_view s) {
  std::string out;
  Writer w(out);
  w.string(s);
  return w.failed() ? "error: " + w.error().display() : out;
}

TEST(WriterTest, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nbreak", R"("line\nbreak")"},
      {std::string("\b\f\n\r\t", 5), R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/ \x7f", "\"/ \x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E\""},
      // Long enough for the wide scan, with the escape past the first block.
      {"0123456789abcdefghij\"klmnop", R"("0123456789abcdefghij\"klmnop")"},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.in), c.out) << c.in;
}

TEST(WriterTest, InvalidUtf8FailsCleanly) {
  const std::string bad[] = {
      "\xFF",                        // never a UTF-8 byte
      "ok \x80",                     // a lone continuation byte
      "\xC0\x80",                    // an overlong NUL
      "\xE0\x80\xAF",                // an overlong slash
      "\xED\xA0\x80",                // an encoded surrogate
      "\xF4\x90\x80\x80",            // above U+10FFFF
      "\xE2\x82",                    // cut short
      "long ascii prefix here\xC3",  // cut short after the wide scan
  };
  for (const auto& s : bad) {
    EXPECT_EQ(written(s), "error: text is not valid UTF-8") << s;
    EXPECT_FALSE(base::utf8::valid(s));
  }
  Node node;
  node.properties = "{\"a\":\"\xFF\"}";
  auto r = write(node);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ErrorCode::InvalidUtf8);
  EXPECT_EQ(r.error().display(), "text is not valid UTF-8");
}

TEST(WriterTest, StringBytesEscapesAsStringAndCopiesWhatIsNotUtf8) {
  auto bytes = [](std::string_view s) {
    std::string out;
    Writer w(out);
    w.string_bytes(s);
    EXPECT_FALSE(w.failed()) << s;
    return out;
  };
  const std::string valid[] = {"a\"b\\c", std::string("\b\f\n\r\t\x00\x01\x1f\x7f/", 10),
                               "caf\xC3\xA9 \xF0\x9D\x84\x9E", "0123456789abcdefghij\"klmnop"};
  for (const std::string& s : valid) EXPECT_EQ(bytes(s), written(s)) << s;
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"\xFF", "\"\xFF\""},
      {"ok \x80\"", "\"ok \x80\\\"\""},
      {"\xC0\x80\n", "\"\xC0\x80\\n\""},
      {"\xE2\x82", "\"\xE2\x82\""},
      {"\xC3\xA9\xED\xA0\x80\xC3\xA9", "\"\xC3\xA9\xED\xA0\x80\xC3\xA9\""},
      {"long ascii prefix here\xC3", "\"long ascii prefix here\xC3\""},
  };
  for (const auto& c : cases) EXPECT_EQ(bytes(c.in), c.out) << c.in;
}

TEST(WriterTest, FloatForms) {
  struct Case {
    double in;
    std::string out;
  } cases[] = {
      {1.0, "1.0"},
      {0.5, "0.5"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e300, "1.5e300"},
      {1e-4, "0.0001"},
      {1.5e-5, "0.000015"},
      {1e-7, "1e-7"},
      {-2.5e-8, "-2.5e-8"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    Writer w(out);
    w.f64(c.in);
    EXPECT_EQ(out, c.out);
  }
  std::string out;
  Writer w(out);
  w.f32(0.1f);
  EXPECT_EQ(out, "0.1");
}

// Every finite double written is read back to the same bits by a correctly rounding reader (as
// Python's float() is), and always has a fraction or an exponent so it stays a float.
TEST(WriterTest, FloatsRoundTripExactly) {
  std::mt19937_64 rng(20261214);
  for (int i = 0; i < 200000; ++i) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    std::string text = f64_text(d);
    ASSERT_TRUE(text.find_first_of(".e") != std::string::npos) << text;
    double back = std::strtod(text.c_str(), nullptr);
    uint64_t back_bits;
    std::memcpy(&back_bits, &back, sizeof back);
    ASSERT_EQ(back_bits, bits) << text;
    // And our own reader agrees.
    auto v = read<Value>(text);
    ASSERT_TRUE(v.ok()) << text;
    ASSERT_EQ(std::memcmp(&back, &d, sizeof d), 0);
    double mine = v.value().as_f64();
    ASSERT_EQ(std::memcmp(&mine, &d, sizeof d), 0) << text;
  }
}

TEST(WriterTest, RecordsWriteEveryFieldInOrder) {
  Node node;
  node.row_id = "r";
  node.logical_id = "l";
  node.kind = "k";
  node.properties = "{\"title\":\"caf\xC3\xA9\"}";
  node.chunk_policy = Policy::Replace;
  EXPECT_EQ(
      write(node).value(),
      R"({"row_id":"r","logical_id":"l","kind":"k","properties":"{\"title\":\")"
      "caf\xC3\xA9"
      R"(\"}","source_ref":null,"upsert":false,"chunk_policy":"replace","content_ref":null})");

  OperationalWrite op{DeleteWrite{"c", "k", std::nullopt}};
  EXPECT_EQ(write(op).value(),
            R"({"type":"delete","collection":"c","record_key":"k","source_ref":null})");
  Step step{NoFields{}};
  EXPECT_EQ(write(step).value(), R"({"type":"filter_content_ref_not_null"})");

  Numbers n;
  n.f64 = std::nan("");
  n.i64 = -5;
  EXPECT_EQ(
      write(n).value(),
      R"({"u32":0,"u64":0,"i64":-5,"f64":null,"flag":false,"max_tokens":512,"separator":" "})");

  // A value built in code is written with sorted keys like one read from text.
  Value v = Value::object_in_order(
      {{"b", Value::u64(1)}, {"a", Value::string("x")}, {"b", Value::u64(2)}});
  EXPECT_EQ(write(v).value(), R"({"a":"x","b":2})");
}

// Keys left out when empty, keys chosen at run time, arrays of mixed elements, and the byte form.
struct Sparse {
  std::optional<std::string> note;
  std::vector<std::string> tags;
  std::optional<int64_t> count;
  static constexpr auto json_record() {
    return record("Sparse", omitted_if_empty("note", &Sparse::note),
                  omitted_if_empty("tags", &Sparse::tags),
                  omitted_if_empty("count", &Sparse::count));
  }
};

TEST(WriterTest, FieldsLeftOutWhenEmptyMapsAndTuples) {
  struct Case {
    Sparse in;
    std::string out;
  } cases[] = {
      {{}, "{}"},
      {{std::nullopt, {}, 0}, R"({"count":0})"},
      {{"", {""}, std::nullopt}, R"({"note":"","tags":[""]})"},
      {{std::nullopt, {"a"}, -3}, R"({"tags":["a"],"count":-3})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write(c.in).value(), c.out);

  const std::map<std::string, std::optional<double>> scores = {
      {"z", 1.0}, {"a\"\n\xC3\xA9", 0.1}, {"", std::nullopt}};
  EXPECT_EQ(write(scores).value(), "{\"\":null,\"a\\\"\\n\xC3\xA9\":0.1,\"z\":1.0}");
  EXPECT_EQ(write(std::map<std::string, int>{}).value(), "{}");

  const std::vector<std::tuple<uint64_t, int64_t, std::string_view>> rows = {{0, -1, "a\tb"},
                                                                             {UINT64_MAX, 7, ""}};
  EXPECT_EQ(write(rows).value(), R"([[0,-1,"a\tb"],[18446744073709551615,7,""]])");
  EXPECT_EQ(write(std::vector<std::tuple<std::string>>{}).value(), "[]");

  // Read back, an empty field is absent (or null) like a defaulted one.
  auto back = read<Sparse>(R"({"note":null,"count":2})");
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->note.has_value());
  EXPECT_EQ(back->count, 2);
  EXPECT_TRUE(back->tags.empty());
}

// Types written through their JSON form: a bare number for a wrapped one, a record for one whose
// fields are laid out otherwise; read back through the same form.
struct Wrapped {
  uint64_t value = 0;
  using JsonForm = uint64_t;
  static Wrapped from_json(uint64_t v) { return {v}; }
  uint64_t to_json() const { return value; }
};

struct Span {
  uint64_t start = 0;
  uint64_t end = 0;
  static constexpr auto json_record() {
    return record("Span", required("start", &Span::start), required("end", &Span::end));
  }
};

struct Spanned {
  std::vector<Wrapped> ids;
  Span span;
  static constexpr auto json_record() {
    return record("Spanned", required("ids", &Spanned::ids), required("span", &Spanned::span));
  }
};

struct Flat {
  Wrapped id;
  uint64_t start = 0;
  uint64_t end = 0;
  using JsonForm = Spanned;
  static Flat from_json(Spanned&& form) { return {form.ids.at(0), form.span.start, form.span.end}; }
  Spanned to_json() const { return {{id}, {start, end}}; }
};

TEST(WriterTest, TypesShapedUnlikeTheirJsonAreWrittenThroughTheirForm) {
  EXPECT_EQ(write(std::vector<Wrapped>{{0}, {UINT64_MAX}}).value(), "[0,18446744073709551615]");
  const Flat flat{{7}, 1, 2};
  EXPECT_EQ(write(flat).value(), R"({"ids":[7],"span":{"start":1,"end":2}})");
  auto back = read<Flat>(write(flat).value());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->id.value, 7u);
  EXPECT_EQ(back->end, 2u);
  EXPECT_EQ(read<Flat>(R"({"ids":[-1]})").error().display(),
            "invalid value: integer `-1`, expected u64 at line 1 column 10");
}

TEST(WriterTest, ByteFormCopiesWhatIsNotUtf8AndTheTextFormRefusesIt) {
  const std::map<std::string_view, std::string_view> columns = {{"k\xFF", "v\"\xC3"}};
  EXPECT_EQ(write_bytes(columns), "{\"k\xFF\":\"v\\\"\xC3\"}");
  EXPECT_EQ(write(columns).error().code, ErrorCode::InvalidUtf8);
  Sparse s;
  s.tags = {"ok", "\xE2\x82"};
  EXPECT_EQ(write_bytes(s), "{\"tags\":[\"ok\",\"\xE2\x82\"]}");
  EXPECT_EQ(write(s).error().code, ErrorCode::InvalidUtf8);
}

}  // namespace
}  // namespace tarnel::json::testing
