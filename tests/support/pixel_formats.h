// Small pixel formats the tests and benchmarks convert to besides the native one.
#pragma once

#include "common/rfb.h"

namespace veralume::testing {

// Fields in wire order: bits per pixel, depth, big endian, true colour, red/green/blue
// maximum, red/green/blue shift.

// 16 bits, 5-6-5, red in the top bits.
inline rfb::PixelFormat rgb565(bool big_endian = false) { return {16, 16, big_endian, true, 31, 63, 31, 11, 5, 0}; }

// 8 bits, 3-3-2, blue in the top bits.
inline rfb::PixelFormat bgr233() { return {8, 8, false, true, 7, 7, 3, 0, 3, 6}; }

}  // namespace veralume::testing
