// What the searches remember about property FTS tables between calls, and the text subsystem's
// one answer to "what does kind K's index tokenize with, now": the tokenize= text of the kind's
// table as the reading connection's schema has it. Profiles say what the next table will be made
// with; the table says what a search meets.
//
// Every table's tokenizer is read in one read of the schema, kept while the database's schema
// version stays the same (creating or dropping a table changes it): SQLite keeps no index on the
// schema's names, so a read per kind scanned the whole schema once per kind, which at thousands
// of kinds cost seconds for each search over every kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/db.h"
#include "base/mutex.h"

namespace tarnel::engine {

// The property FTS tables of one schema version: each one's tokenize= text, lower-cased as
// projection::fts_table_tokenizer reads it, by table name.
struct FtsTables {
  int64_t schema_version = -1;
  std::unordered_map<std::string, std::string> tokenizers;
};

// A kind of fts_property_schemas and the name of its table.
struct KindTable {
  std::string kind;
  std::string table;
};

class FtsTableMemo {
 public:
  // schema::fts_kind_table_name(kind), remembered.
  std::string table_name(const std::string& kind) TARNEL_EXCLUDES(mu_);
  // The table names of `kinds`, in order. The memo keeps room for at least as many names as the
  // longest such list held, so a search over every kind finds them all again.
  std::vector<std::string> table_names(const std::vector<std::string>& kinds) TARNEL_EXCLUDES(mu_);

  // The tables under the schema version of `db`'s read transaction: the remembered ones, or, when
  // the version differs, all of them read again at once. Fails with the database error.
  base::SqlResult<std::shared_ptr<const FtsTables>> tables(base::Db& db) TARNEL_EXCLUDES(mu_);

  // The text columns of `table`, one of `tables` (projection::fts_table_text_columns), remembered
  // while `tables` is the memo's. Fails with the database error.
  base::SqlResult<std::vector<std::string>> columns(base::Db& db, const FtsTables& tables,
                                                    const std::string& table) TARNEL_EXCLUDES(mu_);

 private:
  // Below this many names the memo never clears; above it, names of kinds that no list held
  // (a caller searching an endless stream of made-up kinds) clear it whole.
  static constexpr size_t kMinNames = 4096;

  base::Mutex mu_;
  std::unordered_map<std::string, std::string> names_ TARNEL_GUARDED_BY(mu_);
  size_t max_names_ TARNEL_GUARDED_BY(mu_) = kMinNames;
  std::shared_ptr<const FtsTables> tables_ TARNEL_GUARDED_BY(mu_);
  // The columns of tables of tables_, cleared when it is replaced.
  std::unordered_map<std::string, std::vector<std::string>> columns_ TARNEL_GUARDED_BY(mu_);
};

// What kind `kind`'s property index tokenizes with now: its table's tokenize= text, lower-cased;
// nullopt when the kind has no table. Fails with the database error.
base::SqlResult<std::optional<std::string>> kind_index_tokenizer(base::Db& db, FtsTableMemo& memo,
                                                                 const std::string& kind);

// Each kind of fts_property_schemas, in the order the table returns them, whose table is one of
// `tables`, with that table's name. Fails with the database error.
base::SqlResult<std::vector<KindTable>> kinds_with_tables(base::Db& db, FtsTableMemo& memo,
                                                          const FtsTables& tables);

}  // namespace tarnel::engine
