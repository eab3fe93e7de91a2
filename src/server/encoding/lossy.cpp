/*
 * Tracks, cell by cell, which parts of a viewer's picture are approximate, and picks the areas to
 * repeat exactly. Parallel arrays hold a flag and an arrival time per cell, and a running count of
 * set flags allows early exits. A reset has to size the arrays first; each update is then replayed
 * in the order its parts take effect. Choosing what is due changes nothing, so a cell offered for
 * refresh stays lossy until a later update or a reset clears it.
 */
#include "server/encoding/lossy.h"

#include <algorithm>

namespace veralume {

void LossyAreas::reset(int width, int height) {
  _width = std::max(0, width);
  _height = std::max(0, height);
  // Rounds up so that a partial cell at the edge gets its own column: a width of 100 gives 115 /
  // 16 = 7 columns, the last 4 pixels wide.
  _cols = (_width + CELL - 1) / CELL;
  _rows = (_height + CELL - 1) / CELL;
  _lossy.assign(static_cast<std::size_t>(_cols) * _rows, 0);
  _at.assign(_lossy.size(), Clock::time_point{});
  _count = 0;
}

// Clips to the screen first, so a rectangle reaching outside it never yields an index beyond the
// arrays. On false the outputs are left unset.
bool LossyAreas::_cells_meeting(const Rect& r, int& c0, int& r0, int& c1, int& r1) const {
  const int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
  const int x1 = std::min(r.x + r.w, _width), y1 = std::min(r.y + r.h, _height);
  if (x0 >= x1 || y0 >= y1) return false;
  c0 = x0 / CELL;
  r0 = y0 / CELL;
  // Divides the last pixel inside, not the end, so that x 16 to 32 (excluded) gives columns 1 to 2
  // and does not take in the cell starting at 32.
  c1 = (x1 - 1) / CELL + 1;
  r1 = (y1 - 1) / CELL + 1;
  return true;
}

Rect LossyAreas::_cell_rect(int col, int row) const {
  const int x = col * CELL, y = row * CELL;
  // Without this clipping no on-screen rectangle could contain a partial edge cell, and it would
  // never become exact again.
  return Rect{x, y, std::min(CELL, _width - x), std::min(CELL, _height - y)};
}

void LossyAreas::_set(std::size_t i, bool lossy, Clock::time_point at) {
  if (_lossy[i] != lossy) {
    // The largest size_t wraps round in the addition and so subtracts one. The count moves only
    // when the flag flips.
    _count += lossy ? 1 : static_cast<std::size_t>(-1);
    _lossy[i] = lossy;
  }
  // The time is renewed even when the flag was already set, so a cell sent lossy again starts its
  // wait afresh.
  _at[i] = lossy ? at : Clock::time_point{};
}

bool LossyAreas::lossy_at(int x, int y) const {
  if (x < 0 || y < 0 || x >= _width || y >= _height) return false;
  return _lossy[_index(x / CELL, y / CELL)] != 0;
}

namespace {

Rect intersect(const Rect& a, const Rect& b) {
  const int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const int x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
  return x0 < x1 && y0 < y1 ? Rect{x0, y0, x1 - x0, y1 - y0} : Rect{};
}

bool contains(const Rect& outer, const Rect& inner) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.w <= outer.x + outer.w &&
         inner.y + inner.h <= outer.y + outer.h;
}

}  // namespace

