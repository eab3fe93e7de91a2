// One deflate stream of a viewer connection, as Zlib, Tight and ZRLE use them: zlib format,
// 32 KiB window, each rectangle ended with a sync flush. Included only by the encoders.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "common/bytes.h"
#include "server/encoding/region.h"

namespace veralume::encoding {

class Deflater {
 public:
  explicit Deflater(int level) {
    if (deflateInit2(&_z, std::clamp(level, 1, 9), Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("zlib: cannot create deflate stream");
  }
  ~Deflater() { deflateEnd(&_z); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Starts the stream afresh (a new zlib header next).
  void reset() { deflateReset(&_z); }

  // Feeds `n` bytes, appending whatever output deflate has ready to `out`.
  void feed(Bytes& out, const std::uint8_t* data, std::size_t n) { _run(out, data, n, Z_NO_FLUSH); }
  // Emits everything fed so far, ending on a byte boundary (00 00 FF FF).
  void flush(Bytes& out) { _run(out, nullptr, 0, Z_SYNC_FLUSH); }

 private:
  // Deflate writes into a small buffer per thread that stays in cache; only the compressed
  // bytes are copied on.
  void _run(Bytes& out, const std::uint8_t* data, std::size_t n, int flush) {
    thread_local std::uint8_t buf[64 * 1024];
    _z.next_in = const_cast<Bytef*>(data);
    while (true) {
      const std::size_t chunk = std::min<std::size_t>(n, 0x40000000);  // avail_in is 32 bits
      _z.avail_in = static_cast<uInt>(chunk);
      n -= chunk;
      const int f = n ? Z_NO_FLUSH : flush;
      do {
        _z.next_out = buf;
        _z.avail_out = sizeof buf;
        const int rc = deflate(&_z, f);
        if (rc != Z_OK && rc != Z_BUF_ERROR) throw std::runtime_error("zlib: deflate failed");
        const std::size_t produced = sizeof buf - _z.avail_out;
        if (produced) {
          make_room(out, produced);
          out.insert(out.end(), buf, buf + produced);
        }
      } while (_z.avail_out == 0 || _z.avail_in != 0);
      if (!n) break;
    }
  }

  z_stream _z{};
};

}  // namespace veralume::encoding
