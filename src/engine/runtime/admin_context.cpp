#include "engine/runtime/admin_context.h"

#include "engine/runtime/sqlite.h"

namespace tarnel::engine {

EngineResult<base::Db> AdminContext::connect() const {
  TARNEL_ASSIGN_OR_RETURN(db, open_connection_with_vec(database_path));
  auto report = schema->bootstrap(db);
  if (!report.ok()) return base::err(EngineError::schema(std::move(report).error()));
  return db;
}

}  // namespace tarnel::engine
