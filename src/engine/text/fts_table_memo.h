// What the searches remember about property FTS tables between calls: each kind's table name
// (a hash of the kind, computed once) and whether that table exists with which columns, kept
// while the database's schema version stays the same (creating or dropping a table changes it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"

namespace tarnel::engine {

// What a search needs to know of one property FTS table.
struct FtsTableInfo {
  bool exists = false;
  std::vector<std::string> columns;  // text columns in declared order, without node_logical_id
  std::string tokenizer;             // its tokenize= text, lower-cased (fts_table_tokenizer)
};

class FtsTableMemo {
 public:
  // schema::fts_kind_table_name(kind), remembered.
  std::string table_name(const std::string& kind) TARNEL_EXCLUDES(mu_);

  // The remembered answer for `table` under `schema_version`, if there is one.
  std::optional<FtsTableInfo> table_info(int64_t schema_version, const std::string& table)
      TARNEL_EXCLUDES(mu_);
  void remember_table_info(int64_t schema_version, const std::string& table, FtsTableInfo info)
      TARNEL_EXCLUDES(mu_);

 private:
  // Each map is cleared whole when it reaches this size: kinds are few, so it bounds nothing
  // that matters in practice, only a caller searching an endless stream of made-up kinds.
  static constexpr size_t kMaxEntries = 4096;

  base::Mutex mu_;
  std::unordered_map<std::string, std::string> names_ TARNEL_GUARDED_BY(mu_);
  int64_t schema_version_ TARNEL_GUARDED_BY(mu_) = -1;
  std::unordered_map<std::string, FtsTableInfo> tables_ TARNEL_GUARDED_BY(mu_);
};

}  // namespace tarnel::engine
