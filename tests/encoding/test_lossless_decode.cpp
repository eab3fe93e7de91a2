// Tight and ZRLE as a viewer decodes them: a decoder written here from the wire format (not
// the server's own conversions) keeps its inflate streams across rectangles and updates, and
// what it draws must equal the frame exactly, in every pixel format the server serves.
#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/rfb.h"
#include "server/encoding/encoder.h"
#include "server/encoding/encodings.h"

using namespace veralume;
using namespace veralume::rfb;

namespace {

// ---- pixel formats, as a viewer sees them --------------------------------------------------

struct Format {
  const char* name;
  PixelFormat pf;
};

const Format FORMATS[] = {
    {"native", {32, 24, false, true, 255, 255, 255, 16, 8, 0}},
    {"big-endian", {32, 24, true, true, 255, 255, 255, 16, 8, 0}},
    {"rgbx", {32, 24, false, true, 255, 255, 255, 0, 8, 16}},     // noVNC's
    {"depth32", {32, 32, false, true, 255, 255, 255, 16, 8, 0}},  // no TPIXEL, no 3-byte CPIXEL
    {"rgb565", {16, 16, false, true, 31, 63, 31, 11, 5, 0}},
    {"rgb565-be", {16, 16, true, true, 31, 63, 31, 11, 5, 0}},
    {"bgr233", {8, 8, false, true, 7, 7, 3, 0, 3, 6}},
};

// The pixel value a viewer expects for an 8-bit colour: each component scaled down to its
// maximum (rounded down) and put at its shift.
std::uint32_t pixel_value(const PixelFormat& pf, unsigned r, unsigned g, unsigned b) {
  auto part = [](unsigned c, unsigned max, unsigned shift) -> std::uint32_t {
    return shift >= 32 ? 0 : static_cast<std::uint32_t>(c * max / 255) << shift;
  };
  std::uint32_t v = part(r, pf.red_max, pf.red_shift) | part(g, pf.green_max, pf.green_shift) |
                    part(b, pf.blue_max, pf.blue_shift);
  if (pf.bits_per_pixel < 32) v &= (1u << pf.bits_per_pixel) - 1;
  return v;
}

std::uint32_t frame_pixel(const PixelFormat& pf, const Frame& f, int x, int y) {
  const std::uint8_t* p = f.row(y) + x * 4;
  return pixel_value(pf, p[2], p[1], p[0]);
}

// ---- the viewer ------------------------------------------------------------------------------

class Reader {
 public:
  explicit Reader(const Bytes& b) : _b(b) {}
  std::uint8_t u8() { return need(1), _b[_at++]; }
  std::uint16_t u16() { return need(2), _at += 2, get_u16(&_b[_at - 2]); }
  std::uint32_t u32() { return need(4), _at += 4, get_u32(&_b[_at - 4]); }
  Bytes take(std::size_t n) {
    need(n);
    Bytes out(_b.begin() + static_cast<std::ptrdiff_t>(_at), _b.begin() + static_cast<std::ptrdiff_t>(_at + n));
    _at += n;
    return out;
  }
  bool done() const { return _at == _b.size(); }
  std::size_t compact_length() {
    std::size_t n = u8();
    if (n & 0x80) {
      n = (n & 0x7F) | std::size_t{u8()} << 7;
      if (n & (0x80 << 7)) n = (n & 0x3FFF) | std::size_t{u8()} << 14;
    }
    return n;
  }

