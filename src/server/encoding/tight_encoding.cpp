// Tight: each region cut into parts at most 2048 pixels wide and under 65536 pixels, and each
// part sent as a fill (one colour), through the palette filter (two colours as bit rows on
// zlib stream 1, up to the palette limit as index bytes on stream 2), as JPEG or as its pixels
// (stream 0). JPEG only for a viewer that gave a quality level, and only where the region is
// photo-like: the region is first looked at in 16 x 16 blocks (PhotoPlanner) and cut along
// what they show, so that text and user interface beside a photo stay exact. Keeps state per
// viewer: zlib streams 0 to 2 last as long as the connection and are never reset. A stateless
// encode (one meant for several viewers) puts every compressed part on stream 3 and has the
// viewer reset that stream first, so it depends on nothing sent before and leaves streams 0
// to 2 as they were.
#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <cstring>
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

// The distinct colours of a sample of the block, counted up to `limit` + 1 (early exit): every
// second pixel of every second row, the rows staggered, skipping a sample equal to the one
// before it.
int sampled_colours(const Frame& frame, const Rect& b, int limit) {
  constexpr std::size_t SLOTS = 128;  // at most a quarter full: the limit is at most 32
  std::uint32_t table[SLOTS];
  std::memset(table, 0xFF, sizeof table);
  int n = 0;
  std::uint32_t last = 0xFFFFFFFFu;
  for (int y = 0; y < b.h; y += 2) {
    const std::uint8_t* row = frame.row(b.y + y) + static_cast<std::size_t>(b.x) * 4;
    for (int x = (y >> 1) & 1; x < b.w; x += 2) {
      const std::uint32_t c = colour_at(row + static_cast<std::size_t>(x) * 4);
      if (c == last) continue;
      last = c;
      std::size_t i = (c * 2654435761u) >> 25;
      while (table[i] != 0xFFFFFFFFu && table[i] != c) i = (i + 1) & (SLOTS - 1);
      if (table[i] == c) continue;
      if (n == limit) return n + 1;
      table[i] = c;
      ++n;
    }
  }
  return n;
}

}  // namespace

int PhotoPlanner::samples(const Rect& b) {
  int n = 0;
  for (int y = 0; y < b.h; y += 2) n += (b.w - ((y >> 1) & 1) + 1) / 2;
  return n;
}

bool PhotoPlanner::photo_like(const Frame& frame, const Rect& b) {
  const int limit = std::clamp(samples(b) / 2, 1, 32);
  return sampled_colours(frame, b, limit) > limit;
}

void PhotoPlanner::_rects(std::uint8_t want, std::vector<Span>& out) const {
  out.clear();
  std::vector<std::size_t> open, next;  // the spans that end at this row, and at the next
  for (int j = 0; j < _gh; ++j) {
    next.clear();
    const std::uint8_t* row = _filled.data() + static_cast<std::size_t>(j) * _gw;
    for (int i = 0; i < _gw;) {
      if (row[i] != want) {
        ++i;
        continue;
      }
      const int start = i;
      while (i < _gw && row[i] == want) ++i;
      std::size_t k = out.size();
      for (std::size_t o : open)
        if (out[o].x0 == start && out[o].x1 == i) k = o;
      if (k == out.size()) out.push_back(Span{start, i, j, j});
      out[k].y1 = j + 1;
      next.push_back(k);
    }
    open.swap(next);
  }
}

void PhotoPlanner::plan(const Frame& frame, const Rect& r, std::vector<PhotoPiece>& out) {
  out.clear();
  if (static_cast<long long>(r.w) * r.h < MIN_JPEG_AREA) {
    out.push_back({r, false});
    return;
  }
  const int bx0 = r.x / BLOCK, by0 = r.y / BLOCK;
  _gw = (r.x + r.w + BLOCK - 1) / BLOCK - bx0;
  _gh = (r.y + r.h + BLOCK - 1) / BLOCK - by0;
  auto cell = [&](int i, int j) {
    const int x0 = std::max(r.x, (bx0 + i) * BLOCK), y0 = std::max(r.y, (by0 + j) * BLOCK);
    const int x1 = std::min(r.x + r.w, (bx0 + i + 1) * BLOCK), y1 = std::min(r.y + r.h, (by0 + j + 1) * BLOCK);
    return Rect{x0, y0, x1 - x0, y1 - y0};
  };
  _grid.assign(static_cast<std::size_t>(_gw) * _gh, 0);
  std::size_t photos = 0;
  for (int j = 0; j < _gh; ++j)
    for (int i = 0; i < _gw; ++i) {
      const Rect b = cell(i, j);
      std::uint8_t& g = _grid[static_cast<std::size_t>(j) * _gw + i];
      // A sliver at the region's edge says too little: it goes with the block before it.
      if (samples(b) < MIN_SAMPLES)
        g = (i > 0 && (&g)[-1]) || (j > 0 && (&g)[-_gw]);
      else
        g = photo_like(frame, b);
      photos += g;
    }
  if (photos == 0 || photos == _grid.size()) {
    out.push_back({r, photos != 0});
    return;
  }
  // A block between two photo-like ones joins them.
  _filled = _grid;
  auto photo = [&](int i, int j) { return _grid[static_cast<std::size_t>(j) * _gw + i] != 0; };
  for (int j = 0; j < _gh; ++j)
    for (int i = 0; i < _gw; ++i) {
      if (photo(i, j)) continue;
      const bool across = i > 0 && i + 1 < _gw && photo(i - 1, j) && photo(i + 1, j);
      const bool down = j > 0 && j + 1 < _gh && photo(i, j - 1) && photo(i, j + 1);
      if (across || down) _filled[static_cast<std::size_t>(j) * _gw + i] = 1;
    }
  auto pixels = [&](const Span& s) {
    const Rect a = cell(s.x0, s.y0), b = cell(s.x1 - 1, s.y1 - 1);
    return Rect{a.x, a.y, b.x + b.w - a.x, b.y + b.h - a.y};
  };
  // Photo-like rectangles too small to be worth an image go exactly.
  _rects(1, _spans);
  for (const Span& s : _spans) {
    const Rect p = pixels(s);
    if (static_cast<long long>(p.w) * p.h >= MIN_JPEG_AREA) {
      out.push_back({p, true});
      continue;
    }
    for (int j = s.y0; j < s.y1; ++j)
      std::fill_n(_filled.begin() + static_cast<std::ptrdiff_t>(j) * _gw + s.x0, s.x1 - s.x0, 0);
  }
  if (out.empty()) {
    out.push_back({r, false});
    return;
  }
  _rects(0, _spans);
  for (const Span& s : _spans) out.push_back({pixels(s), false});
}

