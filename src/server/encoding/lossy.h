// What a viewer holds only approximately, and when to send it again exactly.
//
// Tight with a JPEG quality sends photo-like parts of the screen as JPEG: the viewer then has
// those pixels only approximately. LossyAreas keeps, per viewer, which parts of its picture
// are such, in cells of CELL x CELL pixels on the frame's grid, with the time their lossy
// pixels arrived. A cell is lossy when any pixel in it may be; it becomes exact again only
// when an update covers it whole with exact pixels. A CopyRect carries what its source holds
// to its destination: a destination copied from a lossy source is lossy from then on (and so
// gets sent again exactly once still), however exact it was before.
//
// `due` gives the lossy areas that have not been sent again for a while (the screen there
// has been still), which the update loop then sends exactly (a lossless refresh) when the
// link has room, so that a still screen ends pixel-exact.
//
// Pure bookkeeping: no clock of its own, no I/O, one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "server/capture/frame.h"
#include "server/encoding/scroll.h"

namespace veralume {

// One FramebufferUpdate as made for a viewer, and what it does to the viewer's picture: the
// moves (CopyRect, in the order sent), then the rectangles encoded from the frame (exact
// except their parts in `lossy`). `encoded` holds every rectangle the encoder was given.
struct EncodedUpdate {
  Bytes bytes;
  std::vector<CopyMove> moves;
  std::vector<Rect> encoded;
  std::vector<Rect> lossy;

  EncodedUpdate() = default;
  // A message alone: no moves, nothing encoded that the bookkeeping needs to know of.
  EncodedUpdate(Bytes message) : bytes(std::move(message)) {}  // NOLINT(google-explicit-constructor)
};

class LossyAreas {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int CELL = 16;

  // A screen of `width` x `height` held exactly everywhere: a new size, or a whole frame sent.
  void reset(int width, int height);
  // An update went out at `now`: its moves in order, then its encoded rectangles (exact
  // except the parts in `lossy`).
  void sent(std::span<const CopyMove> moves, std::span<const Rect> encoded, std::span<const Rect> lossy,
            Clock::time_point now);
  void sent(const EncodedUpdate& update, Clock::time_point now) {
    sent(update.moves, update.encoded, update.lossy, now);
  }

  // True while any cell is lossy.
  bool any() const { return _count > 0; }
  // Lossy cells.
  std::size_t count() const { return _count; }
  // The pixel (x, y) lies in a lossy cell.
  bool lossy_at(int x, int y) const;

  // The lossy areas whose pixels arrived `still` or longer before `now`, as rectangles of whole
  // cells (clipped to the screen), non-overlapping, top to bottom. Cells that meet a rectangle
  // of `busy` (being sent anyway) are left out. About `budget` pixels at most: a rectangle
  // larger than what is left gives its first rows of cells, and one row of cells at least is
  // given when anything is due.
  std::vector<Rect> due(Clock::time_point now, Clock::duration still, std::span<const Rect> busy,
                        std::size_t budget) const;

  int width() const { return _width; }
  int height() const { return _height; }

 private:
  std::size_t _index(int col, int row) const { return static_cast<std::size_t>(row) * _cols + col; }
  // The cells (columns c0..c1, rows r0..r1, ends excluded) that `r` meets; false when none.
  bool _cells_meeting(const Rect& r, int& c0, int& r0, int& c1, int& r1) const;
  // The cell's pixels, clipped to the screen.
  Rect _cell_rect(int col, int row) const;
  void _set(std::size_t i, bool lossy, Clock::time_point at);

  int _width = 0, _height = 0, _cols = 0, _rows = 0;
  std::vector<std::uint8_t> _lossy;
  std::vector<Clock::time_point> _at;
  std::size_t _count = 0;
};

}  // namespace veralume
