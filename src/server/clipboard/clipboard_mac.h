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
  // Nothing is read, and nothing reported, when an item is marked concealed or transient
  // (password managers mark what they copy so), or when the user's pasteboard setting
  // denies or asks for each read (see read_allowed).
  std::optional<ClipboardContent> poll() override;

  // The read policy for one access setting. Unknown (before macOS 15.4) and AlwaysAllow
  // read freely. Default reads: that read raises the system's one alert, after which the
  // user's choice appears in System Settings. Ask would raise an alert for every copy made
  // on the Mac, and AlwaysDeny is the user's no: neither reads.
  static bool read_allowed(PasteboardShim::Access access);
  // Types that keep an item away from viewers.
  static bool withheld_type(const std::string& type);
  void set(const std::string& text) override;
  void set_files(const std::vector<std::filesystem::path>& paths) override;
  // Writes the PNG unchanged and, when the system can decode it, a TIFF beside it.
  void set_image(const std::vector<std::uint8_t>& png) override;

 private:
  std::vector<std::filesystem::path> _file_paths();
  std::vector<std::filesystem::path> _collect_file_paths();
  std::optional<std::vector<std::uint8_t>> _image_png();

  bool _withheld();
  bool _may_read();

  std::unique_ptr<PasteboardShim> _pb;
  std::int64_t _count;
  // The access setting last said in the log, so that a refusal is said once, not per copy.
  std::optional<PasteboardShim::Access> _said;
};

}  // namespace veralume::mac
