/*
 * Reads a file's device and inode pair through fstat or stat and compares pairs. resolved_path
 * canonicalizes a name with realpath; when the file itself is missing, it resolves the folder and
 * follows a dangling symbolic link by hand, for at most 40 links.
 */
#include "base/file_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/strings.h"

namespace tarnel::base {

namespace {

FileIdentity identity(const struct stat& st) {
  return {st.st_dev, st.st_ino};
}

std::string real_path(const std::string& path, int& error) {
  // With a null buffer, realpath allocates the result with malloc, hence the free. `error` is
  // written only on failure.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) {
    error = errno;
    return {};
  }
  std::string out(real);
  std::free(real);
  return out;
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

std::string resolved_path(std::string path, int& error) {
  for (int links = 0; links < 40; ++links) {
    std::string real = real_path(path, error);
    // A success, or any failure other than ENOENT, ends the loop; only a missing final file goes
    // on.
    if (!real.empty() || error != ENOENT) return real;
    const std::string dir = folder_of(path);
    const std::string name = file_name_of(path);
    if (name.empty() || name == "." || name == "..") {
      error = ENOENT;
      return {};
    }
    std::string parent = real_path(dir, error);
    if (parent.empty()) return {};
    if (parent.back() != '/') parent += '/';
    const std::string candidate = parent + name;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(candidate.c_str(), target, sizeof target);
    if (n < 0) {
      // EINVAL means the candidate exists but is not a link, and ENOENT that nothing is there:
      // either way, it is the file that opening would create.
      if (errno == EINVAL || errno == ENOENT) return candidate;  // not a link: a new file
      error = errno;
      return {};
    }
    // readlink truncates silently and adds no terminator, so a full buffer may hold a cut-off
    // target.
    if (static_cast<size_t>(n) == sizeof target) {
      error = ENAMETOOLONG;
      return {};
    }
    // A relative target counts from the link's folder: a link /a/db pointing to ../b/db gives
    // /a/../b/db, which the next round resolves.
    path = target[0] == '/' ? std::string(target, static_cast<size_t>(n))
                            : parent + std::string(target, static_cast<size_t>(n));
  }
  error = ELOOP;
  return {};
}

}  // namespace tarnel::base
