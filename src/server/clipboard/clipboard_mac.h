// The macOS host clipboard: copied files and folders, plain text and PNG images on the
// general pasteboard, through the pasteboard shim.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/clipboard/clipboard.h"
#include "server/clipboard/pasteboard_shim.h"

namespace veralume::mac {

class Clipboard final : public veralume::Clipboard {
 public:
  // Records the pasteboard's change count: what is on it now is never reported.
  explicit Clipboard(std::unique_ptr<PasteboardShim> pasteboard);

  // Once per change made by others: files, else non-empty text, else a PNG image (a TIFF
  // one converted), else nothing. The change is consumed before anything is read.
  std::optional<ClipboardContent> poll() override;
  void set(const std::string& text) override;
  void set_files(const std::vector<std::filesystem::path>& paths) override;
  // Writes the PNG unchanged and, when the system can decode it, a TIFF beside it.
  void set_image(const std::vector<std::uint8_t>& png) override;

 private:
  std::vector<std::filesystem::path> _file_paths();
  std::vector<std::filesystem::path> _collect_file_paths();
  std::optional<std::vector<std::uint8_t>> _image_png();

  std::unique_ptr<PasteboardShim> _pb;
  std::int64_t _count;
};

}  // namespace veralume::mac
