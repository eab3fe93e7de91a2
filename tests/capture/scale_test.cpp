// The 0.75 reduction, through every kernel this machine runs, against the area average
// computed plainly, pixel by pixel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "server/scale.h"

namespace veralume {
namespace {

// Random bytes in rows with padding after each.
struct NoiseImage {
  int width, height;
  std::size_t pitch;
  std::vector<std::uint8_t> bytes;
  NoiseImage(int w, int h, unsigned seed) : width(w), height(h), pitch(w * 4ull + 12), bytes(pitch * h) {
    std::mt19937 random(seed);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  }
  GrabbedImage view() const { return {bytes.data(), width, height, pitch}; }
};

// Output pixel (x, y) of a w x h image reduced to W x H covers [x * w / W, (x + 1) * w / W)
// horizontally, likewise vertically. In units of 1 / W source pixel (1 / H vertically) every
// overlap is a whole number, and the weights of an output pixel add up to w * h.
std::int64_t overlap(std::int64_t from, std::int64_t to, std::int64_t pixel_from, std::int64_t pixel_to) {
  return std::max<std::int64_t>(0, std::min(to, pixel_to) - std::max(from, pixel_from));
}

// scale_image's own choice first, then each kernel the machine has.
std::vector<std::pair<std::string, FramePtr>> reductions(const NoiseImage& image) {
  std::vector<std::pair<std::string, FramePtr>> out{{"scale_image", scale_image(image.view(), 0.75)}};
  for (const auto& [name, kernel] : {std::pair{"portable", QuarterKernel::portable}, std::pair{"sse2", QuarterKernel::sse2},
                                     std::pair{"avx2", QuarterKernel::avx2}})
    if (quarter_kernel_available(kernel)) out.emplace_back(name, reduce_three_quarters(image.view(), kernel));
  return out;
}

std::vector<std::uint8_t> area_average(const NoiseImage& image, int out_w, int out_h) {
  const std::int64_t w = image.width, h = image.height;
  const std::int64_t total = w * h;
  std::vector<std::uint8_t> out;
  for (std::int64_t y = 0; y < out_h; ++y)
    for (std::int64_t x = 0; x < out_w; ++x)
      for (int c = 0; c < 4; ++c) {
        std::int64_t sum = 0;
        for (std::int64_t sy = 0; sy < h; ++sy) {
          const std::int64_t wy = overlap(y * h, (y + 1) * h, sy * out_h, (sy + 1) * out_h);
          if (wy == 0) continue;
          for (std::int64_t sx = 0; sx < w; ++sx) {
            const std::int64_t wx = overlap(x * w, (x + 1) * w, sx * out_w, (sx + 1) * out_w);
            sum += wx * wy * image.bytes[sy * image.pitch + sx * 4 + c];
          }
        }
        out.push_back(static_cast<std::uint8_t>((2 * sum + total) / (2 * total)));  // nearest, halves up
      }
  return out;
}

// Multiples of 4 (the 4:3 filter: one group of 4 columns and several, and widths that leave
// 1 to 3 groups after the vector blocks of 16 columns), edges that are not (remainders 1, 2
// and 3, alone and mixed with a multiple of 4), and the smallest images.
TEST(ScaleThreeQuarters, IsTheRoundedAreaAverage) {
  const std::pair<int, int> sizes[] = {{4, 4},   {8, 12},  {36, 20}, {44, 8}, {64, 48}, {76, 4},  {96, 8},
                                       {5, 7},   {6, 6},   {7, 9},   {9, 4},  {12, 5},  {33, 18}, {38, 27},
                                       {1, 1},   {2, 3},   {3, 2},   {1, 9},  {10, 1},  {29, 31}, {17, 40}};
  unsigned seed = 1;
  for (const auto& [w, h] : sizes) {
    const NoiseImage image(w, h, seed++);
    const int out_w = std::max(1, w * 3 / 4), out_h = std::max(1, h * 3 / 4);
    const std::vector<std::uint8_t> expected = area_average(image, out_w, out_h);
    for (const auto& [name, frame] : reductions(image)) {
      ASSERT_EQ(frame->width, out_w) << w << "x" << h << " " << name;
      ASSERT_EQ(frame->height, out_h) << w << "x" << h << " " << name;
      ASSERT_EQ(frame->pixels.size(), expected.size()) << w << "x" << h << " " << name;
      for (std::size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(frame->pixels[i], expected[i]) << w << "x" << h << " " << name << ": pixel " << i / 4 % out_w
                                                 << "," << i / 4 / out_w << " byte " << i % 4;
    }
  }
}

// The extremes of the arithmetic: all 255 stays 255 (no overflow of the 16-bit sums), and
// a pixel's weight of 1/16 rounds by halves: 8/16 of a level goes up, 7/16 does not.
TEST(ScaleThreeQuarters, KeepsFullWhiteAndRoundsHalvesUp) {
  NoiseImage white(16, 8, 0);
  std::fill(white.bytes.begin(), white.bytes.end(), 0xff);
  for (const auto& [name, frame] : reductions(white))
    for (std::uint8_t b : frame->pixels) ASSERT_EQ(b, 0xff) << name;

  // Output (0, 0) weighs source (1, 1) by 1/16: 8 there gives 0.5, 7 gives 0.4375.
  NoiseImage dot(4, 4, 0);
  std::fill(dot.bytes.begin(), dot.bytes.end(), 0);
  dot.bytes[dot.pitch + 4] = 8;
  dot.bytes[dot.pitch + 5] = 7;
  for (const auto& [name, frame] : reductions(dot)) {
    EXPECT_EQ(frame->pixels[0], 1) << name;
    EXPECT_EQ(frame->pixels[1], 0) << name;
  }
}

}  // namespace
}  // namespace veralume
