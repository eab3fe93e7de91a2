// Zlib: the region's pixels in the viewer's format through the viewer's one deflate stream,
// fed straight from the frame rows where the pixel format allows. Keeps state per viewer: the
// stream lives as long as the connection and is never reset.
#include "server/encoding/encodings.h"

namespace veralume::encoding {

void ZlibEncoding::rect(Bytes& out, const Frame& frame, const Rect& r, const rfb::PixelFormat& pf, int level) {
  if (!_stream) _stream = std::make_unique<Deflater>(level);
  rfb::append_rect_header(out, r.x, r.y, r.w, r.h, rfb::ENC_ZLIB);
  const std::size_t len_at = out.size();
  put_u32(out, 0);  // length, filled in below

  const std::uint8_t* src = region_start(frame, r);
  if (pf.is_native_bgrx() && !pf.big_endian) {
    // Straight from the frame rows, in one piece when they are adjacent.
    const std::size_t row_bytes = static_cast<std::size_t>(r.w) * 4;
    if (row_bytes == frame.stride()) {
      _stream->feed(out, src, row_bytes * static_cast<std::size_t>(r.h));
    } else {
      for (int y = 0; y < r.h; ++y) _stream->feed(out, src + frame.stride() * static_cast<std::size_t>(y), row_bytes);
    }
  } else {
    _scratch.clear();
    pf.append_from_bgrx(_scratch, src, frame.stride(), r.w, r.h);
    _stream->feed(out, _scratch.data(), _scratch.size());
  }
  _stream->flush(out);

  const std::size_t n = out.size() - len_at - 4;
  if (n > 0xFFFFFFFFu) throw std::runtime_error("Zlib rectangle too large");
  out[len_at] = static_cast<std::uint8_t>(n >> 24);
  out[len_at + 1] = static_cast<std::uint8_t>(n >> 16);
  out[len_at + 2] = static_cast<std::uint8_t>(n >> 8);
  out[len_at + 3] = static_cast<std::uint8_t>(n);
}

}  // namespace veralume::encoding
