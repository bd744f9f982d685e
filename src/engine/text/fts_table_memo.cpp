#include "engine/text/fts_table_memo.h"

#include <algorithm>
#include <utility>

#include "engine/text/fts_table_shape.h"
#include "schema/names.h"

namespace tarnel::engine {

std::string FtsTableMemo::table_name(const std::string& kind) {
  base::MutexLock lock(mu_);
  if (auto it = names_.find(kind); it != names_.end()) return it->second;
  // When the map is full, the whole map is dropped instead of single entries being evicted;
  // max_names_ starts at kMinNames and grows only through table_names.
  if (names_.size() >= max_names_) names_.clear();
  return names_.emplace(kind, schema::fts_kind_table_name(kind)).first->second;
}

std::vector<std::string> FtsTableMemo::table_names(const std::vector<std::string>& kinds) {
  std::vector<std::string> out;
  out.reserve(kinds.size());
  base::MutexLock lock(mu_);
  // For a list of 5000 kinds the limit becomes at least 10000, so the whole list fits and a
  // repeated call over the same list finds every name already cached.
  max_names_ = std::max(max_names_, 2 * kinds.size());
  for (const std::string& kind : kinds) {
    auto it = names_.find(kind);
    if (it == names_.end()) {
      if (names_.size() >= max_names_) names_.clear();
      it = names_.emplace(kind, schema::fts_kind_table_name(kind)).first;
    }
    out.push_back(it->second);
  }
  return out;
}

base::SqlResult<std::shared_ptr<const FtsTables>> FtsTableMemo::tables(base::Db& db) {
  int64_t current = 0;
  {
    TARNEL_ASSIGN_OR_RETURN(stmt, db.prepare_cached("PRAGMA schema_version"));
    TARNEL_ASSIGN_OR_RETURN(found, stmt.step());
    if (found) current = stmt.column_int(0);
  }
  {
    base::MutexLock lock(mu_);
    // The shared snapshot is handed out, so callers keep it alive even after a later reread
    // replaces tables_.
    if (tables_ && tables_->schema_version == current) return tables_;
  }
  // Read without the lock: another search may read the same meanwhile, and the last one stays.
  auto read = std::make_shared<FtsTables>();
  read->schema_version = current;
  TARNEL_ASSIGN_OR_RETURN(tokenizers, projection::fts_table_tokenizers(db));
  read->tokenizers = std::move(tokenizers);
  base::MutexLock lock(mu_);
  tables_ = read;
  // Every cached column list belongs to the previous snapshot, so replacing the snapshot empties
  // the cache.
  columns_.clear();
  return std::shared_ptr<const FtsTables>(std::move(read));
}

base::SqlResult<std::vector<std::string>> FtsTableMemo::columns(base::Db& db,
                                                                const FtsTables& tables,
                                                                const std::string& table) {
  {
    base::MutexLock lock(mu_);
    // This is an identity check by address, so a caller holding an older snapshot skips the cache
    // and reads the columns fresh.
    if (tables_.get() == &tables) {
      if (auto it = columns_.find(table); it != columns_.end()) return it->second;
    }
  }
  TARNEL_ASSIGN_OR_RETURN(columns, projection::fts_table_text_columns(db, table));
  base::MutexLock lock(mu_);
  // The columns are stored only if the snapshot is still current, so a reread that happened during
  // the query is not mixed with columns from an older schema.
  if (tables_.get() == &tables) columns_[table] = columns;
  return columns;
}

base::SqlResult<std::optional<std::string>> kind_index_tokenizer(base::Db& db, FtsTableMemo& memo,
                                                                 const std::string& kind) {
  TARNEL_ASSIGN_OR_RETURN(tables, memo.tables(db));
  auto it = tables->tokenizers.find(memo.table_name(kind));
  // A missing entry means the kind has no virtual table at this schema version.
  if (it == tables->tokenizers.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

base::SqlResult<std::vector<KindTable>> kinds_with_tables(base::Db& db, FtsTableMemo& memo,
                                                          const FtsTables& tables) {
  TARNEL_ASSIGN_OR_RETURN(list, db.prepare_cached("SELECT kind FROM fts_property_schemas"));
  TARNEL_ASSIGN_OR_RETURN(kinds, list.collect_texts());
  // names[i] pairs with kinds[i]; kinds whose table is absent from the snapshot are left out.
  std::vector<std::string> names = memo.table_names(kinds);
  std::vector<KindTable> out;
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (tables.tokenizers.contains(names[i]))
      out.push_back({std::move(kinds[i]), std::move(names[i])});
  }
  return out;
}

}  // namespace tarnel::engine
