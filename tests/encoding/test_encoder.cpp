// Rectangle encoders: choice of encoding, byte layouts, decoding what was produced.
#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/rfb.h"
#include "server/encoding/encoder.h"
#include "support/pixel_formats.h"

using namespace veralume;
using namespace veralume::rfb;
using veralume::testing::bgr233;
using veralume::testing::rgb565;

namespace {

// Gives upper-case byte pairs with a space between them, the form in which the tests below spell
// out expected messages.
std::string hex(ByteView b) { return hex_upper(b, ' '); }

// Colours are passed in the frame's memory order, blue first, and not as RGB. The fourth byte
// carries no colour; tests set it to see whether an encoder copies it or ignores it.
void set_px(Frame& f, int x, int y, std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint8_t xb = 0) {
  std::uint8_t* p = f.row(y) + x * 4;
  p[0] = b;
  p[1] = g;
  p[2] = r;
  p[3] = xb;
}

// A smooth picture with some detail: compresses like a photo.
Frame photo(int w, int h) {
  // Blue rises from 0 to 255 across, green from 0 to 255 down, and red follows a sine between 28
  // and 228, so the casts never overflow. The divisors are kept at 1 or more, so a picture one
  // pixel wide or high does not divide by zero.
  Frame f(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      set_px(f, x, y, static_cast<std::uint8_t>(x * 255 / std::max(1, w - 1)),
             static_cast<std::uint8_t>(y * 255 / std::max(1, h - 1)),
             static_cast<std::uint8_t>(128 + 100 * std::sin((x + y) * 0.05)), 0);
  return f;
}

// The generator's sequence is fixed by the seed, so a failure can be repeated with the same
// picture. The fourth byte of each pixel is random too.
Frame noise(int w, int h, unsigned seed) {
  Frame f(w, h);
  std::mt19937 rng(seed);
  for (auto& b : f.pixels) b = static_cast<std::uint8_t>(rng());
  return f;
}

// Copies row by row, so the result is packed without the rest of each frame row: w * h * 4 bytes,
// the layout of a native Raw rectangle. An empty rectangle gives no bytes.
Bytes region_bytes(const Frame& f, const Rect& r) {
  Bytes b;
  for (int y = r.y; y < r.y + r.h; ++y) b.insert(b.end(), f.row(y) + r.x * 4, f.row(y) + (r.x + r.w) * 4);
  return b;
}

// The payload holds neither length prefixes nor a Tight palette; those are consumed while parsing.
// Tight's basic data stays compressed here, and a fill's payload is its single TPIXEL.
struct ParsedRect {
  Rect rect;
  std::int32_t encoding = 0;
  std::uint8_t control = 0;  // Tight only
  Bytes payload;             // Raw pixels, Zlib or ZRLE data, Tight TPIXEL, JPEG or basic data
};

// Parses a FramebufferUpdate message; `bpp` is the pixel size of Raw rectangles.
std::vector<ParsedRect> parse_update(const Bytes& msg, int bpp) {
  // Message type 0, a zero padding byte, then the 16-bit rectangle count. The size test comes
  // first so that the reads after it stay inside the message.
  if (msg.size() < 4 || msg[0] != 0 || msg[1] != 0) throw std::runtime_error("bad update header");
  const int n = get_u16(&msg[2]);
  std::size_t at = 4;
  // The subtraction cannot wrap, because `at` only moves over bytes already checked. Keep a call
  // to this in front of each new read.
  auto need = [&](std::size_t k) {
    if (msg.size() - at < k) throw std::runtime_error("update truncated");
  };
  std::vector<ParsedRect> out;
  for (int i = 0; i < n; ++i) {
    need(12);
    ParsedRect pr;
    pr.rect = {get_u16(&msg[at]), get_u16(&msg[at + 2]), get_u16(&msg[at + 4]), get_u16(&msg[at + 6])};
    pr.encoding = get_s32(&msg[at + 8]);
    at += 12;
    std::size_t len = 0;
    if (pr.encoding == ENC_RAW) {
      len = static_cast<std::size_t>(pr.rect.w) * pr.rect.h * bpp;
    } else if (pr.encoding == ENC_ZLIB) {
      need(4);
      len = get_u32(&msg[at]);
      at += 4;
    } else if (pr.encoding == ENC_ZRLE) {
      need(4);
      len = get_u32(&msg[at]);
      at += 4;
    } else if (pr.encoding == ENC_TIGHT) {
      // TPIXELs as the native format and the 16-bit formats here have them.
      const std::size_t tpixel = bpp == 4 ? 3 : static_cast<std::size_t>(bpp);
      // Tight's compact length: 7 bits, 7 bits, then 8 bits, lowest first, where the top bit of
      // the first two bytes says that another follows. 10000 is sent as 90 4E: 0x10 + (0x4E << 7)
      // = 16 + 9984.
      auto compact = [&] {
        need(1);
        std::size_t n = msg[at] & 0x7F;
        if (msg[at++] & 0x80) {
          need(1);
          n |= std::size_t{msg[at] & 0x7Fu} << 7;
          if (msg[at++] & 0x80) {
            need(1);
            n |= std::size_t{msg[at++]} << 14;
          }
        }
        return n;
      };
      need(1);
      pr.control = msg[at++];
      if (pr.control == 0x80) {
        len = tpixel;
      } else if (pr.control == 0x90) {
        len = compact();
      } else if ((pr.control >> 4) <= 7) {
        // Basic: an optional filter (palette), then data, compressed from 12 bytes on.
        std::size_t raw = static_cast<std::size_t>(pr.rect.w) * pr.rect.h * tpixel;
        if (pr.control & 0x40) {
          need(2);
          if (msg[at++] != TIGHT_FILTER_PALETTE) throw std::runtime_error("unexpected filter");
          // The byte holds the number of colours minus one, so 1 means a palette of two.
          const std::size_t n = msg[at++] + 1u;
          need(n * tpixel);
          at += n * tpixel;
          // Two colours take one bit per pixel with each row padded to a whole byte: 30 x 20
          // pixels give (30 + 7) / 8 = 4 bytes a row, 80 in all. Larger palettes take one index
          // byte per pixel.
          raw = n == 2 ? (pr.rect.w + 7u) / 8 * pr.rect.h : static_cast<std::size_t>(pr.rect.w) * pr.rect.h;
        }
        // Data below the threshold is sent as it is and without a length, so the size must be
        // worked out from the rectangle. An empty rectangle has 0 bytes here and no length field.
        len = raw < TIGHT_MIN_TO_COMPRESS ? raw : compact();
      } else {
        throw std::runtime_error("unexpected Tight control byte");
      }
    } else if (pr.encoding != ENC_DESKTOP_SIZE) {
      throw std::runtime_error("unexpected encoding");
    }
    need(len);
    pr.payload.assign(msg.begin() + at, msg.begin() + at + len);
    at += len;
    out.push_back(std::move(pr));
  }
  // Leftover bytes are an error, so a message parsed with too small a Raw pixel size is refused
  // instead of being half read.
  if (at != msg.size()) throw std::runtime_error("trailing bytes after the update");
  return out;
}

// One inflate stream per connection, as a viewer keeps it.
struct Inflater {
  z_stream z{};
  Inflater() { EXPECT_EQ(inflateInit(&z), Z_OK); }
  ~Inflater() { inflateEnd(&z); }
  Bytes inflate_all(const Bytes& in, std::size_t expected) {
    // `expected` is only a size hint. The 64 spare bytes let output that is too long show up in
    // the caller's comparison, and leave room when nothing is expected.
    Bytes out(expected + 64);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_SYNC_FLUSH);
    // Z_BUF_ERROR only means that no progress was possible; the stream stays usable, so it is
    // accepted.
    EXPECT_TRUE(rc == Z_OK || rc == Z_BUF_ERROR) << rc;
    // Input left over would be lost, since the next call points the stream at a new buffer.
    EXPECT_EQ(z.avail_in, 0u);
    out.resize(out.size() - z.avail_out);
    return out;
  }
};

struct Decoded {
  int w = 0, h = 0;
  Bytes bgrx;
};

Decoded decode_jpeg(const Bytes& jpeg) {
  tjhandle tj = tjInitDecompress();
  Decoded d;
  int subsamp = 0, colorspace = 0;
  EXPECT_EQ(tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &d.w, &d.h, &subsamp, &colorspace), 0);
  // Chroma at half resolution in both directions is part of what the encoder must produce, so it
  // is checked for each image decoded here.
  EXPECT_EQ(subsamp, TJSAMP_420);
  d.bgrx.resize(static_cast<std::size_t>(d.w) * d.h * 4);
  EXPECT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), d.bgrx.data(), d.w, 0, d.h, TJPF_BGRX, 0), 0);
  tjDestroy(tj);
  return d;
}

