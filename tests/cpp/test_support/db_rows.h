// Reading a query's result as text, for tests that compare stored rows with expected ones.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/db.h"

namespace tarnel::test_support {

// Every row of `sql`, each row its columns' texts joined with "|" (NULL as "NULL"). A statement
// that fails to prepare or step is a test failure (non-fatal) and ends the list.
inline std::vector<std::string> rows(base::Db& db, const std::string& sql) {
  std::vector<std::string> out;
  auto st = db.prepare(sql);
  EXPECT_TRUE(st.ok()) << sql << ": " << (st.ok() ? "" : st.error().message);
  if (!st.ok()) return out;
  for (;;) {
    auto r = st->step();
    EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().message);
    if (!r.ok() || !*r) break;
    std::string line;
    for (int c = 0; c < st->column_count(); ++c) {
      if (c) line += "|";
      line += st->is_null(c) ? "NULL" : st->column_text(c);
    }
    out.push_back(line);
  }
  return out;
}

}  // namespace tarnel::test_support
