// The 0.75 reduction, through every kernel this machine runs, against the area average
// computed plainly, pixel by pixel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "server/capture/scale.h"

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

// Where output pixel i of an edge of n source pixels begins and ends, in units of 1 / unit
// source pixel: every 4 source pixels give 3 output pixels, except that when n is no
// multiple of 4 the last 4 + n % 4 source pixels (all of them when n < 4) are spread evenly
// over the output pixels left.
struct Span {
  std::int64_t from, to, unit;
};

Span output_span(int n, int m, int i) {
  const int grid_sources = n % 4 == 0 ? n : std::max(0, n / 4 * 4 - 4);
  const int grid_outputs = grid_sources / 4 * 3;
  const std::int64_t tail_sources = n - grid_sources, tail_outputs = m - grid_outputs;
  const std::int64_t unit = 3 * std::max<std::int64_t>(tail_outputs, 1);  // 4/3 and tail_sources/tail_outputs are whole
  if (i < grid_outputs) return {4 * i * unit / 3, 4 * (i + 1) * unit / 3, unit};
  const std::int64_t k = i - grid_outputs;
  return {grid_sources * unit + k * tail_sources * unit / tail_outputs,
          grid_sources * unit + (k + 1) * tail_sources * unit / tail_outputs, unit};
}

// How much of source pixel s lies under the span.
std::int64_t overlap(const Span& span, std::int64_t s) {
  return std::max<std::int64_t>(0, std::min(span.to, (s + 1) * span.unit) - std::max(span.from, s * span.unit));
}

std::vector<std::uint8_t> area_average(const NoiseImage& image, int out_w, int out_h) {
  std::vector<std::uint8_t> out;
  for (int y = 0; y < out_h; ++y)
    for (int x = 0; x < out_w; ++x) {
      const Span sx = output_span(image.width, out_w, x), sy = output_span(image.height, out_h, y);
      const std::int64_t total = (sx.to - sx.from) * (sy.to - sy.from);
      for (int c = 0; c < 4; ++c) {
        std::int64_t sum = 0;
        for (int row = 0; row < image.height; ++row)
          for (int column = 0; column < image.width; ++column)
            sum += overlap(sx, column) * overlap(sy, row) * image.bytes[row * image.pitch + column * 4 + c];
        out.push_back(static_cast<std::uint8_t>((2 * sum + total) / (2 * total)));  // nearest, halves up
      }
    }
  return out;
}

// scale_image's own choice first, then each kernel the machine has.
std::vector<std::pair<std::string, FramePtr>> reductions(const NoiseImage& image) {
  std::vector<std::pair<std::string, FramePtr>> out{{"scale_image", scale_image(image.view(), 0.75)}};
  for (const auto& [name, kernel] : {std::pair{"portable", QuarterKernel::portable}, std::pair{"sse2", QuarterKernel::sse2},
                                     std::pair{"avx2", QuarterKernel::avx2}})
    if (quarter_kernel_available(kernel)) out.emplace_back(name, reduce_three_quarters(image.view(), kernel));
  return out;
}

// Multiples of 4 (one group of 4 columns and several, and widths that leave 1 to 3 groups
// after the vector blocks of 16 columns), edges that are not (remainders 1, 2 and 3, alone
// and mixed with a multiple of 4, with and without groups on the grid before the tail),
// and the smallest images.
TEST(ScaleThreeQuarters, IsTheRoundedAreaAverage) {
  const std::pair<int, int> sizes[] = {{4, 4},   {8, 12},  {36, 20}, {44, 8}, {64, 48}, {76, 4},  {96, 8},
                                       {5, 7},   {6, 6},   {7, 9},   {9, 4},  {12, 5},  {33, 18}, {38, 27},
                                       {1, 1},   {2, 3},   {3, 2},   {1, 9},  {10, 1},  {29, 31}, {17, 40},
                                       {71, 13}, {69, 6},  {70, 23}};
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