// Mean absolute error over the B, G, R bytes.
double mean_error(const Bytes& a_bgrx, const Bytes& b_bgrx) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a_bgrx.size() && i < b_bgrx.size(); ++i) {
    // Skips the fourth byte, which JPEG does not carry.
    if (i % 4 == 3) continue;
    sum += std::abs(int(a_bgrx[i]) - int(b_bgrx[i]));
    ++n;
  }
  // With nothing to compare the result is huge, so an empty decode fails an upper bound instead of
  // passing as a perfect match.
  return n ? sum / n : 1e9;
}

// The same library, pixels, quality and subsampling give the same bytes, so comparing with an
// encoder's payload shows which quality it used. The pitch is the frame's stride, because the
// rectangle may be narrower than the frame. The library allocates the buffer, hence tjFree.
Bytes reference_jpeg(const Frame& f, const Rect& r, int quality) {
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(tj, f.row(r.y) + r.x * 4, r.w, static_cast<int>(f.stride()), r.h, TJPF_BGRX, &buf, &size,
                        TJSAMP_420, quality, 0),
            0);
  Bytes out(buf, buf + size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

}  // namespace

TEST(Encoder, ChoiceOfEncoding) {
  struct Case {
    std::optional<int> forced;
    std::vector<std::int32_t> encodings;
    PixelFormat pf;
    std::int32_t encoding;
    int jpeg_quality;  // the quality the JPEG is made with, when Tight
  };
  // The first entry in the client's list that names a pixel encoding wins; others, such as 5 or
  // -223, are passed over. Qualities come from -32 to -23 in coarse steps or from -512 to -412 in
  // steps of one: -450 is 62 above -512. The lowest gives 1 and the highest is held at 95.
  const Case cases[] = {
      {{}, {7}, NATIVE_PIXEL_FORMAT, ENC_TIGHT, 0},  // lossless Tight
      {{}, {7, -23}, NATIVE_PIXEL_FORMAT, ENC_TIGHT, 95},
      {{}, {7, -512}, NATIVE_PIXEL_FORMAT, ENC_TIGHT, 1},
      {{}, {7, -28}, NATIVE_PIXEL_FORMAT, ENC_TIGHT, 62},
      {{}, {-450, 7}, NATIVE_PIXEL_FORMAT, ENC_TIGHT, 62},
      {30, {7, -23}, NATIVE_PIXEL_FORMAT, ENC_TIGHT, 30},
      {30, {7}, NATIVE_PIXEL_FORMAT, ENC_TIGHT, 0},  // a forced quality makes nobody lossy
      {{}, {6, 7, -23}, NATIVE_PIXEL_FORMAT, ENC_ZLIB, 0},
      {{}, {7, 6, -23}, rgb565(), ENC_TIGHT, 95},  // pixel words instead of TPIXELs
      {{}, {1, 16, 7, 6}, NATIVE_PIXEL_FORMAT, ENC_ZRLE, 0},  // CopyRect is no choice of its own
      {{}, {7, 16}, bgr233(), ENC_TIGHT, 0},
      {{}, {16, 7}, rgb565(true), ENC_ZRLE, 0},
      {{}, {5, 1}, NATIVE_PIXEL_FORMAT, ENC_RAW, 0},
      {{}, {-223, 0, 6}, NATIVE_PIXEL_FORMAT, ENC_RAW, 0},
      {{}, {-256, 6}, NATIVE_PIXEL_FORMAT, ENC_ZLIB, 0},
  };
  // Large enough to be worth an image (a small many-coloured area, an icon, goes exactly).
  const Frame f = photo(128, 64);
  const Rect all{0, 0, 128, 64};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.encodings));
    Encoder enc(c.forced);
    enc.configure(c.encodings, c.pf);
    EXPECT_EQ(enc.chosen_encoding(), c.encoding);
    const auto rects = parse_update(enc.encode(f, {&all, 1}), c.pf.bytes_per_pixel());
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(rects[0].encoding, c.encoding);
    if (c.encoding == ENC_TIGHT && c.jpeg_quality) {
      ASSERT_EQ(rects[0].control, 0x90);
      // Equal bytes prove the exact quality, which a decoded picture could only suggest.
      EXPECT_EQ(rects[0].payload, reference_jpeg(f, all, c.jpeg_quality)) << "quality " << c.jpeg_quality;
    } else if (c.encoding == ENC_TIGHT) {
      EXPECT_EQ(rects[0].control, 0x00);  // without a quality the photo goes as its pixels
    }
  }

  // Before any SetEncodings: Raw in the native format.
  Encoder fresh;
  EXPECT_EQ(fresh.chosen_encoding(), ENC_RAW);
  EXPECT_EQ(fresh.pixel_format(), NATIVE_PIXEL_FORMAT);
}

