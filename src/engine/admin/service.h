// The administration service: the one object through which every administration operation of an
// engine runs. It holds no connection and no mutable state; each operation opens its own
// read-write connection (connect) and closes it when done, so any number of threads may use the
// service at once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/db.h"
#include "engine/error.h"
#include "engine/projection/rebuild_actor.h"
#include "engine/writer/actor.h"
#include "schema/bootstrap.h"

namespace tarnel::engine {

class AdminService {
 public:
  // The service of an open engine: the rebuild thread's client and a second reference to the
  // writer are held until the last AdminHandle goes, so the writer thread outlives the service.
  static AdminService new_with_engine(const std::string& database_path,
                                      schema::SharedSchemaManager schema,
                                      RebuildClient rebuild_client, SharedWriter writer);

  AdminService(AdminService&&) noexcept = default;
  AdminService& operator=(AdminService&&) noexcept = default;

  // A new read-write connection with sqlite-vec available and the schema brought up to date.
  // Fails with the open error (Sqlite) or the bootstrap error (Schema); nothing stays open then.
  EngineResult<base::Db> connect() const;

  const std::string& database_path() const { return database_path_; }
  const schema::SharedSchemaManager& schema_manager() const { return schema_; }
  const std::optional<RebuildClient>& rebuild_client() const { return rebuild_client_; }
  const SharedWriter& writer() const { return writer_; }

 private:
  AdminService(std::string path, schema::SharedSchemaManager schema,
               std::optional<RebuildClient> client, SharedWriter writer)
      : database_path_(std::move(path)),
        schema_(std::move(schema)),
        rebuild_client_(std::move(client)),
        writer_(std::move(writer)) {}

  std::string database_path_;
  schema::SharedSchemaManager schema_;
  std::optional<RebuildClient> rebuild_client_;
  SharedWriter writer_;  // null only in a service an engine did not build
};

// A shared handle to the engine's one AdminService; copies share the service, which is released
// with the last copy.
class AdminHandle {
 public:
  explicit AdminHandle(AdminService service)
      : service_(std::make_shared<const AdminService>(std::move(service))) {}
  const AdminService& service() const { return *service_; }
  const AdminService* operator->() const { return service_.get(); }

 private:
  std::shared_ptr<const AdminService> service_;
};

}  // namespace tarnel::engine
