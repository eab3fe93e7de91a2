// File-clipboard extension: framing, safe names, receiving and sending file batches.
#include "common/transfer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <limits>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

#include "common/receive_at.h"
#include "common/security.h"
#include "common/utf8.h"

namespace veralume::transfer {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------
// UTF-8

// Well-formed UTF-8 with malformed sequences replaced.
std::string clean_utf8(const Bytes& bytes) {
  return encode_utf8(decode_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}

// ---------------------------------------------------------------------------------------
// Small helpers

constexpr bool WINDOWS_PATHS = fs::path::preferred_separator == '\\';

class TooManyCopies : public std::runtime_error {
 public:
  TooManyCopies() : std::runtime_error("too many files with this name") {}
};

bool is_forbidden(char32_t c) {
  if (c < 0x20) return true;
  if (is_invisible_control(c)) return true;
  switch (c) {
    case '<': case '>': case ':': case '"': case '|': case '?': case '*':
      return true;
    default:
      return false;
  }
}

std::vector<std::string> split_components(std::string_view name) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : name) {
    if (c == '/' || c == '\\') {
      parts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  parts.push_back(std::move(cur));
  return parts;
}

std::error_code last_error() {
  int e = errno;
  return e ? std::error_code(e, std::generic_category()) : std::make_error_code(std::errc::io_error);
}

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

// The last component of a local path, trailing separators ignored.
std::string own_name(const fs::path& p) {
  fs::path q = p;
  while (!q.empty() && !q.has_filename() && q.has_relative_path()) q = q.parent_path();
  return path_text(q.filename());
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
  return "." + path_text(target.filename()) + "." + tag + ".part";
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

std::string path_text(const fs::path& path) {
  std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

fs::path path_from_text(std::string_view utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

// ---------------------------------------------------------------------------------------
// Packers

namespace {

// A message whose body is a 4-byte length and that many bytes (DATA, ABORT, IMAGE).
template <typename Payload>  // ByteView or std::string_view
Bytes pack_counted(std::uint8_t msg_type, std::uint8_t op, Payload payload) {
  Bytes out;
  out.reserve(6 + payload.size());
  put_u8(out, msg_type);
  put_u8(out, op);
  put_u32(out, static_cast<std::uint32_t>(payload.size()));
  put_bytes(out, payload);
  return out;
}

}  // namespace

Bytes pack_file_caps(std::uint8_t msg_type) { return Bytes{msg_type, rfb::FILE_OP_CAPS}; }

Bytes pack_file_end(std::uint8_t msg_type) { return Bytes{msg_type, rfb::FILE_OP_END}; }

Bytes pack_file_begin(std::uint8_t msg_type, std::string_view name, std::uint64_t size) {
  std::string safe = safe_relative(name);
  if (safe.size() > FILE_NAME_MAX) safe.resize(FILE_NAME_MAX);
  Bytes out;
  out.reserve(12 + safe.size());
  put_u8(out, msg_type);
  put_u8(out, rfb::FILE_OP_BEGIN);
  put_u16(out, static_cast<std::uint16_t>(safe.size()));
  put_bytes(out, safe);
  put_u64(out, size);
  return out;
}

Bytes pack_file_data(std::uint8_t msg_type, ByteView data) { return pack_counted(msg_type, rfb::FILE_OP_DATA, data); }

Bytes pack_file_abort(std::uint8_t msg_type, std::string_view reason) {
  return pack_counted(msg_type, rfb::FILE_OP_ABORT, reason.substr(0, FILE_ABORT_REASON_MAX));
}

Bytes pack_file_image(std::uint8_t msg_type, ByteView png) {
  if (png.size() > rfb::FILE_IMAGE_MAX) throw FileMessageError("image too large");
  return pack_counted(msg_type, rfb::FILE_OP_IMAGE, png);
}

// ---------------------------------------------------------------------------------------
// Body reader

FileBodyReader::FileBodyReader(std::uint8_t op) {
  _body.op = op;
  switch (op) {
    case rfb::FILE_OP_CAPS:
    case rfb::FILE_OP_END:
      _stage = Stage::done;
      _need = 0;
      break;
    case rfb::FILE_OP_BEGIN:
      _stage = Stage::header;
      _need = 2;
      break;
    case rfb::FILE_OP_DATA:
    case rfb::FILE_OP_ABORT:
    case rfb::FILE_OP_IMAGE:
      _stage = Stage::header;
      _need = 4;
      break;
    default:
      throw FileMessageError("bad file operation " + std::to_string(op));
  }
}

void FileBodyReader::_advance_after_header(const Bytes& header) {
  if (_body.op == rfb::FILE_OP_BEGIN) {
    std::size_t len = get_u16(header.data());
    if (len > FILE_NAME_MAX) throw FileMessageError("file name too long");
    _stage = len ? Stage::name : Stage::size;
    _need = len ? len : 8;
    return;
  }
  std::size_t len = get_u32(header.data());
  switch (_body.op) {
    case rfb::FILE_OP_DATA:
      if (len > rfb::FILE_CHUNK) throw FileMessageError("file chunk too large");
      break;
    case rfb::FILE_OP_ABORT:
      if (len > FILE_ABORT_REASON_MAX) throw FileMessageError("abort reason too long");
      break;
    default:  // FILE_OP_IMAGE
      if (len > rfb::FILE_IMAGE_MAX) throw FileMessageError("image too large");
      break;
  }
  _stage = len ? Stage::payload : Stage::done;
  _need = len;
}

void FileBodyReader::feed(Bytes bytes) {
  if (_need == 0 || bytes.size() != _need)
    throw std::logic_error("FileBodyReader: expected " + std::to_string(_need) + " bytes");
  switch (_stage) {
    case Stage::header:
      _advance_after_header(bytes);
      break;
    case Stage::name:
      _body.name = clean_utf8(bytes);
      _stage = Stage::size;
      _need = 8;
      break;
    case Stage::size:
      _body.size = get_u64(bytes.data());
      _stage = Stage::done;
      _need = 0;
      break;
    case Stage::payload:
      if (_body.op == rfb::FILE_OP_DATA) _body.data = std::move(bytes);
      else if (_body.op == rfb::FILE_OP_ABORT) _body.reason = clean_utf8(bytes);
      else _body.png = std::move(bytes);
      _stage = Stage::done;
      _need = 0;
      break;
    case Stage::done:
      break;
  }
}

FileBody FileBodyReader::take() {
  if (_need != 0) throw std::logic_error("FileBodyReader: body incomplete");
  return std::move(_body);
}

FileBody read_file_body(const ReadExactly& read, std::uint8_t op) {
  FileBodyReader reader(op);
  while (std::size_t n = reader.need()) {
    Bytes part = read(n);
    if (part.size() != n) throw std::runtime_error("short read");
    reader.feed(std::move(part));
  }
  return reader.take();
}

// ---------------------------------------------------------------------------------------
// Names

std::string safe_name(std::string_view name) {
  // Only the text after the last separator; separators are ASCII, so this is safe on bytes.
  std::size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name = name.substr(cut + 1);
  std::u32string chars;
  for (char32_t c : decode_utf8(name))
    if (!is_forbidden(c)) chars.push_back(c);
  std::size_t first = chars.find_first_not_of(U" .");
  if (first == std::u32string::npos) return "file";
  std::size_t last = chars.find_last_not_of(U" .");
  chars = chars.substr(first, last - first + 1);
  if (chars.size() > SAFE_NAME_MAX_CHARS) chars.resize(SAFE_NAME_MAX_CHARS);
  return encode_utf8(chars);
}

bool is_folder_name(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

std::string safe_relative(std::string_view name) {
  std::string out;
  for (const std::string& piece : split_components(name)) {
    if (piece.empty() || piece == "." || piece == "..") continue;
    if (!out.empty()) out.push_back('/');
    out += safe_name(piece);
  }
  if (out.empty()) out = "file";
  if (is_folder_name(name)) out.push_back('/');
  return out;
}

bool is_windows_device_name(std::string_view component) {
  std::string stem(component.substr(0, component.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" ||
      stem == "CONOUT$")
    return true;
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' &&
      stem[3] <= '9')
    return true;
  // COM and LPT with a superscript digit (U+00B9, U+00B2, U+00B3).
  if (stem.size() == 5 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
      static_cast<unsigned char>(stem[3]) == 0xC2) {
    unsigned char d = static_cast<unsigned char>(stem[4]);
    return d == 0xB9 || d == 0xB2 || d == 0xB3;
  }
  return false;
}

namespace {

// Stem and suffix of a base name: the suffix runs from the last dot when the text before it
// holds something other than dots.
std::pair<std::string, std::string> split_suffix(const std::string& base) {
  std::size_t dot = base.rfind('.');
  if (dot == std::string::npos) return {base, ""};
  if (base.substr(0, dot).find_first_not_of('.') == std::string::npos) return {base, ""};
  return {base.substr(0, dot), base.substr(dot)};
}

// The first free "stem (n)suffix" for n from 2 (or from where `hints` says the last search
// for this name ended) up to MAX_NUMBERED_COPIES.
std::string numbered(const fs::path& directory, const std::string& stem, const std::string& suffix,
                     NumberHints* hints) {
  unsigned long long n = 2;
  std::string key;
  if (hints) {
    key = path_text(directory) + '\0' + stem + '\0' + suffix;
    if (auto found = hints->find(key); found != hints->end()) n = found->second;
  }
  for (; n <= MAX_NUMBERED_COPIES; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")" + suffix;
    if (!fs::exists(directory / path_from_text(candidate))) {
      if (hints) (*hints)[key] = n + 1;
      return candidate;
    }
  }
  if (hints) (*hints)[key] = n;
  throw TooManyCopies();
}

}  // namespace

fs::path unique_path(const fs::path& directory, std::string_view name, NumberHints* hints) {
  fs::create_directories(directory);
  std::string base = safe_name(name);
  if (!fs::exists(directory / path_from_text(base))) return directory / path_from_text(base);
  auto [stem, suffix] = split_suffix(base);
  return directory / path_from_text(numbered(directory, stem, suffix, hints));
}

std::string _unique_name(const fs::path& directory, std::string_view name, bool directory_name, NumberHints* hints) {
  std::string base(name);
  if (!fs::exists(directory / path_from_text(base))) return base;
  if (directory_name) return numbered(directory, base, "", hints);
  auto [stem, suffix] = split_suffix(base);
  return numbered(directory, stem, suffix, hints);
}

fs::path receive_dir(const fs::path& home) {
  fs::path downloads = home / "Downloads";
  if (!fs::is_directory(downloads)) downloads = home / "downloads";
  fs::path dir = downloads / "Quillet";
  fs::create_directories(dir);
  return dir;
}

fs::path receive_dir() { return receive_dir(security::home_dir()); }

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

// ---------------------------------------------------------------------------------------
// Sending

std::vector<CopyItem> iter_copy_items(const std::vector<fs::path>& paths) {
  std::vector<CopyItem> items;
  for (const fs::path& path : paths) {
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) {
      items.push_back({path, safe_relative(own_name(path))});
      continue;
    }
    if (!fs::is_directory(path, ec)) continue;

    const std::string root = safe_name(own_name(path));
    items.push_back({std::nullopt, root + "/"});
    // Depth first, top-down: a folder's own entry and files, then its subfolders in listing
    // order. Links to folders inside the tree are neither entered nor sent.
    struct Pending {
      fs::path dir;
      std::string prefix;
    };
    std::vector<Pending> stack{{path, root}};
    bool top = true;
    while (!stack.empty()) {
      Pending cur = std::move(stack.back());
      stack.pop_back();
      std::vector<fs::directory_entry> entries;
      std::error_code list_ec;
      fs::directory_iterator it(cur.dir, list_ec), end;
      if (list_ec) {
        top = false;
        continue;  // a folder that cannot be listed yields nothing
      }
      for (; it != end; it.increment(list_ec)) {
        if (list_ec) break;
        entries.push_back(*it);
      }
      if (!top) items.push_back({std::nullopt, safe_relative(cur.prefix) + "/"});
      top = false;
      std::vector<Pending> subfolders;
      for (const fs::directory_entry& e : entries) {
        std::error_code e_ec;
        std::string name = path_text(e.path().filename());
        if (e.is_symlink(e_ec)) {
          if (fs::is_regular_file(e.path(), e_ec))
            items.push_back({e.path(), safe_relative(cur.prefix + "/" + name)});
          continue;  // links to folders (and dangling links) yield nothing
        }
        if (e.is_regular_file(e_ec))
          items.push_back({e.path(), safe_relative(cur.prefix + "/" + name)});
        else if (e.is_directory(e_ec))
          subfolders.push_back({e.path(), cur.prefix + "/" + name});
      }
      for (auto s = subfolders.rbegin(); s != subfolders.rend(); ++s) stack.push_back(std::move(*s));
    }
  }
  return items;
}

namespace {

// A frame of FILE_DATA_HEADER + n bytes, in a spare buffer when there is one.
Bytes frame_buffer(std::vector<Bytes>& spare, std::size_t n) {
  Bytes frame;
  if (!spare.empty()) {
    frame = std::move(spare.back());
    spare.pop_back();
  }
  frame.resize(FILE_DATA_HEADER + n);
  return frame;
}

}  // namespace

#ifndef _WIN32
namespace {

// An open file for reading, closed on the way out.
struct ReadFd {
  int fd;
  ReadFd(const fs::path& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd < 0) throw fs::filesystem_error("cannot open file", path, last_error());
  }
  ~ReadFd() { ::close(fd); }
  ReadFd(const ReadFd&) = delete;
  ReadFd& operator=(const ReadFd&) = delete;
};

// Reads into the pieces in order from `offset` until they are full or the file ends; returns
// the bytes read.
std::size_t read_pieces(const fs::path& path, int fd, std::uint64_t offset, std::vector<iovec>& pieces) {
  std::size_t total = 0;
  std::size_t first = 0;
  while (first < pieces.size()) {
    errno = 0;
#if defined(__linux__) || defined(__APPLE__) || defined(__FreeBSD__)
    const int count = static_cast<int>(std::min<std::size_t>(pieces.size() - first, IOV_MAX));
    const ssize_t n = ::preadv(fd, pieces.data() + first, count, static_cast<off_t>(offset + total));
#else
    const ssize_t n = ::pread(fd, pieces[first].iov_base, pieces[first].iov_len, static_cast<off_t>(offset + total));
#endif
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fs::filesystem_error("cannot read file", path, last_error());
    }
    if (n == 0) break;  // the end of the file
    total += static_cast<std::size_t>(n);
    for (std::size_t left = static_cast<std::size_t>(n); left > 0;) {
      iovec& p = pieces[first];
      const std::size_t take = std::min(left, p.iov_len);
      p.iov_base = static_cast<std::uint8_t*>(p.iov_base) + take;
      p.iov_len -= take;
      left -= take;
      if (p.iov_len == 0) ++first;
    }
  }
  return total;
}

}  // namespace

Bytes read_at(const fs::path& path, std::uint64_t offset, std::size_t size) {
  ReadFd file(path);
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return {};
  Bytes out(size);
  std::vector<iovec> pieces{{out.data(), size}};
  out.resize(read_pieces(path, file.fd, offset, pieces));
  return out;
}

std::vector<Bytes> read_frames_at(const fs::path& path, std::uint64_t offset, std::size_t size,
                                  std::vector<Bytes> spare) {
  ReadFd file(path);
  std::vector<Bytes> frames;
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return frames;
  frames.reserve((size + rfb::FILE_CHUNK - 1) / rfb::FILE_CHUNK);
  std::vector<iovec> pieces;
  for (std::size_t at = 0; at < size; at += rfb::FILE_CHUNK) {
    const std::size_t n = std::min(rfb::FILE_CHUNK, size - at);
    frames.push_back(frame_buffer(spare, n));
    pieces.push_back({frames.back().data() + FILE_DATA_HEADER, n});
  }
  std::size_t got = read_pieces(path, file.fd, offset, pieces);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::size_t n = std::min(got, frames[i].size() - FILE_DATA_HEADER);
    if (n == 0) {
      frames.resize(i);
      break;
    }
    frames[i].resize(FILE_DATA_HEADER + n);
    got -= n;
  }
  return frames;
}
#else
Bytes read_at(const fs::path& path, std::uint64_t offset, std::size_t size) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) throw fs::filesystem_error("cannot open file", path, last_error());
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max())) return {};
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in) return {};  // past what can be addressed: nothing to read
  Bytes out(size);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size));
  if (in.bad()) throw fs::filesystem_error("cannot read file", path, last_error());
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

