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

// A message-only window of this process that owns what the server puts on the clipboard:
// EmptyClipboard makes the window that opened the clipboard its owner, and with no window
// (OpenClipboard(NULL)) the owner is NULL and SetClipboardData fails. The window lives on a
// thread of its own that pumps its messages, so that the messages the system sends the owner
// (WM_DESTROYCLIPBOARD when another program empties the clipboard) never wait on the server.
class OwnerWindow {
 public:
  OwnerWindow() {
    _ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!_ready) return;
    _thread = CreateThread(nullptr, 0, &OwnerWindow::run, this, 0, nullptr);
    if (_thread) WaitForSingleObject(_ready, INFINITE);
  }
  ~OwnerWindow() {
    if (_hwnd) PostMessageW(_hwnd, WM_CLOSE, 0, 0);
    if (_thread) {
      WaitForSingleObject(_thread, 5000);
      CloseHandle(_thread);
    }
    if (_ready) CloseHandle(_ready);
  }
  OwnerWindow(const OwnerWindow&) = delete;
  OwnerWindow& operator=(const OwnerWindow&) = delete;

  HWND hwnd() const { return _hwnd; }

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_DESTROY) {
      PostQuitMessage(0);
      return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }

  static DWORD WINAPI run(LPVOID param) {
    auto* self = static_cast<OwnerWindow*>(param);
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof cls;
    cls.lpfnWndProc = &OwnerWindow::window_proc;
    cls.hInstance = instance;
    cls.lpszClassName = L"VeralumeClipboardOwner";
    RegisterClassExW(&cls);  // fails harmlessly when an earlier owner registered it
    self->_hwnd = CreateWindowExW(0, cls.lpszClassName, L"Veralume clipboard", 0, 0, 0, 0, 0,
                                  HWND_MESSAGE, nullptr, instance, nullptr);
    const bool created = self->_hwnd != nullptr;
    SetEvent(self->_ready);  // `self` may be gone once the window is closed
    if (!created) return 1;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    return 0;
  }

  HANDLE _ready = nullptr;
  HANDLE _thread = nullptr;
  HWND _hwnd = nullptr;
};

class Win32ClipboardShim final : public ClipboardShim {
 public:
  std::uint32_t sequence_number() override { return GetClipboardSequenceNumber(); }

  bool is_format_available(std::uint32_t format) override {
    return IsClipboardFormatAvailable(format) != FALSE;
  }

  std::uint32_t register_format(const std::u16string& name) override {
    const std::wstring wide(name.begin(), name.end());
    return RegisterClipboardFormatW(wide.c_str());
  }

  bool open() override {
    if (!_owner.hwnd()) return false;
    // Another program may hold the clipboard for a moment (clipboard managers and the system's
    // own synchronisation open it on every change): try again for up to about 100 ms.
    for (int attempt = 0; attempt < 10; ++attempt) {
      if (OpenClipboard(_owner.hwnd())) return true;
      Sleep(10);
    }
    return false;
  }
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

 private:
  OwnerWindow _owner;
};

}  // namespace

}  // namespace veralume::win

namespace veralume {

std::unique_ptr<Clipboard> make_clipboard() {
  return std::make_unique<win::Clipboard>(std::make_unique<win::Win32ClipboardShim>());
}

}  // namespace veralume
