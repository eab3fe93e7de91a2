// Tight, as far as this server speaks it: a fill for one-colour regions, JPEG for the rest
// (cut into strips when a JPEG does not fit the compact length).
#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/encoding/encoder.h"
#include "server/encoding/region.h"

namespace veralume {

using encoding::is_solid;
using encoding::make_room;
using encoding::RECT_HEADER;
using encoding::region_start;

namespace {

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

  LentCompressor lent;
  JpegCompressor& jpeg = *lent.compressor;
  const unsigned long size = jpeg.compress(region_start(frame, r), r.w, r.h, frame.stride(), quality);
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
  out.insert(out.end(), jpeg.buf, jpeg.buf + size);
  return 1;
}

void Encoder::release_idle_buffers() {
  std::vector<std::unique_ptr<JpegCompressor>> idle;
  std::lock_guard lock(g_pool_lock);
  idle.swap(g_pool);
}

}  // namespace veralume
