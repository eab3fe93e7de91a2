// Rectangle encoders: Raw, Zlib, Tight (fill and JPEG).
#include "server/encoding/encoder.h"

#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

namespace veralume {

namespace {

constexpr std::size_t RECT_HEADER = 12;

// Grows `out`'s capacity geometrically so that `extra` more bytes fit without a reallocation.
void make_room(Bytes& out, std::size_t extra) {
  const std::size_t need = out.size() + extra;
  if (need > out.capacity()) out.reserve(std::max(need, out.capacity() + out.capacity() / 2));
}

const std::uint8_t* region_start(const Frame& f, const Rect& r) {
  return f.row(r.y) + static_cast<std::size_t>(r.x) * 4;
}

// Every pixel of the region equals its first pixel as a 32-bit word (X byte included).
bool is_solid(const Frame& f, const Rect& r) {
  const std::uint8_t* first = region_start(f, r);
  std::uint32_t p;
  std::memcpy(&p, first, 4);
  const std::size_t row_bytes = static_cast<std::size_t>(r.w) * 4;
  for (int x = 1; x < r.w; ++x) {
    std::uint32_t q;
    std::memcpy(&q, first + static_cast<std::size_t>(x) * 4, 4);
    if (q != p) return false;
  }
  for (int y = 1; y < r.h; ++y)
    if (std::memcmp(first + f.stride() * static_cast<std::size_t>(y), first, row_bytes) != 0) return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------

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

struct Encoder::JpegCompressor {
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

// ---------------------------------------------------------------------------------------

Encoder::Encoder(std::optional<int> forced_quality) : _forced_quality(forced_quality) {}
Encoder::~Encoder() = default;

void Encoder::configure(std::optional<std::vector<std::int32_t>> encodings,
                        std::optional<rfb::PixelFormat> pixel_format) {
  std::optional<int> quality, level;
  if (encodings) {
    quality = rfb::jpeg_quality_from_encodings(*encodings);
    level = rfb::compress_level_from_encodings(*encodings);
  }
  std::lock_guard lock(_lock);
  if (encodings) {
    _settings.encodings = std::move(*encodings);
    _settings.jpeg_quality = quality;
    if (level) _settings.zlib_level = std::max(1, *level);
  }
  if (pixel_format) _settings.pixel_format = *pixel_format;
}

bool Encoder::supports(std::int32_t encoding) const {
  std::lock_guard lock(_lock);
  return std::find(_settings.encodings.begin(), _settings.encodings.end(), encoding) != _settings.encodings.end();
}

rfb::PixelFormat Encoder::pixel_format() const {
  std::lock_guard lock(_lock);
  return _settings.pixel_format;
}

std::vector<std::int32_t> Encoder::encodings() const {
  std::lock_guard lock(_lock);
  return _settings.encodings;
}

std::optional<int> Encoder::jpeg_quality() const {
  std::lock_guard lock(_lock);
  return _settings.jpeg_quality;
}

int Encoder::zlib_level() const {
  std::lock_guard lock(_lock);
  return _settings.zlib_level;
}

std::optional<int> Encoder::_effective_quality(const Settings& s, std::optional<int> forced) {
  if (!s.jpeg_quality) return std::nullopt;
  return forced ? forced : s.jpeg_quality;
}

std::optional<int> Encoder::tight_jpeg_quality() const {
  std::lock_guard lock(_lock);
  return _effective_quality(_settings, _forced_quality);
}

std::int32_t Encoder::_choose(const Settings& s, std::optional<int> forced) {
  for (std::int32_t e : s.encodings) {
    if (e == rfb::ENC_TIGHT) {
      if (s.pixel_format.supports_tpixel() && _effective_quality(s, forced)) return rfb::ENC_TIGHT;
    } else if (e == rfb::ENC_ZLIB || e == rfb::ENC_RAW) {
      return e;
    }
  }
  return rfb::ENC_RAW;
}

std::int32_t Encoder::chosen_encoding() const {
  std::lock_guard lock(_lock);
  return _choose(_settings, _forced_quality);
}

Encoder::Snapshot Encoder::_snapshot() const {
  std::lock_guard lock(_lock);
  Snapshot s;
  s.pixel_format = _settings.pixel_format;
  s.encoding = _choose(_settings, _forced_quality);
  s.jpeg_quality = std::clamp(_effective_quality(_settings, _forced_quality).value_or(1), 1, 95);
  s.zlib_level = _settings.zlib_level;
  return s;
}

// ---------------------------------------------------------------------------------------

Bytes Encoder::encode(const Frame& frame, std::span<const Rect> rects) {
  if (rects.size() > 0xFFFF) throw std::invalid_argument("too many rectangles for one update");
  const Snapshot s = _snapshot();
  for (const Rect& r : rects) {
    if (r.x < 0 || r.y < 0 || r.w < 0 || r.h < 0 || r.x > frame.width - r.w || r.y > frame.height - r.h)
      throw std::invalid_argument("rectangle (" + std::to_string(r.x) + ", " + std::to_string(r.y) + ", " +
                                  std::to_string(r.w) + ", " + std::to_string(r.h) + ") outside the " +
                                  std::to_string(frame.width) + "x" + std::to_string(frame.height) + " frame");
  }
  std::lock_guard lock(_encode_lock);

  Bytes out;
  if (s.encoding == rfb::ENC_RAW) {
    // Exact size up front: nothing is reallocated or zero-filled. A size that cannot be
    // converted reserves nothing (the conversion fails below; a viewer's 248-bit pixels
    // must not reserve 31 bytes a pixel first).
    const int bits = s.pixel_format.bits_per_pixel;
    const std::size_t bpp = bits == 8 || bits == 16 || bits == 32 ? static_cast<std::size_t>(bits / 8) : 0;
    std::size_t total = 4;
    for (const Rect& r : rects) total += RECT_HEADER + static_cast<std::size_t>(r.w) * r.h * bpp;
    out.reserve(total);
  } else {
    out.reserve(4 + rects.size() * 16);
  }
  put_bytes(out, rfb::pack_fb_update_header(static_cast<int>(rects.size())));

  std::size_t count = 0;
  for (const Rect& r : rects) {
    switch (s.encoding) {
      case rfb::ENC_ZLIB: _zlib_rect(out, frame, r, s); ++count; break;
      case rfb::ENC_TIGHT: count += static_cast<std::size_t>(_tight(out, frame, r, s.jpeg_quality)); break;
      default: _raw(out, frame, r, s.pixel_format); ++count; break;
    }
  }
  if (count > 0xFFFF) throw std::runtime_error("too many rectangles for one update after splitting");
  out[2] = static_cast<std::uint8_t>(count >> 8);
  out[3] = static_cast<std::uint8_t>(count);
  return out;
}

void Encoder::_raw(Bytes& out, const Frame& frame, const Rect& r, const rfb::PixelFormat& pf) {
  rfb::append_rect_header(out, r.x, r.y, r.w, r.h, rfb::ENC_RAW);
  pf.append_from_bgrx(out, region_start(frame, r), frame.stride(), r.w, r.h);
}

void Encoder::_zlib_rect(Bytes& out, const Frame& frame, const Rect& r, const Snapshot& s) {
  if (!_zlib) _zlib = std::make_unique<ZlibStream>(s.zlib_level);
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

// Appends the region as Tight rectangles and returns how many: one, or more when a JPEG did
// not fit the compact length and the region was cut into strips.
int Encoder::_tight(Bytes& out, const Frame& frame, const Rect& r, int quality) {
  if (r.w == 0 || r.h == 0 || is_solid(frame, r)) {
    make_room(out, 16);
    rfb::append_rect_header(out, r.x, r.y, r.w, r.h, rfb::ENC_TIGHT);
    out.push_back(static_cast<std::uint8_t>(rfb::TIGHT_FILL << 4));
    if (r.w == 0 || r.h == 0) {
      out.insert(out.end(), 3, 0);  // an empty region: any colour will do
    } else {
      const std::uint8_t* p = region_start(frame, r);
      out.push_back(p[2]);
      out.push_back(p[1]);
      out.push_back(p[0]);
    }
    return 1;
  }

  if (!_jpeg) _jpeg = std::make_unique<JpegCompressor>();
  const unsigned long size = _jpeg->compress(region_start(frame, r), r.w, r.h, frame.stride(), quality);
  if (size > rfb::TIGHT_MAX_COMPACT_LENGTH) {
    // Too large for the compact length: cut into strips of whole rows (columns for a
    // single row) that should fit with some margin, each its own rectangle. Strip heights
    // are whole JPEG blocks (16 rows) where the region allows, so the seams show nothing.
    const bool rows = r.h > 1;
    const int side = rows ? r.h : r.w;
    if (side < 2) throw std::runtime_error("JPEG of a single pixel too large for Tight");
    const int parts = static_cast<int>(size / (rfb::TIGHT_MAX_COMPACT_LENGTH * 3 / 4) + 1);
    int step = (side + parts - 1) / parts;
    if (step > 16) step = (step + 15) / 16 * 16;
    step = std::clamp(step, 1, side - 1);  // always at least two parts: each is smaller
    int total = 0;
    for (int a = 0; a < side; a += step) {
      const int n = std::min(step, side - a);
      const Rect part = rows ? Rect{r.x, r.y + a, r.w, n} : Rect{r.x + a, r.y, n, r.h};
      total += _tight(out, frame, part, quality);
    }
    return total;
  }
  make_room(out, RECT_HEADER + 4 + size);
  rfb::append_rect_header(out, r.x, r.y, r.w, r.h, rfb::ENC_TIGHT);
  out.push_back(static_cast<std::uint8_t>(rfb::TIGHT_JPEG << 4));
  rfb::append_tight_compact_length(out, static_cast<long long>(size));
  out.insert(out.end(), _jpeg->buf, _jpeg->buf + size);
  return 1;
}

Bytes desktop_size_update(int width, int height) {
  Bytes out = rfb::pack_fb_update_header(1);
  rfb::append_rect_header(out, 0, 0, width, height, rfb::ENC_DESKTOP_SIZE);
  return out;
}

}  // namespace veralume
