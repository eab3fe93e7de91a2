// The Linux layer of host integration: getifaddrs and the XDG autostart entry.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <system_error>

#include "app/host.h"

namespace veralume::app {

std::vector<AddressPair> local_addresses() {
  std::vector<AddressPair> pairs;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return pairs;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_LOOPBACK) != 0 || (a->ifa_flags & IFF_UP) == 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
    std::string ip = text;
    if (ip.rfind("127.", 0) == 0) continue;
    pairs.push_back({a->ifa_name != nullptr ? a->ifa_name : "", ip});
  }
  freeifaddrs(list);
  return pairs;
}

bool is_open_at_login() {
  std::error_code ec;
  return std::filesystem::exists(autostart_path(), ec);
}

void set_open_at_login(bool enabled) { xdg_set_open_at_login(autostart_path(), enabled, executable_path()); }

// No Dock and no privacy panes on Linux; showing and raising the window is enough.
void hide_dock_icon() {}
void bring_to_front() {}
void open_privacy_settings(const std::string&) {}

}  // namespace veralume::app
