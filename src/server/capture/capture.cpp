#include "server/capture/capture.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace veralume {

namespace {

// Each thread's cache of its grabbers, one per ScreenCapture it grabbed through, keyed by
// the capture's id. Ids are never reused, so an entry left by a destroyed capture is
// never matched again; the cache is kept short by dropping its oldest entries.
struct LocalSlot {
  std::uint64_t owner;
  ScreenCapture::Slot* slot;
};
thread_local std::vector<LocalSlot> t_slots;
constexpr std::size_t MAX_LOCAL_SLOTS = 8;

std::atomic<std::uint64_t> g_next_capture_id{1};
std::atomic<std::uint64_t> g_next_source{1};

std::string display_count_text(std::size_t entries) {
  std::size_t displays = entries > 0 ? entries - 1 : 0;
  return std::to_string(displays) + (displays == 1 ? " display" : " displays");
}

// What a change log holds for the grabs after `from` up to `to`; nothing when it no longer
// reaches back to `from`.
std::optional<std::vector<Rect>> logged_changes(const ChangeLog& log, std::uint64_t from, std::uint64_t to) {
  if (from < log.known_from) return std::nullopt;
  std::vector<Rect> rects;
  for (const auto& [serial, changed] : log.entries)
    if (serial > from && serial <= to) rects.insert(rects.end(), changed->begin(), changed->end());
  return rects;
}

}  // namespace

ScreenCapture::ScreenCapture(int display, double scale)
    : ScreenCapture(GrabberFactory(make_screen_grabber), display, scale, CursorSourceFactory(make_cursor_source)) {}

ScreenCapture::ScreenCapture(GrabberFactory factory, int display, double scale, CursorSourceFactory cursor)
    : _factory(std::move(factory)),
      _display(display),
      _scale(scale),
      _id(g_next_capture_id++),
      _cursor_factory(std::move(cursor)) {
  if (!_factory) throw std::invalid_argument("no screen grabber factory");
  if (!std::isfinite(scale) || scale <= 0)
    throw std::invalid_argument("invalid capture scale " + std::to_string(scale));
  _monitor = _entry(*_local().grabber);
}

ScreenCapture::~ScreenCapture() {
  std::erase_if(t_slots, [this](const LocalSlot& slot) { return slot.owner == _id; });
}

ScreenCapture::Slot& ScreenCapture::_local() {
  for (const auto& local : t_slots)
    if (local.owner == _id) return *local.slot;
  Slot* slot;
  {
    std::lock_guard lock(_grabbers_lock);
    auto& owned = _grabbers[std::this_thread::get_id()];
    if (!owned) {
      auto made = std::make_unique<Slot>();
      made->grabber = _factory();
      if (!made->grabber) {
        _grabbers.erase(std::this_thread::get_id());
        throw CaptureError("no screen grabber available");
      }
      made->source = g_next_source++;
      owned = std::move(made);
    }
    slot = owned.get();
  }
  if (t_slots.size() >= MAX_LOCAL_SLOTS) t_slots.erase(t_slots.begin());
  t_slots.push_back({_id, slot});
  return *slot;
}

// After a failed grab the thread's grabber is made afresh on its next use, so that a
// grabber whose connection broke (X server restarted, display reconfigured) recovers.
void ScreenCapture::_drop_local() {
  std::erase_if(t_slots, [this](const LocalSlot& slot) { return slot.owner == _id; });
  std::unique_ptr<Slot> dropped;
  {
    std::lock_guard lock(_grabbers_lock);
    auto it = _grabbers.find(std::this_thread::get_id());
    if (it == _grabbers.end()) return;
    dropped = std::move(it->second);
    _grabbers.erase(it);
  }
}

Monitor ScreenCapture::_entry(ScreenGrabber& grabber) const {
  const std::vector<Monitor> monitors = grabber.monitors();
  if (_display < 0 || static_cast<std::size_t>(_display) >= monitors.size())
    throw CaptureError("display " + std::to_string(_display) + " does not exist (" +
                       display_count_text(monitors.size()) + " found)");
  return monitors[static_cast<std::size_t>(_display)];
}

