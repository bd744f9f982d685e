// Which file a descriptor or a name leads to. A file keeps its device and inode numbers under every
// name it has, and no other file on the machine has the same pair while it exists, so comparing
// the pairs tells whether a name still leads to a file opened earlier, or two names or
// descriptors to one file.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace tarnel::base {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file open as `fd`; nullopt when fstat fails.
std::optional<FileIdentity> identity_of(int fd);
// The identity of the file `path` leads to, following symbolic links; nullopt when there is
// none (errno tells why).
std::optional<FileIdentity> identity_of(const std::string& path);

// Whether both are known and equal: the one test of "is this the same file?".
bool same_file(const std::optional<FileIdentity>& a, const std::optional<FileIdentity>& b);

// The name of the file that `path` leads to: made absolute, with every symbolic link, "." and ".."
// taken out. A missing file is resolved through its folder, and a symbolic link to a missing file
// is followed to the file that opening it would create (SQLite follows it too). Empty, with
// `error` set, on failure (ENOENT when a folder on the way is missing, ELOOP for a loop).
std::string resolved_path(std::string path, int& error);

}  // namespace tarnel::base
