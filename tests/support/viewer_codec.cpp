/*
 * Turns raw protocol bytes into forms a test can compare: pixels into BGRA, a VNC challenge into
 * its answer, a certificate into hex text. The functions share no state and do not call one
 * another, so their order is free. Bad input and failed OpenSSL calls end in CodecError, so a
 * caller gets a whole result or none.
 */
#include "support/viewer_codec.h"

#include <openssl/evp.h>

#include <memory>

namespace veralume::testing {

Bytes decode_pixels(const rfb::PixelFormat& pf, ByteView data, int width, int height) {
  if (!pf.true_colour) throw CodecError("colour-map pixel formats are not decoded");
  const unsigned bytes = pf.bits_per_pixel / 8u;
  if (pf.bits_per_pixel % 8 != 0 || (bytes != 1 && bytes != 2 && bytes != 4))
    throw CodecError("pixels of " + std::to_string(pf.bits_per_pixel) + " bits");
  if (width < 0 || height < 0) throw CodecError("negative size");
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  // Excess data is ignored, and a zero width or height gives an empty result.
  if (data.size() < count * bytes)
    throw CodecError(std::to_string(data.size()) + " bytes for " + std::to_string(count) + " pixels");

  auto component = [](std::uint32_t value, unsigned shift, unsigned max) -> std::uint8_t {
    // A maximum of 0 would divide by zero below, and shifting a 32-bit value by 32 or more is
    // undefined.
    if (max == 0 || shift >= 32) return 0;
    // With a maximum of 31, a raw 16 becomes 16 * 255 / 31 = 131.
    return static_cast<std::uint8_t>(((value >> shift) & max) * 255u / max);
  };
  Bytes out(count * 4);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = data.data() + i * bytes;
    std::uint32_t value = 0;
    for (unsigned k = 0; k < bytes; ++k) {
      // Little-endian bytes 34 12 are taken as 12, 34 and give 0x1234.
      const unsigned byte_index = pf.big_endian ? k : bytes - 1 - k;  // most significant first
      value = (value << 8) | p[byte_index];
    }
    out[i * 4 + 0] = component(value, pf.blue_shift, pf.blue_max);
    out[i * 4 + 1] = component(value, pf.green_shift, pf.green_max);
    out[i * 4 + 2] = component(value, pf.red_shift, pf.red_max);
    out[i * 4 + 3] = 255;
  }
  return out;
}

bool tight_sends_rgb(const rfb::PixelFormat& pf) {
  // Shifts and byte order play no part in the choice.
  return pf.true_colour && pf.bits_per_pixel == 32 && pf.depth == 24 && pf.red_max == 0xFF &&
         pf.green_max == 0xFF && pf.blue_max == 0xFF;
}

Bytes des_challenge_response(std::string_view password, ByteView challenge) {
  if (challenge.size() != 16) throw CodecError("a challenge of " + std::to_string(challenge.size()) + " bytes");
  // Single DES as three-key DES with one key three times: E(D(E(x))) with equal keys is E(x),
  // and three-key DES is in OpenSSL's default provider where single DES is not.
  unsigned char key[24] = {};
  for (std::size_t i = 0; i < 8 && i < password.size(); ++i) {
    unsigned in = static_cast<unsigned char>(password[i]), mirrored = 0;
    // 'a' is 0x61 and becomes 0x86. DES ignores the lowest bit of each key byte, which now holds
    // the character's top bit, so ASCII passwords lose nothing.
    for (int bit = 0; bit < 8; ++bit) mirrored |= ((in >> bit) & 1u) << (7 - bit);
    key[i] = key[i + 8] = key[i + 16] = static_cast<unsigned char>(mirrored);
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes out(16 + 8);
  int n = 0, tail = 0;
  // Padding must be off, or the final call would add a block and the total would be 24, not 16.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_des_ede3_ecb(), nullptr, key, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &n, challenge.data(), 16) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail) != 1 || n + tail != 16)
    throw CodecError("DES failed");
  out.resize(16);
  return out;
}

std::string sha256_fingerprint(ByteView der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(der.data(), der.size(), md, &len, EVP_sha256(), nullptr) != 1 || len != 32)
    throw CodecError("SHA-256 failed");
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned i = 0; i < len; ++i) {
    if (i) text += ':';
    text += digits[md[i] >> 4];
    text += digits[md[i] & 15];
  }
  return text;
}

}  // namespace veralume::testing