FramePtr ScreenCapture::grab() {
  GrabbedImage image;
  Slot* slot = nullptr;
  Monitor monitor;
  try {
    slot = &_local();
    if (const double fps = _fps.load(); slot->fps != fps) {
      slot->grabber->set_frame_rate(fps);
      slot->fps = fps;
    }
    monitor = _entry(*slot->grabber);
    {
      std::lock_guard lock(_monitor_lock);
      _monitor = monitor;
    }
    image = slot->grabber->grab(monitor);
    if (!image.data || image.width <= 0 || image.height <= 0 ||
        image.pitch < static_cast<std::size_t>(image.width) * 4)
      throw CaptureError("the screen grabber returned no image");
  } catch (...) {
    _drop_local();
    throw;
  }
  // Nothing changed since the previous grab of this area: that grab's frame is this one.
  if (image.changed && image.changed->empty() && slot->area == monitor && slot->last) {
    _refresh_cursor();
    return slot->last;
  }
  std::shared_ptr<Frame> frame = _reuse_retired(*slot, image, monitor);
  if (!frame) frame = std::const_pointer_cast<Frame>(scale_image(image, _scale));  // still ours alone

  // The grabber's changes count only against its previous grab of the same area.
  const std::uint64_t serial = ++slot->serial;
  if (!image.changed || slot->area != monitor || !slot->log) {
    auto fresh = std::make_shared<ChangeLog>();
    fresh->known_from = serial;
    slot->log = std::move(fresh);
  } else if (std::vector<Rect> rects = scale_changes(*image.changed, _scale, frame->width, frame->height);
             !rects.empty()) {
    auto next = std::make_shared<ChangeLog>(*slot->log);
    next->entries.emplace_back(serial, std::make_shared<const std::vector<Rect>>(std::move(rects)));
    std::size_t total = 0;
    for (const auto& entry : next->entries) total += entry.second->size();
    while (next->entries.size() > MAX_LOGGED_GRABS || total > MAX_LOGGED_RECTS) {
      next->known_from = next->entries.front().first;
      total -= next->entries.front().second->size();
      next->entries.erase(next->entries.begin());
    }
    slot->log = std::move(next);
  }  // else nothing changed: the log stays as it is
  slot->area = monitor;
  frame->source = slot->source;
  frame->serial = serial;
  frame->changes = slot->log;
  if (FramePtr previous = std::exchange(slot->last, frame)) {
    slot->retired.push_back(std::move(previous));
    if (slot->retired.size() > MAX_RETIRED_FRAMES) slot->retired.erase(slot->retired.begin());
  }
  _refresh_cursor();
  return frame;
}

std::shared_ptr<Frame> ScreenCapture::_reuse_retired(Slot& slot, const GrabbedImage& image, const Monitor& monitor) {
  if (_scale != 1.0) return nullptr;
  // The newest retired frame of the same size that nobody holds any more: its memory is ours
  // to overwrite, and far cheaper to write than fresh pages.
  auto found = slot.retired.end();
  for (auto it = slot.retired.begin(); it != slot.retired.end(); ++it)
    if (it->use_count() == 1 && (*it)->width == image.width && (*it)->height == image.height) found = it;
  if (found == slot.retired.end()) return nullptr;
  std::atomic_thread_fence(std::memory_order_acquire);  // after the last holder's release
  auto frame = std::const_pointer_cast<Frame>(std::move(*found));
  slot.retired.erase(found);

  // It shows this grabber's grab number `frame->serial` of the same area: when every change
  // since is known, only those parts are copied.
  std::optional<std::vector<Rect>> parts;
  if (image.changed && slot.area == monitor && slot.log && frame->source == slot.source)
    parts = logged_changes(*slot.log, frame->serial, slot.serial);
  if (parts) {
    const std::vector<Rect> now = scale_changes(*image.changed, 1.0, image.width, image.height);  // clipped
    parts->insert(parts->end(), now.begin(), now.end());
    std::uint64_t area = 0;
    for (const Rect& r : *parts) area += static_cast<std::uint64_t>(r.w) * r.h;
    if (area >= static_cast<std::uint64_t>(image.width) * image.height) parts.reset();
  }
  if (!parts) parts.emplace(1, Rect{0, 0, image.width, image.height});
  for (const Rect& r : *parts) {
    const std::size_t bytes = static_cast<std::size_t>(r.w) * 4;
    for (int y = r.y; y < r.y + r.h; ++y)
      std::memcpy(frame->row(y) + static_cast<std::size_t>(r.x) * 4,
                  image.data + image.pitch * y + static_cast<std::size_t>(r.x) * 4, bytes);
  }
  return frame;
}

