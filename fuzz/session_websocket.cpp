// Fuzzes a browser's session from its first byte after the WebSocket upgrade: the frames
// (masking, lengths, fragments, control frames, text frames) and the RFB bytes inside them,
// with VeNCrypt Plain offered as on the browser port.
//
// Input: one byte that sets how reads are split (see session_fuzz.h), then the client's frames.
#include "session_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  veralume::fuzz::harness().run(data, size, /*websocket=*/true);
  return 0;
}
