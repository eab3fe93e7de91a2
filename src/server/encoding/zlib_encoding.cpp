// Zlib: the viewer's one deflate stream, fed straight from the frame rows where the pixel
// format allows.
#include <zlib.h>

#include <algorithm>
#include <stdexcept>

#include "server/encoding/encoder.h"
#include "server/encoding/region.h"

namespace veralume {

using encoding::make_room;
using encoding::region_start;

struct Encoder::ZlibStream {
  z_stream z{};
  explicit ZlibStream(int level) {
    if (deflateInit2(&z, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("zlib: cannot create deflate stream");
  }
  ~ZlibStream() { deflateEnd(&z); }
  ZlibStream(const ZlibStream&) = delete;
  ZlibStream& operator=(const ZlibStream&) = delete;

  // Feeds `n` bytes (flush Z_NO_FLUSH) or flushes (Z_SYNC_FLUSH, n = 0), appending the
  // output to `out`. Deflate writes into a small reused buffer that stays in cache; only
  // the compressed bytes are copied on.
  void feed(Bytes& out, const std::uint8_t* data, std::size_t n, int flush) {
    z.next_in = const_cast<Bytef*>(data);
    while (true) {
      const std::size_t chunk = std::min<std::size_t>(n, 0x40000000);  // avail_in is 32 bits
      z.avail_in = static_cast<uInt>(chunk);
      n -= chunk;
      const int f = n ? Z_NO_FLUSH : flush;
      do {
        z.next_out = _buf;
        z.avail_out = sizeof _buf;
        const int rc = deflate(&z, f);
        if (rc != Z_OK && rc != Z_BUF_ERROR) throw std::runtime_error("zlib: deflate failed");
        const std::size_t produced = sizeof _buf - z.avail_out;
        if (produced) {
          make_room(out, produced);
          out.insert(out.end(), _buf, _buf + produced);
        }
      } while (z.avail_out == 0 || z.avail_in != 0);
      if (!n) break;
    }
  }

 private:
  std::uint8_t _buf[128 * 1024];
};

void Encoder::_zlib_rect(Bytes& out, const Frame& frame, const Rect& r, const Params& s) {
  if (!_zlib) _zlib.reset(new ZlibStream(s.zlib_level));
  rfb::append_rect_header(out, r.x, r.y, r.w, r.h, rfb::ENC_ZLIB);
  const std::size_t len_at = out.size();
  put_u32(out, 0);  // length, filled in below

  const rfb::PixelFormat& pf = s.pixel_format;
  const std::uint8_t* src = region_start(frame, r);
  if (pf.is_native_bgrx() && !pf.big_endian) {
    // Straight from the frame rows, in one piece when they are adjacent.
    const std::size_t row_bytes = static_cast<std::size_t>(r.w) * 4;
    if (row_bytes == frame.stride()) {
      _zlib->feed(out, src, row_bytes * static_cast<std::size_t>(r.h), Z_NO_FLUSH);
    } else {
      for (int y = 0; y < r.h; ++y) _zlib->feed(out, src + frame.stride() * static_cast<std::size_t>(y), row_bytes, Z_NO_FLUSH);
    }
  } else {
    _scratch.clear();
    pf.append_from_bgrx(_scratch, src, frame.stride(), r.w, r.h);
    _zlib->feed(out, _scratch.data(), _scratch.size(), Z_NO_FLUSH);
  }
  _zlib->feed(out, nullptr, 0, Z_SYNC_FLUSH);

  const std::size_t n = out.size() - len_at - 4;
  if (n > 0xFFFFFFFFu) throw std::runtime_error("Zlib rectangle too large");
  out[len_at] = static_cast<std::uint8_t>(n >> 24);
  out[len_at + 1] = static_cast<std::uint8_t>(n >> 16);
  out[len_at + 2] = static_cast<std::uint8_t>(n >> 8);
  out[len_at + 3] = static_cast<std::uint8_t>(n);
}

void Encoder::PartDeleter::operator()(ZlibStream* z) const { delete z; }

}  // namespace veralume
