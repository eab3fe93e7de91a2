// File-clipboard extension: the messages (packers and the body reader) and the rules that make
// a peer's names harmless. The receiver (IncomingFile) is in transfer_receive.cpp, the sender
// (iter_copy_items, the reads, FileSender) in transfer_send.cpp.
#include "common/transfer.h"

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "common/security.h"
#include "common/transfer_internal.h"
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

}  // namespace

// Shared with the receiver and the sender (transfer_internal.h).

std::vector<std::string> split_components(std::string_view name) {
  // The parts are kept raw, empty ones included: "a//b" gives "a", "", "b", a trailing separator
  // adds a last empty part, and an empty name gives one empty part. Callers have to skip or refuse
  // the parts they don't want.
  std::vector<std::string> parts;
  std::string cur;
  for (char c : name) {
    if (c == '/' || c == '\\') {
      parts.push_back(std::move(cur));
      // A moved-from string holds an unspecified value, so it has to be cleared before the next
      // component is collected.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  parts.push_back(std::move(cur));
  return parts;
}

std::error_code last_error() {
  // Read first, before another library call can overwrite errno. An errno of 0 becomes io_error,
  // so the code returned here never means success.
  int e = errno;
  return e ? std::error_code(e, std::generic_category()) : std::make_error_code(std::errc::io_error);
}

std::string path_text(const fs::path& path) {
  // u8string() gives UTF-8 whatever the native path encoding is, but its elements are char8_t,
  // hence the copy into a plain string.
  std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

fs::path path_from_text(std::string_view utf8) {
  // The char8_t string tells fs::path that the text is UTF-8. On Windows plain char text would be
  // read in the native narrow encoding instead.
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

// ---------------------------------------------------------------------------------------
// Packers

namespace {

// A message whose body is a 4-byte length and that many bytes (DATA, ABORT, IMAGE).
template <typename Payload>  // ByteView or std::string_view
Bytes pack_counted(std::uint8_t msg_type, std::uint8_t op, Payload payload) {
  Bytes out;
  // Six bytes go in front of the payload: type, operation and the 4-byte length.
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
  // The cut comes after the cleaning, so the length field counts the bytes really sent. Components
  // are limited one by one, not as a whole: two of 180 four-byte characters and a slash make 1441
  // bytes, over the 1024 that FileBodyReader accepts. Within that limit the 16-bit length below
  // can't overflow.
  if (safe.size() > FILE_NAME_MAX) safe.resize(FILE_NAME_MAX);
  Bytes out;
  // Type, operation, a 2-byte name length and an 8-byte size make the 12 bytes besides the name.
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
      // These operations have no body, so need() is 0 from the start and take() may be called
      // without any feed().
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
    // An empty name goes straight to the size stage. Waiting for 0 name bytes would look like a
    // complete body to the caller's loop, and the 8 size bytes would stay unread in the stream.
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
  // A length of 0 completes the body at once and leaves its payload field empty.
  _stage = len ? Stage::payload : Stage::done;
  _need = len;
}

void FileBodyReader::feed(Bytes bytes) {
  // The test for 0 is needed on its own: after the body is complete, an empty buffer would
  // otherwise match the expected count.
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
      // File data and images are moved in as raw bytes; only the abort reason is text and gets its
      // malformed UTF-8 replaced.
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
  // For a BEGIN with a 5-byte name this loop reads 2, 5 and then 8 bytes; for CAPS and END it
  // reads nothing.
  while (std::size_t n = reader.need()) {
    Bytes part = read(n);
    // Caught here so that a truncated stream surfaces as a runtime_error, not as the logic_error
    // feed() throws for a caller's mistake.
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
  // Trimming follows the filtering because removed characters can expose new dots or spaces at the
  // ends: "?..a" becomes "..a" and then "a".
  std::size_t first = chars.find_first_not_of(U" .");
  if (first == std::u32string::npos) return "file";
  std::size_t last = chars.find_last_not_of(U" .");
  chars = chars.substr(first, last - first + 1);
  // The text is still in code points here, so the cut can't split a multi-byte character.
  if (chars.size() > SAFE_NAME_MAX_CHARS) chars.resize(SAFE_NAME_MAX_CHARS);
  return encode_utf8(chars);
}

bool is_folder_name(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

std::string safe_relative(std::string_view name) {
  std::string out;
  for (const std::string& piece : split_components(name)) {
    // These pieces must be dropped before safe_name, which would turn each into "file". Nothing is
    // resolved: "a/../b" becomes "a/b", not "b".
    if (piece.empty() || piece == "." || piece == "..") continue;
    if (!out.empty()) out.push_back('/');
    out += safe_name(piece);
  }
  if (out.empty()) out = "file";
  // Tested on the original name, since the joined text has lost its trailing separator. A name of
  // just "/" ends up as "file/".
  if (is_folder_name(name)) out.push_back('/');
  return out;
}

bool is_windows_device_name(std::string_view component) {
  // The stem ends at the first dot, not the last, so "nul.tar.gz" is tested as "nul". Spaces
  // before the dot are dropped next, which makes "con .txt" match too.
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
    // Such a digit takes two bytes in UTF-8, 0xC2 and this one, which is why the stem is five
    // bytes long. "COM10" is also five bytes but has '1' at index 3 and is not matched.
    unsigned char d = static_cast<unsigned char>(stem[4]);
    return d == 0xB9 || d == 0xB2 || d == 0xB3;
  }
  return false;
}

// Stem and suffix of a base name: the suffix runs from the last dot when the text before it
// holds something other than dots.
std::pair<std::string, std::string> split_suffix(const std::string& base) {
  std::size_t dot = base.rfind('.');
  if (dot == std::string::npos) return {base, ""};
  // A name such as ".profile" has nothing but dots before its last dot, so it stays whole and its
  // copy becomes ".profile (2)". By contrast "a.tar.gz" splits into "a.tar" and ".gz".
  if (base.substr(0, dot).find_first_not_of('.') == std::string::npos) return {base, ""};
  return {base.substr(0, dot), base.substr(dot)};
}
namespace {


// The first free "stem (n)suffix" for n from 2 (or from where `hints` says the last search
// for this name ended) up to MAX_NUMBERED_COPIES.
std::string numbered(const fs::path& directory, const std::string& stem, const std::string& suffix,
                     NumberHints* hints) {
  unsigned long long n = 2;
  std::string key;
  if (hints) {
    // The NUL separators keep different splits of the same characters from sharing a key, as NUL
    // can't occur in a path.
    key = path_text(directory) + '\0' + stem + '\0' + suffix;
    if (auto found = hints->find(key); found != hints->end()) n = found->second;
  }
  for (; n <= MAX_NUMBERED_COPIES; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")" + suffix;
    if (!fs::exists(directory / path_from_text(candidate))) {
      // The hint skips the name handed out now, so numbers below it are not tried again even if
      // those files are deleted later.
      if (hints) (*hints)[key] = n + 1;
      return candidate;
    }
  }
  // n is now one past the limit, so the next search with these hints throws without checking the
  // disk.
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
  // Unlike unique_path, the name is used as given, without safe_name, and only a name is returned,
  // not a path.
  std::string base(name);
  if (!fs::exists(directory / path_from_text(base))) return base;
  // A dot in a folder name starts no suffix: "v1.2" becomes "v1.2 (2)", not "v1 (2).2".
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

}  // namespace veralume::transfer