TEST(Encoder, ConfigureAndSupports) {
  Encoder enc(40);
  enc.configure(std::vector<std::int32_t>{7, -23, -250, -223});
  EXPECT_TRUE(enc.supports(ENC_DESKTOP_SIZE));
  EXPECT_FALSE(enc.supports(ENC_QUILLET_FILES));
  // The client's own request stays readable as 100, while the quality used for Tight is the forced
  // 40. The level is -250 + 256 = 6.
  EXPECT_EQ(enc.jpeg_quality(), 100);
  EXPECT_EQ(enc.tight_jpeg_quality(), 40);
  EXPECT_EQ(enc.zlib_level(), 6);

  enc.configure(std::vector<std::int32_t>{-256});  // level 0 becomes 1; no quality any more
  EXPECT_EQ(enc.zlib_level(), 1);
  EXPECT_EQ(enc.jpeg_quality(), std::nullopt);
  EXPECT_EQ(enc.tight_jpeg_quality(), std::nullopt);
  EXPECT_FALSE(enc.supports(ENC_DESKTOP_SIZE));

  enc.configure(std::vector<std::int32_t>{6});  // no level: kept
  EXPECT_EQ(enc.zlib_level(), 1);

  enc.configure(std::nullopt, rgb565());  // the list stays
  EXPECT_EQ(enc.pixel_format(), rgb565());
  EXPECT_EQ(enc.encodings(), std::vector<std::int32_t>{6});

  // An empty list replaces the old one and falls back to Raw, unlike nullopt, which keeps it.
  enc.configure(std::vector<std::int32_t>{});
  EXPECT_EQ(enc.chosen_encoding(), ENC_RAW);
}

