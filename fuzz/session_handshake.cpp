// Fuzzes a viewer session from its first byte: the protocol version, the security-type choice,
// the VeNCrypt version and subtype, the Plain credentials and the classic-auth response, then
// ClientInit and whatever follows. Both VeNCrypt and classic VNC authentication are offered.
//
// Input: one byte that sets how reads are split (see session_fuzz.h), then the client's bytes.
#include "session_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  veralume::fuzz::harness().run(data, size);
  return 0;
}
