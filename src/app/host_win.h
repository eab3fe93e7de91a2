// Windows host integration: the adapter list and the Run-key login item.
// The logic lives in host_win.cpp (portable, tested everywhere with a recording fake);
// the real Win32 calls sit behind WinHostShim in platform/win/host_win32.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "app/host.h"

namespace veralume::app::win {

inline constexpr unsigned long WIN_AF_INET = 2;
inline constexpr unsigned long WIN_GAA_FLAGS = 14;  // skip anycast, multicast, DNS servers
inline constexpr unsigned long WIN_ERROR_BUFFER_OVERFLOW = 111;
inline constexpr unsigned long WIN_INITIAL_BUFFER = 16384;
inline constexpr wchar_t RUN_KEY[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr wchar_t RUN_NAME[] = L"Veralume";
inline constexpr wchar_t OLD_RUN_NAME[] = L"Quillet Server";

// One unicast address as the adapter list gives it.
struct WinUnicast {
  bool has_sockaddr = true;          // lpSockaddr is not null
  std::uint16_t family = 0;          // sa_family
  std::array<std::uint8_t, 4> v4{};  // sa_data bytes 2 to 5 when family is AF_INET
};

// One adapter: its UTF-8 names and its unicast addresses in list order.
struct WinAdapter {
  std::string friendly_name;
  std::string description;
  std::vector<WinUnicast> unicast;
};

class WinHostShim {
 public:
  virtual ~WinHostShim() = default;
  // One GetAdaptersAddresses call with a zeroed buffer of `size` bytes. Returns the call's
  // result; on 0 fills `adapters` from the buffer, on 111 leaves the needed size in `size`.
  virtual unsigned long get_adapters_addresses(unsigned long family, unsigned long flags, unsigned long& size,
                                               std::vector<WinAdapter>& adapters) = 0;
  // HKEY_CURRENT_USER\<RUN_KEY>: open for reading and query `name` (0 when the value exists).
  virtual long query_run_value(const std::wstring& name) = 0;
  // Opens the Run key with KEY_SET_VALUE; the key stays open until close_run_key.
  virtual long open_run_key_for_write() = 0;
  virtual long set_run_value(const std::wstring& name, const std::wstring& data) = 0;  // REG_SZ
  virtual long delete_run_value(const std::wstring& name) = 0;
  virtual void close_run_key() = 0;
  // The running executable's full path.
  virtual std::wstring executable_path() = 0;
  // The system's text for an error code.
  virtual std::string error_text(long code) = 0;
};

// _windows_addresses: at most two calls, 111 answered with the size it asks for.
std::vector<AddressPair> windows_addresses(WinHostShim& shim);
// "\"C:\\...\\veralume.exe\" --background"
std::wstring windows_login_command(const std::wstring& executable);
bool windows_is_open_at_login(WinHostShim& shim);
// _set_windows_login; throws HostError.
void set_windows_login(WinHostShim& shim, bool enabled);

}  // namespace veralume::app::win