TEST(Encoder, RawLayouts) {
  Frame f(4, 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) set_px(f, x, y, 0x10 * x, 0x20 + y, 0x30, 0x77);
  // This pixel differs from its neighbours in green and in the fourth byte, so a wrong offset or a
  // dropped byte shows.
  set_px(f, 1, 1, 0x10, 0x20, 0x30, 0x99);
  const std::vector<Rect> rects = {{1, 1, 2, 2}, {0, 0, 4, 1}};

  Encoder native;
  const Bytes msg = native.encode(f, rects);
  EXPECT_EQ(hex(ByteView(msg).first(16)), "00 00 00 02 00 01 00 01 00 02 00 02 00 00 00 00");
  const auto parsed = parse_update(msg, 4);
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0].payload, region_bytes(f, rects[0]));  // X bytes pass through
  EXPECT_EQ(parsed[1].payload, region_bytes(f, rects[1]));

  Encoder e565;
  e565.configure(std::vector<std::int32_t>{0}, rgb565());
  const Rect one{1, 1, 1, 1};
  // B, G, R of 10 20 30 scale down, rounding down, to 1, 7 and 5: 5 << 11 | 7 << 5 | 1 = 0x28E1,
  // low byte first. The big-endian format below swaps the two bytes.
  EXPECT_EQ(hex(e565.encode(f, {&one, 1})), "00 00 00 01 00 01 00 01 00 01 00 01 00 00 00 00 E1 28");
  e565.configure(std::nullopt, rgb565(true));
  EXPECT_EQ(hex(e565.encode(f, {&one, 1})), "00 00 00 01 00 01 00 01 00 01 00 01 00 00 00 00 28 E1");

  Frame bw(2, 1);
  set_px(bw, 0, 0, 255, 255, 255);
  set_px(bw, 1, 0, 0, 0, 0);
  Encoder e233;
  e233.configure(std::vector<std::int32_t>{}, bgr233());
  const Rect row{0, 0, 2, 1};
  EXPECT_EQ(hex(e233.encode(bw, {&row, 1})), "00 00 00 01 00 00 00 00 00 02 00 01 00 00 00 00 FF 00");
}