void ScreenCapture::_refresh_cursor() {
  if (!_cursor_factory) return;
  CursorSource* source = nullptr;
  {
    std::lock_guard lock(_grabbers_lock);
    auto found = _cursors.find(std::this_thread::get_id());
    if (found == _cursors.end()) found = _cursors.emplace(std::this_thread::get_id(), _cursor_factory()).first;
    source = found->second.get();
  }
  if (!source) return;
  std::optional<CursorState> state = source->query();
  std::lock_guard lock(_monitor_lock);
  _cursor = std::move(state);
}

void ScreenCapture::set_frame_rate(double fps) {
  _fps = std::isfinite(fps) ? std::max(1.0, fps) : DEFAULT_CAPTURE_FPS;
}

Monitor ScreenCapture::monitor() const {
  std::lock_guard lock(_monitor_lock);
  return _monitor;
}

std::optional<CursorState> ScreenCapture::cursor() const {
  std::lock_guard lock(_monitor_lock);
  return _cursor;
}

std::vector<Rect> scale_changes(const std::vector<Rect>& rects, double scale, int frame_width, int frame_height) {
  // Halving and copying move every pixel to one place; smoothing spreads it by about one
  // output pixel (reduction) or one source pixel's width (enlargement).
  const int pad = scale == 1.0 || scale == 0.5 ? 0 : static_cast<int>(std::ceil(scale)) + 1;
  std::vector<Rect> out;
  out.reserve(rects.size());
  for (const Rect& r : rects) {
    if (r.w <= 0 || r.h <= 0) continue;
    const double x0 = std::floor(static_cast<double>(r.x) * scale) - pad;
    const double y0 = std::floor(static_cast<double>(r.y) * scale) - pad;
    const double x1 = std::ceil((static_cast<double>(r.x) + r.w) * scale) + pad;
    const double y1 = std::ceil((static_cast<double>(r.y) + r.h) * scale) + pad;
    const int left = static_cast<int>(std::clamp(x0, 0.0, static_cast<double>(frame_width)));
    const int top = static_cast<int>(std::clamp(y0, 0.0, static_cast<double>(frame_height)));
    const int right = static_cast<int>(std::clamp(x1, 0.0, static_cast<double>(frame_width)));
    const int bottom = static_cast<int>(std::clamp(y1, 0.0, static_cast<double>(frame_height)));
    if (right > left && bottom > top) out.push_back({left, top, right - left, bottom - top});
  }
  return out;
}

namespace {

// The tiles (row-major, columns x rows) under `rects`.
std::vector<std::uint8_t> tiles_under(const std::vector<Rect>& rects, int columns, int rows, int tile) {
  std::vector<std::uint8_t> under(static_cast<std::size_t>(columns) * rows, 0);
  for (const Rect& r : rects) {
    if (r.w <= 0 || r.h <= 0) continue;
    const int c0 = std::clamp(r.x / tile, 0, columns);
    const int r0 = std::clamp(r.y / tile, 0, rows);
    const int c1 = std::clamp((r.x + r.w - 1) / tile + 1, 0, columns);
    const int r1 = std::clamp((r.y + r.h - 1) / tile + 1, 0, rows);
    for (int ty = r0; ty < r1; ++ty)
      std::fill(under.begin() + static_cast<std::ptrdiff_t>(ty) * columns + c0,
                under.begin() + static_cast<std::ptrdiff_t>(ty) * columns + c1, 1);
  }
  return under;
}

}  // namespace

std::uint64_t new_change_source() { return g_next_source++; }

std::optional<std::vector<Rect>> known_changes(const Frame& prev, const Frame& cur) {
  if (cur.source == 0 || cur.source != prev.source || !cur.changes || prev.serial > cur.serial) return std::nullopt;
  return logged_changes(*cur.changes, prev.serial, cur.serial);
}

