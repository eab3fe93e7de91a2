// The macOS host clipboard over the pasteboard shim. Portable C++: the calls into AppKit
// live in platform/mac/pasteboard_mac.mm.
#include "server/clipboard/clipboard_mac.h"

#include <exception>
#include <utility>

#include "server/log.h"

namespace veralume::mac {

namespace fs = std::filesystem;

// The count is taken through _pb because the parameter has already been moved from. This relies on
// _pb being declared before _count in the class, as members are initialised in declaration order.
Clipboard::Clipboard(std::unique_ptr<PasteboardShim> pasteboard)
    : _pb(std::move(pasteboard)), _count(_pb->change_count()) {}

// The count is read before the contents, so a copy made by another app during the reads is not
// lost: if 7 is recorded here and the count moves to 8 meanwhile, the next poll sees a difference
// and reads again.
std::optional<ClipboardContent> Clipboard::poll() {
  const std::int64_t count = _pb->change_count();
  if (count == _count) return std::nullopt;
  _count = count;  // consumed even when nothing usable is found
  // The markers are checked first: for a withheld item the access setting is not looked at, so no
  // warning is logged for it.
  if (_withheld() || !_may_read()) return std::nullopt;

  // A copied file often comes with its name as text, so files must be tried before the string.
  if (auto paths = _file_paths(); !paths.empty()) return ClipFiles{std::move(paths)};
  if (auto text = _pb->string(); text && !text->empty()) return ClipText{std::move(*text)};
  if (auto png = _image_png()) return ClipImage{std::move(*png)};
  return std::nullopt;
}

bool Clipboard::withheld_type(const std::string& type) {
  // The nspasteboard.org markers: a secret (a password) and something not meant to be kept.
  return type == "org.nspasteboard.ConcealedType" || type == "org.nspasteboard.TransientType";
}

// This lists what may read, not what may not, so a value added to Access later is refused until it
// is named here.
bool Clipboard::read_allowed(PasteboardShim::Access access) {
  using Access = PasteboardShim::Access;
  return access == Access::Unknown || access == Access::Default || access == Access::AlwaysAllow;
}

// One marked item withholds the whole pasteboard, even when the other items are plain.
bool Clipboard::_withheld() {
  try {
    for (const auto& types : _pb->item_types())
      for (const auto& type : types)
        if (withheld_type(type)) return true;
  } catch (const std::exception&) {
    return true;  // unknown types: not sent
  }
  return false;
}

bool Clipboard::_may_read() {
  const auto access = _pb->access();
  const bool allowed = read_allowed(access);
  // An empty _said differs from every setting, so the first refusal is logged.
  if (!allowed && _said != access) {
    log::controller().warning(
        access == PasteboardShim::Access::AlwaysDeny
            ? "The Mac's clipboard is not sent to viewers: pasting from other apps is denied to Veralume "
              "in System Settings (Privacy & Security)"
            : "The Mac's clipboard is not sent to viewers: macOS would ask before every read. Allow Veralume "
              "to paste from other apps in System Settings (Privacy & Security) to send it");
  }
  // Stored for allowed settings too, so a refusal that follows a period of permission is logged
  // again.
  _said = access;
  return allowed;
}

// A failed read counts as no files, and poll() goes on to text and image.
std::vector<fs::path> Clipboard::_file_paths() {
  try {
    return _collect_file_paths();
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<fs::path> Clipboard::_collect_file_paths() {
  std::vector<fs::path> paths;
  for (const auto& url : _pb->item_file_urls()) {
    if (url.empty()) continue;
    auto path = _pb->file_url_path(url);
    if (!path || path->empty()) continue;
    fs::path candidate(*path);
    if (is_file_or_folder(candidate)) paths.push_back(std::move(candidate));
  }
  // The filenames list is only a fallback for when no URL gave a usable path; reading both could
  // list the same file twice.
  if (!paths.empty()) return paths;

  for (const auto& name : _pb->filenames()) {
    fs::path candidate(name);
    if (is_file_or_folder(candidate)) paths.push_back(std::move(candidate));
  }
  return paths;
}

// TIFF is converted only when PNG data is absent or empty. Empty results become nullopt, so poll()
// never builds an image without bytes.
std::optional<std::vector<std::uint8_t>> Clipboard::_image_png() {
  if (auto png = _pb->data(ImageType::PNG); png && !png->empty()) return png;
  auto tiff = _pb->data(ImageType::TIFF);
  if (!tiff || tiff->empty()) return std::nullopt;
  auto png = _pb->png_from_tiff(*tiff);
  if (!png || png->empty()) return std::nullopt;
  return png;
}

void Clipboard::set(const std::string& text) {
  _pb->clear_contents();
  _pb->set_string(text);
  // Read after the last change to the pasteboard; a count taken before the write could make the
  // next poll() report this text as someone else's.
  _count = _pb->change_count();
}

void Clipboard::set_files(const std::vector<fs::path>& paths) {
  std::vector<std::string> names;
  names.reserve(paths.size());
  // The names are built before the pasteboard is cleared, so a path that fails to convert leaves
  // the old contents in place.
  for (const auto& path : paths) names.push_back(path.string());
  _pb->clear_contents();
  _pb->write_file_urls(names);
  _count = _pb->change_count();
}

void Clipboard::set_image(const std::vector<std::uint8_t>& png) {
  _pb->clear_contents();
  _pb->set_data(ImageType::PNG, png);
  // Added without a second clear, which would drop the PNG just written.
  if (auto tiff = _pb->tiff_from_image(png); tiff && !tiff->empty()) {
    _pb->set_data(ImageType::TIFF, *tiff);
  }
  _count = _pb->change_count();
}

}  // namespace veralume::mac