void LossyAreas::sent(std::span<const CopyMove> moves, std::span<const Rect> encoded, std::span<const Rect> lossy,
                      Clock::time_point now) {
  int c0, r0, c1, r1;
  // Each move in turn, reading the cells as they were before it (its source and destination
  // may overlap).
  for (const CopyMove& m : moves) {
    if (_count == 0) break;  // nothing lossy to carry, and copies make nothing lossy
    if (!_cells_meeting(m.dst, c0, r0, c1, r1)) continue;
    // Copied anew for each move, so that a later move sees what an earlier one carried.
    const std::vector<std::uint8_t> before = _lossy;
    const std::vector<Clock::time_point> before_at = _at;
    const int dx = m.src_x - m.dst.x, dy = m.src_y - m.dst.y;
    for (int row = r0; row < r1; ++row)
      for (int col = c0; col < c1; ++col) {
        const Rect cell = _cell_rect(col, row);
        const Rect part = intersect(cell, m.dst);
        if (part.w == 0) continue;
        // Is any of the source of this part lossy?
        bool source_lossy = false;
        int s0, t0, s1, t1;
        // The source need not lie on the grid: with dx = 8, a cell at x 0..15 reads 8..23, which
        // meets columns 0 and 1.
        if (_cells_meeting(Rect{part.x + dx, part.y + dy, part.w, part.h}, s0, t0, s1, t1))
          for (int t = t0; t < t1 && !source_lossy; ++t)
            for (int s = s0; s < s1 && !source_lossy; ++s) source_lossy = before[_index(s, t)] != 0;
        const std::size_t i = _index(col, row);
        if (source_lossy) {
          _set(i, true, now);
        } else if (part == cell) {
          _set(i, false, now);  // wholly replaced by exact pixels
        } else {
          // Pixels outside the copied part may still be lossy, so the cell keeps its former state
          // and time.
          _set(i, before[i] != 0, before_at[i]);
        }
      }
  }
  for (const Rect& r : encoded) {
    if (_count == 0) break;
    if (!_cells_meeting(r, c0, r0, c1, r1)) continue;
    for (int row = r0; row < r1; ++row)
      for (int col = c0; col < c1; ++col)
        if (contains(r, _cell_rect(col, row))) _set(_index(col, row), false, now);
  }
  // Has to follow the loop above: these parts also lie in `encoded`, which would otherwise clear
  // their marks.
  for (const Rect& r : lossy) {
    if (!_cells_meeting(r, c0, r0, c1, r1)) continue;
    for (int row = r0; row < r1; ++row)
      for (int col = c0; col < c1; ++col) _set(_index(col, row), true, now);
  }
}

std::vector<Rect> LossyAreas::due(Clock::time_point now, Clock::duration still, std::span<const Rect> busy,
                                  std::size_t budget) const {
  std::vector<Rect> out;
  if (_count == 0) return out;
  std::vector<std::uint8_t> ready(_lossy.size(), 0);
  std::size_t n = 0;
  for (std::size_t i = 0; i < _lossy.size(); ++i)
    if (_lossy[i] && now - _at[i] >= still) ready[i] = 1, ++n;
  if (n == 0) return out;
  int c0, r0, c1, r1;
  for (const Rect& r : busy) {
    if (!_cells_meeting(r, c0, r0, c1, r1)) continue;
    for (int row = r0; row < r1; ++row)
      std::fill_n(ready.begin() + static_cast<std::ptrdiff_t>(_index(c0, row)), c1 - c0, 0);
  }
  // Runs of ready cells per row, merged downwards where the span is the same.
  struct Span {
    int c0, c1, r0, r1;
  };
  std::vector<Span> spans;
  std::vector<std::size_t> open, next;
  for (int row = 0; row < _rows; ++row) {
    next.clear();
    for (int col = 0; col < _cols;) {
      if (!ready[_index(col, row)]) {
        ++col;
        continue;
      }
      const int start = col;
      while (col < _cols && ready[_index(col, row)]) ++col;
      std::size_t k = spans.size();
      // Only spans that reached the previous row are open, and both column ends must agree: 2..5
      // in two rows makes one span, while 2..6 below it starts another.
      for (std::size_t o : open)
        if (spans[o].c0 == start && spans[o].c1 == col) k = o;
      if (k == spans.size()) spans.push_back(Span{start, col, row, row});
      spans[k].r1 = row + 1;
      next.push_back(k);
    }
    open.swap(next);
  }
  std::size_t left = budget;
  for (const Span& s : spans) {
    const int x = s.c0 * CELL, y = s.r0 * CELL;
    const int w = std::min(s.c1 * CELL, _width) - x;
    int h = std::min(s.r1 * CELL, _height) - y;
    const std::size_t area = static_cast<std::size_t>(w) * h;
    if (area > left) {
      // The first rows of cells that fit, one row at least when nothing was taken yet.
      const std::size_t row_area = static_cast<std::size_t>(w) * CELL;
      // With w = 64 a row of cells is 1024 pixels, so 2500 left gives 2 rows, 32 pixels high.
      const int rows = static_cast<int>(left / row_area);
      if (rows == 0 && !out.empty()) break;
      // At least one row goes out, or a budget below one row would never make progress; the outer
      // min keeps a clipped bottom edge.
      h = std::min(h, std::max(1, rows) * CELL);
      out.push_back(Rect{x, y, w, h});
      break;
    }
    out.push_back(Rect{x, y, w, h});
    left -= area;
  }
  return out;
}

}  // namespace veralume
