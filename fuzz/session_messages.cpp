// Fuzzes the client message loop of an authenticated session: a fixed valid opening (RFB 3.8,
// VeNCrypt X509Plain with the right password, ClientInit) and then the input as the stream of
// client messages: SetPixelFormat, SetEncodings, update requests, key and pointer events, cut
// text and file messages, with the update loop encoding frames in between.
//
// Input: one byte that sets how reads are split (see session_fuzz.h), then the messages.
#include <cstring>
#include <vector>

#include "session_fuzz.h"

namespace {

std::vector<std::uint8_t> opening() {
  using namespace veralume;
  std::vector<std::uint8_t> out;
  auto u32 = [&](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  };
  const std::string_view version = rfb::PROTOCOL_VERSION;
  out.insert(out.end(), version.begin(), version.end());
  out.push_back(rfb::SEC_VENCRYPT);
  out.push_back(0);  // VeNCrypt 0.2
  out.push_back(2);
  u32(rfb::VENCRYPT_X509_PLAIN);
  const std::size_t password = std::strlen(fuzz::PASSWORD);
  u32(0);  // user name length
  u32(static_cast<std::uint32_t>(password));
  out.insert(out.end(), fuzz::PASSWORD, fuzz::PASSWORD + password);
  out.push_back(1);  // ClientInit: shared
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::uint8_t> prefix = opening();
  std::vector<std::uint8_t> input;
  input.reserve(1 + prefix.size() + size);
  input.push_back(size > 0 ? data[0] : 0x80);
  input.insert(input.end(), prefix.begin(), prefix.end());
  if (size > 1) input.insert(input.end(), data + 1, data + size);
  veralume::fuzz::harness().run(input.data(), input.size());
  return 0;
}
