#include "base/result.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

namespace tarnel::base {
namespace {

// Where asserts are off (a user's build, and the test tree, which compiles the engine the same
// way), reading the wrong side of a Result must still fail loudly instead of reading it.
TEST(ResultTest, ReadingTheWrongSideThrowsWhereAssertsAreOff) {
#ifndef NDEBUG
  GTEST_SKIP() << "asserts are on: a wrong-side read stops at the assert";
#else
  Result<int, std::string> value = 7;
  Result<int, std::string> error = err(std::string("bad"));
  Result<void, std::string> done;
  const Result<void, std::string>& done_const = done;

  EXPECT_THROW((void)value.error(), std::bad_variant_access);
  EXPECT_THROW((void)error.value(), std::bad_variant_access);
  EXPECT_THROW((void)std::move(error).value(), std::bad_variant_access);
  EXPECT_THROW((void)done.error(), std::bad_optional_access);
  EXPECT_THROW((void)done_const.error(), std::bad_optional_access);
  EXPECT_THROW((void)std::move(done).error(), std::bad_optional_access);
#endif
}

}  // namespace
}  // namespace tarnel::base
