// Pixel format: wire form, predicates, conversions to and from BGRX.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "common/rfb.h"

using namespace veralume;
using namespace veralume::rfb;

namespace {

std::string hex(const Bytes& b) { return hex_upper(b, ' '); }

PixelFormat make(int bpp, int depth, bool be, int rmax, int gmax, int bmax, int rs, int gs, int bs) {
  PixelFormat pf;
  pf.bits_per_pixel = static_cast<std::uint8_t>(bpp);
  pf.depth = static_cast<std::uint8_t>(depth);
  pf.big_endian = be;
  pf.true_colour = true;
  pf.red_max = static_cast<std::uint16_t>(rmax);
  pf.green_max = static_cast<std::uint16_t>(gmax);
  pf.blue_max = static_cast<std::uint16_t>(bmax);
  pf.red_shift = static_cast<std::uint8_t>(rs);
  pf.green_shift = static_cast<std::uint8_t>(gs);
  pf.blue_shift = static_cast<std::uint8_t>(bs);
  return pf;
}

const PixelFormat RGB565 = make(16, 16, false, 31, 63, 31, 11, 5, 0);
const PixelFormat RGB565_BE = make(16, 16, true, 31, 63, 31, 11, 5, 0);
const PixelFormat BGR233 = make(8, 8, false, 7, 7, 3, 0, 3, 6);
const PixelFormat RGBX = make(32, 24, false, 255, 255, 255, 0, 8, 16);
const PixelFormat NATIVE_BE = make(32, 24, true, 255, 255, 255, 8, 16, 24);

// Straightforward per-pixel model of the conversion, written independently of the library.
Bytes model_from_bgrx(const PixelFormat& pf, const std::uint8_t* data, std::size_t stride, int w, int h) {
  Bytes out;
  const int bpp = pf.bits_per_pixel / 8;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::uint8_t* p = data + stride * y + x * 4;
      auto comp = [](std::uint64_t c, std::uint64_t max, unsigned shift) -> std::uint64_t {
        if (max != 255) c = c * max / 255;
        return shift < 64 ? (c << shift) : 0;
      };
      std::uint64_t v = comp(p[2], pf.red_max, pf.red_shift) | comp(p[1], pf.green_max, pf.green_shift) |
                        comp(p[0], pf.blue_max, pf.blue_shift);
      v &= 0xFFFFFFFFull;
      if (bpp < 4) v &= (1ull << (bpp * 8)) - 1;
      for (int i = 0; i < bpp; ++i) {
        const int byte = pf.big_endian ? bpp - 1 - i : i;
        out.push_back(static_cast<std::uint8_t>(v >> (byte * 8)));
      }
    }
  }
  return out;
}

Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& v : b) v = static_cast<std::uint8_t>(rng());
  return b;
}

}  // namespace

TEST(PixelFormat, WireForm) {
  EXPECT_EQ(hex(NATIVE_PIXEL_FORMAT.pack()), "20 18 00 01 00 FF 00 FF 00 FF 10 08 00 00 00 00");
  EXPECT_EQ(hex(RGB565_BE.pack()), "10 10 01 01 00 1F 00 3F 00 1F 0B 05 00 00 00 00");

  Bytes wire = NATIVE_PIXEL_FORMAT.pack();
  wire[2] = 0x02;
  wire[3] = 0x07;
  wire[13] = 0xAA;  // padding is ignored
  const PixelFormat pf = PixelFormat::unpack(wire);
  EXPECT_TRUE(pf.big_endian);
  EXPECT_TRUE(pf.true_colour);
  EXPECT_EQ(hex(pf.pack()), "20 18 01 01 00 FF 00 FF 00 FF 10 08 00 00 00 00");
  EXPECT_EQ(PixelFormat::unpack(RGB565.pack()), RGB565);

  EXPECT_THROW(PixelFormat::unpack(Bytes(15)), std::invalid_argument);
  EXPECT_THROW(PixelFormat::unpack(Bytes(17)), std::invalid_argument);
}