TightEncoding::TightEncoding() = default;
TightEncoding::~TightEncoding() = default;

int TightEncoding::rect(Bytes& out, const Frame& frame, const Rect& r, const TightOptions& o, std::vector<Rect>* lossy) {
  if (r.w == 0 || r.h == 0) {
    // An empty region: a fill of any colour.
    rfb::append_rect_header(out, r.x, r.y, r.w, r.h, rfb::ENC_TIGHT);
    out.push_back(static_cast<std::uint8_t>(rfb::TIGHT_FILL << 4));
    const int size = PixelWriter::tpixel(o.pixel_format).size();
    out.insert(out.end(), static_cast<std::size_t>(std::max(size, 1)), 0);
    return 1;
  }
  const bool jpeg = o.jpeg_quality > 0 && o.pixel_format.bits_per_pixel >= 16;
  if (!jpeg) return _parts(out, frame, r, o, false, lossy);
  _planner.plan(frame, r, _pieces);
  int count = 0;
  for (const PhotoPiece& p : _pieces) count += _parts(out, frame, p.rect, o, p.jpeg, lossy);
  return count;
}

int TightEncoding::_parts(Bytes& out, const Frame& frame, const Rect& r, const TightOptions& o, bool jpeg,
                          std::vector<Rect>* lossy) {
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
      const Rect part{r.x + x, r.y + y, w, std::min(rows, r.h - y)};
      if (jpeg) {
        _jpeg(out, frame, part, o);
        if (lossy) lossy->push_back(part);
      } else {
        _sub_rect(out, frame, part, o);
      }
      ++count;
    }
  }
  return count;
}

void TightEncoding::_jpeg(Bytes& out, const Frame& frame, const Rect& r, const TightOptions& o) {
  LentCompressor lent;
  JpegCompressor& jc = *lent.compressor;
  const unsigned long size = jc.compress(region_start(frame, r), r.w, r.h, frame.stride(), o.jpeg_quality);
  if (size > rfb::TIGHT_MAX_COMPACT_LENGTH) throw std::runtime_error("JPEG too large for Tight");
  make_room(out, RECT_HEADER + 4 + size);
  rfb::append_rect_header(out, r.x, r.y, r.w, r.h, rfb::ENC_TIGHT);
  out.push_back(static_cast<std::uint8_t>(rfb::TIGHT_JPEG << 4));
  rfb::append_tight_compact_length(out, static_cast<long long>(size));
  out.insert(out.end(), jc.buf, jc.buf + size);
}

// Exactly: a fill, a palette or the pixels.
void TightEncoding::_sub_rect(Bytes& out, const Frame& frame, const Rect& r, const TightOptions& o) {
  const PixelWriter px = PixelWriter::tpixel(o.pixel_format);
  const std::uint8_t* src = region_start(frame, r);
  const std::size_t stride = frame.stride();
  const int area = r.w * r.h;
  // A palette pays while its indices are much smaller than the pixels they stand for.
  const int limit = std::min(Palette::MAX, std::max(16, area / 16));
  const bool few = _palette.collect(src, stride, r.w, r.h, limit);

  make_room(out, RECT_HEADER + 8);
  rfb::append_rect_header(out, r.x, r.y, r.w, r.h, rfb::ENC_TIGHT);
  const int n = _palette.size();
  if (few && n == 1) {
    out.push_back(static_cast<std::uint8_t>(rfb::TIGHT_FILL << 4));
    px.append_colours(out, _palette.colours(), 1, _tmp);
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
