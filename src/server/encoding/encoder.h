// Rectangle encoders: turns a BGRX frame and its changed rectangles into one complete
// FramebufferUpdate message, in Raw, Zlib, Tight or ZRLE. Each encoding has a file of its own;
// this is the front a viewer connection talks to.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "common/rfb.h"
#include "server/capture/frame.h"

namespace veralume {

namespace encoding {
class ZlibEncoding;
class TightEncoding;
class ZrleEncoding;
}  // namespace encoding

// One per viewer connection.
//
// Threads: `configure` and `supports` run on the server loop while `encode` may run on a
// worker thread; a small lock guards the settings only, and `encode` works on one snapshot
// of them (pixel format, choice of encoding, JPEG quality) taken at its start. Encodes of
// one encoder are serialised (the deflate streams are used in order).
class Encoder {
 public:
  // `forced_quality`: the user's fixed JPEG quality (1..95), or nothing to let the viewer
  // decide. It applies only to viewers that ask for JPEG at all: without a quality level Tight
  // is lossless.
  explicit Encoder(std::optional<int> forced_quality = std::nullopt);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Either argument may be absent. A list replaces the previous one and sets the JPEG
  // quality from it (nothing when it asks for none) and, when it names a compression level,
  // the deflate level (at least 1) that the next new deflate stream (Zlib, Tight, ZRLE) gets;
  // streams already made keep theirs. A pixel format replaces the previous one.
  void configure(std::optional<std::vector<std::int32_t>> encodings,
                 std::optional<rfb::PixelFormat> pixel_format = std::nullopt);

  // True when `encoding` is in the viewer's current list.
  bool supports(std::int32_t encoding) const;

  // One FramebufferUpdate message with one rectangle per entry of `rects`, in order, all in
  // one encoding (ENC_RAW, ENC_ZLIB, ENC_TIGHT or ENC_ZRLE). Tight cuts a region wider than
  // 2048 pixels or of 65536 pixels or more into parts, each its own rectangle, so the message
  // may then hold more rectangles than `rects`; the count in its header is exact (no LastRect).
  // Throws std::invalid_argument for a rectangle outside the frame or a pixel format that
  // cannot be converted, std::runtime_error for a codec failure.
  Bytes encode(const Frame& frame, std::span<const Rect> rects) { return encode(frame, rects, params()); }

  // What one encode uses: the settings as they stand at one moment.
  struct Params {
    rfb::PixelFormat pixel_format;
    std::int32_t encoding;
    int jpeg_quality;  // Tight only: 1..95, or 0 when the viewer gave no quality (lossless)
    int zlib_level;    // Zlib, Tight and ZRLE: the level a new deflate stream gets
    // Tight only: every compressed rectangle on stream 3, which the viewer is told to reset
    // first, so that the bytes depend on nothing sent before (see `shareable`). Costs some
    // compression against the viewer's long-lived streams; never set by `params()`.
    bool stateless = false;
    friend bool operator==(const Params&, const Params&) = default;
  };
  Params params() const;
  // The same with the given parameters instead of the settings. Every part sent lossily (Tight's
  // JPEG, only where a region is photo-like) is appended to `lossy` when given: the viewer holds
  // those pixels only approximately until they are sent again exactly.
  Bytes encode(const Frame& frame, std::span<const Rect> rects, const Params& params,
               std::vector<Rect>* lossy = nullptr);
  // True when encoding with `p` keeps no state from one update to the next (Raw, or Tight
  // made stateless): then every viewer with the same parameters gets the same bytes for the
  // same rectangles, and one encode may serve them all. Zlib and ZRLE keep one deflate stream
  // per viewer, and Tight by default its streams 0 to 2.
  static bool shareable(const Params& p) {
    return p.encoding == rfb::ENC_RAW || (p.encoding == rfb::ENC_TIGHT && p.stateless);
  }
  // Lets go of the JPEG compressors kept for encodes to come (an idle server).
  static void release_idle_buffers();

  // Settings, as they stand now (each read under the lock).
  std::optional<int> forced_quality() const { return _forced_quality; }
  rfb::PixelFormat pixel_format() const;
  std::vector<std::int32_t> encodings() const;
  std::optional<int> jpeg_quality() const;
  int zlib_level() const;
  // Nothing when the viewer asked for no JPEG quality; else the forced quality when set,
  // else the viewer's quality (not yet capped to 1..95).
  std::optional<int> tight_jpeg_quality() const;
  // The encoding `encode` would use now: ENC_TIGHT, ENC_ZRLE, ENC_ZLIB or ENC_RAW.
  std::int32_t chosen_encoding() const;

 private:
  struct Settings {
    rfb::PixelFormat pixel_format = rfb::NATIVE_PIXEL_FORMAT;
    std::vector<std::int32_t> encodings;
    std::optional<int> jpeg_quality;
    int zlib_level = 6;
  };
  static std::optional<int> _effective_quality(const Settings& s, std::optional<int> forced);
  static std::int32_t _choose(const Settings& s);

  const std::optional<int> _forced_quality;
  mutable std::mutex _lock;  // guards _settings only
  Settings _settings;

  std::mutex _encode_lock;  // one encode at a time; guards everything below
  // Each encoding's state for this viewer, made at its first use.
  std::unique_ptr<encoding::ZlibEncoding> _zlib;
  std::unique_ptr<encoding::TightEncoding> _tight;
  std::unique_ptr<encoding::ZrleEncoding> _zrle;
};

// The DesktopSize update: a FramebufferUpdate of one rectangle (0, 0, width, height,
// ENC_DESKTOP_SIZE) without payload, 16 bytes.
Bytes desktop_size_update(int width, int height);

}  // namespace veralume
