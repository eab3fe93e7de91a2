// Pixels for the encoders: the viewer's pixel words, or three bytes of them.
#include "server/encoding/pixels.h"

#include "server/encoding/region.h"

namespace veralume::encoding {

// Both kinds made here write whole words with nothing skipped, which `append` relies on when it
// converts straight into the output.
PixelWriter PixelWriter::word(const rfb::PixelFormat& pf) {
  if (pf.is_native_bgrx() && !pf.big_endian) return PixelWriter(pf, Kind::Verbatim, 4, 0);
  return PixelWriter(pf, Kind::Convert, pf.bytes_per_pixel(), 0);
}

namespace {

// For three bytes kept from a 32-bit word from byte `skip` on: when every component has 8 bits
// on a byte boundary, the three bytes are B, G, R or R, G, B of the BGRX pixel.
std::optional<bool> byte_order_rgb(const rfb::PixelFormat& pf, int skip) {
  if (pf.red_max != 255 || pf.green_max != 255 || pf.blue_max != 255) return std::nullopt;
  int pos[3];
  const int shifts[3] = {pf.red_shift, pf.green_shift, pf.blue_shift};
  for (int i = 0; i < 3; ++i) {
    if (shifts[i] % 8 != 0 || shifts[i] > 24) return std::nullopt;
    // Turns a shift into a place in memory: shift 16 is byte 2 of a little-endian word but byte 1
    // of a big-endian one.
    const int byte = pf.big_endian ? 3 - shifts[i] / 8 : shifts[i] / 8;
    pos[i] = byte - skip;
  }
  // Red, green and blue shifts of 16, 8 and 0 give places 2, 1, 0 in little-endian with skip 0,
  // hence false; big-endian with skip 1 gives 0, 1, 2, hence true.
  if (pos[0] == 0 && pos[1] == 1 && pos[2] == 2) return true;
  if (pos[0] == 2 && pos[1] == 1 && pos[2] == 0) return false;
  return std::nullopt;
}

}  // namespace

PixelWriter PixelWriter::tpixel(const rfb::PixelFormat& pf) {
  if (pf.supports_tpixel()) return PixelWriter(pf, Kind::Rgb3, 3, 0);
  return word(pf);
}

PixelWriter PixelWriter::cpixel(const rfb::PixelFormat& pf) {
  if (!pf.true_colour || pf.bits_per_pixel != 32 || pf.depth > 24) return word(pf);
  auto bits = [](std::uint16_t max, std::uint8_t shift) -> std::uint64_t {
    // Worked out in 64 bits so that colour bits pushed past bit 31 are kept and fail both mask
    // tests below, falling back to the whole word.
    return shift < 32 ? std::uint64_t{max} << shift : 0;
  };
  const std::uint64_t all = bits(pf.red_max, pf.red_shift) | bits(pf.green_max, pf.green_shift) |
                            bits(pf.blue_max, pf.blue_shift);
  int skip;
  if ((all & ~std::uint64_t{0xFFFFFF}) == 0) {
    // A big-endian word stores its top byte first, so the unused byte is the one to step over.
    skip = pf.big_endian ? 1 : 0;  // the low three bytes
  } else if ((all & ~std::uint64_t{0xFFFFFF00}) == 0) {
    skip = pf.big_endian ? 0 : 1;  // the high three bytes
  } else {
    return word(pf);
  }
  if (auto rgb = byte_order_rgb(pf, skip)) return PixelWriter(pf, *rgb ? Kind::Rgb3 : Kind::Bgr3, 3, skip);
  // Components that are not whole bytes, or come in another order, need the real conversion before
  // the word is cut to three bytes.
  return PixelWriter(pf, Kind::Convert, 3, skip);
}

// Adds to what `out` already holds. Rows are found through `stride`, which may be larger than the
// width in bytes; `tmp` loses its contents when a converted word has to be cut.
void PixelWriter::append(Bytes& out, const std::uint8_t* src, std::size_t stride, int w, int h, Bytes& tmp) const {
  if (w <= 0 || h <= 0) return;
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  switch (_kind) {
    case Kind::Verbatim: {
      make_room(out, n * 4);
      const std::size_t row_bytes = static_cast<std::size_t>(w) * 4;
      for (int y = 0; y < h; ++y) {
        const std::uint8_t* row = src + stride * static_cast<std::size_t>(y);
        out.insert(out.end(), row, row + row_bytes);
      }
      return;
    }
    case Kind::Bgr3:
    case Kind::Rgb3: {
      make_room(out, n * 3);
      std::size_t at = out.size();
      out.resize(at + n * 3);
      std::uint8_t* d = out.data() + at;
      const bool rgb = _kind == Kind::Rgb3;
      for (int y = 0; y < h; ++y) {
        const std::uint8_t* s = src + stride * static_cast<std::size_t>(y);
        for (int x = 0; x < w; ++x, s += 4, d += 3) {
          // A BGRX pixel 10, 20, 30, X is written as 30, 20, 10 for Rgb3 and as 10, 20, 30 for
          // Bgr3.
          d[0] = rgb ? s[2] : s[0];
          d[1] = s[1];
          d[2] = rgb ? s[0] : s[2];
        }
      }
      return;
    }
    case Kind::Convert: {
      const int bpp = _pf.bytes_per_pixel();
      if (_size == bpp) {
        _pf.append_from_bgrx(out, src, stride, w, h);
        return;
      }
      // The conversion appends, so leftovers from an earlier call would shift every pixel read
      // below.
      tmp.clear();
      _pf.append_from_bgrx(tmp, src, stride, w, h);
      make_room(out, n * static_cast<std::size_t>(_size));
      // Starts at the skipped offset but steps by whole words: with 4-byte words and a skip of 1
      // it takes bytes 1..3, then 5..7.
      const std::uint8_t* s = tmp.data() + _skip;
      for (std::size_t i = 0; i < n; ++i, s += bpp) out.insert(out.end(), s, s + _size);
      return;
    }
  }
}

}  // namespace veralume::encoding
