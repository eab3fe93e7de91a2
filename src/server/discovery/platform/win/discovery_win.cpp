// Windows: the system's own mDNS responder (Windows 10 1809 and later) announces the
// services, asked through DnsServiceRegister. Registration and withdrawal both finish on a
// system thread, which calls back; each service waits for its callbacks before its request
// and instance are freed. A callback that does not come in time leaves its registration
// behind rather than freeing what the system may still use.
#include <windows.h>
#include <windns.h>

#include <memory>
#include <string>
#include <vector>

#include "server/discovery/discovery.h"
#include "server/log.h"

namespace veralume {

namespace {

// The value DnsServiceRegister and DnsServiceDeRegister return when they go ahead.
constexpr DWORD REQUEST_PENDING = 9506;  // DNS_REQUEST_PENDING
constexpr DWORD CALLBACK_WAIT_MS = 3000;

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// "<computer>.local", the name the responder answers for.
std::wstring local_host_name() {
  wchar_t name[256] = {};
  DWORD n = sizeof name / sizeof name[0];
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &n) || n == 0) return L"localhost.local";
  return std::wstring(name, n) + L".local";
}

struct Registration {
  DNS_SERVICE_REGISTER_REQUEST request{};
  PDNS_SERVICE_INSTANCE instance = nullptr;
  HANDLE finished = nullptr;  // set by each callback
  DWORD status = 0;           // of the last callback
  bool withdrawing = false;
  bool report = false;  // says "Announced" once registered
  std::string name;
};

void WINAPI on_complete(DWORD status, PVOID context, PDNS_SERVICE_INSTANCE instance) {
  auto* reg = static_cast<Registration*>(context);
  if (instance) ::DnsServiceFreeInstance(instance);
  reg->status = status;
  if (!reg->withdrawing) {
    if (status != ERROR_SUCCESS) {
      log::controller().warning(log::format("Local network announcement failed (error %lu)", status));
    } else if (reg->report) {
      log::controller().info(log::format("Announced on the local network as \"%s\"", reg->name.c_str()));
    }
  }
  ::SetEvent(reg->finished);
}

class WinDiscovery final : public Discovery {
 public:
  ~WinDiscovery() override { withdraw(); }

  void announce(const Announcement& what) override {
    withdraw();
    const std::wstring host = local_host_name();
    bool first = true;
    for (const AnnouncedService& service : what.services) {
      auto reg = std::make_unique<Registration>();
      reg->name = what.name;
      reg->report = first;
      first = false;
      reg->finished = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
      if (!reg->finished) continue;
      std::vector<std::wstring> keys, values;
      for (const std::string& entry : service.txt) {
        const std::size_t eq = entry.find('=');
        keys.push_back(wide(entry.substr(0, eq)));
        values.push_back(eq == std::string::npos ? std::wstring() : wide(entry.substr(eq + 1)));
      }
      std::vector<PCWSTR> key_ptrs, value_ptrs;
      for (std::size_t i = 0; i < keys.size(); ++i) {
        key_ptrs.push_back(keys[i].c_str());
        value_ptrs.push_back(values[i].c_str());
      }
      const std::wstring instance_name = wide(service_instance_path(what.name, service.type));
      reg->instance = ::DnsServiceConstructInstance(
          instance_name.c_str(), host.c_str(), nullptr, nullptr, static_cast<WORD>(service.port), 0, 0,
          static_cast<DWORD>(keys.size()), key_ptrs.empty() ? nullptr : key_ptrs.data(),
          value_ptrs.empty() ? nullptr : value_ptrs.data());
      if (!reg->instance) {
        ::CloseHandle(reg->finished);
        continue;
      }
      reg->request.Version = DNS_QUERY_REQUEST_VERSION1;
      reg->request.InterfaceIndex = 0;
      reg->request.pServiceInstance = reg->instance;
      reg->request.pRegisterCompletionCallback = &on_complete;
      reg->request.pQueryContext = reg.get();
      reg->request.hCredentials = nullptr;
      reg->request.unicastEnabled = FALSE;
      const DWORD status = ::DnsServiceRegister(&reg->request, nullptr);
      if (status != REQUEST_PENDING) {
        log::controller().warning(
            log::format("Not announced on the local network: the responder refused %s (error %lu)",
                        service.type.c_str(), status));
        ::DnsServiceFreeInstance(reg->instance);
        ::CloseHandle(reg->finished);
        continue;
      }
      _registrations.push_back(std::move(reg));
    }
  }

  void withdraw() noexcept override {
    for (auto& reg : _registrations) {
      bool done = ::WaitForSingleObject(reg->finished, CALLBACK_WAIT_MS) == WAIT_OBJECT_0;
      if (done && reg->status == ERROR_SUCCESS) {
        reg->withdrawing = true;
        ::ResetEvent(reg->finished);
        done = ::DnsServiceDeRegister(&reg->request, nullptr) == REQUEST_PENDING &&
               ::WaitForSingleObject(reg->finished, CALLBACK_WAIT_MS) == WAIT_OBJECT_0;
      }
      if (!done) {
        reg.release();  // the system may still call back with it
        continue;
      }
      ::DnsServiceFreeInstance(reg->instance);
      ::CloseHandle(reg->finished);
    }
    _registrations.clear();
  }

 private:
  std::vector<std::unique_ptr<Registration>> _registrations;
};

}  // namespace

std::unique_ptr<Discovery> make_host_discovery() { return std::make_unique<WinDiscovery>(); }

}  // namespace veralume
