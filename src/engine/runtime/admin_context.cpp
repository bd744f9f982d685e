#include "engine/runtime/admin_context.h"

#include "engine/runtime/sqlite.h"

namespace tarnel::engine {

EngineResult<base::Db> AdminContext::connect() const {
  TARNEL_ASSIGN_OR_RETURN(db, open_engine_connection(database_path, locked_file, true));
  auto ready = schema->initialize_writer_connection(db);
  if (!ready.ok()) return base::err(EngineError::schema(std::move(ready).error()));
  return db;
}

}  // namespace tarnel::engine
