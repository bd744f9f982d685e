// The ordered list of schema migrations. A file's schema version is the number of the highest
// migration it records; the engine's version is the length of this list.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/db.h"

namespace tarnel::schema {

struct Migration {
  uint32_t version;              // 1-based, equal to the entry's position in the list
  std::string_view description;  // written into tarnel_schema_migrations as it stands
  std::string_view sql;          // one batch; empty for the migrations done by code
};

// All migrations, in the order they apply (versions 1 to 26).
std::span<const Migration> migrations();

// Applies one migration's changes on `db`, inside the transaction the caller holds; does not
// record it. The column-repair versions (4, 5, 6, 8, 10, 11, 12, 14, 22) add their columns only
// when missing, so a file that already has them is not refused for a duplicate column; 16, 21,
// 24 and 26 run their procedures; every other version executes its SQL batch. Returns the first
// failing statement's error and leaves the rollback to the caller.
base::SqlStatus apply_migration(base::Db& db, const Migration& migration);

}  // namespace tarnel::schema
