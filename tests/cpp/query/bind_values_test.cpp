/*
 * Checks that bind_values binds each BindValue kind as its SQLite storage class on a prepared
 * statement, and that it refuses a value list whose length differs from the statement's parameter
 * count.
 */
#include "query/bind_values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnel::query {
namespace {

TEST(BindValuesTest, EachKindBindsAsItsSqliteTypeAndTheCountMustMatch) {
  auto db = base::Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.ok());
  // typeof and quote on each parameter expose both the storage class and the exact stored value in
  // one text column.
  auto st = db->prepare(
      "SELECT typeof(?1) || ':' || quote(?1), typeof(?2) || ':' || quote(?2), "
      "typeof(?3) || ':' || quote(?3), typeof(?4) || ':' || quote(?4)");
  ASSERT_TRUE(st.ok());
  // Booleans bind as integers 1 and 0, and the quote in "a'b" comes back doubled by quote().
  ASSERT_TRUE(bind_values(*st, {BindValue::text("a'b"), BindValue::integer(-3),
                                BindValue::boolean(true), BindValue::boolean(false)})
                  .ok());
  ASSERT_TRUE(st->step().value());
  const std::vector<std::string> expected = {"text:'a''b'", "integer:-3", "integer:1", "integer:0"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(st->column_text(i), expected[i]) << i;

  struct Case {
    std::vector<BindValue> values;
    std::string message;
  };
  // Both too few and too many values fail with SQLITE_RANGE and a message giving the count passed
  // and the count the statement needs.
  for (const Case& c : {Case{{BindValue::integer(1)},
                             "wrong number of parameters passed to query: got 1, needed 4"},
                        Case{std::vector<BindValue>(5, BindValue::integer(1)),
                             "wrong number of parameters passed to query: got 5, needed 4"}}) {
    // The statement was stepped above, so it is reset before binding again.
    st->reset();
    auto bound = bind_values(*st, c.values);
    ASSERT_FALSE(bound.ok());
    EXPECT_EQ(bound.error().code, SQLITE_RANGE);
    EXPECT_EQ(bound.error().message, c.message);
  }
}

}  // namespace
}  // namespace tarnel::query
