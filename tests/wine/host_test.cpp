// Host integration through the real system: the adapter list from GetAdaptersAddresses, the
// Run-key login item in the registry, and the thread execution state that keeps the
// machine awake.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/host.h"
#include "server/system/keep_awake.h"

namespace veralume {
namespace {

constexpr wchar_t RUN_KEY[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::string dotted(DWORD network_order) {
  const auto* b = reinterpret_cast<const unsigned char*>(&network_order);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

TEST(WindowsHost, AdapterAddressesAreWellFormedAndMatchTheAddressTable) {
  const auto pairs = app::local_addresses();
  const std::regex quad(R"((\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3}))");
  std::set<std::string> listed;
  for (const auto& [label, ip] : pairs) {
    SCOPED_TRACE(label + " " + ip);
    EXPECT_FALSE(label.empty());
    std::smatch m;
    // An assertion and not an expectation, because without a match the groups are empty and
    // std::stoi below would throw. The pattern limits only the number of digits, so 999 gets past
    // it and the loop checks the range.
    ASSERT_TRUE(std::regex_match(ip, m, quad));
    for (int i = 1; i <= 4; ++i) EXPECT_LE(std::stoi(m[i]), 255);
    EXPECT_NE(ip.rfind("127.", 0), 0u);
    EXPECT_NE(ip.rfind("169.254.", 0), 0u);
    EXPECT_NE(ip, "0.0.0.0");
    listed.insert(ip);
  }

  // The same addresses through another call of the system: the IPv4 address table.
  ULONG size = 0;
  // With no buffer the call fails on purpose and leaves the number of bytes it needs in size.
  ASSERT_EQ(GetIpAddrTable(nullptr, &size, FALSE), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  std::vector<unsigned char> buffer(size);
  auto* table = reinterpret_cast<MIB_IPADDRTABLE*>(buffer.data());
  ASSERT_EQ(GetIpAddrTable(table, &size, FALSE), static_cast<DWORD>(NO_ERROR));
  std::set<std::string> expected;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const std::string ip = dotted(table->table[i].dwAddr);
    // These exclusions mirror the three checks on the listed addresses above. Change both
    // together, or the two sets stop matching.
    if (ip.rfind("127.", 0) != 0 && ip.rfind("169.254.", 0) != 0 && ip != "0.0.0.0") expected.insert(ip);
  }
  // Comparing sets ignores the order of the adapters and an address that is listed twice.
  EXPECT_EQ(listed, expected);
  std::printf("%zu address(es) listed\n", pairs.size());
}

std::wstring module_path() {
  std::wstring path(32768, L'\0');
  // The call returns the length without the ending NUL, so the resize cuts the buffer to the path
  // itself; a failure returns 0 and gives an empty string.
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

// The Run value as the registry holds it, or nothing.
std::optional<std::wstring> run_value(const wchar_t* name) {
  DWORD type = 0, bytes = 0;
  // This first call asks only for type and size. RRF_RT_ANY accepts a value of another type too,
  // so the check below reports the wrong type instead of the value passing for a missing one.
  if (RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, name, RRF_RT_ANY, &type, nullptr, &bytes) != ERROR_SUCCESS)
    return std::nullopt;
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  std::wstring data(bytes / sizeof(wchar_t), L'\0');
  if (RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, name, RRF_RT_REG_SZ, nullptr, data.data(), &bytes) != ERROR_SUCCESS)
    return std::nullopt;
  // The byte count includes the ending NUL, which would make the string one character longer than
  // its text and unequal to the expected one.
  data.resize(wcsnlen(data.c_str(), data.size()));
  return data;
}

TEST(WindowsHost, RunValueIsWrittenReadBackAndRemoved) {
  // A login item of the former name is replaced.
  const std::wstring old_data = L"\"C:\\old\\server.exe\"";
  // The registry wants the size in bytes with the ending NUL: 19 characters here, so (19 + 1) * 2
  // = 40.
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, RUN_KEY, L"Quillet Server", REG_SZ, old_data.c_str(),
                            static_cast<DWORD>((old_data.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  // Start without a login item, whatever an earlier run left, so that the true reading further
  // down can only come from the write.
  app::set_open_at_login(false);
  ASSERT_FALSE(app::is_open_at_login());

  app::set_open_at_login(true);
  // The quotes keep a path with spaces together as one argument. A missing value compares unequal,
  // so it fails here without being dereferenced.
  EXPECT_EQ(run_value(L"Veralume"), L"\"" + module_path() + L"\" --background");
  EXPECT_EQ(run_value(L"Quillet Server"), std::nullopt);
  EXPECT_TRUE(app::is_open_at_login());
  app::set_open_at_login(true);  // again: the value is replaced
  EXPECT_TRUE(app::is_open_at_login());

  app::set_open_at_login(false);
  EXPECT_EQ(run_value(L"Veralume"), std::nullopt);
  EXPECT_FALSE(app::is_open_at_login());
  app::set_open_at_login(false);  // nothing to remove is fine
}

TEST(WindowsHost, AMissingRunKeyIsNotALoginItemAndCannotBeWritten) {
  HKEY parent = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion", 0,
                          KEY_ALL_ACCESS, &parent),
            ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteTreeW(parent, L"Run"), ERROR_SUCCESS);
  EXPECT_FALSE(app::is_open_at_login());
  // A try block instead of EXPECT_THROW, because the message is checked as well.
  try {
    app::set_open_at_login(true);
    ADD_FAILURE() << "wrote a login item without a Run key";
  } catch (const app::HostError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("Cannot open the Run key of the registry: ", 0), 0u) << text;
    // Longer than the prefix alone: a reason has to follow the colon.
    EXPECT_GT(text.size(), std::string("Cannot open the Run key of the registry: ").size()) << text;
  }
  HKEY run = nullptr;
  // Put an empty Run key back, since set_open_at_login throws without one.
  ASSERT_EQ(RegCreateKeyExW(parent, L"Run", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &run, nullptr), ERROR_SUCCESS);
  RegCloseKey(run);
  RegCloseKey(parent);
}

TEST(WindowsHost, KeepAwakeSetsAndClearsTheExecutionState) {
  auto awake = make_keep_awake();
  awake->start();
  // SetThreadExecutionState answers with the state before the call.
  const EXECUTION_STATE during = SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED);
  if (during == 0) GTEST_SKIP() << "SetThreadExecutionState reports no previous state here";
  EXPECT_EQ(during, static_cast<EXECUTION_STATE>(ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED));
  awake->stop();
  // ES_CONTINUOUS alone means that no requirement is left. The call also clears whatever might
  // remain.
  EXPECT_EQ(SetThreadExecutionState(ES_CONTINUOUS), static_cast<EXECUTION_STATE>(ES_CONTINUOUS));
}

}  // namespace
}  // namespace veralume