std::vector<Rect> dirty_rects(const Frame* prev, const Frame& cur, int tile) {
  if (tile <= 0) throw std::invalid_argument("tile edge must be positive");
  const int width = cur.width;
  const int height = cur.height;
  if (!prev || prev->width != width || prev->height != height) return {Rect{0, 0, width, height}};
  if (prev == &cur) return {};  // a capture hands out its last frame again when nothing changed
  std::vector<Rect> out;
  if (width <= 0 || height <= 0) return out;

  const int columns = (width + tile - 1) / tile;
  const int rows = (height + tile - 1) / tile;
  const std::size_t stride = cur.stride();
  const std::size_t tile_bytes = static_cast<std::size_t>(tile) * 4;
  std::vector<std::uint8_t> dirty(static_cast<std::size_t>(columns));
  // Span (x, width) -> the output rectangle most recently opened with it.
  std::map<std::pair<int, int>, std::size_t> open;
  // When the source knows where the frame changed, only the tiles there can be dirty.
  const std::optional<std::vector<Rect>> known = known_changes(*prev, cur);
  const std::vector<std::uint8_t> candidates =
      known ? tiles_under(*known, columns, rows, tile) : std::vector<std::uint8_t>{};

  for (int ty = 0; ty < rows; ++ty) {
    const int y0 = ty * tile;
    const int y1 = std::min(y0 + tile, height);
    std::fill(dirty.begin(), dirty.end(), 0);
    int dirty_count = 0;
    if (known) {
      // Tile by tile, and only the candidates.
      const std::uint8_t* row_candidates = candidates.data() + static_cast<std::size_t>(ty) * columns;
      for (int tx = 0; tx < columns; ++tx) {
        if (!row_candidates[tx]) continue;
        const std::size_t offset = tile_bytes * tx;
        const std::size_t length = std::min(tile_bytes, stride - offset);
        for (int y = y0; y < y1; ++y) {
          if (std::memcmp(prev->row(y) + offset, cur.row(y) + offset, length) != 0) {
            dirty[tx] = 1;
            ++dirty_count;
            break;
          }
        }
      }
    }
    // Otherwise whole rows first: an unchanged row costs one memcmp; only rows that differ
    // are reduced to tiles, and only tiles not yet known to be dirty are compared.
    for (int y = y0; !known && y < y1 && dirty_count < columns; ++y) {
      const std::uint8_t* a = prev->row(y);
      const std::uint8_t* b = cur.row(y);
      if (std::memcmp(a, b, stride) == 0) continue;
      for (int tx = 0; tx < columns; ++tx) {
        if (dirty[tx]) continue;
        const std::size_t offset = tile_bytes * tx;
        const std::size_t length = std::min(tile_bytes, stride - offset);
        if (std::memcmp(a + offset, b + offset, length) != 0) {
          dirty[tx] = 1;
          ++dirty_count;
        }
      }
    }
    if (dirty_count == 0) continue;

    for (int tx = 0; tx < columns;) {
      if (!dirty[tx]) {
        ++tx;
        continue;
      }
      const int start = tx;
      while (tx < columns && dirty[tx]) ++tx;
      const Rect run{start * tile, y0, std::min(tx * tile, width) - start * tile, y1 - y0};
      const auto span = std::make_pair(run.x, run.w);
      auto it = open.find(span);
      if (it != open.end() && out[it->second].y + out[it->second].h == run.y) {
        out[it->second].h += run.h;
      } else {
        open[span] = out.size();
        out.push_back(run);
      }
    }
  }
  return out;
}

