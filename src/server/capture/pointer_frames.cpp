#include "server/capture/pointer_frames.h"

#include "server/capture/capture.h"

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
  auto frame = std::make_shared<Frame>(*base);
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
  if (_recent.size() > KEEP) _recent.pop_front();
  return _recent.back().drawn;
}

}  // namespace veralume
