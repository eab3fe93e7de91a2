// Tight: each region cut into parts at most 2048 pixels wide and under 65536 pixels, and each
// part sent as a fill (one colour), through the palette filter (two colours as bit rows on
// zlib stream 1, up to the palette limit as index bytes on stream 2), as JPEG (many colours,
// only for a viewer that gave a quality level) or as its pixels (stream 0). Keeps state per
// viewer: zlib streams 0 to 2 last as long as the connection and are never reset. A stateless
// encode (one meant for several viewers) puts every compressed part on stream 3 and has the
// viewer reset that stream first, so it depends on nothing sent before and leaves streams 0
// to 2 as they were.
#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/encoding/encodings.h"

namespace veralume::encoding {

namespace {

constexpr int MAX_WIDTH = 2048;   // TigerVNC's decoder refuses wider rectangles
constexpr int MAX_AREA = 65535;   // pixels in one part
constexpr int JPEG_PALETTE_LIMIT = 96;

struct JpegCompressor {
  tjhandle handle = nullptr;
  unsigned char* buf = nullptr;
  unsigned long cap = 0;
  JpegCompressor() {
    handle = tjInitCompress();
    if (!handle) throw std::runtime_error(std::string("TurboJPEG: cannot create compressor: ") + tjGetErrorStr());
  }
  ~JpegCompressor() {
    if (buf) tjFree(buf);
    if (handle) tjDestroy(handle);
  }
  JpegCompressor(const JpegCompressor&) = delete;
  JpegCompressor& operator=(const JpegCompressor&) = delete;