std::vector<Bytes> read_frames_at(const fs::path& path, std::uint64_t offset, std::size_t size,
                                  std::vector<Bytes> spare) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) throw fs::filesystem_error("cannot open file", path, last_error());
  std::vector<Bytes> frames;
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max())) return frames;
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in) return frames;
  for (std::size_t at = 0; at < size; at += rfb::FILE_CHUNK) {
    const std::size_t n = std::min(rfb::FILE_CHUNK, size - at);
    Bytes frame = frame_buffer(spare, n);
    in.read(reinterpret_cast<char*>(frame.data() + FILE_DATA_HEADER), static_cast<std::streamsize>(n));
    if (in.bad()) throw fs::filesystem_error("cannot read file", path, last_error());
    const std::size_t got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    frame.resize(FILE_DATA_HEADER + got);
    frames.push_back(std::move(frame));
    if (got < n) break;
  }
  return frames;
}
#endif

FileSender::FileSender(std::uint8_t msg_type, std::vector<CopyItem> items, RejectQuery reject,
                       StatusObserver on_status, ProgressObserver on_progress)
    : _msg_type(msg_type),
      _items(std::move(items)),
      _reject(std::move(reject)),
      _on_status(std::move(on_status)),
      _on_progress(std::move(on_progress)) {
  for (const CopyItem& item : _items)
    if (item.source) ++_file_total;
}

