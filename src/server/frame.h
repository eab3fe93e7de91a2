// The shared picture types: BGRX frames, rectangles, monitor geometry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace veralume {

// (x, y, w, h) in frame pixels, origin top-left.
struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// What a capture source knows about the difference between one of its frames and an
// earlier one: every changed pixel lies inside `rects` (frame pixels; they may overlap and
// may cover unchanged pixels too).
struct KnownChanges {
  std::uint64_t since = 0;  // the serial of the earlier frame
  std::vector<Rect> rects;
};

// H rows of W pixels, 4 bytes each (blue, green, red, X), rows top to bottom, tightly
// packed. A frame is never changed after it has been handed on: share it as FramePtr.
struct Frame {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes
  // Change tracking: the frame's capture source (0: none) and its serial number there, and
  // for some earlier frames of that source where the changes since then lie. Without a
  // matching entry, change detection compares the frames whole.
  std::uint64_t source = 0;
  std::uint64_t serial = 0;
  std::vector<KnownChanges> known_changes;

  Frame() = default;
  Frame(int w, int h) : width(w), height(h), pixels(static_cast<std::size_t>(w) * h * 4) {}
  std::size_t stride() const { return static_cast<std::size_t>(width) * 4; }
  const std::uint8_t* row(int y) const { return pixels.data() + stride() * y; }
  std::uint8_t* row(int y) { return pixels.data() + stride() * y; }
};
using FramePtr = std::shared_ptr<const Frame>;

// One display's geometry in global screen coordinates, in points.
struct Monitor {
  int left = 0, top = 0, width = 0, height = 0;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

}  // namespace veralume
