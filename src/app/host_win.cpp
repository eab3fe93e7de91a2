// Windows host integration logic over the Win32 shim.
#include "app/host_win.h"

namespace veralume::app::win {

namespace {

// Turns the adapter list into label and address pairs, and keeps the login item as one value under
// the Run key. System access goes through the shim passed in, so these functions hold no state
// between calls. A change to the login item must open the key first, then delete or set values,
// then close it.
std::string dotted(const std::array<std::uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Closes the Run key on every path out of set_windows_login.
struct RunKeyCloser {
  WinHostShim& shim;
  ~RunKeyCloser() { shim.close_run_key(); }
};

}  // namespace

std::vector<AddressPair> windows_addresses(WinHostShim& shim) {
  unsigned long size = WIN_INITIAL_BUFFER;
  std::vector<WinAdapter> adapters;
  bool ok = false;
  // A first call that returns 111 has stored the needed size in `size`, so the second pass has a
  // large enough buffer. A second 111, or another error at once, gives an empty list.
  for (int attempt = 0; attempt < 2; ++attempt) {
    adapters.clear();
    unsigned long result = shim.get_adapters_addresses(WIN_AF_INET, WIN_GAA_FLAGS, size, adapters);
    if (result == 0) {
      ok = true;
      break;
    }
    if (result != WIN_ERROR_BUFFER_OVERFLOW) return {};
  }
  if (!ok) return {};

  std::vector<AddressPair> pairs;
  for (const WinAdapter& adapter : adapters) {
    std::string label = !adapter.friendly_name.empty() ? adapter.friendly_name
                        : !adapter.description.empty() ? adapter.description
                                                       : std::string("Ethernet");
    for (const WinUnicast& u : adapter.unicast) {
      if (!u.has_sockaddr || u.family != WIN_AF_INET) continue;
      std::string ip = dotted(u.v4);
      if (starts_with(ip, "127.") || starts_with(ip, "169.254.") || ip == "0.0.0.0") continue;
      pairs.push_back({label, ip});
    }
  }
  return pairs;
}

// The quotes keep a path with spaces in one piece: C:\My Apps\a.exe becomes "C:\My Apps\a.exe"
// --background.
std::wstring windows_login_command(const std::wstring& executable) {
  return L"\"" + executable + L"\" --background";
}

bool windows_is_open_at_login(WinHostShim& shim) { return shim.query_run_value(RUN_NAME) == 0; }

void set_windows_login(WinHostShim& shim, bool enabled) {
  long rc = shim.open_run_key_for_write();
  if (rc != 0) throw HostError("Cannot open the Run key of the registry: " + shim.error_text(rc));
  // Declared after the open has succeeded, so a failed open has nothing to close, while the throw
  // below still closes the key.
  RunKeyCloser closer{shim};
  shim.delete_run_value(OLD_RUN_NAME);  // a missing former value is fine
  if (enabled) {
    rc = shim.set_run_value(RUN_NAME, windows_login_command(shim.executable_path()));
    if (rc != 0) throw HostError("Cannot write the login item to the registry: " + shim.error_text(rc));
  } else {
    shim.delete_run_value(RUN_NAME);
  }
}

}  // namespace veralume::app::win