 private:
  void need(std::size_t n) const {
    if (_b.size() - _at < n) throw std::runtime_error("message truncated");
  }
  const Bytes& _b;
  std::size_t _at = 0;
};

struct Inflate {
  z_stream z{};
  bool live = false;
  ~Inflate() { end(); }
  void end() {
    if (live) inflateEnd(&z);
    live = false;
  }
  // Inflates all of `in` (it ends with a sync flush); the output must be `expected` bytes
  // when given.
  Bytes run(const Bytes& in, std::optional<std::size_t> expected = std::nullopt) {
    if (!live) {
      z = {};
      if (inflateInit(&z) != Z_OK) throw std::runtime_error("inflateInit");
      live = true;
    }
    Bytes out;
    std::uint8_t buf[4096];
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    do {
      z.next_out = buf;
      z.avail_out = sizeof buf;
      const int rc = inflate(&z, Z_SYNC_FLUSH);
      if (rc != Z_OK && rc != Z_BUF_ERROR) throw std::runtime_error("inflate failed: " + std::to_string(rc));
      out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
      if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
    } while (z.avail_in > 0 || z.avail_out == 0);
    if (expected && out.size() != *expected)
      throw std::runtime_error("inflated " + std::to_string(out.size()) + " bytes, expected " + std::to_string(*expected));
    return out;
  }
};

class Viewer {
 public:
  Viewer(const PixelFormat& pf, int w, int h) : _pf(pf), _w(w), _h(h), _fb(static_cast<std::size_t>(w) * h, 0xDEADBEEF), _lossy(_fb.size(), false) {}

  // What the viewer decoded, by kind: "fill", "jpeg", "mono", "palette", "copy" (Tight);
  // "raw", "solid", "packed", "plain-rle", "palette-rle" (ZRLE tiles); "zlib", "raw-rect".
  std::map<std::string, int> seen;
  std::set<std::uint8_t> tight_controls;

  void apply(const Bytes& msg) {
    Reader in(msg);
    if (in.u8() != 0) throw std::runtime_error("not a FramebufferUpdate");
    in.u8();
    const int n = in.u16();
    for (int i = 0; i < n; ++i) {
      const int x = in.u16(), y = in.u16(), w = in.u16(), h = in.u16();
      const std::int32_t enc = static_cast<std::int32_t>(in.u32());
      if (x + w > _w || y + h > _h) throw std::runtime_error("rectangle outside the screen");
      if (enc == ENC_TIGHT) tight(in, x, y, w, h);
      else if (enc == ENC_ZRLE) zrle(in, x, y, w, h);
      else if (enc == ENC_ZLIB) {
        const Bytes data = _zlib.run(in.take(in.u32()), std::size_t(w) * h * bpp());
        put_words(data, x, y, w, h);
        ++seen["zlib"];
      } else if (enc == ENC_RAW) {
        put_words(in.take(std::size_t(w) * h * bpp()), x, y, w, h);
        ++seen["raw-rect"];
      } else {
        throw std::runtime_error("unexpected encoding " + std::to_string(enc));
      }
    }
    if (!in.done()) throw std::runtime_error("bytes after the last rectangle");
  }

  // The number of pixels that differ from the frame, JPEG areas left out; and the largest
  // difference of a JPEG pixel's components from the frame's.
  int differences(const Frame& f) const { return differences(f, Rect{0, 0, _w, _h}); }
  int differences(const Frame& f, const Rect& r) const {
    int d = 0;
    for (int y = r.y; y < r.y + r.h; ++y)
      for (int x = r.x; x < r.x + r.w; ++x)
        if (!_lossy[idx(x, y)] && _fb[idx(x, y)] != frame_pixel(_pf, f, x, y)) ++d;
    return d;
  }
  int lossy_pixels() const { return static_cast<int>(std::count(_lossy.begin(), _lossy.end(), true)); }
  bool lossy(int x, int y) const { return _lossy[idx(x, y)]; }

 private:
  int bpp() const { return _pf.bits_per_pixel / 8; }
  std::size_t idx(int x, int y) const { return static_cast<std::size_t>(y) * _w + x; }

  std::uint32_t word(const std::uint8_t* p, int size) const {
    std::uint32_t v = 0;
    for (int i = 0; i < size; ++i) v = _pf.big_endian ? (v << 8) | p[i] : v | std::uint32_t{p[i]} << (8 * i);
    return v;
  }
  void put_words(const Bytes& data, int x, int y, int w, int h) {
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i) set(x + i, y + j, word(&data[(std::size_t(j) * w + i) * bpp()], bpp()));
  }
  // Bits outside the colour components (a depth-32 format's fourth byte) mean nothing.
  std::uint32_t colour_bits() const { return pixel_value(_pf, 255, 255, 255); }
  void set(int x, int y, std::uint32_t v, bool lossy = false) {
    _fb[idx(x, y)] = v & colour_bits();
    _lossy[idx(x, y)] = lossy;
  }