  // Compresses the BGRX region straight from the frame rows; the result lives in `buf`
  // until the next call.
  unsigned long compress(const std::uint8_t* src, int w, int h, std::size_t pitch, int quality) {
    const unsigned long need = tjBufSize(w, h, TJSAMP_420);
    // tjAlloc takes an int: a larger worst case would be cut and then overrun.
    if (need == static_cast<unsigned long>(-1) || need > static_cast<unsigned long>(INT_MAX))
      throw std::runtime_error("TurboJPEG: region too large");
    if (need > cap) {
      if (buf) tjFree(buf);
      buf = tjAlloc(static_cast<int>(need));
      if (!buf) {
        cap = 0;
        throw std::runtime_error("TurboJPEG: out of memory");
      }
      cap = need;
    }
    unsigned long size = cap;
    if (tjCompress2(handle, src, w, static_cast<int>(pitch), h, TJPF_BGRX, &buf, &size, TJSAMP_420, quality,
                    TJFLAG_NOREALLOC) != 0)
      throw std::runtime_error(std::string("TurboJPEG: ") + tjGetErrorStr2(handle));
    return size;
  }
};

// Compressors (each with an output buffer as large as the largest region so far) are lent out
// for one region at a time: there are as many as encodes run at once, not one per viewer, and
// an idle server can let go of them all.
std::mutex g_pool_lock;
std::vector<std::unique_ptr<JpegCompressor>> g_pool;

struct LentCompressor {
  LentCompressor() {
    {
      std::lock_guard lock(g_pool_lock);
      if (!g_pool.empty()) {
        compressor = std::move(g_pool.back());
        g_pool.pop_back();
      }
    }
    if (!compressor) compressor = std::make_unique<JpegCompressor>();
  }
  ~LentCompressor() {
    std::lock_guard lock(g_pool_lock);
    g_pool.push_back(std::move(compressor));
  }
  LentCompressor(const LentCompressor&) = delete;
  LentCompressor& operator=(const LentCompressor&) = delete;
  std::unique_ptr<JpegCompressor> compressor;
};

}  // namespace

TightEncoding::TightEncoding() = default;
TightEncoding::~TightEncoding() = default;

int TightEncoding::rect(Bytes& out, const Frame& frame, const Rect& r, const TightOptions& o) {
  if (r.w == 0 || r.h == 0) {
    // An empty region: a fill of any colour.
    rfb::append_rect_header(out, r.x, r.y, r.w, r.h, rfb::ENC_TIGHT);
    out.push_back(static_cast<std::uint8_t>(rfb::TIGHT_FILL << 4));
    const int size = PixelWriter::tpixel(o.pixel_format).size();
    out.insert(out.end(), static_cast<std::size_t>(std::max(size, 1)), 0);
    return 1;
  }
  // Columns at most MAX_WIDTH wide, of equal width, each cut into strips of fewer than
  // MAX_AREA pixels; strips are whole JPEG blocks high where that leaves enough rows.
  const int columns = (r.w + MAX_WIDTH - 1) / MAX_WIDTH;
  const int column_w = (r.w + columns - 1) / columns;
  int count = 0;
  for (int x = 0; x < r.w; x += column_w) {
    const int w = std::min(column_w, r.w - x);
    int rows = MAX_AREA / w;
    if (rows >= 32) rows -= rows % 16;
    for (int y = 0; y < r.h; y += rows) {
      _sub_rect(out, frame, Rect{r.x + x, r.y + y, w, std::min(rows, r.h - y)}, o);
      ++count;
    }
  }
  return count;
}

void TightEncoding::_sub_rect(Bytes& out, const Frame& frame, const Rect& r, const TightOptions& o) {
  const PixelWriter px = PixelWriter::tpixel(o.pixel_format);
  const std::uint8_t* src = region_start(frame, r);
  const std::size_t stride = frame.stride();
  const int area = r.w * r.h;
  const bool jpeg = o.jpeg_quality > 0 && o.pixel_format.bits_per_pixel >= 16;
  // A palette pays while its indices are much smaller than the pixels they stand for; with
  // JPEG at hand, areas of many colours are photo-like and go that way instead.
  const int limit = jpeg ? JPEG_PALETTE_LIMIT : std::min(Palette::MAX, std::max(16, area / 16));
  const bool few = _palette.collect(src, stride, r.w, r.h, limit);

  make_room(out, RECT_HEADER + 8);
  rfb::append_rect_header(out, r.x, r.y, r.w, r.h, rfb::ENC_TIGHT);
  const int n = _palette.size();
  if (few && n == 1) {
    out.push_back(static_cast<std::uint8_t>(rfb::TIGHT_FILL << 4));
    px.append_colours(out, _palette.colours(), 1, _tmp);
    return;
  }
  if (!few && jpeg) {
    LentCompressor lent;
    JpegCompressor& jc = *lent.compressor;
    const unsigned long size = jc.compress(src, r.w, r.h, stride, o.jpeg_quality);
    if (size > rfb::TIGHT_MAX_COMPACT_LENGTH) throw std::runtime_error("JPEG too large for Tight");
    make_room(out, 4 + size);
    out.push_back(static_cast<std::uint8_t>(rfb::TIGHT_JPEG << 4));
    rfb::append_tight_compact_length(out, static_cast<long long>(size));
    out.insert(out.end(), jc.buf, jc.buf + size);
    return;
  }

  _data.clear();
  int stream;
  if (few) {
    // Palette filter: two colours as rows of bits (stream 1), more as index bytes (stream 2).
    stream = n == 2 ? 1 : 2;
    if (n == 2) {
      const std::size_t row_bytes = (static_cast<std::size_t>(r.w) + 7) / 8;
      _data.assign(row_bytes * static_cast<std::size_t>(r.h), 0);
      const std::uint32_t second = _palette.colours()[1];
      for (int y = 0; y < r.h; ++y) {
        const std::uint8_t* s = src + stride * static_cast<std::size_t>(y);
        std::uint8_t* d = _data.data() + row_bytes * static_cast<std::size_t>(y);
        for (int x = 0; x < r.w; ++x)
          if (colour_at(s + static_cast<std::size_t>(x) * 4) == second) d[x >> 3] |= static_cast<std::uint8_t>(0x80 >> (x & 7));
      }
    } else {
      _data.resize(static_cast<std::size_t>(area));
      std::uint8_t* d = _data.data();
      std::uint32_t last = 0xFFFFFFFFu;
      std::uint8_t last_index = 0;
      for (int y = 0; y < r.h; ++y) {
        const std::uint8_t* s = src + stride * static_cast<std::size_t>(y);
        for (int x = 0; x < r.w; ++x) {
          const std::uint32_t c = colour_at(s + static_cast<std::size_t>(x) * 4);
          if (c != last) {
            last = c;
            last_index = static_cast<std::uint8_t>(_palette.index(c));
          }
          *d++ = last_index;
        }
      }
    }
  } else {
    stream = 0;  // the copy filter: the pixels themselves
    px.append(_data, src, stride, r.w, r.h, _tmp);
  }
  if (o.stateless) stream = 3;
  std::uint8_t control = static_cast<std::uint8_t>(stream << 4);
  if (few) control |= rfb::TIGHT_EXPLICIT_FILTER << 4;
  if (o.stateless) control |= 1 << 3;  // the viewer starts stream 3 afresh, as we do
  out.push_back(control);
  if (few) {
    out.push_back(rfb::TIGHT_FILTER_PALETTE);
    out.push_back(static_cast<std::uint8_t>(n - 1));
    px.append_colours(out, _palette.colours(), n, _tmp);
  }
  if (_data.size() < rfb::TIGHT_MIN_TO_COMPRESS) {
    out.insert(out.end(), _data.begin(), _data.end());
    return;
  }
  std::unique_ptr<Deflater>& z = _streams[stream];
  if (!z) z = std::make_unique<Deflater>(o.zlib_level);
  if (o.stateless) z->reset();
  _zdata.clear();
  z->feed(_zdata, _data.data(), _data.size());
  z->flush(_zdata);
  if (_zdata.size() > rfb::TIGHT_MAX_COMPACT_LENGTH) throw std::runtime_error("zlib data too large for Tight");
  make_room(out, 3 + _zdata.size());
  rfb::append_tight_compact_length(out, static_cast<long long>(_zdata.size()));
  out.insert(out.end(), _zdata.begin(), _zdata.end());
}

void TightEncoding::release_idle_buffers() {
  std::vector<std::unique_ptr<JpegCompressor>> idle;
  std::lock_guard lock(g_pool_lock);
  idle.swap(g_pool);
}

}  // namespace veralume::encoding