TEST(PixelFormat, Predicates) {
  struct Case {
    PixelFormat pf;
    int bytes_per_pixel;
    bool native, tpixel;
  };
  PixelFormat colour_map = NATIVE_PIXEL_FORMAT;
  colour_map.true_colour = false;
  const Case cases[] = {
      {NATIVE_PIXEL_FORMAT, 4, true, true},
      {NATIVE_BE, 4, true, true},
      {make(32, 32, false, 255, 255, 255, 16, 8, 0), 4, true, false},  // depth is not looked at
      {make(32, 24, true, 255, 255, 255, 16, 8, 0), 4, false, true},   // BE with LE shifts
      {RGBX, 4, false, true},
      {RGB565, 2, false, false},
      {BGR233, 1, false, false},
      {make(12, 12, false, 15, 15, 15, 8, 4, 0), 1, false, false},
      {colour_map, 4, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.pf.bytes_per_pixel(), c.bytes_per_pixel) << hex(c.pf.pack());
    EXPECT_EQ(c.pf.is_native_bgrx(), c.native) << hex(c.pf.pack());
    EXPECT_EQ(c.pf.supports_tpixel(), c.tpixel) << hex(c.pf.pack());
  }
}

TEST(PixelFormat, FromBgrxExamples) {
  const Bytes px = {0x10, 0x20, 0x30, 0x77};  // blue, green, red, X
  struct Case {
    PixelFormat pf;
    Bytes pixel;
    const char* expected;
  };
  const Case cases[] = {
      {RGB565, px, "E1 28"},
      {RGB565_BE, px, "28 E1"},
      {NATIVE_PIXEL_FORMAT, px, "10 20 30 77"},  // plain copy: X passes through
      {NATIVE_BE, px, "10 20 30 00"},            // general path: X is zero
      {RGBX, px, "30 20 10 00"},
      {make(32, 24, true, 255, 255, 255, 16, 8, 0), px, "00 30 20 10"},
      {BGR233, {255, 255, 255, 255}, "FF"},
      {BGR233, {0, 0, 0, 255}, "00"},
      {RGB565, {0, 0, 255, 0}, "00 F8"},  // red 255 at max 31 -> 31
      {RGB565, {0, 0, 128, 0}, "00 78"},  // red 128 at max 31 -> 15
      // A component shifted out of the word contributes nothing.
      {make(32, 24, false, 255, 255, 255, 32, 8, 0), px, "10 20 00 00"},
      {make(16, 16, false, 31, 63, 31, 200, 5, 0), px, "E1 00"},
      // A component shifted past the word's size is cut off.
      {make(16, 16, false, 255, 255, 255, 16, 8, 0), px, "10 20"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(c.pf.from_bgrx(c.pixel.data(), 4, 1, 1)), c.expected) << hex(c.pf.pack());
}

TEST(PixelFormat, FromBgrxMatchesModelOnRegions) {
  // A region cut out of a larger frame: rows are not adjacent.
  const int fw = 37, fh = 9;
  const Bytes frame = random_bytes(static_cast<std::size_t>(fw) * fh * 4, 1);
  const std::size_t stride = fw * 4;
  const std::uint8_t* region = frame.data() + stride * 2 + 3 * 4;
  const int w = 29, h = 6;
  const PixelFormat formats[] = {
      NATIVE_PIXEL_FORMAT, NATIVE_BE, RGBX, RGB565, RGB565_BE, BGR233,
      make(16, 12, true, 15, 15, 15, 8, 4, 0),            // 4:4:4
      make(32, 30, false, 1023, 1023, 1023, 20, 10, 0),   // maxima above 255
      make(32, 24, true, 255, 255, 255, 0, 8, 16),
      make(8, 8, true, 3, 3, 3, 4, 2, 0),
      make(32, 24, false, 255, 255, 255, 40, 255, 0),     // shifts of 32 and more
      make(16, 16, true, 31, 63, 31, 20, 5, 0),           // red lands above a 16-bit word
      make(8, 8, false, 7, 7, 3, 9, 3, 6),
      make(16, 16, false, 100, 200, 5, 0, 4, 12),         // maxima not of the form 2^n - 1
      make(32, 24, true, 100, 200, 5, 0, 8, 16),
      make(32, 24, false, 31, 63, 31, 11, 5, 0),          // scaled components in a 32-bit word
      make(8, 8, false, 7, 7, 3, 16, 3, 6),               // red shifted out of an 8-bit word
      make(16, 16, false, 254, 1, 0, 0, 8, 9),            // maxima 254, 1 and 0
  };
  for (const auto& pf : formats) {
    const Bytes got = pf.from_bgrx(region, stride, w, h);
    const Bytes want = pf.is_native_bgrx() && !pf.big_endian
                           ? [&] {
                               Bytes b;
                               for (int y = 0; y < h; ++y) b.insert(b.end(), region + stride * y, region + stride * y + w * 4);
                               return b;
                             }()
                           : model_from_bgrx(pf, region, stride, w, h);
    EXPECT_EQ(got, want) << hex(pf.pack());

    // The appending form adds the same bytes after what is already there.
    Bytes appended = {1, 2, 3};
    pf.append_from_bgrx(appended, region, stride, w, h);
    ASSERT_EQ(appended.size(), 3 + want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), appended.begin() + 3));
  }
}