  // TPIXEL: R, G, B for 32-bit depth-24 formats with 8-bit components, else a pixel word.
  int tpixel_size() const {
    const bool rgb = _pf.bits_per_pixel == 32 && _pf.depth == 24 && _pf.red_max == 255 && _pf.green_max == 255 &&
                     _pf.blue_max == 255;
    return rgb ? 3 : bpp();
  }
  std::uint32_t tpixel(const std::uint8_t* p) const {
    if (tpixel_size() == 3) return pixel_value(_pf, p[0], p[1], p[2]);
    return word(p, bpp());
  }

  void tight(Reader& in, int x, int y, int w, int h) {
    if (w > 2048) throw std::runtime_error("Tight rectangle wider than 2048");
    if (w * h >= 65536) throw std::runtime_error("Tight rectangle of 65536 pixels or more");
    const std::uint8_t control = in.u8();
    tight_controls.insert(control);
    for (int s = 0; s < 4; ++s)
      if (control & (1 << s)) _tight[s].end();
    const int kind = control >> 4;
    const int ts = tpixel_size();
    if (kind == TIGHT_FILL) {
      const Bytes c = in.take(ts);
      for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) set(x + i, y + j, tpixel(c.data()));
      ++seen["fill"];
      return;
    }
    if (kind == TIGHT_JPEG) {
      if (bpp() < 2) throw std::runtime_error("JPEG to an 8-bit viewer");
      const Bytes jpeg = in.take(in.compact_length());
      tjhandle tj = tjInitDecompress();
      int jw = 0, jh = 0, ss = 0, cs = 0;
      if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &jw, &jh, &ss, &cs) != 0 || jw != w || jh != h)
        throw std::runtime_error("bad JPEG");
      Bytes rgb(std::size_t(w) * h * 3);
      tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0);
      tjDestroy(tj);
      for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
          const std::uint8_t* p = &rgb[(std::size_t(j) * w + i) * 3];
          set(x + i, y + j, pixel_value(_pf, p[0], p[1], p[2]), true);
        }
      ++seen["jpeg"];
      return;
    }
    if (kind > 7) throw std::runtime_error("bad Tight control byte");
    const int stream = kind & 3;
    int filter = TIGHT_FILTER_COPY;
    if (kind & TIGHT_EXPLICIT_FILTER) filter = in.u8();
    std::vector<std::uint32_t> palette;
    std::size_t size;
    if (filter == TIGHT_FILTER_PALETTE) {
      const int n = in.u8() + 1;
      const Bytes p = in.take(std::size_t(n) * ts);
      for (int k = 0; k < n; ++k) palette.push_back(tpixel(&p[std::size_t(k) * ts]));
      size = n == 2 ? std::size_t((w + 7) / 8) * h : std::size_t(w) * h;
    } else if (filter == TIGHT_FILTER_COPY) {
      size = std::size_t(w) * h * ts;
    } else {
      throw std::runtime_error("unexpected filter");
    }
    Bytes data = size < TIGHT_MIN_TO_COMPRESS ? in.take(size) : _tight[stream].run(in.take(in.compact_length()), size);
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i) {
        std::uint32_t v;
        if (filter == TIGHT_FILTER_COPY) {
          v = tpixel(&data[(std::size_t(j) * w + i) * ts]);
        } else if (palette.size() == 2) {
          v = palette.at((data[std::size_t(j) * ((w + 7) / 8) + i / 8] >> (7 - i % 8)) & 1);
        } else {
          v = palette.at(data[std::size_t(j) * w + i]);
        }
        set(x + i, y + j, v);
      }
    ++seen[filter == TIGHT_FILTER_COPY ? "copy" : palette.size() == 2 ? "mono" : "palette"];
  }

  // CPIXEL: three bytes of a 32-bit word of depth up to 24 whose colour bits all lie in its
  // low or high three bytes, else the pixel word.
  struct CPixel {
    int size;
    bool high;
  };
  CPixel cpixel() const {
    if (_pf.bits_per_pixel != 32 || _pf.depth > 24) return {bpp(), false};
    const std::uint64_t all = (std::uint64_t{_pf.red_max} << _pf.red_shift) | (std::uint64_t{_pf.green_max} << _pf.green_shift) |
                              (std::uint64_t{_pf.blue_max} << _pf.blue_shift);
    if (all <= 0xFFFFFF) return {3, false};
    if ((all & 0xFF) == 0 && all <= 0xFFFFFFFF) return {3, true};
    return {4, false};
  }
  std::uint32_t cpixel_value(const std::uint8_t* p, CPixel c) const {
    if (c.size != 3) return word(p, c.size);
    // The three bytes are the word's bytes with the empty end byte left out.
    std::uint8_t full[4];
    const bool empty_first = _pf.big_endian ? !c.high : c.high;  // where the zero byte sits in memory
    if (empty_first) {
      full[0] = 0;
      std::memcpy(full + 1, p, 3);
    } else {
      std::memcpy(full, p, 3);
      full[3] = 0;
    }
    return word(full, 4);
  }

  void zrle(Reader& in, int x, int y, int w, int h) {
    const Bytes data = _zrle.run(in.take(in.u32()));
    Reader t(data);
    const CPixel c = cpixel();
    auto read_px = [&] { return cpixel_value(t.take(c.size).data(), c); };
    auto run_length = [&] {
      int len = 1, b;
      do len += (b = t.u8());
      while (b == 255);
      return len;
    };
    for (int ty = 0; ty < h; ty += 64)
      for (int tx = 0; tx < w; tx += 64) {
        const int tw = std::min(64, w - tx), th = std::min(64, h - ty);
        const int sub = t.u8();
        std::vector<std::uint32_t> px(std::size_t(tw) * th);
        std::vector<std::uint32_t> palette;
        if (sub == 0) {
          for (auto& p : px) p = read_px();
          ++seen["raw"];
        } else if (sub == 1) {
          const std::uint32_t v = read_px();
          for (auto& p : px) p = v;
          ++seen["solid"];
        } else if (sub <= 16) {
          for (int k = 0; k < sub; ++k) palette.push_back(read_px());
          const int bits = sub == 2 ? 1 : sub <= 4 ? 2 : 4;
          for (int j = 0; j < th; ++j) {
            const Bytes row = t.take(std::size_t(tw * bits + 7) / 8);
            for (int i = 0; i < tw; ++i) {
              const int bit = i * bits;
              const int v = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1 << bits) - 1);
              px[std::size_t(j) * tw + i] = palette.at(v);
            }
          }
          ++seen["packed"];
        } else if (sub == 128 || sub >= 130) {
          if (sub > 128)
            for (int k = 0; k < sub - 128; ++k) palette.push_back(read_px());
          std::size_t at = 0;
          while (at < px.size()) {
            std::uint32_t v;
            int len = 1;
            if (sub == 128) {
              v = read_px();
              len = run_length();
            } else {
              const int b = t.u8();
              v = palette.at(b & 0x7F);
              if (b & 0x80) len = run_length();
            }
            if (at + len > px.size()) throw std::runtime_error("run past the end of the tile");
            std::fill(px.begin() + at, px.begin() + at + len, v);
            at += len;
          }
          ++seen[sub == 128 ? "plain-rle" : "palette-rle"];
        } else {
          throw std::runtime_error("bad ZRLE subencoding " + std::to_string(sub));
        }
        for (int j = 0; j < th; ++j)
          for (int i = 0; i < tw; ++i) set(x + tx + i, y + ty + j, px[std::size_t(j) * tw + i]);
      }
    if (!t.done()) throw std::runtime_error("bytes after the last ZRLE tile");
  }

  PixelFormat _pf;
  int _w, _h;
  std::vector<std::uint32_t> _fb;
  std::vector<bool> _lossy;
  Inflate _tight[4], _zrle, _zlib;
};

