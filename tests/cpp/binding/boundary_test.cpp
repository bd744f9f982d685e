// The boundary helpers: size limits checked on byte length before any reading, argument reading
// with each method's failure text, and result encoding failures.
#include "binding/boundary.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarnel::binding {
namespace {

// A two-field record used as the target for reading and writing. json_record declares label as
// required and note as nullable, so a missing label fails to read and an empty note is written as
// JSON null.
struct Request {
  std::string label;
  std::optional<std::string> note;
  static constexpr auto json_record() {
    return json::record("Request", json::required("label", &Request::label),
                        json::nullable("note", &Request::note));
  }
};

// Every named limit is probed at one byte under, exactly at, and one byte over its maximum, so an
// off-by-one in the comparison shows for whichever limit it affects.
TEST(BoundaryTest, SizeLimitsPassAtTheLimitAndFailOneByteOver) {
  const JsonSizeLimit limits[] = {kWriteRequestLimit,
                                  kAstLimit,
                                  kTouchRequestLimit,
                                  kProvenancePurgeOptionsLimit,
                                  kOperationalReadLimit,
                                  kVectorRegenerationConfigLimit,
                                  kOperationalCollectionLimit,
                                  kFilterFieldsLimit,
                                  kValidationLimit,
                                  kSecondaryIndexesLimit};
  for (const auto& limit : limits) {
    // This overload takes a length rather than text, so no buffer of the limit's size has to be
    // built.
    EXPECT_TRUE(check_json_size(limit.max_bytes - 1, limit.max_bytes, limit.label).ok());
    EXPECT_TRUE(check_json_size(limit.max_bytes, limit.max_bytes, limit.label).ok());
    auto over = check_json_size(limit.max_bytes + 1, limit.max_bytes, limit.label);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().kind, BindingErrorKind::ValueError);
    // The failure text is built from the limit's own label and byte count, which is why the loop
    // can rebuild it for every limit.
    EXPECT_EQ(over.error().message, std::string(limit.label) + " JSON exceeds maximum size of " +
                                        std::to_string(limit.max_bytes) + " bytes");
  }
  // Two sizes are pinned as plain numbers, each tested one byte over: the AST limit is 16777216
  // bytes and the write request limit is 67108864.
  EXPECT_EQ(check_json_size(16777217, kAstLimit.max_bytes, kAstLimit.label).error().message,
            "AST JSON exceeds maximum size of 16777216 bytes");
  EXPECT_EQ(check_json_size(67108865, kWriteRequestLimit.max_bytes, kWriteRequestLimit.label)
                .error()
                .message,
            "write request JSON exceeds maximum size of 67108864 bytes");
}

TEST(BoundaryTest, LengthIsCountedInUtf8BytesAndTheTextIsNotRead) {
  // 600,000 two-byte characters: fewer characters than the limit, more bytes.
  std::string wide;
  // Each pass appends the two UTF-8 bytes of one character. That gives 1,200,000 bytes, over the
  // 1048576-byte limit, while the 600,000 characters stay under it.
  for (int i = 0; i < 600000; ++i) wide += "\xC3\xA9";
  // This overload takes the text itself; its length is std::string::size, which counts bytes.
  auto r = check_json_size(wide, kOperationalCollectionLimit);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "operational collection JSON exceeds maximum size of 1048576 bytes");

  // An oversized argument is refused by size even though it is not JSON at all.
  std::string garbage(kTouchRequestLimit.max_bytes + 1, '@');
  // The size check comes before reading, so the reply names the size limit rather than a parse
  // error, even though the text is 1048577 '@' characters.
  auto read = read_json_argument<Request>(garbage, kTouchRequestLimit, kInvalidTouchRequestJson);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message,
            "last_access touch request JSON exceeds maximum size of 1048576 bytes");

  // Exactly at the limit it is read.
  std::string at_limit =
      "{\"label\":\"" + std::string(kTouchRequestLimit.max_bytes - 12, 'x') + "\"}";
  // The wrapper {"label":""} is 10 + 2 = 12 bytes, so max_bytes - 12 'x' characters fill the text
  // to exactly 1048576 bytes; this assertion guards that arithmetic.
  ASSERT_EQ(at_limit.size(), kTouchRequestLimit.max_bytes);
  auto ok = read_json_argument<Request>(at_limit, kTouchRequestLimit, kInvalidTouchRequestJson);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value().label.size(), kTouchRequestLimit.max_bytes - 12);
}

// Each expected message is the prefix constant, a colon, then the reader's own message with its
// line and column. For example, in {"label":"a"} [] the object ends at column 13 and the stray [
// sits at column 15.
TEST(BoundaryTest, ArgumentsThatDoNotReadQuoteTheReaderWithItsPlace) {
  struct Case {
    std::string text;
    std::string_view prefix;
    std::string message;
  } cases[] = {
      {"{}", kInvalidWriteRequestJson,
       "invalid write request JSON: missing field `label` at line 1 column 2"},
      {"", kInvalidQueryAstJson,
       "invalid query AST JSON: EOF while parsing a value at line 1 column 0"},
      {"{\"label\":\"a\"} []", kAdminRequestParse,
       "admin request parse: trailing characters at line 1 column 15"},
      {"{\"label\":1}", kSearchRequestParse,
       "search request parse: invalid type: integer `1`, expected a string at line 1 column 10"},
  };
  for (const auto& c : cases) {
    // This form passes no size limit, only the failure prefix.
    auto r = read_json_argument<Request>(c.text, c.prefix);
    // ASSERT stops at the first text that wrongly reads, and prints that text.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind, BindingErrorKind::ValueError);
    EXPECT_EQ(r.error().message, c.message);
  }
  // A bare vector reads the same way. ["$.a",null puts the second element's null at columns 8 to
  // 11, and the error reports column 11 along with the element type it expected.
  auto paths =
      read_json_argument<std::vector<std::string>>("[\"$.a\",null]", kInvalidPropertyPathsJson);
  ASSERT_FALSE(paths.ok());
  EXPECT_EQ(
      paths.error().message,
      "invalid property paths JSON: invalid type: null, expected a string at line 1 column 11");
}

TEST(BoundaryTest, EncodingFailsCleanlyOnTextThatIsNotUtf8) {
  // \xC3\xA9 is a valid two-byte sequence, so it is written out as it stands, and the empty note
  // becomes null.
  Request good{"caf\xC3\xA9", std::nullopt};
  auto ok = encode_json(good);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), "{\"label\":\"caf\xC3\xA9\",\"note\":null}");

  // SQLite TEXT may hold bytes that are not UTF-8; they must not reach Python.
  Request bad{"ok", std::string("\xC3(", 2)};
  auto r = encode_json(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, BindingErrorKind::ValueError);
  EXPECT_EQ(r.error().message, "failed to serialize payload: text is not valid UTF-8");

  // The same writer failure is mapped two more ways. Each prefix names which response failed, and
  // both give BridgeError rather than the ValueError that encode_json returns.
  auto written = json::write(bad);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(search_serialize_failure(written.error()).kind, BindingErrorKind::BridgeError);
  EXPECT_EQ(search_serialize_failure(written.error()).message,
            "search response serialize: text is not valid UTF-8");
  EXPECT_EQ(admin_serialize_failure(written.error()).kind, BindingErrorKind::BridgeError);
  EXPECT_EQ(admin_serialize_failure(written.error()).message,
            "admin response serialize: text is not valid UTF-8");
}

}  // namespace
}  // namespace tarnel::binding
