// The encoder's settings, the choice of encoding and one update message from its rectangles.
// Each encoding has a file of its own.
#include "server/encoding/encoder.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "server/encoding/encodings.h"

namespace veralume {

using encoding::RECT_HEADER;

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

namespace {

// Every encoding here can carry pixels of 8, 16 or 32 bits.
bool convertible(const rfb::PixelFormat& pf) {
  return pf.true_colour && (pf.bits_per_pixel == 8 || pf.bits_per_pixel == 16 || pf.bits_per_pixel == 32);
}

}  // namespace

// The first entry of the viewer's list that this encoder produces. Tight and ZRLE need a
// pixel format they can carry; Tight without a quality level is lossless. CopyRect and the
// pseudo-encodings are not rectangle encodings of their own and are skipped.
std::int32_t Encoder::_choose(const Settings& s) {
  for (std::int32_t e : s.encodings) {
    if (e == rfb::ENC_TIGHT || e == rfb::ENC_ZRLE) {
      if (convertible(s.pixel_format)) return e;
    } else if (e == rfb::ENC_ZLIB || e == rfb::ENC_RAW) {
      return e;
    }
  }
  return rfb::ENC_RAW;
}

std::int32_t Encoder::chosen_encoding() const {
  std::lock_guard lock(_lock);
  return _choose(_settings);
}

Encoder::Params Encoder::params() const {
  std::lock_guard lock(_lock);
  Params s;
  s.pixel_format = _settings.pixel_format;
  s.encoding = _choose(_settings);
  const std::optional<int> quality = _effective_quality(_settings, _forced_quality);
  s.jpeg_quality = quality ? std::clamp(*quality, 1, 95) : 0;
  s.zlib_level = _settings.zlib_level;
  // What an encoding does not use is left out, so that equal parameters mean equal bytes.
  if (s.encoding != rfb::ENC_TIGHT) s.jpeg_quality = 0;
  if (s.encoding == rfb::ENC_RAW) s.zlib_level = 0;
  return s;
}

Bytes Encoder::encode(const Frame& frame, std::span<const Rect> rects, const Params& s, std::vector<Rect>* lossy) {
  if (rects.size() > 0xFFFF) throw std::invalid_argument("too many rectangles for one update");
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
  encoding::TightOptions tight{s.pixel_format, s.jpeg_quality, s.zlib_level, s.stateless};
  if (s.encoding == rfb::ENC_ZLIB && !_zlib) _zlib = std::make_unique<encoding::ZlibEncoding>();
  if (s.encoding == rfb::ENC_TIGHT && !_tight) _tight = std::make_unique<encoding::TightEncoding>();
  if (s.encoding == rfb::ENC_ZRLE && !_zrle) _zrle = std::make_unique<encoding::ZrleEncoding>();
  for (const Rect& r : rects) {
    switch (s.encoding) {
      case rfb::ENC_ZLIB: _zlib->rect(out, frame, r, s.pixel_format, s.zlib_level); ++count; break;
      case rfb::ENC_TIGHT: count += static_cast<std::size_t>(_tight->rect(out, frame, r, tight, lossy)); break;
      case rfb::ENC_ZRLE: _zrle->rect(out, frame, r, s.pixel_format, s.zlib_level); ++count; break;
      default: encoding::raw_rect(out, frame, r, s.pixel_format); ++count; break;
    }
  }
  if (count > 0xFFFF) throw std::runtime_error("too many rectangles for one update after splitting");
  out[2] = static_cast<std::uint8_t>(count >> 8);
  out[3] = static_cast<std::uint8_t>(count);
  return out;
}

void Encoder::release_idle_buffers() { encoding::TightEncoding::release_idle_buffers(); }

Bytes desktop_size_update(int width, int height) {
  Bytes out = rfb::pack_fb_update_header(1);
  rfb::append_rect_header(out, 0, 0, width, height, rfb::ENC_DESKTOP_SIZE);
  return out;
}

}  // namespace veralume
