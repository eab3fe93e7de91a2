// The general pasteboard as the macOS clipboard needs it, behind an interface of our own
// so that the logic in clipboard_mac.cpp is built and tested on every platform. The real
// layer is platform/mac/pasteboard_mac.mm; tests use an in-memory fake.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veralume::mac {

// The image types read and written: NSPasteboardTypePNG and NSPasteboardTypeTIFF.
enum class ImageType { PNG, TIFF };

class PasteboardShim {
 public:
  virtual ~PasteboardShim() = default;

  // changeCount.
  virtual std::int64_t change_count() = 0;

  // What the user lets this app do when it reads the general pasteboard by program
  // (accessBehavior, macOS 15.4 and later). Unknown on earlier systems, which never ask.
  enum class Access { Unknown, Default, Ask, AlwaysAllow, AlwaysDeny };
  virtual Access access() = 0;
  // For each of pasteboardItems, in order, its types. Only metadata: the system raises no
  // alert for it.
  virtual std::vector<std::vector<std::string>> item_types() = 0;

  // For each of pasteboardItems, in order, its string for "public.file-url" ("" when it has
  // none). No items (or no item list) gives an empty list.
  virtual std::vector<std::string> item_file_urls() = 0;
  // The path of a file URL string: NSURL URLWithString, isFileURL, path. Nothing when the
  // string does not parse or is not a file URL.
  virtual std::optional<std::string> file_url_path(const std::string& url) = 0;
  // The path strings of the older "NSFilenamesPboardType" property list, in order (empty
  // when it is absent or not a list of strings).
  virtual std::vector<std::string> filenames() = 0;

  // stringForType NSPasteboardTypeString, as UTF-8.
  virtual std::optional<std::string> string() = 0;
  // dataForType with the image type.
  virtual std::optional<std::vector<std::uint8_t>> data(ImageType type) = 0;
  // NSBitmapImageRep imageRepWithData, then representationUsingType PNG with no
  // properties. Nothing when either step gives nothing.
  virtual std::optional<std::vector<std::uint8_t>> png_from_tiff(
      const std::vector<std::uint8_t>& tiff) = 0;
  // NSImage initWithData, then TIFFRepresentation. Nothing when the bytes do not decode.
  virtual std::optional<std::vector<std::uint8_t>> tiff_from_image(
      const std::vector<std::uint8_t>& image) = 0;

  // clearContents.
  virtual void clear_contents() = 0;
  // setString forType NSPasteboardTypeString (text in UTF-8).
  virtual void set_string(const std::string& text) = 0;
  // writeObjects with one NSURL fileURLWithPath per path, in order.
  virtual void write_file_urls(const std::vector<std::string>& paths) = 0;
  // setData forType with the image type.
  virtual void set_data(ImageType type, const std::vector<std::uint8_t>& bytes) = 0;
};

}  // namespace veralume::mac
