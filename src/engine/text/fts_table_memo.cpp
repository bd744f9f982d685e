#include "engine/text/fts_table_memo.h"

#include "schema/names.h"

namespace tarnel::engine {

std::string FtsTableMemo::table_name(const std::string& kind) {
  base::MutexLock lock(mu_);
  if (auto it = names_.find(kind); it != names_.end()) return it->second;
  if (names_.size() >= kMaxEntries) names_.clear();
  return names_.emplace(kind, schema::fts_kind_table_name(kind)).first->second;
}

std::optional<FtsTableInfo> FtsTableMemo::table_info(int64_t schema_version,
                                                     const std::string& table) {
  base::MutexLock lock(mu_);
  if (schema_version != schema_version_) return std::nullopt;
  auto it = tables_.find(table);
  if (it == tables_.end()) return std::nullopt;
  return it->second;
}

void FtsTableMemo::remember_table_info(int64_t schema_version, const std::string& table,
                                       FtsTableInfo info) {
  base::MutexLock lock(mu_);
  if (schema_version != schema_version_ || tables_.size() >= kMaxEntries) {
    tables_.clear();
    schema_version_ = schema_version;
  }
  tables_[table] = std::move(info);
}

}  // namespace tarnel::engine
