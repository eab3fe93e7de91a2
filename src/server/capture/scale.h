// Grabbed images turned into frames at a chosen scale.
#pragma once

#include "server/capture/frame.h"
#include "server/capture/grabber.h"

namespace veralume {

// A grabbed image turned into a frame at `scale`: exactly 0.5 keeps every second row and
// column; exactly 1.0 copies the image as it is; any other scale resizes to
// max(1, trunc(w * scale)) x max(1, trunc(h * scale)) with a smoothing filter that
// averages every source pixel under an output pixel, all four bytes as channels.
//
// Exactly 0.75 is that area average on a fixed 4:3 grid: every 4 x 4 source pixels give
// 3 x 3 output pixels, with weights (3, 1), (2, 2), (1, 3) in each direction. Along an edge
// of 4q + r pixels (r > 0) the last 4 + r source pixels are spread evenly over the remaining
// output pixels (5 over 3, 6 over 4, 7 over 5), an edge shorter than 4 as a whole. Each
// channel is the mean of the source pixels weighted by how much of them lies under the
// output pixel, rounded to the nearest value (halves up).
FramePtr scale_image(const GrabbedImage& image, double scale);

// The ways the 0.75 reduction runs on the 4:3 grid, all giving the same bytes: a loop in
// plain C++ that compilers vectorise where the target has the shuffles for it (arm64), SSE2
// (any x86-64) and AVX2 (chosen at run time where the CPU has it). scale_image takes the
// fastest one available.
enum class QuarterKernel { portable, sse2, avx2 };

// Whether this build on this machine can run `kernel`.
bool quarter_kernel_available(QuarterKernel kernel);

// The 0.75 reduction through `kernel`, so that tests can compare them all. Throws
// std::invalid_argument when the kernel is not available or the image is malformed.
FramePtr reduce_three_quarters(const GrabbedImage& image, QuarterKernel kernel);

}  // namespace veralume