// ---- test pictures -----------------------------------------------------------------------------

void set_px(Frame& f, int x, int y, std::uint32_t rgb, std::uint8_t xb = 0) {
  std::uint8_t* p = f.row(y) + x * 4;
  p[0] = static_cast<std::uint8_t>(rgb);
  p[1] = static_cast<std::uint8_t>(rgb >> 8);
  p[2] = static_cast<std::uint8_t>(rgb >> 16);
  p[3] = xb;
}

// Distinct colours that stay distinct in every format (BGR233 keeps 3 bits of red and green
// and 2 of blue): component values spread over the whole range.
std::uint32_t colour(int k) {
  const unsigned r = (k * 37) % 8, g = (k / 8 * 3 + k) % 8, b = (k / 64 + k) % 4;
  return (r * 255 / 7) << 16 | (g * 255 / 7) << 8 | (b * 255 / 3);
}

// Six bands side by side: the first column of band b is b * w / 6.
int band_of(int x, int w) {
  int b = 5;
  while (x < b * w / 6) --b;
  return b;
}

// Areas of 1, 2, 3, 16, 17 and many colours in text-like and noisy patterns, on a size that
// is no multiple of 64 or 8, with an X byte that varies.
Frame test_frame(int w, int h, unsigned seed) {
  Frame f(w, h);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int band = band_of(x, w);
      const int ncol[] = {1, 2, 3, 16, 17, 0};
      std::uint32_t c;
      if (band == 5) {
        c = rng() & 0xFFFFFF;  // many colours
      } else if (ncol[band] == 1) {
        c = 0x204060;
      } else if ((x / 3 + y / 5) % 4 == 0) {
        c = colour(static_cast<int>(rng() % ncol[band]));  // sprinkled "glyphs"
      } else {
        c = colour(0);  // runs of background
      }
      set_px(f, x, y, c, static_cast<std::uint8_t>(rng()));
    }
  // Every colour of each band once, so each band has exactly its count.
  for (int band = 1; band < 5; ++band) {
    const int ncol[] = {1, 2, 3, 16, 17};
    for (int k = 0; k < ncol[band]; ++k) set_px(f, band * w / 6 + k % 8, k / 8, colour(k));
  }
  return f;
}

