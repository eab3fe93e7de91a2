// Scrolling found by comparing frames: a band of the frame the viewer has that shows up again,
// moved up, down, left or right, in the new frame, sent as CopyRect (the viewer copies it in
// its own framebuffer) instead of being encoded again. Hosts report no scroll events, so the
// detector looks for it: it hashes the rows (or columns) of the changed area in both frames,
// lets every row vote for the shift that would bring it from the old frame, and takes the
// shift most rows agree on; the bands that match the new frame exactly under that shift
// become moves, and what is left (the newly exposed strip, rows that differ) is encoded as
// usual. A block moved both across and down (a window being dragged) is found by looking up a
// few short runs of the new frame's changed pixels in the old frame near where they are; the
// shift most runs agree on gives one move, the largest rectangle that matches pixel for pixel.
//
// Keeps no state: a pure function of the two frames, callable from any thread, the same for
// every viewer.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "server/capture/frame.h"

namespace veralume {

// One CopyRect: `dst` of the new frame is the area of the same size at (src_x, src_y) of the
// frame the viewer has.
struct CopyMove {
  Rect dst;
  int src_x = 0, src_y = 0;
  friend bool operator==(const CopyMove&, const CopyMove&) = default;
};

struct ScrollResult {
  // In the order to send them: no move's destination covers a later move's source.
  std::vector<CopyMove> moves;
  // The changed area the moves do not cover, to encode after them (non-overlapping).
  std::vector<Rect> rest;
};

// Bands shorter than this (rows, or columns for a sideways move) are not worth a move.
inline constexpr int SCROLL_MIN_BAND = 8;

// `prev`: the frame the viewer has (as sent); `cur`: the new frame; `changed`: where they
// differ (non-overlapping, as dirty_rects gives them). Nothing moved (no moves, `rest` equal
// to `changed`) when the sizes differ or no shift fits. Every move is checked pixel for pixel:
// its destination in `cur` equals its source in `prev`.
ScrollResult detect_scroll(const Frame& prev, const Frame& cur, std::span<const Rect> changed);

// A FramebufferUpdate of the moves followed by the rectangles of `encoded` (a complete
// FramebufferUpdate message, or nothing): one header counting both. An encoded message that
// ends with LastRect (count 0xFFFF) keeps that count and its end marker.
Bytes update_with_moves(std::span<const CopyMove> moves, std::optional<Bytes> encoded);

}  // namespace veralume
