// Text helpers: numbered parameter texts, the folder and file name of a path, and how messages
// quote texts by byte and by code point.
#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnel::base {
namespace {

TEST(StringsTest, NumberedPlaceholders) {
  struct Case {
    size_t first, last;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {2, 4, {"?2", "?3", "?4"}},
      {1, 1, {"?1"}},
      {5, 4, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(numbered_placeholders(c.first, c.last), c.want) << c.first << ".." << c.last;
}

TEST(StringsTest, FolderAndFileNameOfAPath) {
  struct Case {
    std::string path, folder, name;
  };
  const std::vector<Case> cases = {
      {"/srv/data/app.db", "/srv/data", "app.db"},
      {"data/app.db", "data", "app.db"},
      {"/app.db", "/", "app.db"},
      {"app.db", ".", "app.db"},
      {"/srv/", "/srv", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(folder_of(c.path), c.folder) << c.path;
    EXPECT_EQ(file_name_of(c.path), c.name) << c.path;
  }
}

TEST(StringsTest, QuotedForMessageByByteAndByCodePoint) {
  struct Case {
    std::string in;
    std::string bytes;
    std::string code_points;
  };
  const Case cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {std::string("n\nr\rt\t\0", 7), R"("n\nr\rt\t\0")", R"("n\nr\rt\t\0")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")", R"("\u{1}\u{1f}\u{7f}")"},
      {"\b\f", R"("\u{8}\u{c}")", R"("\u{8}\u{c}")"},
      // A C1 control is a control only to the code-point form; the byte form copies its bytes.
      {"\xC2\x85", "\"\xC2\x85\"", R"("\u{85}")"},
      {"caf\xC3\xA9 \xF0\x9D\x84\x9E", "\"caf\xC3\xA9 \xF0\x9D\x84\x9E\"",
       "\"caf\xC3\xA9 \xF0\x9D\x84\x9E\""},
      // Bytes that are not UTF-8: copied by the byte form, shown as \x{..} by the other.
      {"bad\xFF", "\"bad\xFF\"", R"("bad\x{ff}")"},
      {"\xE2\x82", "\"\xE2\x82\"", R"("\x{e2}\x{82}")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoted_for_message(c.in, QuoteUnit::kBytes), c.bytes) << c.in;
    EXPECT_EQ(quoted_for_message(c.in, QuoteUnit::kCodePoints), c.code_points) << c.in;
  }
}

}  // namespace
}  // namespace tarnel::base