Frame photo(int w, int h) {
  Frame f(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const auto b = static_cast<std::uint32_t>(x * 255 / std::max(1, w - 1));
      const auto g = static_cast<std::uint32_t>(y * 255 / std::max(1, h - 1));
      const auto r = static_cast<std::uint32_t>(128 + 100 * std::sin((x + y) * 0.05));
      set_px(f, x, y, r << 16 | g << 8 | b);
    }
  return f;
}

std::vector<Rect> bands(int w, int h) {
  std::vector<Rect> out;
  for (int band = 0; band < 6; ++band) {
    const int x0 = band * w / 6, x1 = (band + 1) * w / 6;
    out.push_back({x0, 0, x1 - x0, h});
  }
  return out;
}

struct Lossless {
  const char* name;
  std::vector<std::int32_t> encodings;
  std::int32_t expect;
};

const Lossless LOSSLESS[] = {
    {"tight", {ENC_TIGHT, ENC_COPYRECT, -250}, ENC_TIGHT},
    {"zrle", {ENC_COPYRECT, ENC_ZRLE, ENC_TIGHT, ENC_ZLIB}, ENC_ZRLE},
};

}  // namespace

// Every format and encoding: a whole first update, then updates of parts and single bands,
// all through the same streams; the viewer's screen equals the frame after each.
TEST(LosslessDecode, EveryFormatEveryUpdateExact) {
  constexpr int W = 389, H = 203;
  for (const auto& enc_case : LOSSLESS) {
    for (const auto& fmt : FORMATS) {
      SCOPED_TRACE(std::string(enc_case.name) + " / " + fmt.name);
      Encoder enc;
      enc.configure(enc_case.encodings, fmt.pf);
      ASSERT_EQ(enc.chosen_encoding(), enc_case.expect);
      Viewer viewer(fmt.pf, W, H);
      const Rect all{0, 0, W, H};
      Frame f = test_frame(W, H, 1);
      ASSERT_NO_THROW(viewer.apply(enc.encode(f, {&all, 1})));
      EXPECT_EQ(viewer.differences(f), 0);
      for (unsigned round = 2; round < 6; ++round) {
        f = test_frame(W, H, round);
        const auto parts = bands(W, H);
        ASSERT_NO_THROW(viewer.apply(enc.encode(f, parts)));
        EXPECT_EQ(viewer.differences(f), 0) << "round " << round;
      }
      // Tiny rectangles, at the edges too.
      const std::vector<Rect> small = {{0, 0, 1, 1}, {W - 1, H - 1, 1, 1}, {W - 3, 0, 3, 2}, {5, H - 7, 7, 7}};
      f = test_frame(W, H, 9);
      ASSERT_NO_THROW(viewer.apply(enc.encode(f, small)));
      for (const Rect& r : small) EXPECT_EQ(viewer.differences(f, r), 0);
      EXPECT_EQ(viewer.lossy_pixels(), 0);
      if (enc_case.expect == ENC_TIGHT) {
        for (const char* kind : {"fill", "mono", "palette", "copy"}) EXPECT_GT(viewer.seen[kind], 0) << kind;
        // Streams 0 to 2 as TigerVNC uses them, never reset.
        for (std::uint8_t c : viewer.tight_controls) EXPECT_TRUE(c == 0x00 || c == 0x50 || c == 0x60 || c == 0x80) << int(c);
      } else {
        for (const char* kind : {"solid", "packed", "raw"}) EXPECT_GT(viewer.seen[kind], 0) << kind;
        EXPECT_GT(viewer.seen["palette-rle"] + viewer.seen["plain-rle"], 0);
      }
    }
  }
}