TEST(Encoder, EmptyListAndDesktopSize) {
  Encoder enc;
  EXPECT_EQ(hex(enc.encode(photo(8, 8), {})), "00 00 00 00");
  // 1440 is 05 A0 and 900 is 03 84; the size travels in the width and height fields, and FF FF FF
  // 21 is -223. No pixel data follows.
  EXPECT_EQ(hex(desktop_size_update(1440, 900)), "00 00 00 01 00 00 00 00 05 A0 03 84 FF FF FF 21");

  // Empty rectangles, also at the frame's far edges, give well-formed rectangles in every
  // encoding and format.
  const Frame f = photo(8, 8);
  // Position 8 lies just past the last pixel but is valid with no width or height, since the
  // rectangle still ends at the edge.
  const std::vector<Rect> empty = {{8, 0, 0, 8}, {0, 8, 8, 0}, {3, 3, 0, 0}};
  for (const auto& list : std::vector<std::vector<std::int32_t>>{{0}, {6}, {7, -23}}) {
    for (const PixelFormat& pf : {NATIVE_PIXEL_FORMAT, rgb565()}) {
      SCOPED_TRACE(::testing::PrintToString(list) + " " + hex(pf.pack()));
      Encoder e;
      e.configure(list, pf);
      // One inflater serves the whole message, since the empty rectangles also share the
      // connection's stream.
      Inflater viewer;
      const auto parsed = parse_update(e.encode(f, empty), pf.bytes_per_pixel());
      ASSERT_EQ(parsed.size(), empty.size());
      for (std::size_t i = 0; i < parsed.size(); ++i) {
        EXPECT_EQ(parsed[i].rect, empty[i]);
        if (parsed[i].encoding == ENC_ZLIB) {
          EXPECT_TRUE(viewer.inflate_all(parsed[i].payload, 0).empty());
        }
      }
    }
  }
}

TEST(Encoder, Errors) {
  const Frame f = photo(16, 16);
  Encoder enc;
  // In turn: one column too wide (10 + 7 = 17), starting below the last row, a negative position
  // and a negative width.
  for (const Rect r : {Rect{10, 0, 7, 1}, Rect{0, 16, 1, 1}, Rect{-1, 0, 1, 1}, Rect{0, 0, -1, 1}}) {
    EXPECT_THROW(enc.encode(f, {&r, 1}), std::invalid_argument) << r.x << "," << r.y << "," << r.w << "," << r.h;
  }
  PixelFormat pf24 = NATIVE_PIXEL_FORMAT;
  pf24.bits_per_pixel = 24;
  for (std::int32_t e : {ENC_RAW, ENC_ZLIB}) {
    // Configuring with 24 bits per pixel must not throw; the format is refused only when something
    // is encoded.
    enc.configure(std::vector<std::int32_t>{e}, pf24);
    const Rect r{0, 0, 4, 4};
    EXPECT_THROW(enc.encode(f, {&r, 1}), std::invalid_argument);
  }
}

