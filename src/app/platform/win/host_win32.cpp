// The Win32 layer of host integration: GetAdaptersAddresses and the current user's Run key.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstring>
#include <memory>

#include "app/host.h"
#include "app/host_win.h"

namespace veralume::app {

namespace {

// Carries out the shim's operations with real Win32 calls and connects the application's host
// functions to the portable Windows logic. Each of the address and login functions builds a
// short-lived shim, hands it over and lets its destructor release what is left. The one state the
// shim keeps is the writable Run key handle, which setting and deleting values depend on, so
// opening must come first.
std::string utf8(const wchar_t* text) {
  if (text == nullptr || *text == 0) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  // `n` counts the terminating null: "abc" gives 4, so the string gets 3 characters and the second
  // call writes its null over the string's own terminator.
  std::string out(static_cast<std::size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

class Win32HostShim final : public win::WinHostShim {
 public:
  ~Win32HostShim() override { close_run_key(); }

  unsigned long get_adapters_addresses(unsigned long family, unsigned long flags, unsigned long& size,
                                       std::vector<win::WinAdapter>& adapters) override {
    auto buffer = std::make_unique<unsigned char[]>(size);
    std::memset(buffer.get(), 0, size);
    auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get());
    ULONG len = size;
    ULONG result = GetAdaptersAddresses(family, flags, nullptr, first, &len);
    // Copied back before the result is checked, because after an overflow the caller needs this
    // size for its retry.
    size = len;
    if (result != NO_ERROR) return result;
    // The list, its names and its addresses live in `buffer`, which is freed on return, so
    // everything kept is copied out.
    for (IP_ADAPTER_ADDRESSES* a = first; a != nullptr; a = a->Next) {
      win::WinAdapter adapter;
      adapter.friendly_name = utf8(a->FriendlyName);
      adapter.description = utf8(a->Description);
      for (IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
        win::WinUnicast unicast;
        const SOCKADDR* sa = u->Address.lpSockaddr;
        unicast.has_sockaddr = sa != nullptr;
        if (sa != nullptr) {
          unicast.family = static_cast<std::uint16_t>(sa->sa_family);
          for (int i = 0; i < 4; ++i) unicast.v4[i] = static_cast<std::uint8_t>(sa->sa_data[2 + i]);
        }
        adapter.unicast.push_back(unicast);
      }
      adapters.push_back(std::move(adapter));
    }
    return result;
  }

  long query_run_value(const std::wstring& name) override {
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, win::RUN_KEY, 0, KEY_READ, &key);
    if (rc != ERROR_SUCCESS) return rc;
    // With no type, data or size requested, this only tests whether the value exists.
    rc = RegQueryValueExW(key, name.c_str(), nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(key);
    return rc;
  }

  long open_run_key_for_write() override {
    close_run_key();
    return RegOpenKeyExW(HKEY_CURRENT_USER, win::RUN_KEY, 0, KEY_SET_VALUE, &_key);
  }

  long set_run_value(const std::wstring& name, const std::wstring& data) override {
    const auto* bytes = reinterpret_cast<const BYTE*>(data.c_str());
    // REG_SZ sizes are in bytes and include the terminating null: 10 characters give 22 bytes.
    DWORD count = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
    return RegSetValueExW(_key, name.c_str(), 0, REG_SZ, bytes, count);
  }

  long delete_run_value(const std::wstring& name) override { return RegDeleteValueW(_key, name.c_str()); }

  void close_run_key() override {
    if (_key != nullptr) RegCloseKey(_key);
    // Clearing the handle lets the guard and the destructor both call this without closing the key
    // twice.
    _key = nullptr;
  }

  std::wstring executable_path() override {
    std::wstring path(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // `n` excludes the null; a failed call returns 0 and so gives an empty path.
    path.resize(n);
    return path;
  }

  std::string error_text(long code) override {
    wchar_t* message = nullptr;
    // The system allocates the text and stores its pointer in `message`, hence the cast and the
    // LocalFree below.
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::string text = n != 0 ? utf8(message) : std::string();
    if (message != nullptr) LocalFree(message);
    // System messages usually end in a line break, trimmed here so the text fits into a sentence.
    // With no text left, code 5 becomes "error 5".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
      text.pop_back();
    if (text.empty()) text = "error " + std::to_string(code);
    return text;
  }

 private:
  HKEY _key = nullptr;
};

}  // namespace

std::vector<AddressPair> local_addresses() {
  Win32HostShim shim;
  return win::windows_addresses(shim);
}

bool is_open_at_login() {
  Win32HostShim shim;
  return win::windows_is_open_at_login(shim);
}

void set_open_at_login(bool enabled) {
  Win32HostShim shim;
  win::set_windows_login(shim, enabled);
}

// The application has no Dock on Windows, and the privacy panes are macOS settings.
void hide_dock_icon() {}
void bring_to_front() {}
void open_privacy_settings(const std::string&) {}

}  // namespace veralume::app
