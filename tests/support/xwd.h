// Reads an X window dump (as written by `xwd -root`) into RGB pixels, so tests can compare
// what a viewer decoded with what the X server shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace veralume::testing {

struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // width * height * 3, rows top to bottom
  const std::uint8_t* at(int x, int y) const { return rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3; }
};

// Parses a ZPixmap TrueColor dump of 24 or 32 bits per pixel; throws on anything else.
RgbImage parse_xwd(const std::string& bytes);
// Runs `xwd -root -silent` on the display and parses the result.
RgbImage screenshot(const std::string& display);
// Reads a binary PPM (P6, maxval 255).
RgbImage read_ppm(const std::string& path);
// Mean absolute difference per channel over the whole image (images must have equal sizes).
double mean_abs_diff(const RgbImage& a, const RgbImage& b);

}  // namespace veralume::testing
