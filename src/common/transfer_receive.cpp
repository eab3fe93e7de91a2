// File-clipboard extension: the receiver (IncomingFile), which writes a peer's entries under
// the receive folder through part files of its own, never following a link out of it.
#include "common/transfer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "common/receive_at.h"
#include "common/transfer_internal.h"

namespace veralume::transfer {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------
// Small helpers

constexpr bool WINDOWS_PATHS = fs::path::preferred_separator == '\\';

// Whether `inner` is `base` or lies beneath it, component by component (both normalised).
bool lies_within(const fs::path& base, const fs::path& inner, bool allow_equal) {
  auto b = base.begin(), be = base.end();
  auto i = inner.begin(), ie = inner.end();
  for (; b != be; ++b, ++i) {
    if (b->empty() && std::next(b) == be) break;  // trailing separator of the base
    if (i == ie || *b != *i) return false;
  }
  bool rest = false;
  for (; i != ie; ++i)
    if (!i->empty()) rest = true;
  return rest || allow_equal;
}

// The path with every link followed and "." and ".." removed, like realpath without the
// requirement that the path exist: a dangling link is followed to where its target would be,
// so that a name pointing out of the receive folder is seen even before anything exists
// there. A link loop is an error.
fs::path resolve_links(const fs::path& input) {
  const fs::path abs = fs::absolute(input);
  fs::path result = abs.root_path();
  std::vector<fs::path> todo;
  for (const fs::path& c : abs.relative_path()) todo.push_back(c);
  std::reverse(todo.begin(), todo.end());
  int links = 0;
  while (!todo.empty()) {
    fs::path c = std::move(todo.back());
    todo.pop_back();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      result = result.parent_path();
      continue;
    }
    fs::path next = result / c;
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(next, ec)) || ec) {
      result = std::move(next);
      continue;
    }
    if (++links > 40)
      throw fs::filesystem_error("cannot resolve path", input,
                                 std::make_error_code(std::errc::too_many_symbolic_link_levels));
    fs::path target = fs::read_symlink(next);
    if (target.has_root_path()) result = target.root_path();
    std::vector<fs::path> parts;
    for (const fs::path& t : target.relative_path()) parts.push_back(t);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(*it);
  }
  return result;
}

// Refusals raised while working out a destination: a name that leaves the receive folder
// or meets a link on the way.
using EscapeError = at::LinkRefused;

// A hidden name of its own for the part file of `target`: ".<name>.<random>.part".
std::string part_name(const fs::path& target, std::random_device& random) {
  char tag[17];
  std::snprintf(tag, sizeof tag, "%08x%08x", random(), random());
  // Built by appending: GCC 12 misreads the inlined "." + std::string (a -Wrestrict false alarm).
  std::string name = ".";
  name += path_text(target.filename());
  name += '.';
  name += tag;
  name += ".part";
  return name;
}

// An open folder, closed when it goes out of scope.
class OpenFolder {
 public:
  explicit OpenFolder(at::Folder dir = at::NO_FOLDER) : _dir(dir) {}
  ~OpenFolder() { reset(); }
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  at::Folder get() const { return _dir; }
  at::Folder release() { return std::exchange(_dir, at::NO_FOLDER); }
  void reset(at::Folder dir = at::NO_FOLDER) {
    if (_dir != at::NO_FOLDER) at::close(_dir);
    _dir = dir;
  }

 private:
  at::Folder _dir;
};

// Opens the folder `relative` beneath the receive folder `root` (already resolved) one
// component at a time, each relative to the folder above it (no link followed, missing folders
// created); returns the last. Everything done later through it stays in that folder, whatever
// happens to the names above it meanwhile.
//
// The receive folder itself is taken as the user set it up: when its path, or the folder
// itself, is a link, that link is followed on purpose (the folder may live on another disk),
// once, when the path is resolved. On POSIX that is resolve_links before this walk, and the
// open by the resolved path then refuses a link at its last component: that name was no link
// when it was resolved, so a link there now was put in its place since. On Windows the open
// itself resolves the path (see at::open_root). The folders above it are the user's own,
// outside anything a peer names, and are followed as they are.
at::Folder open_beneath(const fs::path& root, const fs::path& relative, const fs::path& report) {
  OpenFolder dir(at::open_root(root));
  for (const fs::path& component : relative) {
    if (component.empty() || component == ".") continue;
    if (component == "..") throw EscapeError();
    dir.reset(at::open_child(dir.get(), component, true, report));
  }
  return dir.release();
}