namespace {

// The smallest rectangle of `area` holding every pixel in which the frames differ; w == 0 when
// none does.
Rect changed_box(const Frame& prev, const Frame& cur, const Rect& area) {
  const std::size_t bytes = static_cast<std::size_t>(area.w) * 4;
  auto row_differs = [&](int y) {
    return std::memcmp(prev.row(y) + static_cast<std::size_t>(area.x) * 4,
                       cur.row(y) + static_cast<std::size_t>(area.x) * 4, bytes) != 0;
  };
  int top = area.y;
  while (top < area.y + area.h && !row_differs(top)) ++top;
  if (top == area.y + area.h) return Rect{};
  int bottom = area.y + area.h - 1;
  while (bottom > top && !row_differs(bottom)) --bottom;
  int left = area.w, right = -1;  // columns within the area
  auto differs = [&](const std::uint8_t* a, const std::uint8_t* b, int i) {
    return std::memcmp(a + static_cast<std::size_t>(i) * 4, b + static_cast<std::size_t>(i) * 4, 4) != 0;
  };
  for (int y = top; y <= bottom && (left > 0 || right < area.w - 1); ++y) {
    const std::uint8_t* a = prev.row(y) + static_cast<std::size_t>(area.x) * 4;
    const std::uint8_t* b = cur.row(y) + static_cast<std::size_t>(area.x) * 4;
    for (int i = 0; i < left; ++i)
      if (differs(a, b, i)) {
        left = i;
        break;
      }
    for (int i = area.w - 1; i > right && i >= left; --i)
      if (differs(a, b, i)) {
        right = i;
        break;
      }
  }
  return Rect{area.x + left, top, right - left + 1, bottom - top + 1};
}

Rect join(const Rect& a, const Rect& b) {
  const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  const int x1 = std::max(a.x + a.w, b.x + b.w), y1 = std::max(a.y + a.h, b.y + b.h);
  return Rect{x0, y0, x1 - x0, y1 - y0};
}

long long area_of(const Rect& r) { return static_cast<long long>(r.w) * r.h; }

bool overlaps(const Rect& a, const Rect& b) {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

}  // namespace

std::vector<Rect> refine_changes(const Frame& prev, const Frame& cur, std::span<const Rect> rects, int cell) {
  if (cell <= 0) throw std::invalid_argument("cell edge must be positive");
  if (prev.width != cur.width || prev.height != cur.height) return {rects.begin(), rects.end()};
  std::vector<Rect> out;
  std::vector<Rect> band;
  std::vector<std::size_t> above, below;  // rectangles of `out` that end at this band's top, at its bottom
  // First the rows: each rectangle as bands of rows that changed, a gap of unchanged rows
  // kept inside a band while it is short (the space between lines of text) or costs no more
  // than a rectangle.
  std::vector<Rect> bands;
  for (const Rect& r : rects) {
    const Rect clipped{std::max(r.x, 0), std::max(r.y, 0), std::min(r.x + r.w, cur.width) - std::max(r.x, 0),
                       std::min(r.y + r.h, cur.height) - std::max(r.y, 0)};
    if (clipped.w <= 0 || clipped.h <= 0) continue;
    const std::size_t bytes = static_cast<std::size_t>(clipped.w) * 4;
    const int gap_rows = std::max(REFINE_GAP_ROWS, REFINE_SLACK / clipped.w);
    int start = -1, last = -1;  // the band being built: its first and its last changed row
    for (int y = clipped.y; y < clipped.y + clipped.h; ++y) {
      if (std::memcmp(prev.row(y) + static_cast<std::size_t>(clipped.x) * 4,
                      cur.row(y) + static_cast<std::size_t>(clipped.x) * 4, bytes) == 0)
        continue;
      if (start >= 0 && y - last - 1 > gap_rows) {
        bands.push_back(Rect{clipped.x, start, clipped.w, last + 1 - start});
        start = -1;
      }
      if (start < 0) start = y;
      last = y;
    }
    if (start >= 0) bands.push_back(Rect{clipped.x, start, clipped.w, last + 1 - start});
  }
  for (const Rect& clipped : bands) {
    const std::size_t first = out.size();  // this band's results start here
    above.clear();
    for (int y = clipped.y; y < clipped.y + clipped.h; y += cell) {
      const int h = std::min(cell, clipped.y + clipped.h - y);
      // Each cell's box, joined along the band while that is cheap.
      band.clear();
      for (int x = clipped.x; x < clipped.x + clipped.w; x += cell) {
        const Rect box = changed_box(prev, cur, Rect{x, y, std::min(cell, clipped.x + clipped.w - x), h});
        if (box.w == 0) continue;
        if (!band.empty()) {
          const Rect joined = join(band.back(), box);
          if (area_of(joined) - area_of(band.back()) - area_of(box) <= REFINE_SLACK) {
            band.back() = joined;
            continue;
          }
        }
        band.push_back(box);
      }
      // Down: a box at the band's top joins a rectangle that ends there when that is cheap and
      // the result meets no other rectangle.
      below.clear();
      for (std::size_t b = 0; b < band.size(); ++b) {
        const Rect& box = band[b];
        std::size_t taken = out.size();
        if (box.y == y) {
          for (std::size_t o : above) {
            const Rect joined = join(out[o], box);
            if (area_of(joined) - area_of(out[o]) - area_of(box) > REFINE_SLACK) continue;
            bool clear = true;
            for (std::size_t k = first; k < out.size() && clear; ++k)
              if (k != o && overlaps(joined, out[k])) clear = false;
            for (std::size_t k = 0; k < band.size() && clear; ++k)
              if (k != b && overlaps(joined, band[k])) clear = false;
            if (!clear) continue;
            out[o] = joined;
            taken = o;
            std::erase(above, o);
            break;
          }
        }
        if (taken == out.size()) out.push_back(box);
        // A later box of the band must not overlap what this one grew into: keep the band's
        // entry in step.
        band[b] = out[taken];
        if (out[taken].y + out[taken].h == y + h) below.push_back(taken);
      }
      above.swap(below);
    }
  }
  return out;
}

}  // namespace veralume
