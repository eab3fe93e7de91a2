// For the POSIX discovery layers (Linux, macOS): the index of the network interface that holds
// an address, so that a server listening on one address is announced on that interface only.
#pragma once

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "server/discovery/discovery.h"

namespace veralume {

// The index of the interface holding `address`; 0 (every interface) for a wildcard, a name,
// or an address no interface holds.
inline unsigned interface_index_of(const std::string& address) {
  if (is_wildcard(address)) return 0;
  unsigned char want[sizeof(in6_addr)] = {};
  int family = AF_INET;
  if (inet_pton(AF_INET, address.c_str(), want) != 1) {
    family = AF_INET6;
    if (inet_pton(AF_INET6, address.c_str(), want) != 1) return 0;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  unsigned found = 0;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != family) continue;
    const void* have = family == AF_INET
                           ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr)
                           : &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr;
    if (std::memcmp(have, want, family == AF_INET ? sizeof(in_addr) : sizeof(in6_addr)) == 0) {
      found = if_nametoindex(it->ifa_name);
      break;
    }
  }
  freeifaddrs(list);
  return found;
}

}  // namespace veralume
