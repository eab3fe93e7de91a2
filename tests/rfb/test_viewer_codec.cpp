// The test viewer's own decoding and authentication, checked against values written out by hand,
// so that the end-to-end tests judge the server with something that does not share its faults.
#include <gtest/gtest.h>

#include "support/pixel_formats.h"
#include "support/viewer_codec.h"

namespace veralume::testing {
namespace {

TEST(ViewerCodec, DecodesPixelsFromTheirWireBytes) {
  struct Case {
    const char* name;
    rfb::PixelFormat pf;
    Bytes wire;
    Bytes bgrx;
  };
  const rfb::PixelFormat rgbx_be{32, 24, true, true, 255, 255, 255, 24, 16, 8};
  const Case cases[] = {
      // 0xF81F: red 31, green 0, blue 31; then 0x07E0: green 63.
      {"rgb565 little-endian", rgb565(false), {0x1F, 0xF8, 0xE0, 0x07}, {255, 0, 255, 255, 0, 255, 0, 255}},
      {"rgb565 big-endian", rgb565(true), {0xF8, 0x1F, 0x07, 0xE0}, {255, 0, 255, 255, 0, 255, 0, 255}},
      // 0x4A = 01 001 010: blue 1 (of 3), green 1 (of 7), red 2 (of 7), each rounded down.
      {"bgr233", bgr233(), {0x4A}, {85, 36, 72, 255}},
      {"native", rfb::NATIVE_PIXEL_FORMAT, {0x10, 0x20, 0x30, 0x99}, {0x10, 0x20, 0x30, 255}},
      {"RGBX big-endian", rgbx_be, {0x30, 0x20, 0x10, 0x99}, {0x10, 0x20, 0x30, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int count = static_cast<int>(c.bgrx.size() / 4);
    EXPECT_EQ(decode_pixels(c.pf, c.wire, count, 1), c.bgrx);
  }
  rfb::PixelFormat colour_map;
  colour_map.true_colour = false;
  EXPECT_THROW(decode_pixels(colour_map, Bytes(4), 1, 1), CodecError);
  EXPECT_THROW(decode_pixels(rgb565(), Bytes(3), 2, 1), CodecError);
}

TEST(ViewerCodec, DesAnswerAndFingerprintMatchPublishedValues) {
  const Bytes challenge{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                        0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
  // `openssl enc -des-ecb -nopad -K 0E86CECEEEF64E26` of the challenge ("password", bits mirrored).
  const Bytes expected{0xB8, 0x66, 0x92, 0x41, 0x25, 0xC8, 0xEE, 0xBB,
                       0x9D, 0xEB, 0xC1, 0xDB, 0x61, 0xC5, 0x38, 0xE2};
  EXPECT_EQ(des_challenge_response("password", challenge), expected);
  EXPECT_EQ(des_challenge_response("password-and-more", challenge), expected);  // 8 bytes count
  EXPECT_THROW(des_challenge_response("password", Bytes(15)), CodecError);
  // SHA-256 of "abc".
  const std::string abc = "abc";
  EXPECT_EQ(sha256_fingerprint(ByteView(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size())),
            "BA:78:16:BF:8F:01:CF:EA:41:41:40:DE:5D:AE:22:23:B0:03:61:A3:96:17:7A:9C:B4:10:FF:61:F2:00:15:AD");
}

}  // namespace
}  // namespace veralume::testing
