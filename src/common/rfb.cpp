// RFB vocabulary and pixel format.
#include "common/rfb.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/utf8.h"

namespace veralume::rfb {

namespace {

// Takes a wider type than the field so that a negative or too large value is still visible here;
// callers narrow with static_cast straight afterwards, which would silently turn 65536 into 0.
void check_u16(long long v, const char* what) {
  if (v < 0 || v > 0xFFFF)
    throw std::invalid_argument(std::string(what) + " " + std::to_string(v) + " does not fit in 16 bits");
}

// Callers pass unsigned sizes, so there is only an upper bound to test, and it has to be tested
// before the cast to 32 bits.
void check_u32(unsigned long long v, const char* what) {
  if (v > 0xFFFFFFFFull)
    throw std::invalid_argument(std::string(what) + " " + std::to_string(v) + " does not fit in 32 bits");
}

// Must run before sizes are cast to size_t, where -1 would become a huge count. Zero passes: an
// empty region is valid and gives no pixels.
void check_region(int width, int height) {
  if (width < 0 || height < 0)
    throw std::invalid_argument("negative region size " + std::to_string(width) + "x" + std::to_string(height));
}

// Bytes per pixel word of a size that can be converted (8, 16 or 32 bits; native BGRX is 32).
int word_bytes(int bits) {
  // The result is then 1, 2 or 4, the word sizes with_word_type can dispatch on.
  if (bits != 8 && bits != 16 && bits != 32)
    throw std::invalid_argument("unsupported pixel size: " + std::to_string(bits) + " bits per pixel");
  return bits / 8;
}

// c << shift in a 32-bit word; a shift of 32 or more puts the component above the word,
// so it contributes nothing.
constexpr std::uint32_t shifted(std::uint32_t c, unsigned shift) { return shift < 32 ? c << shift : 0u; }

// Per-component tables: entry v is the scaled component v already shifted into place.
struct ComponentTables {
  std::uint32_t r[256], g[256], b[256];
};

// Fills all 256 entries, since a table is indexed with an unchecked source byte.
void fill_table(std::uint32_t* t, std::uint16_t max, std::uint8_t shift) {
  for (std::uint32_t v = 0; v < 256; ++v) {
    // The product stays within 32 bits: at most 255 * 65535 = 16711425. With max 1023, v = 128
    // gives 130944 / 255 = 513.
    const std::uint32_t c = max == 255 ? v : v * max / 255;
    t[v] = shifted(c, shift);
  }
}

// load_word<4, false> on a BGRX pixel must yield B in bits 0..7, G in 8..15 and R in 16..23; the
// shifts in convert_chunk rest on that.
static_assert(std::endian::native == std::endian::little, "BGRX handling assumes a little-endian host");

// One pixel word of Bpp bytes in the format's byte order.
template <int Bpp, bool BigEndian>
inline void store_word(std::uint8_t* p, std::uint32_t w) {
  // Narrowing to the word size drops any bits above it. The wider cases go through memcpy, so p
  // needs no alignment.
  if constexpr (Bpp == 1) {
    p[0] = static_cast<std::uint8_t>(w);
  } else if constexpr (Bpp == 2) {
    auto h = static_cast<std::uint16_t>(w);
    if constexpr (BigEndian) h = __builtin_bswap16(h);
    std::memcpy(p, &h, 2);
  } else {
    if constexpr (BigEndian) w = __builtin_bswap32(w);
    std::memcpy(p, &w, 4);
  }
}

template <int Bpp, bool BigEndian>
inline std::uint32_t load_word(const std::uint8_t* p) {
  // Mirror of store_word: the value returned has the format's byte order undone, so shifts and
  // masks can be applied to it directly.
  if constexpr (Bpp == 1) {
    return p[0];
  } else if constexpr (Bpp == 2) {
    std::uint16_t h;
    std::memcpy(&h, p, 2);
    if constexpr (BigEndian) h = __builtin_bswap16(h);
    return h;
  } else {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    if constexpr (BigEndian) w = __builtin_bswap32(w);
    return w;
  }
}

// Calls f.template operator()<Bpp, BigEndian>() for a word of `bpp` bytes (1, 2 or 4; the
// caller has checked the size). Byte order means nothing for a 1-byte word.
template <typename F>
void with_word_type(int bpp, bool big_endian, F&& f) {
  // Size and byte order are folded into one key: a 16-bit big-endian word gives 2 * 2 + 1 = 5. Key
  // 9 (4 bytes, big-endian) takes the default, and so would an unsupported size, hence the check
  // beforehand.
  switch (bpp * 2 + (big_endian ? 1 : 0)) {
    case 2: case 3: f.template operator()<1, false>(); break;
    case 4: f.template operator()<2, false>(); break;
    case 5: f.template operator()<2, true>(); break;
    case 8: f.template operator()<4, false>(); break;
    default: f.template operator()<4, true>(); break;
  }
}

// Arithmetic form for maxima up to 255 and shifts below 32 (every format a viewer uses in
// practice): no table look-ups, so the compiler vectorises the inner loop. c * max / 255 is
// (x + 1 + (x >> 8)) >> 8 with x = c * max, exact for x <= 255 * 255; a maximum of 255
// gives c.
struct Arith {
  // Fields are 32 bits wide so that products and shifts are done unsigned. append_from_bgrx fills
  // this in and guarantees the ranges convert_chunk needs.
  std::uint32_t rmax, gmax, bmax, rs, gs, bs;
};

// The + 1 makes exact multiples come out right: x = 255 gives 256 >> 8 = 1, where 255 >> 8 would
// give 0. For c = 128 and max = 31, x = 3968 gives 3984 >> 8 = 15, the same as 3968 / 255.
inline std::uint32_t div255(std::uint32_t x) { return (x + 1 + (x >> 8)) >> 8; }

// On x86-64 ELF targets the converters are also built for AVX2 and picked at load time
// (not under ThreadSanitizer, whose runtime is not ready when the resolvers run).
#if defined(__x86_64__) && defined(__ELF__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__)
#define VERALUME_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VERALUME_VECTOR_CLONES
#endif

// The restrict qualifiers promise that d and s do not overlap; convert_rows keeps that by always
// writing to its own stack buffer. The type of the last parameter selects this form or the table
// form.
template <int Bpp, bool BigEndian>
VERALUME_VECTOR_CLONES void convert_chunk(std::uint8_t* __restrict d, const std::uint8_t* __restrict s, int n,
                                          const Arith& a) {
  if constexpr (Bpp <= 2) {
    // Words of 8 or 16 bits: all arithmetic fits 16-bit lanes (c * max <= 65025, and a
    // component shifted by 16 or more lands outside the word, which the caller has turned
    // into a maximum of 0).
    const auto rm = static_cast<std::uint16_t>(a.rmax), gm = static_cast<std::uint16_t>(a.gmax),
               bm = static_cast<std::uint16_t>(a.bmax);
    const unsigned rs = a.rs, gs = a.gs, bs = a.bs;
    auto scale = [](std::uint16_t c, std::uint16_t m) {
      // The largest product, 255 * 255 = 65025, still fits, so the cast loses nothing. The sum on
      // the next line is done as int and cannot wrap.
      const auto x = static_cast<std::uint16_t>(c * m);
      return static_cast<std::uint16_t>((x + 1 + (x >> 8)) >> 8);
    };
    for (int i = 0; i < n; ++i) {
      const std::uint8_t* p = s + static_cast<std::size_t>(i) * 4;
      // Source bytes are B, G, R, X. With maxima 31/63/31 and shifts 11/5/0, the pixel B = 0, G =
      // 128, R = 255 scales to 0, 31, 31 and gives 0xF800 | 0x03E0 = 0xFBE0.
      const auto v = static_cast<std::uint16_t>((scale(p[2], rm) << rs) | (scale(p[1], gm) << gs) |
                                                (scale(p[0], bm) << bs));
      store_word<Bpp, BigEndian>(d + static_cast<std::size_t>(i) * Bpp, v);
    }
  } else if (a.rmax == 255 && a.gmax == 255 && a.bmax == 255) {
    // Full-range components: a byte shuffle, no scaling.
    for (int i = 0; i < n; ++i) {
      // Each component is masked out separately, so the source's X byte never reaches the output.
      const std::uint32_t w = load_word<4, false>(s + static_cast<std::size_t>(i) * 4);
      store_word<4, BigEndian>(d + static_cast<std::size_t>(i) * 4,
                               (((w >> 16) & 255) << a.rs) | (((w >> 8) & 255) << a.gs) | ((w & 255) << a.bs));
    }
  } else {
    // Taken when at least one maximum is not 255. A component whose maximum is 255 still comes out
    // unchanged, since div255(c * 255) is c.
    for (int i = 0; i < n; ++i) {
      const std::uint32_t w = load_word<4, false>(s + static_cast<std::size_t>(i) * 4);
      const std::uint32_t r = div255(((w >> 16) & 255) * a.rmax);
      const std::uint32_t g = div255(((w >> 8) & 255) * a.gmax);
      const std::uint32_t b = div255((w & 255) * a.bmax);
      store_word<4, BigEndian>(d + static_cast<std::size_t>(i) * 4, (r << a.rs) | (g << a.gs) | (b << a.bs));
    }
  }
}

// Table form for anything else (maxima above 255, shifts of 32 and more).
template <int Bpp, bool BigEndian>
void convert_chunk(std::uint8_t* d, const std::uint8_t* s, int n, const ComponentTables& t) {
  // The entries are already scaled and shifted, so a pixel is three look-ups joined with OR; s[3],
  // the X byte, is skipped.
  for (int i = 0; i < n; ++i, s += 4, d += Bpp) store_word<Bpp, BigEndian>(d, t.b[s[0]] | t.g[s[1]] | t.r[s[2]]);
}

// General conversion: a row at a time through a small buffer that stays in L1, appended to
// `out` (which has been reserved for the whole result, so nothing is zero-filled).
template <int Bpp, bool BigEndian, typename Params>
void convert_rows(Bytes& out, const Params& p, const std::uint8_t* data, std::size_t stride, int width,
                  int height) {
  // At most 4 bytes a pixel, so the buffer takes no more than 8 KiB of stack.
  constexpr int CHUNK = 2048;  // pixels per inner pass
  alignas(64) std::uint8_t buf[CHUNK * Bpp];
  for (int y = 0; y < height; ++y) {
    // Rows are found through stride, so padding after a row's last pixel is never read.
    const std::uint8_t* src = data + stride * static_cast<std::size_t>(y);
    for (int x0 = 0; x0 < width; x0 += CHUNK) {
      // The last pass of a row takes what is left: a width of 5000 is done as 2048, 2048 and 904
      // pixels.
      const int n = std::min(CHUNK, width - x0);
      convert_chunk<Bpp, BigEndian>(buf, src + static_cast<std::size_t>(x0) * 4, n, p);
      out.insert(out.end(), buf, buf + static_cast<std::size_t>(n) * Bpp);
    }
  }
}

// Reverse tables: entry v (0..max) is v * 255 / max.
struct ReverseComponent {
  // The component's maximum also serves as its bit mask, so the extracted value cannot exceed it
  // and always lies inside the table.
  std::uint32_t mask;
  unsigned shift;  // 32 or more: always reads 0
  std::uint32_t max;
  std::vector<std::uint8_t> table;  // empty: divide instead
  std::uint8_t operator()(std::uint32_t word) const {
    // Shifting a 32-bit value by 32 or more is undefined in C++, so that case is answered without
    // shifting.
    const std::uint32_t v = shift < 32 ? (word >> shift) & mask : 0;
    if (!table.empty()) return table[v];
    // Same formula as the table entries, so both ways give the same byte. The product is at most
    // 65535 * 255 and fits 32 bits.
    return static_cast<std::uint8_t>(v * 255u / max);
  }
};

// Chooses between a table and a division per pixel. A table is built when it is small (up to 1024
// entries) or when max_value is below the pixel count; a maximum of 65535 with 100 pixels divides
// instead of filling 65536 entries.
ReverseComponent make_reverse(std::uint16_t max_value, std::uint8_t shift, std::size_t pixels) {
  ReverseComponent rc;
  rc.mask = max_value;
  rc.shift = shift;
  // Avoids a division by zero. The mask stays 0 in that case, so the component always reads 0.
  rc.max = max_value ? max_value : 1;
  if (max_value <= 1023 || max_value < pixels) {
    // One entry more than the maximum, because the maximum itself is a valid index. For max 31,
    // entry 16 is 4080 / 31 = 131 and entry 31 is 255.
    rc.table.resize(std::size_t{max_value} + 1);
    for (std::uint32_t v = 0; v <= max_value; ++v) rc.table[v] = static_cast<std::uint8_t>(v * 255u / rc.max);
  }
  return rc;
}

template <int Bpp, bool BigEndian>
void unconvert(std::uint8_t* out, const std::uint8_t* src, std::size_t pixels, const ReverseComponent& r,
               const ReverseComponent& g, const ReverseComponent& b) {
  // Runs over a plain pixel count, not rows, because the input words have no gaps between rows.
  // The caller has checked that src holds that many words.
  for (std::size_t i = 0; i < pixels; ++i, src += Bpp, out += 4) {
    const std::uint32_t w = load_word<Bpp, BigEndian>(src);
    out[0] = b(w);
    out[1] = g(w);
    out[2] = r(w);
    out[3] = 255;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------

Bytes pack_security_result(bool ok, std::string_view reason) {
  Bytes out;
  // On success the reason is ignored, even if one was given: nothing may follow the zero word.
  if (ok) {
    put_u32(out, 0);
    return out;
  }
  check_u32(reason.size(), "reason length");
  // 8 is the two 32-bit words, status and length, ahead of the text.
  out.reserve(8 + reason.size());
  put_u32(out, 1);
  put_u32(out, static_cast<std::uint32_t>(reason.size()));
  put_bytes(out, reason);
  return out;
}

// ---------------------------------------------------------------------------------------
// Pixel format

Bytes PixelFormat::pack() const {
  // The order of the puts is the wire layout that unpack reads back by fixed offsets. The fields
  // take 13 bytes, and the padding brings them to 16.
  Bytes out;
  out.reserve(16);
  put_u8(out, bits_per_pixel);
  put_u8(out, depth);
  put_u8(out, big_endian ? 1 : 0);
  put_u8(out, true_colour ? 1 : 0);
  put_u16(out, red_max);
  put_u16(out, green_max);
  put_u16(out, blue_max);
  put_u8(out, red_shift);
  put_u8(out, green_shift);
  put_u8(out, blue_shift);
  out.insert(out.end(), 3, 0);
  return out;
}

PixelFormat PixelFormat::unpack(ByteView data) {
  // Guards the fixed offsets below. Field values are not judged here: 24 bits per pixel is
  // accepted, and refused by word_bytes only when a conversion is asked for. Bytes 13 to 15 are
  // padding and are ignored.
  if (data.size() != 16)
    throw std::invalid_argument("pixel format needs 16 bytes, got " + std::to_string(data.size()));
  PixelFormat pf;
  pf.bits_per_pixel = data[0];
  pf.depth = data[1];
  pf.big_endian = data[2] != 0;
  pf.true_colour = data[3] != 0;
  pf.red_max = get_u16(&data[4]);
  pf.green_max = get_u16(&data[6]);
  pf.blue_max = get_u16(&data[8]);
  pf.red_shift = data[10];
  pf.green_shift = data[11];
  pf.blue_shift = data[12];
  return pf;
}

Bytes PixelFormat::from_bgrx(const std::uint8_t* data, std::size_t stride, int width, int height) const {
  Bytes out;
  append_from_bgrx(out, data, stride, width, height);
  return out;
}

void PixelFormat::append_from_bgrx(Bytes& out, const std::uint8_t* data, std::size_t stride, int width,
                                   int height) const {
  // Both checks come before `out` is touched, so an invalid size or format leaves the message
  // being built as it was.
  check_region(width, height);
  const int bpp = word_bytes(bits_per_pixel);
  const std::size_t row_bytes = static_cast<std::size_t>(width) * bpp;
  // Room for the whole result at once, on top of what `out` already holds, so the row-by-row
  // inserts below do not reallocate.
  out.reserve(out.size() + row_bytes * static_cast<std::size_t>(height));
  if (width == 0 || height == 0) return;

  // The words are already in memory order, so bytes are copied, X included. The big-endian layout
  // with the same memory order goes through the conversion instead, which writes X as 0.
  if (is_native_bgrx() && !big_endian) {
    // Without gaps between rows the region is one block and needs a single copy.
    if (stride == row_bytes) {
      out.insert(out.end(), data, data + row_bytes * static_cast<std::size_t>(height));
    } else {
      for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = data + stride * static_cast<std::size_t>(y);
        out.insert(out.end(), row, row + row_bytes);
      }
    }
    return;
  }

  // Joins two choices: the type of params picks the convert_chunk overload, and with_word_type
  // turns the run-time word size and byte order into template arguments.
  auto convert = [&](const auto& params) {
    with_word_type(bpp, big_endian, [&]<int Bpp, bool BigEndian>() {
      convert_rows<Bpp, BigEndian>(out, params, data, stride, width, height);
    });
  };
  // These limits are what div255 and the plain shifts need. A 10-bit component (maximum 1023), for
  // instance, sends the whole format to the tables.
  if (red_max <= 255 && green_max <= 255 && blue_max <= 255 && red_shift < 32 && green_shift < 32 &&
      blue_shift < 32) {
    Arith a{red_max, green_max, blue_max, red_shift, green_shift, blue_shift};
    // Only for narrow words: in a 32-bit word, shifts of 16 to 31 are ordinary positions. Clearing
    // both maximum and shift makes the component add 0. Shifts of 8 to 15 in an 8-bit word are
    // left alone, as store_word cuts them off.
    if (bpp <= 2) {
      // A component shifted to bit 16 or beyond is cut off a 16-bit or 8-bit word anyway.
      for (auto [m, sh] : {std::pair{&a.rmax, &a.rs}, std::pair{&a.gmax, &a.gs}, std::pair{&a.bmax, &a.bs}})
        if (*sh >= 16) *m = *sh = 0;
    }
    convert(a);
  } else {
    // Filled anew on each call, 768 entries in all, whatever the size of the region.
    ComponentTables t;
    fill_table(t.r, red_max, red_shift);
    fill_table(t.g, green_max, green_shift);
    fill_table(t.b, blue_max, blue_shift);
    convert(t);
  }
}

Bytes PixelFormat::to_bgrx(ByteView data, int width, int height) const {
  check_region(width, height);
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  const int bpp = word_bytes(bits_per_pixel);
  // Divides the byte count rather than multiplying the pixel count, so the test itself cannot
  // overflow. Ten bytes of 16-bit words hold 5 pixels, too few for 3x2. Extra bytes after the
  // region are ignored.
  if (data.size() / static_cast<std::size_t>(bpp) < pixels)
    throw std::invalid_argument("pixel data too short: " + std::to_string(data.size()) + " bytes for " +
                                std::to_string(width) + "x" + std::to_string(height) + " pixels");
  if (is_native_bgrx() && !big_endian)
    return Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(pixels * 4));

  // The pixel count is passed so that make_reverse can weigh the cost of a table against dividing.
  const auto r = make_reverse(red_max, red_shift, pixels);
  const auto g = make_reverse(green_max, green_shift, pixels);
  const auto b = make_reverse(blue_max, blue_shift, pixels);
  Bytes out(pixels * 4);
  with_word_type(bpp, big_endian, [&]<int Bpp, bool BigEndian>() {
    unconvert<Bpp, BigEndian>(out.data(), data.data(), pixels, r, g, b);
  });
  return out;
}

// ---------------------------------------------------------------------------------------
// Packers

Bytes pack_server_init(int width, int height, const PixelFormat& pf, std::string_view name) {
  // All checks come before the narrowing casts below.
  check_u16(width, "framebuffer width");
  check_u16(height, "framebuffer height");
  check_u32(name.size(), "desktop name length");
  Bytes out;
  // 24 is two 16-bit sizes, the 16-byte pixel format and the 32-bit name length.
  out.reserve(24 + name.size());
  put_u16(out, static_cast<std::uint16_t>(width));
  put_u16(out, static_cast<std::uint16_t>(height));
  put_bytes(out, pf.pack());
  put_u32(out, static_cast<std::uint32_t>(name.size()));
  put_bytes(out, name);
  return out;
}

// All four values are checked before the first byte is written, so a throw never leaves half a
// header in `out`.
void append_rect_header(Bytes& out, int x, int y, int w, int h, std::int32_t encoding) {
  check_u16(x, "rectangle x");
  check_u16(y, "rectangle y");
  check_u16(w, "rectangle width");
  check_u16(h, "rectangle height");
  put_u16(out, static_cast<std::uint16_t>(x));
  put_u16(out, static_cast<std::uint16_t>(y));
  put_u16(out, static_cast<std::uint16_t>(w));
  put_u16(out, static_cast<std::uint16_t>(h));
  put_s32(out, encoding);
}

Bytes pack_rect_header(int x, int y, int w, int h, std::int32_t encoding) {
  Bytes out;
  out.reserve(12);
  append_rect_header(out, x, y, w, h, encoding);
  return out;
}

Bytes pack_fb_update_header(int num_rects) {
  check_u16(num_rects, "rectangle count");
  Bytes out;
  out.reserve(4);
  put_u8(out, MSG_FB_UPDATE);
  put_u8(out, 0);
  put_u16(out, static_cast<std::uint16_t>(num_rects));
  return out;
}

Bytes pack_fence(std::uint8_t msg_type, std::uint32_t flags, ByteView payload) {
  // The limit also guarantees that the length fits its single byte further down.
  if (payload.size() > FENCE_MAX_PAYLOAD) throw std::invalid_argument("fence payload too long");
  Bytes out;
  // 9 is the type, three padding bytes, the 32-bit flags and the length byte.
  out.reserve(9 + payload.size());
  put_u8(out, msg_type);
  out.insert(out.end(), 3, 0);
  put_u32(out, flags);
  put_u8(out, static_cast<std::uint8_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The braces matter: they make a list of one byte, while parentheses would read the number as a
// size.
Bytes pack_end_of_continuous_updates() { return Bytes{MSG_END_OF_CONTINUOUS_UPDATES}; }

Bytes pack_enable_continuous_updates(const ContinuousUpdates& request) {
  Bytes out;
  out.reserve(10);
  put_u8(out, MSG_ENABLE_CONTINUOUS_UPDATES);
  put_u8(out, request.enable ? 1 : 0);
  // The order x, y, w, h has to match the offsets in unpack_enable_continuous_updates.
  for (int v : {request.x, request.y, request.w, request.h}) {
    check_u16(v, "continuous-updates area");
    put_u16(out, static_cast<std::uint16_t>(v));
  }
  return out;
}

ContinuousUpdates unpack_enable_continuous_updates(ByteView body) {
  // One flag byte and four 16-bit values. The body starts after the type byte, so its offsets are
  // one lower than in the packed message.
  if (body.size() != 9) throw std::invalid_argument("EnableContinuousUpdates body must be 9 bytes");
  ContinuousUpdates out;
  out.enable = body[0] != 0;
  out.x = get_u16(body.data() + 1);
  out.y = get_u16(body.data() + 3);
  out.w = get_u16(body.data() + 5);
  out.h = get_u16(body.data() + 7);
  return out;
}

void append_copy_rect(Bytes& out, int x, int y, int w, int h, int src_x, int src_y) {
  // The source is checked before the header is appended, and append_rect_header checks its own
  // values before writing, so a throw leaves `out` unchanged.
  check_u16(src_x, "copy source x");
  check_u16(src_y, "copy source y");
  append_rect_header(out, x, y, w, h, ENC_COPYRECT);
  put_u16(out, static_cast<std::uint16_t>(src_x));
  put_u16(out, static_cast<std::uint16_t>(src_y));
}

// The length counts converted Latin-1 bytes, which is known only after the loop, so a placeholder
// is written first and patched at the end. "a\r\né" becomes 61 0A E9, with length 3.
Bytes pack_cut_text(std::uint8_t msg_type, std::string_view text) {
  Bytes out;
  out.reserve(8 + text.size());
  put_u8(out, msg_type);
  out.insert(out.end(), 3, 0);
  put_u32(out, 0);  // length, filled in below
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = utf8_next(text, i);  // a malformed sequence is above U+00FF: '?'
    // utf8_next has already moved i past the CR, so text[i] is the character after it. Only the CR
    // is dropped; the LF is written on the next turn, and a CR on its own is kept.
    if (cp == U'\r' && i < text.size() && text[i] == '\n') continue;  // CR LF -> LF
    out.push_back(cp <= 0xFF ? static_cast<std::uint8_t>(cp) : std::uint8_t{'?'});
  }
  // 8 is the header: type, padding and the length field itself. The length is then stored most
  // significant byte first, so 300 becomes 00 00 01 2C.
  const std::size_t n = out.size() - 8;
  check_u32(n, "cut text length");
  out[4] = static_cast<std::uint8_t>(n >> 24);
  out[5] = static_cast<std::uint8_t>(n >> 16);
  out[6] = static_cast<std::uint8_t>(n >> 8);
  out[7] = static_cast<std::uint8_t>(n);
  return out;
}

void append_tight_compact_length(Bytes& out, long long n) {
  if (n < 0 || n > static_cast<long long>(TIGHT_MAX_COMPACT_LENGTH))
    throw std::invalid_argument("Tight compact length " + std::to_string(n) + " out of range 0..4194303");
  // The lowest 7 bits go first, and bit 7 says that another byte follows. 300 becomes AC 02; 20000
  // becomes A0 9C 01.
  std::uint8_t b0 = n & 0x7F;
  if (n <= 127) {
    out.push_back(b0);
    return;
  }
  out.push_back(b0 | 0x80);
  std::uint8_t b1 = (n >> 7) & 0x7F;
  if (n <= 16383) {
    out.push_back(b1);
    return;
  }
  out.push_back(b1 | 0x80);
  // The third byte has no continuation bit and carries 8 bits, which gives 7 + 7 + 8 = 22 in all;
  // 4194303 ends in FF.
  out.push_back(static_cast<std::uint8_t>((n >> 14) & 0xFF));
}

Bytes pack_tight_compact_length(long long n) {
  Bytes out;
  append_tight_compact_length(out, n);
  return out;
}

// ---------------------------------------------------------------------------------------

std::optional<int> jpeg_quality_from_encodings(std::span<const std::int32_t> encodings) {
  // A full pass of its own, so that a fine quality wins even when a coarse level is listed before
  // it: {-23, -462} gives 50, while {-23} alone gives level 9, which is 100.
  for (std::int32_t v : encodings)
    if (v >= ENC_FINE_QUALITY_0 && v <= ENC_FINE_QUALITY_0 + 100) return v - ENC_FINE_QUALITY_0;
  // The range test also keeps the table index within 0..9.
  for (std::int32_t v : encodings)
    if (v >= ENC_JPEG_QUALITY_0 && v <= ENC_JPEG_QUALITY_0 + 9)
      return JPEG_QUALITY_FOR_LEVEL[static_cast<std::size_t>(v - ENC_JPEG_QUALITY_0)];
  return std::nullopt;
}

std::optional<int> compress_level_from_encodings(std::span<const std::int32_t> encodings) {
  // The first match in list order decides; -250 gives level 6.
  for (std::int32_t v : encodings)
    if (v >= ENC_COMPRESS_LEVEL_0 && v <= ENC_COMPRESS_LEVEL_0 + 9) return v - ENC_COMPRESS_LEVEL_0;
  return std::nullopt;
}

bool lists_file_extension(std::span<const std::int32_t> encodings) {
  // Serves both as a direct test and as the predicate for none_of below. {-307} is accepted and
  // {-307, -308} is not, unless ENC_VERALUME_FILES is listed too.
  auto has = [&encodings](std::int32_t e) { return std::find(encodings.begin(), encodings.end(), e) != encodings.end(); };
  if (has(ENC_VERALUME_FILES)) return true;
  if (!has(ENC_QUILLET_FILES)) return false;
  return std::none_of(std::begin(STANDARD_VIEWER_ENCODINGS), std::end(STANDARD_VIEWER_ENCODINGS), has);
}

std::optional<char32_t> keysym_to_char(std::uint32_t keysym) {
  // The gap 127..159 holds DEL and the C1 control codes, which type nothing. Function keysyms such
  // as XK_Return match neither this range nor the Unicode form.
  if ((keysym >= 32 && keysym <= 126) || (keysym >= 160 && keysym <= 255)) return static_cast<char32_t>(keysym);
  if ((keysym & 0xFF000000u) == 0x01000000u) {
    const std::uint32_t cp = keysym & 0x00FFFFFFu;
    // The 24 bits left after the prefix can hold more than Unicode has, so the value is checked
    // before it is handed out as a character. 0x010020AC gives U+20AC.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return static_cast<char32_t>(cp);
  }
  return std::nullopt;
}

std::uint32_t char_to_keysym(char32_t ch) {
  const auto c = static_cast<std::uint32_t>(ch);
  // Uses the same ranges as keysym_to_char, so a printable character survives the round trip.
  // Control characters take the Unicode form: a line feed gives 0x0100000A, not XK_Return.
  if ((c >= 32 && c <= 126) || (c >= 160 && c <= 255)) return c;
  // The mask keeps the top byte at 01 whatever the input holds.
  return 0x01000000u | (c & 0x00FFFFFFu);
}

}  // namespace veralume::rfb
