// What an administration call needs of an open database: where it is (each call opens a
// connection of its own), its schema manager, and the engine's writer when an engine built the
// context. Every subsystem's administration functions take one of these instead of a service
// object, so that none of them depends on the others to be reached.
#pragma once

#include <optional>
#include <string>

#include "base/db.h"
#include "engine/runtime/error.h"
#include "engine/runtime/locked_file.h"
#include "engine/runtime/writer_actor.h"
#include "schema/bootstrap.h"

namespace tarnel::engine {

struct AdminContext {
  std::string database_path;
  schema::SharedSchemaManager schema;
  SharedWriter writer;  // null only in a context an engine did not build
  // The file the engine locked, which every connection must reach; none in a context an engine
  // did not build.
  std::optional<LockedFile> locked_file;

  // A new read-write connection with the vector module loaded and the writer's pragmas set (the
  // engine's open has brought the schema up to date). Fails with Sqlite or Schema, or as
  // open_locked_connection when the name no longer leads to the locked file.
  EngineResult<base::Db> connect() const;
};

}  // namespace tarnel::engine
