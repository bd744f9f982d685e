#include "base/sqlite_descriptor.h"

#include <fcntl.h>

#include <cstddef>
#include <cstring>

#include "base/database_writes.h"

namespace tarnel::base {

namespace {

// The leading fields of the unix layer's file record in the SQLite this module compiles in
// (third_party/sqlite): its methods, its VFS, its record of the file's locks, then the
// descriptor. SQLite offers no call that tells the descriptor; the VFS field is compared with
// the unix VFS before the descriptor is read, so a file of another kind is never misread.
struct UnixFileHead {
  const sqlite3_io_methods* methods;
  sqlite3_vfs* vfs;
  void* inode;
  int descriptor;
};

}  // namespace

sqlite3_file* sqlite_database_file(sqlite3* db, const char* schema) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, schema, SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr) {
    return nullptr;
  }
  return file;
}

std::optional<int> sqlite_database_descriptor(sqlite3* db, const char* schema) {
  sqlite3_file* file = sqlite_database_file(db, schema);
  if (file == nullptr) return std::nullopt;
  return unix_file_descriptor(unix_file_of(file));
}

std::optional<int> unix_file_descriptor(sqlite3_file* file) {
  if (file == nullptr || file->pMethods == nullptr) return std::nullopt;
  // Copied out field by field, the descriptor only once the record is known to be the unix
  // layer's: the record is SQLite's, not a UnixFileHead, and another kind may be shorter.
  const auto* bytes = reinterpret_cast<const unsigned char*>(file);
  sqlite3_vfs* vfs = nullptr;
  std::memcpy(&vfs, bytes + offsetof(UnixFileHead, vfs), sizeof vfs);
  static sqlite3_vfs* const unix_vfs = sqlite3_vfs_find("unix");
  if (unix_vfs == nullptr || vfs != unix_vfs) return std::nullopt;
  int descriptor = -1;
  std::memcpy(&descriptor, bytes + offsetof(UnixFileHead, descriptor), sizeof descriptor);
  if (descriptor < 0 || ::fcntl(descriptor, F_GETFD) < 0) return std::nullopt;
  return descriptor;
}

}  // namespace tarnel::base
