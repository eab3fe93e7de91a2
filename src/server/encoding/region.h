// What the encoders share about a rectangle of a frame: where its pixels start, whether
// they are all one colour, and growing an output buffer. Included only by the encoders.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/bytes.h"
#include "server/capture/frame.h"

namespace veralume::encoding {

inline constexpr std::size_t RECT_HEADER = 12;

// Grows `out`'s capacity geometrically so that `extra` more bytes fit without a reallocation.
inline void make_room(Bytes& out, std::size_t extra) {
  const std::size_t need = out.size() + extra;
  if (need > out.capacity()) out.reserve(std::max(need, out.capacity() + out.capacity() / 2));
}

inline const std::uint8_t* region_start(const Frame& f, const Rect& r) {
  return f.row(r.y) + static_cast<std::size_t>(r.x) * 4;
}

// Every pixel of the region equals its first pixel as a 32-bit word (X byte included).
inline bool is_solid(const Frame& f, const Rect& r) {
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

}  // namespace veralume::encoding
