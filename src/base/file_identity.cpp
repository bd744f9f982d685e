#include "base/file_identity.h"

#include <sys/stat.h>

namespace tarnel::base {

namespace {

FileIdentity identity(const struct stat& st) {
  return {st.st_dev, st.st_ino};
}

}  // namespace

std::optional<FileIdentity> identity_of(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return identity(st);
}

std::optional<FileIdentity> identity_of(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identity(st);
}

bool same_file(const std::optional<FileIdentity>& a, const std::optional<FileIdentity>& b) {
  return a && b && *a == *b;
}

}  // namespace tarnel::base