// A new, empty file created exclusively in `dir` under a hidden name of its own (never through
// a link); its name goes to `part`. Throws filesystem_error.
std::FILE* create_part_file_at(at::Folder dir, const fs::path& target, fs::path& part) {
  std::random_device random;
  std::error_code ec;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const fs::path candidate = path_from_text(part_name(target, random));
    ec.clear();
    if (std::FILE* file = at::create_file(dir, candidate, ec)) {
      part = candidate;
      return file;
    }
    if (ec != std::errc::file_exists) break;
  }
  throw fs::filesystem_error("cannot open file for writing", target, ec);
}

// Makes the written bytes of `file` durable (they reach the disk before the file is named).
bool sync_file(std::FILE* file) {
  if (std::fflush(file) != 0) return false;
#ifdef _WIN32
  return _commit(_fileno(file)) == 0;
#else
  return ::fsync(fileno(file)) == 0;
#endif
}

}  // namespace

// ---------------------------------------------------------------------------------------
// IncomingFile

IncomingFile::IncomingFile(fs::path directory) : _directory(std::move(directory)) {}

IncomingFile::~IncomingFile() { abort(); }

void IncomingFile::reset_batch() {
  _top_rename.clear();
  _number_hints.clear();
}

IncomingFile::Destination IncomingFile::_destination(std::string_view name, bool is_dir) {
  std::string rel = safe_relative(name);
  if (is_folder_name(rel)) rel.pop_back();
  std::vector<std::string> parts;
  for (std::string& p : split_components(rel))
    if (!p.empty()) parts.push_back(std::move(p));
  if (parts.empty()) parts.push_back("file");
  if constexpr (WINDOWS_PATHS) {
    for (const std::string& p : parts)
      if (is_windows_device_name(p)) throw EscapeError();
  }

  fs::create_directories(_directory);
  Destination d;
  if (!is_dir && parts.size() == 1) {
    d.path = unique_path(_directory, parts[0], &_number_hints);
  } else {
    auto found = _top_rename.find(parts[0]);
    if (found == _top_rename.end())
      found = _top_rename.emplace(parts[0], _unique_name(_directory, parts[0], true, &_number_hints)).first;
    d.path = _directory / path_from_text(found->second);
    for (std::size_t i = 1; i < parts.size(); ++i) d.path /= path_from_text(parts[i]);
  }

  // Where the bytes would really go, links followed. Only a place strictly beneath the
  // receive folder is allowed: the folder itself is never an entry of its own.
  fs::path real_dir = resolve_links(_directory);
  d.real = resolve_links(d.path);
  if (!lies_within(real_dir, d.real, false)) throw EscapeError();
  d.real_dir = real_dir;

  fs::path rel_real = d.real.lexically_relative(real_dir);
  auto first = rel_real.begin();
  if (std::next(first) == rel_real.end())
    d.clipboard_target = d.path;
  else
    d.clipboard_target = _directory / *first;
  return d;
}

std::optional<std::string> IncomingFile::begin(std::string_view name, std::uint64_t size) {
  abort();
  const bool is_dir = is_folder_name(name);
  if (is_dir && size != 0) return "directory entry has a size";
  if (size > rfb::FILE_MAX_BYTES) return "file is larger than 128 MB";
  Destination d;
  try {
    d = _destination(name, is_dir);
  } catch (const EscapeError&) {
    return "file name is not allowed";
  } catch (const TooManyCopies&) {
    return "too many files with this name";
  }

  // Every step below goes through folders opened one below the other from the receive
  // folder, so a folder swapped for a link after the check above is refused, never followed.
  const fs::path rel_real = d.real.lexically_relative(d.real_dir);
  OpenFolder parent;
  try {
    parent.reset(open_beneath(d.real_dir, rel_real.parent_path(), d.path));
    if (is_dir) at::close(at::open_child(parent.get(), d.real.filename(), true, d.path));
  } catch (const EscapeError&) {
    return "file name is not allowed";
  }
  _clipboard_target = d.clipboard_target;
  _size = size;
  _got = 0;
  _is_dir = is_dir;
  if (!is_dir) {
    // The bytes go to a new file of our own beside the destination; it takes the final name
    // only when it is complete, so no partial file ever carries it, not even after a crash.
    if (at::kind_at(parent.get(), d.real.filename()) == at::Kind::folder)
      throw fs::filesystem_error("cannot open file for writing", d.path,
                                 std::make_error_code(std::errc::is_a_directory));
    fs::path part;
    _handle = create_part_file_at(parent.get(), d.real, part);
    _part = d.real.parent_path() / part;
    _owns_file = true;
    // Unbuffered: a write goes to the file as it is given (callers write large pieces).
    std::setvbuf(_handle, nullptr, _IONBF, 0);
  }
  _folder = parent.release();
  // The entry is recorded only once its file or folder exists, so that a failed open never
  // makes abort() delete a file this receiver did not create or empty.
  _path = d.path;
  _real = d.real;
  _active = true;
  return std::nullopt;
}