std::optional<std::string> FileSender::_rejected() const {
  if (!_reject) return std::nullopt;
  std::optional<std::string> reason = _reject();
  if (reason && reason->empty()) return std::nullopt;
  return reason;
}

void FileSender::_status(const std::string& text) const {
  if (_on_status) _on_status(text);
}

void FileSender::_progress(std::uint64_t done) const {
  if (_on_progress) _on_progress(_label, done, _size);
}

ChunkRead FileSender::_chunk_read() const {
  return ChunkRead{_source, _offset,
                   static_cast<std::size_t>(std::min<std::uint64_t>(rfb::FILE_CHUNK, _size - _offset))};
}

void FileSender::_final_reports() {
  if (!_sent_files.empty()) {
    _status(_sent_files.size() == 1 ? "Sent " + _sent_files.front()
                                    : "Sent " + std::to_string(_sent_files.size()) + " files");
  } else if (!_sent_folders.empty()) {
    _status(_sent_folders.size() == 1 ? "Sent " + _sent_folders.front()
                                      : "Sent " + std::to_string(_sent_folders.size()) + " folders");
  }
  if (auto reason = _rejected()) _status(*reason);
}

FileSender::Step FileSender::next() {
  for (;;) {
    switch (_phase) {
      case Phase::finished:
        return Step{};

      case Phase::next_item: {
        if (_next == _items.size()) {
          _phase = Phase::finished;
          _final_reports();
          return Step{};
        }
        if (auto reason = _rejected()) {
          _phase = Phase::finished;
          _status(*reason);
          return Step{};
        }
        const CopyItem& item = _items[_next++];
        if (!item.source) {
          std::string top = item.name.substr(0, item.name.find('/'));
          if (std::find(_sent_folders.begin(), _sent_folders.end(), top) == _sent_folders.end())
            _sent_folders.push_back(top);
          _phase = Phase::folder_end;
          return _send(pack_file_begin(_msg_type, item.name, 0));
        }
        ++_file_index;
        _source = *item.source;
        _name = item.name;
        std::error_code ec;
        std::uintmax_t size = fs::file_size(_source, ec);
        if (ec) {
          _status("Could not read " + _name + ": " + ec.message());
          continue;
        }
        if (size > rfb::FILE_MAX_BYTES) {
          _status("Skipped " + _name + ": larger than 128 MB");
          continue;
        }
        _size = size;
        _offset = 0;
        _label = _file_total == 1 ? _name
                                  : _name + " (" + std::to_string(_file_index) + " of " +
                                        std::to_string(_file_total) + ")";
        _progress(0);
        _phase = Phase::file_chunk;
        return _send(pack_file_begin(_msg_type, _name, _size));
      }

      case Phase::folder_end:
        _phase = Phase::next_item;
        return _send(pack_file_end(_msg_type));

      case Phase::file_chunk:
        if (_offset >= _size) {
          _phase = Phase::after_file_end;
          return _send(pack_file_end(_msg_type));
        }
        if (auto reason = _rejected()) {
          _reject_reason = *reason;
          _phase = Phase::after_reject_end;
          return _send(pack_file_end(_msg_type));
        }
        _phase = Phase::awaiting_chunk;
        return Step{Action::read, {}, _chunk_read()};

      case Phase::awaiting_chunk:
        throw std::logic_error("FileSender: chunk() is due before next()");

      case Phase::have_chunk: {
        Bytes message = std::move(_chunk);
        _chunk.clear();
        std::size_t n = message.size() - FILE_DATA_HEADER;
        if (n == 0) {
          // The file shrank under us: give it up without an END and go on.
          _phase = Phase::next_item;
          return _send(pack_file_abort(_msg_type, "Could not read " + _name));
        }
        // Never more than announced, even if the reader delivered more.
        if (n > _size - _offset) {
          n = static_cast<std::size_t>(_size - _offset);
          message.resize(FILE_DATA_HEADER + n);
        }
        _offset += n;
        _phase = Phase::after_data;
        message[0] = _msg_type;
        message[1] = rfb::FILE_OP_DATA;
        for (int i = 0; i < 4; ++i) message[2 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
        return _send(std::move(message));
      }

      case Phase::after_data:
        _progress(_offset);
        _phase = Phase::file_chunk;
        continue;

      case Phase::after_file_end:
        _progress(_size);
        _sent_files.push_back(_name);
        _phase = Phase::next_item;
        continue;

      case Phase::after_reject_end:
        _status(_reject_reason);
        _phase = Phase::finished;
        return Step{};
    }
  }
}

std::optional<ChunkRead> FileSender::read_ahead() const {
  if (_phase != Phase::file_chunk && _phase != Phase::after_data) return std::nullopt;
  if (_offset >= _size) return std::nullopt;
  return _chunk_read();
}

std::optional<ChunkRead> FileSender::read_ahead(std::uint64_t max_bytes) const {
  std::optional<ChunkRead> read = read_ahead();
  if (read) read->size = static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, _size - _offset));
  return read;
}

void FileSender::chunk(Bytes data) {
  Bytes frame(FILE_DATA_HEADER + data.size());
  std::copy(data.begin(), data.end(), frame.begin() + FILE_DATA_HEADER);
  chunk_framed(std::move(frame));
}

void FileSender::chunk_framed(Bytes frame) {
  if (_phase != Phase::awaiting_chunk) throw std::logic_error("FileSender: no chunk was asked for");
  if (frame.size() < FILE_DATA_HEADER) throw std::logic_error("FileSender: a frame has room for its header");
  _chunk = std::move(frame);
  _phase = Phase::have_chunk;
}

void transmit_files(const std::function<void(Bytes)>& send, std::uint8_t msg_type,
                    const std::vector<fs::path>& paths, const RejectQuery& reject,
                    const StatusObserver& on_status, const ProgressObserver& on_progress) {
  FileSender sender(msg_type, iter_copy_items(paths), reject, on_status, on_progress);
  for (;;) {
    FileSender::Step step = sender.next();
    if (step.action == FileSender::Action::send)
      send(std::move(step.message));
    else if (step.action == FileSender::Action::read)
      sender.chunk(step.read());
    else
      return;
  }
}

}  // namespace veralume::transfer
