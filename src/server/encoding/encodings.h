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

// Where a region is photo-like: Tight with a JPEG quality sends only those parts as JPEG
// (tight_encoding.cpp). The region is looked at in BLOCK x BLOCK blocks on the frame's grid:
// a block is photo-like when a sample of its pixels (every second pixel of every second row)
// holds more distinct colours than half the sample, counted with an early exit, so that a
// photo costs a few dozen pixel reads per block and text or a user interface a quarter of
// its pixels; a sliver at the region's edge goes with its neighbour. A block that is not
// photo-like between two that are (left and right, or above and below) joins them, so that a
// photo is not cut into many small images; photo-like rectangles smaller than MIN_JPEG_AREA
// (an icon) go exactly.
struct PhotoPiece {
  Rect rect;
  bool jpeg = false;
  friend bool operator==(const PhotoPiece&, const PhotoPiece&) = default;
};

class PhotoPlanner {
 public:
  static constexpr int BLOCK = 16;
  static constexpr int MIN_JPEG_AREA = 64 * 64;
  // The region as non-overlapping pieces that tile it, each to go as JPEG or exactly; the JPEG
  // pieces are the photo-like rectangles, the others what is left, in rows top to bottom.
  void plan(const Frame& frame, const Rect& r, std::vector<PhotoPiece>& out);
  // True when the block `b` (at most BLOCK x BLOCK) of the frame looks like a photo: more
  // distinct colours among its samples than half their number (at most 32).
  static bool photo_like(const Frame& frame, const Rect& b);
  // How many pixels of `b` photo_like samples. A block of fewer than MIN_SAMPLES (a sliver at
  // a region's edge) is not judged on its own: it goes with the block left of it or above it.
  static int samples(const Rect& b);
  static constexpr int MIN_SAMPLES = 8;

 private:
  struct Span {
    int x0, x1, y0, y1;  // in blocks, ends excluded
  };
  // Runs of cells equal to `want`, merged downwards where a run has the same span as one that
  // ends right above it.
  void _rects(std::uint8_t want, std::vector<Span>& out) const;
  int _gw = 0, _gh = 0;
  std::vector<std::uint8_t> _grid, _filled;
  std::vector<Span> _spans;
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
  // 65536 pixels each) and returns how many. With a JPEG quality the region is first looked
  // at in blocks (photo_blocks): only its photo-like parts go as JPEG, each such rectangle
  // appended to `lossy` when given; the rest goes exactly.
  int rect(Bytes& out, const Frame& frame, const Rect& r, const TightOptions& o, std::vector<Rect>* lossy = nullptr);
  static void release_idle_buffers();

 private:
  // Cuts `r` into parts a viewer accepts and sends each as JPEG or exactly.
  int _parts(Bytes& out, const Frame& frame, const Rect& r, const TightOptions& o, bool jpeg, std::vector<Rect>* lossy);
  void _sub_rect(Bytes& out, const Frame& frame, const Rect& r, const TightOptions& o);
  void _jpeg(Bytes& out, const Frame& frame, const Rect& r, const TightOptions& o);

  std::unique_ptr<Deflater> _streams[4];
  Palette _palette;
  Bytes _data, _zdata, _tmp;
  std::vector<PhotoPiece> _pieces;
  PhotoPlanner _planner;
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
