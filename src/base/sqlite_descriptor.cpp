#include "base/sqlite_descriptor.h"

#include <fcntl.h>

namespace tarnel::base {

namespace {

// The leading fields of the unix layer's file record in the SQLite this module compiles in
// (third_party/sqlite): its methods, its VFS, its record of the file's locks, then the
// descriptor. SQLite offers no call that tells the descriptor; the VFS field is compared with
// the default VFS before the descriptor is read, so a file of another kind is never misread.
struct UnixFileHead {
  const sqlite3_io_methods* methods;
  sqlite3_vfs* vfs;
  void* inode;
  int descriptor;
};

}  // namespace

std::optional<int> sqlite_database_descriptor(sqlite3* db, const char* schema) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, schema, SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr) {
    return std::nullopt;
  }
  sqlite3_vfs* unix_vfs = sqlite3_vfs_find(nullptr);
  const auto* head = reinterpret_cast<const UnixFileHead*>(file);
  if (unix_vfs == nullptr || head->vfs != unix_vfs || head->descriptor < 0 ||
      ::fcntl(head->descriptor, F_GETFD) < 0) {
    return std::nullopt;
  }
  return head->descriptor;
}

}  // namespace tarnel::base
