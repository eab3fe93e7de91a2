// The key under which the access limits count a peer.
#pragma once

#include <string>

namespace veralume {

// The key under which limits count a peer address: an IPv4 address as it is (also when it
// comes IPv4-mapped), an IPv6 address by its /64 network, which one subscriber usually holds
// whole; anything else as it is.
std::string source_key(const std::string& ip);

}  // namespace veralume
