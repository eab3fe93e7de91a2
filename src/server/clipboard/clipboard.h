// The clipboard contract: polling and writing the host clipboard.
// Every platform variant implements it; all calls come from the server thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace veralume {

struct ClipFiles {
  std::vector<std::filesystem::path> paths;  // absolute paths of existing files and folders
  friend bool operator==(const ClipFiles&, const ClipFiles&) = default;
};
struct ClipText {
  std::string text;  // UTF-8, non-empty
  friend bool operator==(const ClipText&, const ClipText&) = default;
};
struct ClipImage {
  std::vector<std::uint8_t> png;  // PNG bytes
  friend bool operator==(const ClipImage&, const ClipImage&) = default;
};
using ClipboardContent = std::variant<ClipFiles, ClipText, ClipImage>;

// A setter that could not write the clipboard; what() is the text for the log.
class ClipboardError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Nothing when the clipboard has not changed since the last poll or write; otherwise
  // its content with the precedence files, text, image.
  virtual std::optional<ClipboardContent> poll() = 0;
  // Each setter replaces the whole clipboard and then records the change counter, so the
  // server's own writes are not polled back. They may throw ClipboardError.
  virtual void set(const std::string& text) = 0;
  virtual void set_files(const std::vector<std::filesystem::path>& paths) = 0;
  virtual void set_image(const std::vector<std::uint8_t>& png) = 0;
};

// Whether a copied item can be reported: an absolute path naming an existing regular file
// or folder (links followed). Every variant filters the paths it reads with this.
inline bool is_file_or_folder(const std::filesystem::path& path) {
  if (!path.is_absolute()) return false;
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && (std::filesystem::is_regular_file(status) || std::filesystem::is_directory(status));
}

// The host's clipboard (defined by the platform layer chosen at build time).
std::unique_ptr<Clipboard> make_clipboard();

}  // namespace veralume
