#include "server/encoding/scroll.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "common/rfb.h"

namespace veralume {

namespace {

constexpr std::uint64_t MIX = 0x9E3779B97F4A7C15ull;
// A line that many lines of the old frame share (a plain background) says nothing about the
// shift: it does not vote.
constexpr int MAX_TWINS = 4;

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h = (h ^ v) * MIX;
  return h ^ (h >> 29);
}

// A line of a frame inside an area: a row (x0..x1 of row i) or a column (y0..y1 of column i).
struct Lines {
  const Frame& frame;
  Rect area;
  bool rows;

  std::uint32_t pixel(int line, int at) const {
    std::uint32_t v;
    const int x = rows ? area.x + at : line;
    const int y = rows ? line : area.y + at;
    std::memcpy(&v, frame.row(y) + static_cast<std::size_t>(x) * 4, 4);
    return v;
  }
  int length() const { return rows ? area.w : area.h; }
  int first() const { return rows ? area.y : area.x; }
  int count() const { return rows ? area.h : area.w; }

  std::vector<std::uint64_t> hashes() const {
    std::vector<std::uint64_t> out(count(), 0);
    if (rows) {
      for (int i = 0; i < area.h; ++i) {
        const std::uint8_t* p = frame.row(area.y + i) + static_cast<std::size_t>(area.x) * 4;
        std::uint64_t h = 0;
        std::size_t bytes = static_cast<std::size_t>(area.w) * 4, k = 0;
        for (; k + 8 <= bytes; k += 8) {
          std::uint64_t v;
          std::memcpy(&v, p + k, 8);
          h = mix(h, v);
        }
        if (k < bytes) {
          std::uint32_t v;
          std::memcpy(&v, p + k, 4);
          h = mix(h, v);
        }
        out[i] = h;
      }
    } else {
      for (int y = area.y; y < area.y + area.h; ++y) {
        const std::uint8_t* p = frame.row(y) + static_cast<std::size_t>(area.x) * 4;
        for (int i = 0; i < area.w; ++i) {
          std::uint32_t v;
          std::memcpy(&v, p + static_cast<std::size_t>(i) * 4, 4);
          out[i] = mix(out[i], v);
        }
      }
    }
    return out;
  }
};

bool same_line(const Lines& a, int line_a, const Lines& b, int line_b) {
  if (a.rows) {
    return std::memcmp(a.frame.row(line_a) + static_cast<std::size_t>(a.area.x) * 4,
                       b.frame.row(line_b) + static_cast<std::size_t>(b.area.x) * 4,
                       static_cast<std::size_t>(a.area.w) * 4) == 0;
  }
  for (int k = 0; k < a.length(); ++k)
    if (a.pixel(line_a, k) != b.pixel(line_b, k)) return false;
  return true;
}

// The moves along one direction: shift `d` such that line i of `cur` is line i + d of `prev`.
std::vector<std::pair<int, int>> find_bands(const Lines& old_lines, const Lines& new_lines, int& shift) {
  const int n = new_lines.count();
  const std::vector<std::uint64_t> old_h = old_lines.hashes();
  const std::vector<std::uint64_t> new_h = new_lines.hashes();
  std::unordered_map<std::uint64_t, std::vector<int>> where;
  where.reserve(static_cast<std::size_t>(n) * 2);
  for (int i = 0; i < n; ++i) where[old_h[i]].push_back(i);
  std::unordered_map<int, int> votes;
  for (int i = 0; i < n; ++i) {
    if (new_h[i] == old_h[i]) continue;  // unchanged: says nothing
    auto it = where.find(new_h[i]);
    if (it == where.end() || static_cast<int>(it->second.size()) > MAX_TWINS) continue;
    for (int j : it->second)
      if (j != i) ++votes[j - i];
  }
  int best = 0, best_votes = 0;
  for (auto [d, v] : votes) {
    if (v > best_votes || (v == best_votes && std::abs(d) < std::abs(best))) {
      best = d;
      best_votes = v;
    }
  }
  std::vector<std::pair<int, int>> bands;  // [first, last) in line indices of the area
  if (best_votes < SCROLL_MIN_BAND) return bands;
  shift = best;
  const int base = new_lines.first();
  int start = -1;
  auto close = [&](int end) {
    if (start < 0) return;
    // Lines that did not change need no copy: trim them off the ends.
    int a = start, b = end;
    while (a < b && new_h[a] == old_h[a] && same_line(new_lines, base + a, old_lines, base + a)) ++a;
    while (b > a && new_h[b - 1] == old_h[b - 1] && same_line(new_lines, base + b - 1, old_lines, base + b - 1)) --b;
    if (b - a >= SCROLL_MIN_BAND) bands.emplace_back(a, b);
    start = -1;
  };
  for (int i = 0; i < n; ++i) {
    const int j = i + best;
    const bool match = j >= 0 && j < n && new_h[i] == old_h[j] && same_line(new_lines, base + i, old_lines, base + j);
    if (match) {
      if (start < 0) start = i;
    } else {
      close(i);
    }
  }
  close(n);
  return bands;
}

// `r` less `hole`, as up to four pieces appended to `out` (above, below, left, right).
void subtract(const Rect& r, const Rect& hole, std::vector<Rect>& out) {
  const int x0 = std::max(r.x, hole.x), x1 = std::min(r.x + r.w, hole.x + hole.w);
  const int y0 = std::max(r.y, hole.y), y1 = std::min(r.y + r.h, hole.y + hole.h);
  if (x0 >= x1 || y0 >= y1) {
    out.push_back(r);
    return;
  }
  if (y0 > r.y) out.push_back(Rect{r.x, r.y, r.w, y0 - r.y});
  if (x0 > r.x) out.push_back(Rect{r.x, y0, x0 - r.x, y1 - y0});
  if (x1 < r.x + r.w) out.push_back(Rect{x1, y0, r.x + r.w - x1, y1 - y0});
  if (y1 < r.y + r.h) out.push_back(Rect{r.x, y1, r.w, r.y + r.h - y1});
}

bool touch(const Rect& a, const Rect& b) {
  return a.x <= b.x + b.w && b.x <= a.x + a.w && a.y <= b.y + b.h && b.y <= a.y + a.h;
}

bool overlap(const Rect& a, const Rect& b) {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

// The changed rectangles in groups that touch one another (one window, one scrolled area).
std::vector<std::vector<Rect>> groups(std::span<const Rect> rects) {
  std::vector<int> parent(rects.size());
  for (std::size_t i = 0; i < rects.size(); ++i) parent[i] = static_cast<int>(i);
  auto root = [&](int i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  for (std::size_t i = 0; i < rects.size(); ++i)
    for (std::size_t j = i + 1; j < rects.size(); ++j)
      if (touch(rects[i], rects[j])) parent[root(static_cast<int>(i))] = root(static_cast<int>(j));
  std::unordered_map<int, std::size_t> index;
  std::vector<std::vector<Rect>> out;
  for (std::size_t i = 0; i < rects.size(); ++i) {
    auto [it, added] = index.emplace(root(static_cast<int>(i)), out.size());
    if (added) out.emplace_back();
    out[it->second].push_back(rects[i]);
  }
  return out;
}

// The smallest rectangle holding every pixel of `rects` in which the two frames differ;
// nothing when they do not differ there.
std::optional<Rect> exact_bounds(const Frame& prev, const Frame& cur, const std::vector<Rect>& rects) {
  int left = cur.width, right = -1, top = cur.height, bottom = -1;
  for (const Rect& r : rects) {
    for (int y = r.y; y < r.y + r.h; ++y) {
      const std::uint8_t* a = prev.row(y) + static_cast<std::size_t>(r.x) * 4;
      const std::uint8_t* b = cur.row(y) + static_cast<std::size_t>(r.x) * 4;
      if (std::memcmp(a, b, static_cast<std::size_t>(r.w) * 4) == 0) continue;
      int first = 0, last = r.w - 1;
      while (std::memcmp(a + first * 4, b + first * 4, 4) == 0) ++first;
      while (std::memcmp(a + last * 4, b + last * 4, 4) == 0) --last;
      left = std::min(left, r.x + first);
      right = std::max(right, r.x + last);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  if (right < 0) return std::nullopt;
  return Rect{left, top, right - left + 1, bottom - top + 1};
}

// Bands of `area` that moved, as moves in sending order; empty when none did.
std::vector<CopyMove> moves_in(const Frame& prev, const Frame& cur, const Rect& area) {
  for (bool rows : {true, false}) {
    if ((rows ? area.h : area.w) < 2 * SCROLL_MIN_BAND) continue;
    const Lines old_lines{prev, area, rows};
    const Lines new_lines{cur, area, rows};
    int shift = 0;
    std::vector<std::pair<int, int>> bands = find_bands(old_lines, new_lines, shift);
    if (bands.empty()) continue;
    const int base = rows ? area.y : area.x;
    std::vector<CopyMove> moves;
    for (auto [a, b] : bands) {
      CopyMove m;
      m.dst = rows ? Rect{area.x, base + a, area.w, b - a} : Rect{base + a, area.y, b - a, area.h};
      m.src_x = rows ? area.x : base + a + shift;
      m.src_y = rows ? base + a + shift : area.y;
      moves.push_back(m);
    }
    // Content that moved up (or left) reads from below: copy the top (left) band first, so
    // that no destination covers a source still to be read; the other way round otherwise.
    if (shift < 0) std::reverse(moves.begin(), moves.end());
    return moves;
  }
  return {};
}

// A block moved both across and down (a dragged window). Candidate shifts come from a few
// short runs of changed pixels of the new frame, each looked up in the old frame within
// DRAG_REACH pixels (a run that agrees with a shift already found only votes for it, and only
// the first few are looked up); the shift
// most runs agree on is checked pixel for pixel over the area, and the largest rectangle whose
// every pixel matches becomes the move. Source and destination both lie inside the area.
constexpr int DRAG_RUN = 16;          // pixels per sampled run
constexpr int DRAG_REACH = 64;        // farthest shift searched, each way
constexpr int DRAG_SAMPLE_ROWS = 12;  // rows sampled across the area
constexpr int DRAG_MIN_VOTES = 3;
constexpr int DRAG_MAX_SEARCHES = 4;  // runs looked up in the old frame; the others only vote

std::uint32_t px(const Frame& f, int x, int y) {
  std::uint32_t v;
  std::memcpy(&v, f.row(y) + static_cast<std::size_t>(x) * 4, 4);
  return v;
}

bool same_run(const Frame& a, int ax, int ay, const Frame& b, int bx, int by) {
  return std::memcmp(a.row(ay) + static_cast<std::size_t>(ax) * 4, b.row(by) + static_cast<std::size_t>(bx) * 4,
                     DRAG_RUN * 4) == 0;
}

// The largest rectangle of `area` whose pixels in `cur` equal those (dx, dy) back in `prev`,
// with the source inside `area` too; nothing when it is smaller than a band.
std::optional<CopyMove> drag_move(const Frame& prev, const Frame& cur, const Rect& area, int dx, int dy) {
  const int x0 = std::max(area.x, area.x + dx), x1 = std::min(area.x + area.w, area.x + area.w + dx);
  const int y0 = std::max(area.y, area.y + dy), y1 = std::min(area.y + area.h, area.y + area.h + dy);
  const int w = x1 - x0;
  if (w < SCROLL_MIN_BAND || y1 - y0 < SCROLL_MIN_BAND) return std::nullopt;
  std::vector<int> height(static_cast<std::size_t>(w) + 1, 0);  // matching pixels up to this row
  std::vector<int> stack;
  stack.reserve(static_cast<std::size_t>(w) + 1);
  long long best_area = 0;
  Rect best{};
  auto whole_row = [&](int y) {
    return std::memcmp(cur.row(y) + static_cast<std::size_t>(x0) * 4,
                       prev.row(y - dy) + static_cast<std::size_t>(x0 - dx) * 4, static_cast<std::size_t>(w) * 4) == 0;
  };
  bool whole = whole_row(y0);
  for (int y = y0; y < y1; ++y) {
    const std::uint8_t* c = cur.row(y) + static_cast<std::size_t>(x0) * 4;
    const std::uint8_t* p = prev.row(y - dy) + static_cast<std::size_t>(x0 - dx) * 4;
    if (whole) {
      for (int i = 0; i < w; ++i) ++height[i];
    } else {
      for (int i = 0; i < w; ++i) height[i] = std::memcmp(c + i * 4, p + i * 4, 4) == 0 ? height[i] + 1 : 0;
    }
    // When the next row matches whole, every rectangle ending here grows by it: look there.
    whole = y + 1 < y1 && whole_row(y + 1);
    if (whole) continue;
    // Largest rectangle under the histogram of this row (height[w] == 0 closes it).
    stack.clear();
    for (int i = 0; i <= w; ++i) {
      while (!stack.empty() && height[stack.back()] >= height[i]) {
        const int h = height[stack.back()];
        stack.pop_back();
        const int left = stack.empty() ? 0 : stack.back() + 1;
        const long long a = static_cast<long long>(h) * (i - left);
        if (a > best_area && h >= SCROLL_MIN_BAND && i - left >= SCROLL_MIN_BAND) {
          best_area = a;
          best = Rect{x0 + left, y - h + 1, i - left, h};
        }
      }
      stack.push_back(i);
    }
  }
  if (best_area == 0) return std::nullopt;
  return CopyMove{best, best.x - dx, best.y - dy};
}

std::optional<CopyMove> drag_in(const Frame& prev, const Frame& cur, const Rect& area) {
  if (area.w < DRAG_RUN + SCROLL_MIN_BAND || area.h < 2 * SCROLL_MIN_BAND) return std::nullopt;
  struct Candidate {
    int dx, dy, votes;
  };
  std::vector<Candidate> found;
  int searches = 0;
  const int xmax = area.x + area.w - DRAG_RUN;  // last start of a run inside the area
  for (int k = 0; k < DRAG_SAMPLE_ROWS; ++k) {
    const int y = area.y + (area.h * (2 * k + 1)) / (2 * DRAG_SAMPLE_ROWS);
    for (int part = 0; part < 3; ++part) {
      // A run that starts on a changed pixel and is not one plain colour.
      int x = area.x + (area.w * (2 * part + 1)) / 6 - DRAG_RUN / 2;
      x = std::clamp(x, area.x, xmax);
      const int stop = std::min(xmax, x + 2 * DRAG_RUN);
      for (; x <= stop; ++x) {
        if (px(cur, x, y) == px(prev, x, y)) continue;
        bool plain = true;
        for (int i = 1; i < DRAG_RUN && plain; ++i) plain = px(cur, x + i, y) == px(cur, x, y);
        if (!plain) break;
      }
      if (x > stop) continue;
      bool voted = false;
      for (Candidate& c : found) {
        const int sx = x - c.dx, sy = y - c.dy;
        if (sx >= area.x && sx <= xmax && sy >= area.y && sy < area.y + area.h && same_run(cur, x, y, prev, sx, sy)) {
          ++c.votes;
          voted = true;
        }
      }
      if (voted || searches == DRAG_MAX_SEARCHES) continue;
      ++searches;
      const std::uint32_t first = px(cur, x, y);
      const int sy0 = std::max(area.y, y - DRAG_REACH), sy1 = std::min(area.y + area.h - 1, y + DRAG_REACH);
      const int sx0 = std::max(area.x, x - DRAG_REACH), sx1 = std::min(xmax, x + DRAG_REACH);
      for (int sy = sy0; sy <= sy1; ++sy) {
        const std::uint8_t* row = prev.row(sy);
        for (int sx = sx0; sx <= sx1; ++sx) {
          std::uint32_t v;
          std::memcpy(&v, row + static_cast<std::size_t>(sx) * 4, 4);
          if (v != first || (sx == x && sy == y) || !same_run(cur, x, y, prev, sx, sy)) continue;
          found.push_back(Candidate{x - sx, y - sy, 1});
        }
      }
    }
  }
  // Only a shift several runs agree on; on a tie, the shorter.
  std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    if (a.votes != b.votes) return a.votes > b.votes;
    return std::abs(a.dx) + std::abs(a.dy) < std::abs(b.dx) + std::abs(b.dy);
  });
  for (std::size_t i = 0; i < found.size() && i < 2; ++i) {
    if (found[i].votes < DRAG_MIN_VOTES) break;
    if (std::optional<CopyMove> m = drag_move(prev, cur, area, found[i].dx, found[i].dy)) return m;
  }
  return std::nullopt;
}

// More changed rectangles than this are not searched (a screen full of small changes).
constexpr std::size_t MAX_RECTS = 512;

}  // namespace

ScrollResult detect_scroll(const Frame& prev, const Frame& cur, std::span<const Rect> changed) {
  ScrollResult result;
  result.rest.assign(changed.begin(), changed.end());
  if (changed.empty() || changed.size() > MAX_RECTS || prev.width != cur.width || prev.height != cur.height)
    return result;
  for (const Rect& r : changed) {
    if (r.w <= 0 || r.h <= 0 || r.x < 0 || r.y < 0 || r.x + r.w > cur.width || r.y + r.h > cur.height)
      return result;
  }
  std::vector<Rect> areas;
  for (const std::vector<Rect>& group : groups(changed)) {
    std::optional<Rect> area = exact_bounds(prev, cur, group);
    if (!area) continue;
    // Areas of different groups stay apart, so that the moves of one never touch another's.
    if (std::any_of(areas.begin(), areas.end(), [&](const Rect& a) { return overlap(a, *area); })) continue;
    areas.push_back(*area);
    std::vector<CopyMove> moves = moves_in(prev, cur, *area);
    if (moves.empty())
      if (std::optional<CopyMove> m = drag_in(prev, cur, *area)) moves.push_back(*m);
    result.moves.insert(result.moves.end(), moves.begin(), moves.end());
  }
  if (result.moves.empty()) return result;
  for (const CopyMove& m : result.moves) {
    std::vector<Rect> left;
    for (const Rect& r : result.rest) subtract(r, m.dst, left);
    result.rest = std::move(left);
  }
  // Pieces of the changed tiles beside the moved bands hold unchanged pixels the viewer has:
  // only what differs inside each is left to encode.
  std::vector<Rect> exact;
  for (const Rect& r : result.rest)
    if (std::optional<Rect> e = exact_bounds(prev, cur, {r})) exact.push_back(*e);
  result.rest = std::move(exact);
  std::sort(result.rest.begin(), result.rest.end(),
            [](const Rect& a, const Rect& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
  return result;
}

Bytes update_with_moves(std::span<const CopyMove> moves, std::optional<Bytes> encoded) {
  int encoded_count = 0;
  if (encoded) {
    if (encoded->size() < 4 || (*encoded)[0] != rfb::MSG_FB_UPDATE)
      throw std::invalid_argument("not a framebuffer update");
    encoded_count = ((*encoded)[2] << 8) | (*encoded)[3];
  }
  const bool last_rect = encoded_count == 0xFFFF;
  const int total = last_rect ? 0xFFFF : encoded_count + static_cast<int>(moves.size());
  if (!last_rect && total >= 0xFFFF) throw std::invalid_argument("too many rectangles");
  Bytes out = rfb::pack_fb_update_header(total);
  out.reserve(out.size() + moves.size() * 16 + (encoded ? encoded->size() - 4 : 0));
  for (const CopyMove& m : moves) rfb::append_copy_rect(out, m.dst.x, m.dst.y, m.dst.w, m.dst.h, m.src_x, m.src_y);
  if (encoded) out.insert(out.end(), encoded->begin() + 4, encoded->end());
  return out;
}

}  // namespace veralume
