// The key under which the access limits count a peer.
#pragma once

#include <string>

namespace veralume {

// The key under which limits count a peer address: an IPv4 address as it is (also when it
// comes IPv4-mapped), an IPv6 address by its /64 network, which one subscriber usually holds
// whole; anything else as it is. `v6_prefix` widens the IPv6 network (the start-up places
// count a /56, the usual smallest delegation to one site); the key then ends in "/<prefix>".
std::string source_key(const std::string& ip, int v6_prefix = 64);

// The network a peer address belongs to, for telling new guessers from old ones: an IPv4
// /24 ("192.0.2.0/24") or an IPv6 /56; anything else as it is.
std::string network_key(const std::string& ip);

}  // namespace veralume
