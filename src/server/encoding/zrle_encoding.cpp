// ZRLE: the region in tiles of 64 x 64 pixels (smaller at the right and bottom edges), each
// sent as one colour, as a palette of up to 16 colours with packed indices, as palette runs,
// as plain runs or as its pixels, whichever is smallest; all of it through the viewer's one
// deflate stream with a sync flush at the end of each rectangle. Keeps state per viewer: the
// stream lasts as long as the connection and is never reset, since the encoding cannot tell
// the viewer to start afresh.
#include <algorithm>
#include <vector>

#include "server/encoding/encodings.h"

namespace veralume::encoding {

namespace {

constexpr int TILE = 64;
constexpr int PALETTE_LIMIT = 127;  // the most a palette-run tile can name

// A run length: bytes of 255 and one below 255, adding up to length - 1.
void put_run_length(Bytes& out, int length) {
  int k = length - 1;
  while (k >= 255) {
    out.push_back(255);
    k -= 255;
  }
  out.push_back(static_cast<std::uint8_t>(k));
}

int run_length_bytes(int length) { return (length - 1) / 255 + 1; }

}  // namespace

void ZrleEncoding::rect(Bytes& out, const Frame& frame, const Rect& r, const rfb::PixelFormat& pf, int level) {
  if (!_stream) _stream = std::make_unique<Deflater>(level);
  const PixelWriter px = PixelWriter::cpixel(pf);
  rfb::append_rect_header(out, r.x, r.y, r.w, r.h, rfb::ENC_ZRLE);
  const std::size_t len_at = out.size();
  put_u32(out, 0);  // length, filled in below

  // One row of tiles at a time goes through deflate, so the uncompressed tiles stay small.
  for (int ty = 0; ty < r.h; ty += TILE) {
    _data.clear();
    const int th = std::min(TILE, r.h - ty);
    for (int tx = 0; tx < r.w; tx += TILE) {
      const int tw = std::min(TILE, r.w - tx);
      _tile(frame.row(r.y + ty) + static_cast<std::size_t>(r.x + tx) * 4, frame.stride(), tw, th, px);
    }
    _stream->feed(out, _data.data(), _data.size());
  }
  _stream->flush(out);

  const std::size_t n = out.size() - len_at - 4;
  if (n > 0xFFFFFFFFu) throw std::runtime_error("ZRLE rectangle too large");
  out[len_at] = static_cast<std::uint8_t>(n >> 24);
  out[len_at + 1] = static_cast<std::uint8_t>(n >> 16);
  out[len_at + 2] = static_cast<std::uint8_t>(n >> 8);
  out[len_at + 3] = static_cast<std::uint8_t>(n);
}

void ZrleEncoding::_tile(const std::uint8_t* src, std::size_t stride, int w, int h, const PixelWriter& px) {
  // One pass for the colours (up to the palette limit) and the runs.
  _palette.clear();
  bool many = false;
  long runs = 0, singles = 0, length_bytes = 0;
  std::uint32_t prev = colour_at(src);
  int run = 0;
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* s = src + stride * static_cast<std::size_t>(y);
    for (int x = 0; x < w; ++x) {
      const std::uint32_t c = colour_at(s + static_cast<std::size_t>(x) * 4);
      if (c == prev && run > 0) {
        ++run;
        continue;
      }
      if (run > 0) {
        ++runs;
        singles += run == 1;
        length_bytes += run_length_bytes(run);
      }
      prev = c;
      run = 1;
      if (!many && _palette.add(c, PALETTE_LIMIT) < 0) many = true;
    }
  }
  ++runs;
  singles += run == 1;
  length_bytes += run_length_bytes(run);

  const int n = _palette.size();
  const long cb = px.size();
  if (!many && n == 1) {
    _data.push_back(1);
    px.append_colours(_data, _palette.colours(), 1, _tmp);
    return;
  }
  // The sizes of the choices, the subencoding byte left out.
  enum { RAW, PACKED, PALETTE_RUNS, PLAIN_RUNS } best = RAW;
  long best_size = static_cast<long>(w) * h * cb;
  const int bits = n <= 2 ? 1 : n <= 4 ? 2 : 4;
  auto consider = [&](auto choice, long size) {
    if (size < best_size) {
      best = choice;
      best_size = size;
    }
  };
  consider(PLAIN_RUNS, runs * cb + length_bytes);
  if (!many) {
    consider(PALETTE_RUNS, n * cb + runs + length_bytes - singles);
    if (n <= 16) consider(PACKED, n * cb + static_cast<long>((w * bits + 7) / 8) * h);
  }

  make_room(_data, static_cast<std::size_t>(best_size) + 1);
  switch (best) {
    case RAW:
      _data.push_back(0);
      px.append(_data, src, stride, w, h, _tmp);
      return;
    case PACKED: {
      _data.push_back(static_cast<std::uint8_t>(n));
      px.append_colours(_data, _palette.colours(), n, _tmp);
      std::uint32_t last = 0xFFFFFFFFu;
      int index = 0;
      for (int y = 0; y < h; ++y) {
        const std::uint8_t* s = src + stride * static_cast<std::size_t>(y);
        unsigned acc = 0;
        int filled = 0;
        for (int x = 0; x < w; ++x) {
          const std::uint32_t c = colour_at(s + static_cast<std::size_t>(x) * 4);
          if (c != last) {
            last = c;
            index = _palette.index(c);
          }
          acc = (acc << bits) | static_cast<unsigned>(index);
          filled += bits;
          if (filled == 8) {
            _data.push_back(static_cast<std::uint8_t>(acc));
            acc = 0;
            filled = 0;
          }
        }
        if (filled) _data.push_back(static_cast<std::uint8_t>(acc << (8 - filled)));
      }
      return;
    }
    case PALETTE_RUNS:
    case PLAIN_RUNS: {
      const bool palette = best == PALETTE_RUNS;
      _data.push_back(static_cast<std::uint8_t>(palette ? 128 + n : 128));
      if (palette) px.append_colours(_data, _palette.colours(), n, _tmp);
      // The runs first (colour and length), then written out.
      _runs.clear();
      std::uint32_t c0 = colour_at(src);
      int length = 0;
      for (int y = 0; y < h; ++y) {
        const std::uint8_t* s = src + stride * static_cast<std::size_t>(y);
        for (int x = 0; x < w; ++x) {
          const std::uint32_t c = colour_at(s + static_cast<std::size_t>(x) * 4);
          if (c == c0) {
            ++length;
            continue;
          }
          _runs.push_back({c0, length});
          c0 = c;
          length = 1;
        }
      }
      _runs.push_back({c0, length});
      if (palette) {
        for (const auto& [c, len] : _runs) {
          const auto index = static_cast<std::uint8_t>(_palette.index(c));
          if (len == 1) {
            _data.push_back(index);
          } else {
            _data.push_back(index | 0x80);
            put_run_length(_data, len);
          }
        }
      } else {
        _colours.clear();
        for (const auto& run_ : _runs) _colours.push_back(run_.colour);
        _run_pixels.clear();
        px.append_colours(_run_pixels, _colours.data(), static_cast<int>(_colours.size()), _tmp);
        const std::size_t size = static_cast<std::size_t>(px.size());
        for (std::size_t i = 0; i < _runs.size(); ++i) {
          _data.insert(_data.end(), _run_pixels.begin() + static_cast<std::ptrdiff_t>(i * size),
                       _run_pixels.begin() + static_cast<std::ptrdiff_t>((i + 1) * size));
          put_run_length(_data, _runs[i].length);
        }
      }
      return;
    }
  }
}

}  // namespace veralume::encoding
