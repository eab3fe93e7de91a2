// The shared picture types: BGRX frames, rectangles, monitor geometry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace veralume {

// (x, y, w, h) in frame pixels, origin top-left.
struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// The smallest rectangle that holds every one of `rects` (at least one).
inline Rect bounding_box(const std::vector<Rect>& rects) {
  int left = rects.front().x, top = rects.front().y;
  int right = left + rects.front().w, bottom = top + rects.front().h;
  for (const Rect& r : rects) {
    left = r.x < left ? r.x : left;
    top = r.y < top ? r.y : top;
    right = r.x + r.w > right ? r.x + r.w : right;
    bottom = r.y + r.h > bottom ? r.y + r.h : bottom;
  }
  return Rect{left, top, right - left, bottom - top};
}

// What a capture source knows about where its frames changed; shared, unchanged, by the
// frames it was current for. For every serial after `known_from`, all pixels that changed
// from the frame before lie inside the rectangles (frame pixels) of the entry with that
// serial; a serial without an entry changed nothing.
struct ChangeLog {
  std::uint64_t known_from = 0;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<const std::vector<Rect>>>> entries;  // by serial
};

// H rows of W pixels, 4 bytes each (blue, green, red, X), rows top to bottom, tightly
// packed. A frame is never changed after it has been handed on: share it as FramePtr.
struct Frame {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes
  // Change tracking: the frame's capture source (0: none), its serial number there, and the
  // source's change log as of this frame. Without them change detection compares whole.
  std::uint64_t source = 0;
  std::uint64_t serial = 0;
  std::shared_ptr<const ChangeLog> changes;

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
