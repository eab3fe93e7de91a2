// The Win32 clipboard calls behind win::ClipboardShim, and the Windows make_clipboard().
#include <windows.h>
#include <shellapi.h>

#include <cstring>
#include <memory>

#include "server/clipboard/clipboard_win.h"
#include "server/clipboard/win32_clipboard_shim.h"

namespace veralume::win {

static_assert(FORMAT_HDROP == CF_HDROP && FORMAT_UNICODETEXT == CF_UNICODETEXT);

namespace {

HGLOBAL to_handle(GlobalBlock block) { return reinterpret_cast<HGLOBAL>(block); }

class Win32ClipboardShim final : public ClipboardShim {
 public:
  std::uint32_t sequence_number() override { return GetClipboardSequenceNumber(); }

  bool is_format_available(std::uint32_t format) override {
    return IsClipboardFormatAvailable(format) != FALSE;
  }

  bool open() override { return OpenClipboard(nullptr) != FALSE; }
  void close() override { CloseClipboard(); }
  void empty() override { EmptyClipboard(); }

  std::optional<std::vector<std::uint8_t>> data(std::uint32_t format) override {
    HANDLE handle = GetClipboardData(format);
    if (!handle) return std::nullopt;
    const SIZE_T size = GlobalSize(handle);
    const void* address = GlobalLock(handle);
    if (!address) return std::nullopt;
    const auto* bytes = static_cast<const std::uint8_t*>(address);
    std::vector<std::uint8_t> out(bytes, bytes + size);
    GlobalUnlock(handle);
    return out;
  }

  std::optional<std::vector<std::u16string>> drop_files() override {
    HANDLE handle = GetClipboardData(CF_HDROP);
    if (!handle) return std::nullopt;
    auto drop = static_cast<HDROP>(handle);
    const UINT count = DragQueryFileW(drop, 0xFFFFFFFFu, nullptr, 0);
    std::vector<std::u16string> names;
    names.reserve(count);
    for (UINT i = 0; i < count; ++i) {
      const UINT length = DragQueryFileW(drop, i, nullptr, 0);
      std::wstring buffer(static_cast<std::size_t>(length) + 1, L'\0');
      const UINT copied = DragQueryFileW(drop, i, buffer.data(), length + 1);
      buffer.resize(copied <= length ? copied : length);
      names.emplace_back(buffer.begin(), buffer.end());
    }
    return names;
  }

  bool set_data(std::uint32_t format, GlobalBlock block) override {
    return SetClipboardData(format, to_handle(block)) != nullptr;
  }

  GlobalBlock global_alloc(std::size_t size) override {
    return reinterpret_cast<GlobalBlock>(GlobalAlloc(GMEM_MOVEABLE, size));
  }

  bool global_write(GlobalBlock block, const std::vector<std::uint8_t>& bytes) override {
    void* address = GlobalLock(to_handle(block));
    if (!address) return false;
    if (!bytes.empty()) std::memcpy(address, bytes.data(), bytes.size());
    GlobalUnlock(to_handle(block));
    return true;
  }

  void global_free(GlobalBlock block) override { GlobalFree(to_handle(block)); }
};

}  // namespace

}  // namespace veralume::win

namespace veralume {

std::unique_ptr<Clipboard> make_clipboard() {
  return std::make_unique<win::Clipboard>(std::make_unique<win::Win32ClipboardShim>());
}

}  // namespace veralume