TEST(Encoder, ZlibOneStreamPerConnection) {
  const Frame f = photo(64, 40);
  const Rect a{0, 0, 64, 40}, b{3, 5, 20, 7};

  for (const auto& [list, header] : std::vector<std::pair<std::vector<std::int32_t>, std::string>>{
           {{6}, "78 9C"}, {{-256, 6}, "78 01"}, {{6, -253}, "78 5E"}, {{6, -248}, "78 DA"}}) {
    Encoder enc;
    enc.configure(list);
    Inflater viewer;
    for (int round = 0; round < 2; ++round) {
      const Rect& r = round ? b : a;
      const auto parsed = parse_update(enc.encode(f, {&r, 1}), 4);
      ASSERT_EQ(parsed.size(), 1u);
      const Bytes& z = parsed[0].payload;
      ASSERT_GE(z.size(), 6u);
      // The second header byte reflects the compression level, which tells the four lists apart.
      // It appears once per stream, so the second round must not start with it.
      if (round == 0) EXPECT_EQ(hex(ByteView(z).first(2)), header);
      else EXPECT_NE(hex(ByteView(z).first(2)), header);  // no second zlib header
      // A sync flush ends in an empty stored block, 00 00 FF FF. It lets the viewer decode the
      // whole rectangle without waiting for the next one.
      EXPECT_EQ(hex(ByteView(z).last(4)), "00 00 FF FF");
      EXPECT_EQ(viewer.inflate_all(z, r.w * r.h * 4), region_bytes(f, r));
    }
  }

  // A non-native format, and a stream that survives a detour through Tight and a level
  // change: the viewer's one inflate stream decodes everything.
  Encoder enc;
  Inflater viewer;
  enc.configure(std::vector<std::int32_t>{6}, rgb565());
  // The pixel size of 2 does not matter for Zlib, whose data has its own length, so this also
  // works after the switch back to the 4-byte format.
  auto zlib_payload = [&](const Rect& r) {
    const auto parsed = parse_update(enc.encode(f, {&r, 1}), 2);
    EXPECT_EQ(parsed.at(0).encoding, ENC_ZLIB);
    return parsed.at(0).payload;
  };
  EXPECT_EQ(viewer.inflate_all(zlib_payload(a), 64 * 40 * 2), rgb565().from_bgrx(f.pixels.data(), f.stride(), 64, 40));
  enc.configure(std::vector<std::int32_t>{7, -23}, NATIVE_PIXEL_FORMAT);
  EXPECT_EQ(parse_update(enc.encode(f, {&a, 1}), 4).at(0).encoding, ENC_TIGHT);
  enc.configure(std::vector<std::int32_t>{6, -247}, NATIVE_PIXEL_FORMAT);
  EXPECT_EQ(viewer.inflate_all(zlib_payload(b), 20 * 7 * 4), region_bytes(f, b));
}

TEST(Encoder, TightFill) {
  Frame f(40, 30);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) set_px(f, x, y, 0x11, 0x22, 0x33, 0x44);
  Encoder enc;
  enc.configure(std::vector<std::int32_t>{7, -32});
  const Rect r{5, 6, 30, 20};
  // The TPIXEL is sent as R, G, B, the reverse of the frame's order. The quality level in the list
  // does not turn a single colour into a JPEG.
  EXPECT_EQ(hex(enc.encode(f, {&r, 1})), "00 00 00 01 00 05 00 06 00 1E 00 14 00 00 00 07 80 33 22 11");

  // Pixels that differ only in the fourth byte still make a fill (the viewer never sees it);
  // one other colour anywhere, the last pixel included, makes a two-colour palette.
  for (const auto& [x, y] : {std::pair{34, 25}, std::pair{6, 6}, std::pair{5, 25}}) {
    Frame g = f;
    g.row(y)[x * 4 + 3] = 0x45;
    EXPECT_EQ(parse_update(enc.encode(g, {&r, 1}), 4).at(0).control, 0x80) << x << "," << y;
    // Changes blue from 11 to 12, the smallest step there is. The points tried are the last pixel,
    // the second of the first row and the first of the last row.
    g.row(y)[x * 4] = 0x12;
    const auto parsed = parse_update(enc.encode(g, {&r, 1}), 4);
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].control, 0x50) << x << "," << y;
  }
  // A change outside the rectangle does not matter.
  Frame g = f;
  // Column 4 is directly left of the rectangle, which starts at column 5.
  set_px(g, 4, 6, 0, 0, 0);
  EXPECT_EQ(parse_update(enc.encode(g, {&r, 1}), 4).at(0).control, 0x80);
}