// Tiles of 17..127 colours in long runs go as palette runs; colour-per-pixel noise as raw.
TEST(LosslessDecode, ZrleChoosesRunsAndRaw) {
  constexpr int W = 130, H = 70;
  Frame f(W, H);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) set_px(f, x, y, x < 64 ? colour((x / 2 + y * 3) % 40) : colour(x * 7 + y * 131 % 256) ^ (x * y));
  for (const auto& fmt : {FORMATS[0], FORMATS[2], FORMATS[4]}) {
    SCOPED_TRACE(fmt.name);
    Encoder enc;
    enc.configure(std::vector<std::int32_t>{ENC_ZRLE}, fmt.pf);
    Viewer viewer(fmt.pf, W, H);
    const Rect all{0, 0, W, H};
    ASSERT_NO_THROW(viewer.apply(enc.encode(f, {&all, 1})));
    EXPECT_EQ(viewer.differences(f), 0);
    EXPECT_GT(viewer.seen["palette-rle"], 0);
    EXPECT_GT(viewer.seen["raw"], 0);
  }
}

// With a quality level, photo-like areas go as JPEG and everything else stays exact; an 8-bit
// viewer never gets JPEG.
TEST(LosslessDecode, TightWithQualityKeepsFewColourAreasExact) {
  constexpr int W = 300, H = 120;
  Frame f = test_frame(W, H, 3);
  const Frame p = photo(W, H);
  for (int y = 60; y < H; ++y) std::memcpy(f.row(y), p.row(y), f.stride());
  for (const auto& fmt : FORMATS) {
    SCOPED_TRACE(fmt.name);
    Encoder enc;
    enc.configure(std::vector<std::int32_t>{ENC_TIGHT, -24}, fmt.pf);
    Viewer viewer(fmt.pf, W, H);
    const std::vector<Rect> rects = {{0, 0, W, 60}, {0, 60, W, 60}};
    ASSERT_NO_THROW(viewer.apply(enc.encode(f, rects)));
    EXPECT_EQ(viewer.differences(f), 0);
    if (fmt.pf.bits_per_pixel >= 16) {
      EXPECT_GT(viewer.seen["jpeg"], 0);
      EXPECT_GT(viewer.lossy_pixels(), 0);
    } else {
      EXPECT_EQ(viewer.seen["jpeg"], 0);
      EXPECT_EQ(viewer.lossy_pixels(), 0);
    }
  }
}

