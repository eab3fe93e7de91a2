// The Windows host clipboard: copied files and folders (CF_HDROP) and plain text
// (CF_UNICODETEXT) through the Win32 clipboard. Images are never read, and received
// images are dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/clipboard/clipboard.h"
#include "server/clipboard/win32_clipboard_shim.h"

namespace veralume::win {

// The clipboard formats CF_UNICODETEXT and CF_HDROP (named apart from the system macros).
inline constexpr std::uint32_t FORMAT_UNICODETEXT = 13;
inline constexpr std::uint32_t FORMAT_HDROP = 15;
inline constexpr std::uint32_t DROP_FILES_HEADER_SIZE = 20;

// A path normalised lexically as a Windows path: "/" becomes "\", repeated separators
// collapse, "." components are dropped and ".." removes the name before it. Drive ("C:")
// and UNC ("\\server\share") prefixes are kept; "\\?\" and "\\.\" paths are left as they are.
std::u16string normalize_windows_path(std::u16string_view path);

// The CF_HDROP payload for `paths`: a DROPFILES header (list offset 20, point (0, 0),
// non-client 0, wide 1) and each normalised path in UTF-16LE with its 0x0000 unit, then
// one more 0x0000 unit.
std::vector<std::uint8_t> pack_drop_files(const std::vector<std::filesystem::path>& paths);

// The inverse of pack_drop_files: the non-empty names after the list offset, decoded as
// UTF-16LE (undecodable units become U+FFFD). Empty for a payload shorter than the
// header, a wide flag of 0, or a list offset below 20 or at or past the end.
std::vector<std::filesystem::path> unpack_drop_files(const std::vector<std::uint8_t>& payload);

// UTF-16 <-> UTF-8, replacing what cannot be converted with U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);

// Line ends between RFB text (LF) and the Windows clipboard's text formats (CR LF): every LF
// not already after a CR gains one on the way in; every CR LF loses its CR on the way out.
// Lone CRs stay as they are both ways.
std::u16string lf_to_crlf(std::u16string_view text);
std::u16string crlf_to_lf(std::u16string_view text);
std::u16string utf8_to_utf16(std::string_view text);

// How a writer keeps its content off monitors, history and other devices (password
// managers do this), in Microsoft's registered clipboard formats:
// - ExcludeClipboardContentFromMonitorProcessing, any data: no monitor processes it.
// - CanIncludeInClipboardHistory, a DWORD 0: kept out of the clipboard history.
// - CanUploadToCloudClipboard, a DWORD 0: not synced to the user's other devices.
// Sending to a viewer takes the content to another device, so each of them withholds it.
inline constexpr const char16_t* EXCLUDE_FROM_MONITORS = u"ExcludeClipboardContentFromMonitorProcessing";
inline constexpr const char16_t* CAN_INCLUDE_IN_HISTORY = u"CanIncludeInClipboardHistory";
inline constexpr const char16_t* CAN_UPLOAD_TO_CLOUD = u"CanUploadToCloudClipboard";

class Clipboard final : public veralume::Clipboard {
 public:
  // Records the current sequence number: what is on the clipboard now is never reported.
  explicit Clipboard(std::unique_ptr<ClipboardShim> shim);

  // Files, else non-empty text, else nothing. A busy clipboard gives nothing and leaves
  // the change to be read by the next poll. Content its writer keeps private (see
  // PRIVATE_MARKERS) is consumed unread.
  std::optional<ClipboardContent> poll() override;
  // Throw ClipboardError with "clipboard is busy", "could not allocate clipboard data",
  // "could not lock clipboard data" or "could not set clipboard data".
  void set(const std::string& text) override;
  void set_files(const std::vector<std::filesystem::path>& paths) override;
  // Does nothing: images are not shared on Windows.
  void set_image(const std::vector<std::uint8_t>& png) override;

 private:
  bool _withheld();
  std::vector<std::filesystem::path> _read_files();
  std::optional<std::string> _read_text();
  void _set_data(std::uint32_t format, const std::vector<std::uint8_t>& payload);

  std::unique_ptr<ClipboardShim> _shim;
  std::uint32_t _seq;
  // The registered formats by which writers keep content private (0: not registered).
  std::uint32_t _exclude = 0, _history = 0, _cloud = 0;
};

}  // namespace veralume::win