TEST(Encoder, TightJpegDecodesClose) {
  const Frame f = photo(300, 200);
  Encoder enc;
  enc.configure(std::vector<std::int32_t>{7, -24});  // quality 92
  // The second rectangle has odd sizes and starts off the 16-pixel grid, so partly filled JPEG
  // blocks are covered as well.
  const std::vector<Rect> rects = {{0, 0, 300, 100}, {17, 120, 101, 63}};
  const auto parsed = parse_update(enc.encode(f, rects), 4);
  ASSERT_EQ(parsed.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(parsed[i].rect, rects[i]);
    ASSERT_EQ(parsed[i].control, 0x90);
    const Decoded d = decode_jpeg(parsed[i].payload);
    ASSERT_EQ(d.w, rects[i].w);
    ASSERT_EQ(d.h, rects[i].h);
    EXPECT_LT(mean_error(d.bgrx, region_bytes(f, rects[i])), 2.0);
  }
}

TEST(Encoder, TightJpegPartsTileTheRegion) {
  // Noise at quality 95: every part is a JPEG of at most 2048 x 31 pixels (fewer than 65536).
  const Frame f = noise(2500, 100, 7);
  const Rect all{0, 0, 2500, 100};
  Encoder enc;
  enc.configure(std::vector<std::int32_t>{7, -412});
  const auto parsed = parse_update(enc.encode(f, {&all, 1}), 4);
  ASSERT_GT(parsed.size(), 1u);
  // Two columns of 1250 pixels, each in strips of 48 rows (whole JPEG blocks) and the rest.
  std::vector<Rect> want;
  // 2500 exceeds the width limit of 2048, so it is halved. 1250 x 48 is 60000 pixels, while the
  // next multiple of 16, 64 rows, would make 80000. Parts come column by column, top to bottom.
  for (int x : {0, 1250})
    for (int y : {0, 48, 96}) want.push_back({x, y, 1250, y == 96 ? 4 : 48});
  ASSERT_EQ(parsed.size(), want.size());
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    EXPECT_EQ(parsed[i].rect, want[i]);
    ASSERT_EQ(parsed[i].control, 0x90);
    EXPECT_EQ(parsed[i].payload, reference_jpeg(f, parsed[i].rect, 95));
  }
}

TEST(Encoder, EachEncodeUsesOneSnapshot) {
  // The loop reconfigures while a worker encodes: every message is in one encoding and
  // well formed for the pixel format of its own snapshot.
  const Frame f = photo(128, 64);
  const std::vector<Rect> rects = {{0, 0, 64, 32}, {64, 0, 64, 32}, {0, 32, 128, 32}};
  Encoder enc;
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    const std::vector<std::int32_t> lists[] = {{7, -23}, {6}, {0}, {7, -30}};
    for (int i = 0; !stop; ++i) {
      // List and format go in by one call, so no snapshot can pair a new list with an old format.
      // The different cycles of 4 and 3 go through all twelve combinations.
      enc.configure(lists[i % 4], i % 3 ? NATIVE_PIXEL_FORMAT : rgb565());
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 200; ++i) {
    const Bytes msg = enc.encode(f, rects);
    // Raw messages are well formed for exactly one of the two pixel sizes.
    std::vector<ParsedRect> parsed;
    // The test cannot know which format was current. Read at 4 bytes per pixel, a 2-byte Raw
    // message runs out of data and throws, and the second attempt then has to succeed.
    try {
      parsed = parse_update(msg, 4);
    } catch (const std::runtime_error&) {
      parsed = parse_update(msg, 2);
    }
    ASSERT_EQ(parsed.size(), 3u);
    for (const auto& p : parsed) EXPECT_EQ(p.encoding, parsed[0].encoding);
  }
  // The flag must be set before joining, or the loop would never end.
  stop = true;
  loop.join();
}
