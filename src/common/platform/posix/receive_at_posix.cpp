// The receiver's folder steps on POSIX: descriptors, openat and O_NOFOLLOW.
#include "common/receive_at.h"

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace veralume::transfer::at {

namespace fs = std::filesystem;

namespace {

// Callers clear errno first, so a failure that sets none becomes io_error instead of an error_code
// of 0, which reads as success. Call it before anything else can change errno.
std::error_code last_error() {
  int e = errno;
  return e ? std::error_code(e, std::generic_category()) : std::make_error_code(std::errc::io_error);
}

bool is_link_at(int dir, const char* name) {
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

Folder open_root(const fs::path& resolved) {
  errno = 0;
  const int fd = ::open(resolved.c_str(), FOLDER_FLAGS);
  if (fd >= 0) return fd;
  // Saved before lstat can overwrite errno. The lstat tells a link from other failures, as systems
  // differ in the errno O_NOFOLLOW gives.
  const std::error_code ec = last_error();
  struct stat st {};
  if (::lstat(resolved.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) throw LinkRefused();
  throw fs::filesystem_error("cannot open folder", resolved, ec);
}

// O_NOFOLLOW guards only the last component, so `name` must be a single one. `report` serves only
// the error messages.
Folder open_child(Folder dir, const fs::path& name, bool create, const fs::path& report) {
  const int d = static_cast<int>(dir);
  errno = 0;
  int next = ::openat(d, name.c_str(), FOLDER_FLAGS);
  if (next < 0 && errno == ENOENT && create) {
    // EEXIST means the name appeared since the first open; the second open, with the same flags,
    // decides whether it is a folder.
    if (::mkdirat(d, name.c_str(), 0777) != 0 && errno != EEXIST)
      throw fs::filesystem_error("cannot create folder", report, last_error());
    errno = 0;
    next = ::openat(d, name.c_str(), FOLDER_FLAGS);
  }
  if (next < 0) {
    const std::error_code ec = last_error();
    if (is_link_at(d, name.c_str())) throw LinkRefused();
    throw fs::filesystem_error("cannot open folder", report, ec);
  }
  return next;
}

void close(Folder dir) noexcept {
  if (dir >= 0) ::close(static_cast<int>(dir));
}

// A link is `other` even when it leads to a folder, and any failure to stat counts as `none`.
Kind kind_at(Folder dir, const fs::path& name) {
  struct stat st {};
  if (::fstatat(static_cast<int>(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::none;
  return S_ISDIR(st.st_mode) ? Kind::folder : Kind::other;
}

std::FILE* create_file(Folder dir, const fs::path& name, std::error_code& ec) {
  const int d = static_cast<int>(dir);
  errno = 0;
  // O_EXCL makes a taken name fail, a link included, so an existing file is never truncated.
  const int fd = ::openat(d, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    ec = last_error();
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, "wb");
  if (!file) {
    ec = last_error();
    ::close(fd);
    ::unlinkat(d, name.c_str(), 0);
  }
  return file;
}

std::error_code rename_no_replace(Folder dir, const fs::path& from, const fs::path& to) {
  const int d = static_cast<int>(dir);
  errno = 0;
#if defined(__APPLE__)
  if (::renameatx_np(d, from.c_str(), d, to.c_str(), RENAME_EXCL) == 0) return {};
  return last_error();
#else
  if (::renameat2(d, from.c_str(), d, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Only these two lead to the fallback; other errors, such as EEXIST for a taken name, are
  // returned.
  if (errno != EINVAL && errno != ENOSYS) return last_error();
  // A file system without the flag: a second link fails when the name is taken, and the
  // part name then goes.
  if (::linkat(d, from.c_str(), d, to.c_str(), 0) != 0) return last_error();
  ::unlinkat(d, from.c_str(), 0);
  return {};
#endif
}

void remove(Folder dir, const fs::path& name, bool folder) noexcept {
  ::unlinkat(static_cast<int>(dir), name.c_str(), folder ? AT_REMOVEDIR : 0);
}

// Flushes the folder's entries, such as a new name after a rename, not the contents of its files;
// failure is ignored.
void sync(Folder dir) noexcept { ::fsync(static_cast<int>(dir)); }

}  // namespace veralume::transfer::at
