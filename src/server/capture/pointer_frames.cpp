#include "server/capture/pointer_frames.h"

#include "server/capture/capture.h"

#include <algorithm>
#include <cstring>

namespace veralume {

namespace {

// As many entries as the capture keeps in its own logs.
constexpr std::size_t MAX_ENTRIES = ScreenCapture::MAX_LOGGED_GRABS;

}  // namespace

PointerFrames::PointerFrames() : _source(new_change_source()) {}

std::uint64_t PointerFrames::drawn() const {
  std::lock_guard guard(_lock);
  return _serial;
}

FramePtr PointerFrames::get(const FramePtr& base, const CursorImagePtr& image, int x, int y) {
  std::lock_guard guard(_lock);
  for (const Entry& e : _recent)
    if (e.base == base && e.image == image && e.x == x && e.y == y) return e.drawn;

  Entry entry{base, image, x, y, nullptr, cursor_square(*image, x, y, base->width, base->height)};
  std::shared_ptr<Frame> frame = _canvas(base);
  blend_cursor(*frame, *image, x, y);
  const std::uint64_t serial = ++_serial;

  // What changed from the frame drawn before: underneath, what the capture knows (nothing
  // known: the log starts over, earlier frames compare whole), and the pointer's squares.
  std::optional<std::vector<Rect>> changed;
  if (!_recent.empty() && _log) {
    const Entry& last = _recent.back();
    if (last.base->width == base->width && last.base->height == base->height) {
      changed = last.base == base ? std::vector<Rect>{} : known_changes(*last.base, *base);
      if (changed && (last.image != image || last.x != x || last.y != y)) {
        changed->push_back(last.square);
        changed->push_back(entry.square);
      }
    }
  }
  std::shared_ptr<ChangeLog> log;
  if (!changed) {
    log = std::make_shared<ChangeLog>();
    log->known_from = serial;
  } else {
    log = std::make_shared<ChangeLog>(*_log);
    std::erase_if(*changed, [](const Rect& r) { return r.w <= 0 || r.h <= 0; });
    if (!changed->empty()) log->entries.emplace_back(serial, std::make_shared<const std::vector<Rect>>(std::move(*changed)));
    std::size_t total = 0;
    for (const auto& e : log->entries) total += e.second->size();
    while (log->entries.size() > MAX_ENTRIES || total > ScreenCapture::MAX_LOGGED_RECTS) {
      log->known_from = log->entries.front().first;
      total -= log->entries.front().second->size();
      log->entries.erase(log->entries.begin());
    }
  }
  _log = log;
  frame->source = _source;
  frame->serial = serial;
  frame->changes = std::move(log);
  entry.drawn = std::move(frame);
  _recent.push_back(std::move(entry));
  if (_recent.size() > KEEP) {
    // The spare lets go of its base, which the capture reuses in turn once nobody holds it:
    // only where that base stood in the capture's change log is kept.
    Entry& old = _recent.front();
    auto mark = std::make_shared<Frame>();
    mark->source = old.base->source;
    mark->serial = old.base->serial;
    old.base = std::move(mark);
    _spare.push_back(std::move(old));
    _recent.pop_front();
    if (_spare.size() > SPARE) _spare.pop_front();
  }
  return _recent.back().drawn;
}

std::shared_ptr<Frame> PointerFrames::_canvas(const FramePtr& base) {
  // A large frame fresh from the allocator costs a page fault per page on its first write;
  // a spare's pages are there already, and most of its pixels are right already.
  for (auto it = _spare.begin(); it != _spare.end(); ++it) {
    if (it->drawn.use_count() != 1 || it->drawn->width != base->width || it->drawn->height != base->height ||
        it->drawn->pixels.size() != base->pixels.size())
      continue;
    Entry spare = std::move(*it);
    _spare.erase(it);
    Frame& frame = *spare.drawn;
    std::optional<std::vector<Rect>> stale =
        spare.base == base ? std::vector<Rect>{} : known_changes(*spare.base, *base);
    if (stale) {
      stale->push_back(spare.square);
      for (const Rect& r : *stale) {
        const int x0 = std::clamp(r.x, 0, frame.width), x1 = std::clamp(r.x + r.w, 0, frame.width);
        const int y0 = std::clamp(r.y, 0, frame.height), y1 = std::clamp(r.y + r.h, 0, frame.height);
        if (x0 >= x1) continue;
        for (int y = y0; y < y1; ++y)
          std::memcpy(frame.row(y) + static_cast<std::size_t>(x0) * 4, base->row(y) + static_cast<std::size_t>(x0) * 4,
                      static_cast<std::size_t>(x1 - x0) * 4);
      }
    } else {
      std::memcpy(frame.pixels.data(), base->pixels.data(), base->pixels.size());
    }
    return std::move(spare.drawn);
  }
  return std::make_shared<Frame>(*base);
}

}  // namespace veralume
