/*
 * Reduces peer addresses to the text keys used for counting, so that one holder's many addresses
 * share an entry.
 */
#include "server/access/source.h"

#include <algorithm>
#include <asio/ip/address.hpp>

namespace veralume {

std::string source_key(const std::string& ip, int v6_prefix) {
  asio::error_code ec;
  asio::ip::address address = asio::ip::make_address(ip, ec);
  if (ec) return ip;
  if (address.is_v4()) return address.to_string();
  asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  const int prefix = std::clamp(v6_prefix, 0, 128);
  // Clears the host bits from the highest downwards: a prefix of 56 leaves bytes 0 to 6 and zeroes
  // bytes 7 to 15.
  for (int bit = prefix; bit < 128; ++bit) bytes[bit / 8] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
  return asio::ip::address_v6(bytes).to_string() + "/" + std::to_string(prefix);
}

std::string network_key(const std::string& ip) {
  const std::string key = source_key(ip, 56);
  asio::error_code ec;
  const asio::ip::address address = asio::ip::make_address(key, ec);
  // An IPv6 key ends in "/56", which does not parse as an address, so it comes back unchanged.
  if (ec || !address.is_v4()) return key;  // an IPv6 /56, or not an address
  asio::ip::address_v4::bytes_type bytes = address.to_v4().to_bytes();
  bytes[3] = 0;
  return asio::ip::address_v4(bytes).to_string() + "/24";
}

}  // namespace veralume
