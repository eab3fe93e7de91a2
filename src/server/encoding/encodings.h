// The rectangle encodings behind `Encoder`, one file each. Included only by the encoders.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/bytes.h"
#include "common/rfb.h"
#include "server/capture/frame.h"
#include "server/encoding/deflater.h"
#include "server/encoding/pixels.h"

namespace veralume::encoding {

// Raw (raw_encoding.cpp): keeps no state.
void raw_rect(Bytes& out, const Frame& frame, const Rect& r, const rfb::PixelFormat& pf);

// Zlib (zlib_encoding.cpp): one deflate stream per viewer for the life of the connection.
class ZlibEncoding {
 public:
  void rect(Bytes& out, const Frame& frame, const Rect& r, const rfb::PixelFormat& pf, int level);

 private:
  std::unique_ptr<Deflater> _stream;
  Bytes _scratch;
};

// What a Tight encode is asked to do.
struct TightOptions {
  rfb::PixelFormat pixel_format;
  int jpeg_quality = 0;  // 1..95, or 0: nothing lossy
  int zlib_level = 6;
  // Every compressed rectangle on a fresh stream of its own (stream 3, reset first): the
  // bytes then depend on nothing sent before, and one encode may serve several viewers.
  bool stateless = false;
};

// Tight (tight_encoding.cpp): the viewer's zlib streams 0 to 2 persist per viewer; the
// stateless mode uses only stream 3, reset for every rectangle, and leaves them alone.
class TightEncoding {
 public:
  TightEncoding();
  ~TightEncoding();
  // Appends the region as Tight rectangles (cut to at most 2048 pixels wide and fewer than
  // 65536 pixels each) and returns how many.
  int rect(Bytes& out, const Frame& frame, const Rect& r, const TightOptions& o);
  static void release_idle_buffers();

 private:
  void _sub_rect(Bytes& out, const Frame& frame, const Rect& r, const TightOptions& o);
  void _fill(Bytes& out, const Frame& frame, const Rect& r, const PixelWriter& px);
  void _compressed(Bytes& out, std::uint8_t control, const Bytes& data, int stream, const TightOptions& o);

  std::unique_ptr<Deflater> _streams[4];
  Palette _palette;
  Bytes _data, _zdata, _tmp;
};

// ZRLE (zrle_encoding.cpp): one deflate stream per viewer for the life of the connection,
// never reset (the encoding has no way to say so).
class ZrleEncoding {
 public:
  void rect(Bytes& out, const Frame& frame, const Rect& r, const rfb::PixelFormat& pf, int level);

 private:
  void _tile(const std::uint8_t* src, std::size_t stride, int w, int h, const PixelWriter& px);

  struct Run {
    std::uint32_t colour;
    int length;
  };
  std::unique_ptr<Deflater> _stream;
  Palette _palette;
  Bytes _data, _tmp, _run_pixels;
  std::vector<Run> _runs;
  std::vector<std::uint32_t> _colours;
};

}  // namespace veralume::encoding