// Text beside a photo in the same rows, changed as one region: with a quality level only the
// photo goes as JPEG, cut along the 16-pixel blocks it covers; the text, and a small picture of
// many colours inside it (an icon), arrive exactly. The encoder names every lossy part.
TEST(LosslessDecode, TightJpegOnlyWhereThePictureIsAPhoto) {
  constexpr int W = 400, H = 150, EDGE = 196;  // the photo from column 196, inside block 192..207
  Frame f(W, H);
  const Frame p = photo(W, H);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const bool ink = y % 13 < 10 && (x * 7 + (y % 13) * 3) % 11 < 4 && (x / 6) % 5 != 0;
      const std::uint8_t* q = p.row(y) + x * 4;
      set_px(f, x, y, x >= EDGE ? (q[2] << 16 | q[1] << 8 | q[0]) : ink ? 0x202020 : 0xF0F0F0);
    }
  // An icon of 40 x 40 many-coloured pixels in the text.
  for (int y = 60; y < 100; ++y)
    for (int x = 40; x < 80; ++x) set_px(f, x, y, static_cast<std::uint32_t>(x * 5 + y * 3) * 0x010307u & 0xFFFFFF);
  const Rect all{0, 0, W, H};
  for (const auto& fmt : FORMATS) {
    SCOPED_TRACE(fmt.name);
    Encoder enc;
    enc.configure(std::vector<std::int32_t>{ENC_TIGHT, -24}, fmt.pf);
    Viewer viewer(fmt.pf, W, H);
    std::vector<Rect> lossy;
    ASSERT_NO_THROW(viewer.apply(enc.encode(f, {&all, 1}, enc.params(), &lossy)));
    EXPECT_EQ(viewer.differences(f), 0);
    if (fmt.pf.bits_per_pixel < 16) {
      EXPECT_EQ(viewer.lossy_pixels(), 0);
      EXPECT_TRUE(lossy.empty());
      continue;
    }
    EXPECT_GT(viewer.seen["jpeg"], 0);
    // Lossy: exactly the blocks the photo meets, no pixel of the text.
    int wrong = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) wrong += viewer.lossy(x, y) != (x >= EDGE / 16 * 16);
    EXPECT_EQ(wrong, 0);
    // The encoder's account: the same pixels.
    std::vector<bool> named(static_cast<std::size_t>(W) * H, false);
    for (const Rect& r : lossy)
      for (int y = r.y; y < r.y + r.h; ++y)
        for (int x = r.x; x < r.x + r.w; ++x) named[static_cast<std::size_t>(y) * W + x] = true;
    int unnamed = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) unnamed += named[static_cast<std::size_t>(y) * W + x] != viewer.lossy(x, y);
    EXPECT_EQ(unnamed, 0);
  }
}

// Which blocks look like a photo: many colours in a sample, not a few (text, a user interface,
// a gradient of rows); a block that is not between two that are joins them.
TEST(LosslessDecode, PhotoBlocksAndPlan) {
  using encoding::PhotoPiece;
  using encoding::PhotoPlanner;
  const Frame p = photo(64, 64);
  EXPECT_TRUE(PhotoPlanner::photo_like(p, {0, 0, 16, 16}));
  EXPECT_TRUE(PhotoPlanner::photo_like(p, {3, 5, 13, 6}));
  Frame ui(64, 64);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) set_px(ui, x, y, colour((x / 4 + y) % 17));
  EXPECT_FALSE(PhotoPlanner::photo_like(ui, {0, 0, 16, 16}));  // 17 colours
  Frame rows(64, 64);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) set_px(rows, x, y, static_cast<std::uint32_t>(y * 4) * 0x010101u);
  EXPECT_FALSE(PhotoPlanner::photo_like(rows, {0, 0, 16, 16}));  // a gradient down: 8 sampled rows

  // A photo with a text column in the middle and a solid block in it: 160 x 96.
  Frame f(160, 96);
  const Frame big = photo(160, 96);
  for (int y = 0; y < 96; ++y) std::memcpy(f.row(y), big.row(y), f.stride());
  for (int y = 0; y < 96; ++y)
    for (int x = 64; x < 96; ++x) set_px(f, x, y, (x + y) % 3 ? 0xFFFFFF : 0);
  for (int y = 32; y < 48; ++y)
    for (int x = 16; x < 32; ++x) set_px(f, x, y, 0x336699);
  PhotoPlanner planner;
  std::vector<PhotoPiece> pieces;
  planner.plan(f, {0, 0, 160, 96}, pieces);
  const std::vector<PhotoPiece> want = {
      {{0, 0, 64, 96}, true}, {{96, 0, 64, 96}, true}, {{64, 0, 32, 96}, false}};
  EXPECT_EQ(pieces, want);
  // Smaller than a 64 x 64 image: exactly.
  planner.plan(f, {0, 0, 60, 60}, pieces);
  EXPECT_EQ(pieces, (std::vector<PhotoPiece>{{{0, 0, 60, 60}, false}}));
}