TEST(PixelFormat, FromBgrxWideRows) {
  // Rows longer than the converter's inner chunk.
  const int w = 5000, h = 2;
  const Bytes frame = random_bytes(static_cast<std::size_t>(w) * h * 4, 2);
  EXPECT_EQ(RGB565.from_bgrx(frame.data(), w * 4, w, h), model_from_bgrx(RGB565, frame.data(), w * 4, w, h));
}

TEST(PixelFormat, UnsupportedSizes) {
  const Bytes px(4 * 4);
  for (int bpp : {0, 12, 24, 64}) {
    const PixelFormat pf = make(bpp, 24, false, 255, 255, 255, 16, 8, 0);
    try {
      pf.from_bgrx(px.data(), 8, 2, 2);
      ADD_FAILURE() << bpp;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(std::to_string(bpp)), std::string::npos) << e.what();
    }
    EXPECT_THROW(pf.to_bgrx(px, 1, 1), std::invalid_argument) << bpp;
  }
  EXPECT_EQ(RGB565.from_bgrx(nullptr, 0, 0, 0).size(), 0u);
}

TEST(PixelFormat, ToBgrx) {
  EXPECT_EQ(hex(RGB565.to_bgrx(Bytes{0xFF, 0xFF}, 1, 1)), "FF FF FF FF");
  EXPECT_EQ(hex(RGB565.to_bgrx(Bytes{0xE1, 0x28}, 1, 1)), "08 1C 29 FF");  // red 41, green 28, blue 8
  EXPECT_EQ(hex(RGB565_BE.to_bgrx(Bytes{0x28, 0xE1}, 1, 1)), "08 1C 29 FF");
  EXPECT_EQ(hex(BGR233.to_bgrx(Bytes{0xFF, 0x00}, 2, 1)), "FF FF FF FF 00 00 00 FF");
  EXPECT_EQ(hex(NATIVE_PIXEL_FORMAT.to_bgrx(Bytes{1, 2, 3, 4, 9}, 1, 1)), "01 02 03 04");
  EXPECT_EQ(hex(NATIVE_BE.to_bgrx(Bytes{1, 2, 3, 4}, 1, 1)), "01 02 03 FF");
  // A maximum of 0 divides by 1; a shift of 32 or more reads 0.
  EXPECT_EQ(hex(make(32, 24, false, 0, 255, 255, 40, 8, 0).to_bgrx(Bytes{1, 2, 3, 4}, 1, 1)), "01 02 00 FF");

  EXPECT_THROW(RGB565.to_bgrx(Bytes(7), 2, 2), std::invalid_argument);
  EXPECT_THROW(NATIVE_PIXEL_FORMAT.to_bgrx(Bytes(15), 2, 2), std::invalid_argument);

  // from_bgrx then to_bgrx keeps what the format can hold.
  const Bytes frame = random_bytes(64 * 4, 3);
  const Bytes back = RGBX.to_bgrx(RGBX.from_bgrx(frame.data(), 64 * 4, 64, 1), 64, 1);
  for (std::size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i], i % 4 == 3 ? 255 : frame[i]);
}