std::optional<std::string> IncomingFile::add(ByteView data) {
  if (!_active || _is_dir) return "unexpected file data";
  if (data.size() > _size - _got) {
    abort();
    return "file was longer than announced";
  }
  errno = 0;
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), _handle) != data.size()) {
    std::error_code ec = last_error();
    fs::path p = *_path;
    abort();
    throw fs::filesystem_error("cannot write file", p, ec);
  }
  _got += data.size();
  return std::nullopt;
}

std::optional<std::string> IncomingFile::accept(std::size_t n) {
  if (!_active || _is_dir) return "unexpected file data";
  if (n > _size - _got) {
    abort();
    return "file was longer than announced";
  }
  _got += n;
  return std::nullopt;
}

std::shared_ptr<IncomingFile::Writer> IncomingFile::writer() {
  if (!_active || _is_dir || !_handle) throw std::logic_error("IncomingFile: no file is open");
  errno = 0;
#ifdef _WIN32
  const int fd = _dup(_fileno(_handle));
#else
  const int fd = ::fcntl(fileno(_handle), F_DUPFD_CLOEXEC, 0);
#endif
  if (fd < 0) throw fs::filesystem_error("cannot write file", *_path, last_error());
  return std::make_shared<Writer>(fd, *_path);
}

IncomingFile::Writer::~Writer() {
#ifdef _WIN32
  _close(_fd);
#else
  ::close(_fd);
#endif
}

void IncomingFile::Writer::write(ByteView data) {
  while (!data.empty()) {
    errno = 0;
#ifdef _WIN32
    const auto n = _write(_fd, data.data(), static_cast<unsigned>(std::min<std::size_t>(data.size(), 1u << 30)));
#else
    const auto n = ::write(_fd, data.data(), data.size());
#endif
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw fs::filesystem_error("cannot write file", _path, last_error());
    data = data.subspan(static_cast<std::size_t>(n));
  }
}

std::optional<fs::path> IncomingFile::end() {
  if (!_active) return std::nullopt;
  if (!_is_dir) {
    errno = 0;
    const bool synced = sync_file(_handle);
    const bool written = std::fclose(_handle) == 0 && synced;
    _handle = nullptr;
    if (!written) {
      std::error_code ec = last_error();
      fs::path p = *_path;
      abort();
      throw fs::filesystem_error("cannot write file", p, ec);
    }
    if (_got != _size) {
      abort();
      return std::nullopt;
    }
    // The name is taken only if it is still free now: a file that took it meanwhile (the
    // user's, or another viewer's) is never replaced; this one gets the next numbered name.
    const fs::path folder = _real.parent_path();
    auto take_name = [&](const fs::path& name) { return at::rename_no_replace(_folder, _part.filename(), name); };
    std::error_code ec = take_name(_real.filename());
    if (ec == std::errc::file_exists) {
      auto [stem, suffix] = split_suffix(path_text(_real.filename()));
      for (unsigned long long n = 2; ec == std::errc::file_exists && n <= MAX_NUMBERED_COPIES; ++n) {
        const std::string name = stem + " (" + std::to_string(n) + ")" + suffix;
        ec = take_name(path_from_text(name));
        if (!ec) {
          const fs::path renamed = _path->parent_path() / path_from_text(name);
          if (_clipboard_target == _path) _clipboard_target = renamed;  // a top-level file
          _real = folder / path_from_text(name);
          _path = renamed;
        }
      }
    }
    if (ec) {
      fs::path p = *_path;
      abort();
      throw fs::filesystem_error("cannot complete file", p, ec);
    }
    at::sync(_folder);  // the new name is durable too (best effort: some file systems refuse)
  }
  std::optional<fs::path> done = _path;
  _close_entry();
  return done;
}

void IncomingFile::abort() noexcept {
  if (_handle) std::fclose(_handle);
  _handle = nullptr;
  if (_path && _folder != at::NO_FOLDER) {
    // In the folder held open since begin(); removing a folder fails unless it is empty.
    if (_owns_file && !_part.empty())
      at::remove(_folder, _part.filename(), false);
    else if (_is_dir)
      at::remove(_folder, _real.filename(), true);
  }
  _close_entry();
  _got = 0;
  _size = 0;
}

void IncomingFile::_close_entry() noexcept {
  if (_folder != at::NO_FOLDER) at::close(_folder);
  _folder = at::NO_FOLDER;
  _active = false;
  _path.reset();
  _real.clear();
  _part.clear();
  _owns_file = false;
  _is_dir = false;
}

}  // namespace veralume::transfer
