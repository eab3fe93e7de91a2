// Frames with the host's pointer drawn in, for viewers that do not draw it themselves (they
// did not list the Cursor pseudo-encoding). Each frame and pointer state is drawn once, and
// every such viewer gets the same frame object, so that viewers in step also share their
// encodes. The drawn frames keep a change log of their own: from one to the next it names
// what changed underneath (the capture's own log) and the pointer's old and new squares, so
// that finding what changed for a viewer compares only there.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "server/capture/cursor.h"
#include "server/capture/frame.h"

namespace veralume {

// Thread-safe: viewers ask from the worker pool.
class PointerFrames {
 public:
  PointerFrames();
  // `base` with `image` drawn so that its hot spot lands on frame pixel (x, y): the frame made
  // for the first viewer that asked while it is among the latest few, else a new one.
  FramePtr get(const FramePtr& base, const CursorImagePtr& image, int x, int y);

  // Frames drawn so far.
  std::uint64_t drawn() const;

  static constexpr std::size_t KEEP = 2;

 private:
  struct Entry {
    FramePtr base;
    CursorImagePtr image;
    int x = 0, y = 0;
    std::shared_ptr<Frame> drawn;
    Rect square;
  };
  // A frame to draw into: a spare no viewer holds any more, brought up to `base` by copying
  // only what changed since its own base and its pointer's square; else a copy of `base`.
  std::shared_ptr<Frame> _canvas(const FramePtr& base);
  mutable std::mutex _lock;  // held while drawing: one drawing per state
  const std::uint64_t _source;
  std::uint64_t _serial = 0;
  std::shared_ptr<const ChangeLog> _log;
  std::deque<Entry> _recent;  // newest last
  std::deque<Entry> _spare;   // older ones, kept for their memory (their bases only as change marks)
  static constexpr std::size_t SPARE = 3;
};

}  // namespace veralume
