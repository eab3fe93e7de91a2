// The Windows host clipboard over the Win32 clipboard shim. Portable C++: the calls into
// the system live in platform/win/clipboard_shim_win.cpp.
#include "server/clipboard/clipboard_win.h"

#include <utility>

#include "common/utf8.h"

namespace veralume::win {

namespace fs = std::filesystem;

namespace {

constexpr char16_t REPLACEMENT = 0xFFFD;

bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// path::native() is a std::string on POSIX and a std::wstring on Windows, so each build uses one
// of these two overloads and leaves the other unused.
[[maybe_unused]] std::u16string to_utf16(const std::string& native) { return utf8_to_utf16(native); }
[[maybe_unused]] std::u16string to_utf16(const std::wstring& native) { return {native.begin(), native.end()}; }

// A path from UTF-16 units; lone surrogates become U+FFFD, so the path always converts
// back to UTF-8 (a name that needed them is then not found and left out).
fs::path path_from_utf16(std::u16string_view units) {
  // The char8_t string makes fs::path read the bytes as UTF-8 on every platform; a plain
  // std::string would be taken in the system's narrow encoding on Windows.
  const std::string utf8 = utf16_to_utf8(units);
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

// Writes the low byte first whatever the host's byte order: 1 becomes 01 00 00 00.
void put_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The caller must ensure four readable bytes. Each byte is widened to unsigned before the shift,
// so a high top byte cannot run into the sign bit of an int.
std::uint32_t get_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

void put_utf16le(std::vector<std::uint8_t>& out, std::u16string_view units) {
  for (char16_t u : units) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
}

// The clipboard held open for one read or one write, closed on every way out.
class OpenedClipboard {
 public:
  // When this throws, the destructor does not run, so close() is called only after a successful
  // open().
  explicit OpenedClipboard(ClipboardShim& shim) : _shim(shim) {
    if (!_shim.open()) throw ClipboardError("clipboard is busy");
  }
  ~OpenedClipboard() { _shim.close(); }
  OpenedClipboard(const OpenedClipboard&) = delete;
  OpenedClipboard& operator=(const OpenedClipboard&) = delete;

 private:
  ClipboardShim& _shim;
};

}  // namespace

std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t cp = text[i];
    if (is_high_surrogate(text[i]) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
      // Each surrogate carries ten bits of the code point above 0x10000: D83D DE00 gives 0x10000 +
      // (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (is_high_surrogate(text[i]) || is_low_surrogate(text[i])) {
      cp = REPLACEMENT;
    }
    append_utf8(out, cp);
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // Kept because utf8_next moves i, and after a malformed sequence the scan has to return to the
    // byte after this one.
    const std::size_t start = i;
    char32_t cp = utf8_next(text, i);
    if (cp == UTF8_INVALID) {
      // One U+FFFD for each byte of a malformed sequence: resynchronise on the next byte.
      out.push_back(REPLACEMENT);
      i = start + 1;
    } else if (cp >= 0x10000) {
      // The reverse of the pairing in utf16_to_utf8: 0x1F600 leaves 0xF600, whose upper bits 0x3D
      // give D83D and lower bits 0x200 give DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::u16string lf_to_crlf(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a bare LF gains a CR, so text that already has CRLF is not doubled: "a\r\nb\nc" becomes
    // "a\r\nb\r\nc".
    if (text[i] == u'\n' && (i == 0 || text[i - 1] != u'\r')) out.push_back(u'\r');
    out.push_back(text[i]);
  }
  return out;
}

std::u16string crlf_to_lf(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Drops a CR only when an LF follows directly; a lone CR stays in the text.
    if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

// Works on the text alone and never looks at the disk: "C:/a/./b/../c" becomes "C:\a\c".
std::u16string normalize_windows_path(std::u16string_view input) {
  constexpr char16_t SEP = u'\\';
  // Device and verbatim paths go through unchanged, because Windows does not normalise what
  // follows "\\?\", where "/" and ".." are not special.
  if (input.starts_with(u"\\\\.\\") || input.starts_with(u"\\\\?\\")) return std::u16string(input);
  std::u16string path(input);
  for (auto& c : path) {
    if (c == u'/') c = SEP;
  }

  // The drive: "X:" or a UNC "\\server\share".
  std::u16string prefix;
  if (path.size() >= 3 && path[0] == SEP && path[1] == SEP && path[2] != SEP) {
    std::size_t server_end = path.find(SEP, 2);
    if (server_end != std::u16string::npos) {
      std::size_t share_end = path.find(SEP, server_end + 1);
      // An empty share name, as in "\\server\\x", is not taken as UNC; the path is then handled as
      // a plain rooted one and its repeated separators collapse.
      if (share_end != server_end + 1) {
        if (share_end == std::u16string::npos) share_end = path.size();
        prefix = path.substr(0, share_end);
        path.erase(0, share_end);
      }
    }
  } else if (path.size() >= 2 && path[1] == u':') {
    prefix = path.substr(0, 2);
    path.erase(0, 2);
  }
  // Checked after the drive is cut off, so "C:\a" is rooted while "C:a", relative to the drive's
  // current folder, keeps its form without a separator.
  const bool rooted = !path.empty() && path[0] == SEP;
  if (rooted) prefix.push_back(SEP);

  // The parts are views into path, which must not change from here until the result is built.
  std::vector<std::u16string_view> parts;
  std::u16string_view rest(path);
  while (!rest.empty()) {
    std::size_t end = rest.find(SEP);
    std::u16string_view part = rest.substr(0, end);
    rest = end == std::u16string_view::npos ? std::u16string_view() : rest.substr(end + 1);
    if (part.empty() || part == u".") continue;
    if (part == u"..") {
      // A ".." cancels the name before it but not an earlier "..", so "a\..\..\b" becomes "..\b".
      if (!parts.empty() && parts.back() != u"..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;  // nothing above the root
    }
    parts.push_back(part);
  }

  std::u16string out = prefix;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back(SEP);
    out.append(parts[i]);
  }
  // Everything cancelled out, as in "a\..", which means the current folder.
  if (out.empty()) out.assign(1, u'.');
  return out;
}

// Builds a DROPFILES block: five 32-bit fields (20 bytes), then each name with its null, then one
// more null to end the list. For the single path "C:\a" the names take (4 + 1 + 1) * 2 = 12 bytes,
// 32 in all.
std::vector<std::uint8_t> pack_drop_files(const std::vector<fs::path>& paths) {
  std::vector<std::uint8_t> out;
  put_le32(out, DROP_FILES_HEADER_SIZE);  // offset of the file list
  put_le32(out, 0);                       // drop point x
  put_le32(out, 0);                       // drop point y
  put_le32(out, 0);                       // not in non-client coordinates
  put_le32(out, 1);                       // wide names
  for (const auto& path : paths) {
    put_utf16le(out, normalize_windows_path(to_utf16(path.native())));
    // The length is given explicitly, because a view made from the bare literal would stop at the
    // null and append nothing.
    put_utf16le(out, std::u16string_view(u"\0", 1));
  }
  put_utf16le(out, std::u16string_view(u"\0", 1));
  return out;
}

std::vector<fs::path> unpack_drop_files(const std::vector<std::uint8_t>& payload) {
  // Comes before the field reads below, which need the whole header to be present.
  if (payload.size() < DROP_FILES_HEADER_SIZE) return {};
  const std::uint32_t offset = get_le32(payload.data());
  // The wide-names flag is the fifth field, after four of 4 bytes each.
  const std::uint32_t wide = get_le32(payload.data() + 16);
  // Narrow names are not decoded, and the list must start after the header and inside the payload.
  if (wide == 0 || offset < DROP_FILES_HEADER_SIZE || offset >= payload.size()) return {};

  std::u16string units;
  std::size_t i = offset;
  for (; i + 1 < payload.size(); i += 2) {
    units.push_back(static_cast<char16_t>(payload[i] | (payload[i + 1] << 8)));
  }
  if (i < payload.size()) units.push_back(REPLACEMENT);  // a truncated last unit

  std::vector<fs::path> names;
  std::u16string_view rest(units);
  // Empty names are skipped, so the closing null adds no entry; when it is missing, the last name
  // runs to the end of the payload. Whether the names exist is not checked here.
  while (!rest.empty()) {
    std::size_t end = rest.find(u'\0');
    std::u16string_view name = rest.substr(0, end);
    if (!name.empty()) names.push_back(path_from_utf16(name));
    if (end == std::u16string_view::npos) break;
    rest = rest.substr(end + 1);
  }
  return names;
}

Clipboard::Clipboard(std::unique_ptr<ClipboardShim> shim)
    : _shim(std::move(shim)),
      _seq(_shim->sequence_number()),
      _exclude(_shim->register_format(EXCLUDE_FROM_MONITORS)),
      _history(_shim->register_format(CAN_INCLUDE_IN_HISTORY)),
      _cloud(_shim->register_format(CAN_UPLOAD_TO_CLOUD)) {}

// The exclusion format counts by its mere presence, while the other two must be read for their
// value, so the clipboard is opened only when one of them is there. A format id of 0 is skipped. A
// busy clipboard throws ClipboardError, which poll() turns into a retry.
bool Clipboard::_withheld() {
  if (_exclude && _shim->is_format_available(_exclude)) return true;
  std::vector<std::uint32_t> flags;
  for (std::uint32_t format : {_history, _cloud})
    if (format && _shim->is_format_available(format)) flags.push_back(format);
  if (flags.empty()) return false;
  OpenedClipboard opened(*_shim);
  for (std::uint32_t format : flags) {
    auto value = _shim->data(format);
    // A DWORD of 0 says no; 1 (or a block too short to hold a DWORD) says nothing.
    if (value && value->size() >= 4 && get_le32(value->data()) == 0) return true;
  }
  return false;
}

std::optional<ClipboardContent> Clipboard::poll() {
  const std::uint32_t seq = _shim->sequence_number();
  if (seq == _seq) return std::nullopt;
  std::vector<fs::path> files;
  std::optional<std::string> text;
  try {
    if (_withheld()) {
      // A withheld change is consumed, so its markers are not examined again on each poll.
      _seq = seq;
      return std::nullopt;
    }
    files = _read_files();
    if (files.empty()) text = _read_text();
  } catch (const ClipboardError&) {
    return std::nullopt;  // the same change is read again by the next poll
  }
  // Stores the number read at the start, not a fresh one: if it was 41 and another copy made it 42
  // during the reads, the next poll still sees a change. Set only after the reads succeed, so that
  // a busy clipboard does not lose the copy.
  _seq = seq;
  if (!files.empty()) return ClipFiles{std::move(files)};
  if (text && !text->empty()) return ClipText{std::move(*text)};
  return std::nullopt;
}

std::vector<fs::path> Clipboard::_read_files() {
  if (!_shim->is_format_available(FORMAT_HDROP)) return {};
  OpenedClipboard opened(*_shim);
  auto names = _shim->drop_files();
  if (!names) return {};
  std::vector<fs::path> kept;
  for (const auto& name : *names) {
    if (name.empty()) continue;
    fs::path path = path_from_utf16(name);
    // Names that fail the check are dropped one by one; if none is left, poll() tries the text
    // instead.
    if (is_file_or_folder(path)) kept.push_back(std::move(path));
  }
  return kept;
}

std::optional<std::string> Clipboard::_read_text() {
  if (!_shim->is_format_available(FORMAT_UNICODETEXT)) return std::nullopt;
  OpenedClipboard opened(*_shim);
  auto block = _shim->data(FORMAT_UNICODETEXT);
  if (!block) return std::nullopt;
  std::u16string units;
  // The block may be larger than its text, so reading stops at the first null; an odd last byte is
  // ignored.
  for (std::size_t i = 0; i + 1 < block->size(); i += 2) {
    const auto unit = static_cast<char16_t>((*block)[i] | ((*block)[i + 1] << 8));
    if (unit == 0) break;
    units.push_back(unit);
  }
  return utf16_to_utf8(crlf_to_lf(units));
}

// Replaces the whole clipboard with one format. The block is allocated and filled before the
// clipboard is opened and emptied, so a failure in those steps, or a busy clipboard, leaves the
// old contents in place.
void Clipboard::_set_data(std::uint32_t format, const std::vector<std::uint8_t>& payload) {
  const GlobalBlock block = _shim->global_alloc(payload.size());
  if (!block) throw ClipboardError("could not allocate clipboard data");
  bool taken = false;  // once SetClipboardData succeeds the block is the system's
  try {
    if (!_shim->global_write(block, payload)) throw ClipboardError("could not lock clipboard data");
    OpenedClipboard opened(*_shim);
    // Without this, formats from the previous copy would remain beside the new one.
    _shim->empty();
    if (!_shim->set_data(format, block)) throw ClipboardError("could not set clipboard data");
    taken = true;
  } catch (...) {
    // By now unwinding has already closed the clipboard, and the block still belongs to us, so it
    // has to be freed here.
    if (!taken) _shim->global_free(block);
    throw;
  }
}

void Clipboard::set(const std::string& text) {
  std::vector<std::uint8_t> payload;
  payload.reserve(text.size() * 2 + 2);
  // Line ends are converted after the change to UTF-16: "a\nb" becomes a, CR, LF, b, and with the
  // null below takes 10 bytes.
  put_utf16le(payload, lf_to_crlf(utf8_to_utf16(text)));
  put_utf16le(payload, std::u16string_view(u"\0", 1));
  _set_data(FORMAT_UNICODETEXT, payload);
  // Read once _set_data() has emptied, filled and closed the clipboard, so the number covers all
  // of the write. If it throws, _seq keeps its old value.
  _seq = _shim->sequence_number();
}

void Clipboard::set_files(const std::vector<fs::path>& paths) {
  _set_data(FORMAT_HDROP, pack_drop_files(paths));
  _seq = _shim->sequence_number();
}

void Clipboard::set_image(const std::vector<std::uint8_t>&) {}

}  // namespace veralume::win
