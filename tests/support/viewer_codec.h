// The test viewer's own reading of pixels, its own VNC authentication and its own certificate
// fingerprint, written from the protocol's definitions and sharing no code with the server, so
// that a fault common to the server's writer and a reader built from the same code still shows.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/rfb.h"

namespace veralume::testing {

struct CodecError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// width * height pixels in the viewer's pixel format (rows without gaps) as B, G, R, 255 bytes.
// A component of maximum m reads as value * 255 / m, rounded down. Throws CodecError for
// colour-map formats, pixel sizes other than 8, 16 or 32 bits, or too little data.
Bytes decode_pixels(const rfb::PixelFormat& pf, ByteView data, int width, int height);

// Whether Tight sends this format's pixels as three bytes R, G, B.
bool tight_sends_rgb(const rfb::PixelFormat& pf);

// The 16-byte answer to a VNC authentication challenge: the first 8 bytes of the password
// (zero-padded), each byte's bits mirrored, as a DES key encrypting each half of the challenge.
Bytes des_challenge_response(std::string_view password, ByteView challenge);

// SHA-256 of a DER certificate as upper-case hex pairs joined by ':'.
std::string sha256_fingerprint(ByteView der);

}  // namespace veralume::testing