// Large regions are cut into Tight rectangles a viewer accepts, tiling the region exactly.
TEST(LosslessDecode, TightCutsLargeRegions) {
  constexpr int W = 4100, H = 70;
  const Frame f = test_frame(W, H, 4);
  Encoder enc;
  enc.configure(std::vector<std::int32_t>{ENC_TIGHT});
  Viewer viewer(NATIVE_PIXEL_FORMAT, W, H);
  const Rect all{0, 0, W, H};
  const Bytes msg = enc.encode(f, {&all, 1});
  ASSERT_NO_THROW(viewer.apply(msg));  // the viewer refuses parts too wide or too large
  EXPECT_EQ(viewer.differences(f), 0);
  EXPECT_GE(get_u16(&msg[2]), 3 * 3);  // three columns, at least three strips each
}

// A stateless Tight encode gives the same bytes whatever the encoder sent before, and a
// viewer that has been receiving the encoder's long-lived streams decodes it and goes on with
// them afterwards.
TEST(LosslessDecode, StatelessTightIsTheSameForEveryViewer) {
  constexpr int W = 200, H = 90;
  const Frame a = test_frame(W, H, 5), b = test_frame(W, H, 6);
  const Rect all{0, 0, W, H};
  for (const auto& fmt : {FORMATS[0], FORMATS[4]}) {
    SCOPED_TRACE(fmt.name);
    Encoder one, two;
    one.configure(std::vector<std::int32_t>{ENC_TIGHT}, fmt.pf);
    two.configure(std::vector<std::int32_t>{ENC_TIGHT}, fmt.pf);
    Viewer viewer(fmt.pf, W, H);
    viewer.apply(one.encode(a, {&all, 1}));  // only `one` has history
    Encoder::Params p = one.params();
    EXPECT_FALSE(Encoder::shareable(p));
    p.stateless = true;
    EXPECT_TRUE(Encoder::shareable(p));
    const Bytes shared = two.encode(b, {&all, 1}, p);
    EXPECT_EQ(one.encode(b, {&all, 1}, p), shared);
    ASSERT_NO_THROW(viewer.apply(shared));
    EXPECT_EQ(viewer.differences(b), 0);
    for (std::uint8_t c : viewer.tight_controls)
      if (c != 0x80) {
        EXPECT_TRUE(c == 0x78 || c == 0x38 || (c & 0x0F) == 0) << int(c);
      }
    ASSERT_NO_THROW(viewer.apply(one.encode(a, {&all, 1})));  // back on streams 0 to 2
    EXPECT_EQ(viewer.differences(a), 0);
  }
}

// ZRLE's stream lasts across encodings: a viewer that goes ZRLE, Zlib, Tight, ZRLE keeps
// decoding with the inflate streams it has.
TEST(LosslessDecode, StreamsSurviveChangesOfEncoding) {
  constexpr int W = 150, H = 100;
  Encoder enc;
  Viewer viewer(NATIVE_PIXEL_FORMAT, W, H);
  const Rect all{0, 0, W, H};
  const std::vector<std::int32_t> lists[] = {{ENC_ZRLE}, {ENC_ZLIB}, {ENC_TIGHT}, {ENC_ZRLE}, {ENC_TIGHT}, {ENC_ZLIB}};
  unsigned seed = 10;
  for (const auto& list : lists) {
    enc.configure(list);
    const Frame f = test_frame(W, H, ++seed);
    ASSERT_NO_THROW(viewer.apply(enc.encode(f, {&all, 1}))) << list[0];
    EXPECT_EQ(viewer.differences(f), 0) << list[0];
  }
}
