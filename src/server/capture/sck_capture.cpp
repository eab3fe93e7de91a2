#include "server/capture/sck_capture.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

namespace veralume::mac {

namespace {

// Beyond this many rectangles the changes since the previous grab become their bounding box.
constexpr std::size_t MAX_PENDING_RECTS = 256;

void add_changes(std::vector<Rect>& into, const std::vector<Rect>& rects) {
  into.insert(into.end(), rects.begin(), rects.end());
  if (into.size() <= MAX_PENDING_RECTS) return;
  into.assign(1, bounding_box(into));
}

bool intersects(const Monitor& a, const Monitor& b) {
  return a.left < b.left + b.width && b.left < a.left + a.width && a.top < b.top + b.height &&
         b.top < a.top + a.height;
}

}  // namespace

// What a stream's handler shares with the grabber: the latest complete frame, where the
// frames changed since the grabber last took one, and whether the stream has ended.
struct StreamGrabber::Feed {
  struct Shared final : StreamHandler {
    std::mutex lock;
    std::condition_variable arrived;
    std::optional<StreamFrame> latest;
    // Changes since the latest take; absent before the first take or when a frame came
    // without its dirty rectangles.
    std::optional<std::vector<Rect>> changed;
    std::optional<std::string> ended;

    void frame(StreamFrame frame) override {
      if (frame.status == FrameStatus::Stopped) {
        stopped("the system ended the screen stream");
        return;
      }
      // Idle: nothing changed since the previous frame. Blank and suspended frames carry
      // no picture to show.
      if (frame.status != FrameStatus::Complete) return;
      std::lock_guard guard(lock);
      if (!frame.data || frame.width <= 0 || frame.height <= 0 ||
          frame.pitch < static_cast<std::size_t>(frame.width) * 4) {
        changed.reset();  // a change we could not see: compare the next picture whole
        return;
      }
      if (changed) {
        if (frame.dirty)
          add_changes(*changed, *frame.dirty);
        else
          changed.reset();
      }
      latest = std::move(frame);
      arrived.notify_all();
    }

    void stopped(const std::string& reason) override {
      std::lock_guard guard(lock);
      if (!ended) ended = reason.empty() ? std::string("no reason given") : reason;
      arrived.notify_all();
    }
  };

  DisplayInfo display;
  StreamSettings settings;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::unique_ptr<Stream> stream;
  std::uint64_t takes = 0;  // frames taken so far
};

StreamSettings stream_settings(const DisplayInfo& display, double fps) {
  StreamSettings s;
  s.width = display.pixel_width > 0 ? display.pixel_width : display.bounds.width;
  s.height = display.pixel_height > 0 ? display.pixel_height : display.bounds.height;
  s.min_frame_interval = 1.0 / (std::isfinite(fps) ? std::max(1.0, fps) : 20.0);
  s.queue_depth = STREAM_QUEUE_DEPTH;
  // The system draws the pointer into the frames: this platform layer has no pointer source of
  // its own yet, so every viewer sees the host's pointer in the picture.
  s.shows_cursor = true;
  return s;
}

std::vector<DisplayInfo> ordered_displays(std::vector<DisplayInfo> displays) {
  std::stable_partition(displays.begin(), displays.end(), [](const DisplayInfo& d) { return d.main; });
  return displays;
}

StreamGrabber::StreamGrabber(std::shared_ptr<SckShim> shim, std::chrono::milliseconds first_frame)
    : _shim(std::move(shim)), _first_frame(first_frame) {
  if (!_shim) throw CaptureError("no screen capture service");
}

StreamGrabber::~StreamGrabber() = default;

std::vector<std::uint32_t> StreamGrabber::streaming() const {
  std::vector<std::uint32_t> ids;
  for (const auto& [id, feed] : _feeds) ids.push_back(id);
  return ids;
}

void StreamGrabber::set_frame_rate(double fps) {
  if (std::isfinite(fps) && fps > 0) _fps = std::max(1.0, fps);
}

std::vector<Monitor> StreamGrabber::monitors() {
  std::vector<DisplayInfo> displays = ordered_displays(_shim->displays());
  if (displays.empty()) throw CaptureError("no display is active");
  // A display that went away takes its stream along.
  std::erase_if(_feeds, [&](const auto& entry) {
    return std::none_of(displays.begin(), displays.end(),
                        [&](const DisplayInfo& d) { return d.id == entry.first; });
  });
  _displays = std::move(displays);
  std::vector<Monitor> list;
  for (const DisplayInfo& d : _displays) list.push_back(d.bounds);
  prepend_bounding_box(list);
  return list;
}

std::string StreamGrabber::_name(const DisplayInfo& display) const {
  for (std::size_t i = 0; i < _displays.size(); ++i)
    if (_displays[i].id == display.id) return "display " + std::to_string(i + 1);
  return "display id " + std::to_string(display.id);
}

StreamGrabber::Feed& StreamGrabber::_feed(const DisplayInfo& display) {
  const StreamSettings settings = stream_settings(display, _fps);
  auto it = _feeds.find(display.id);
  if (it != _feeds.end()) {
    Feed& feed = *it->second;
    feed.display = display;
    if (feed.settings != settings) {
      feed.stream->reconfigure(settings);
      feed.settings = settings;
      std::lock_guard guard(feed.shared->lock);
      feed.shared->changed.reset();
    }
    return feed;
  }
  // Without the permission the start is still tried: reading the shareable content is what
  // makes the system ask the user, and a refusal then fails the start.
  const bool allowed = _shim->capture_allowed();
  auto feed = std::make_unique<Feed>();
  feed->display = display;
  feed->settings = settings;
  try {
    feed->stream = _shim->start(display.id, settings, feed->shared);
  } catch (const CaptureError&) {
    if (!allowed) throw CaptureError("Screen Recording permission has not been granted to Veralume");
    throw;
  }
  if (!feed->stream) throw CaptureError("the screen stream of " + _name(display) + " could not be started");
  return *(_feeds[display.id] = std::move(feed));
}

StreamGrabber::Taken StreamGrabber::_take(Feed& feed, const DisplayInfo& display) {
  Feed::Shared& shared = *feed.shared;
  std::unique_lock guard(shared.lock);
  shared.arrived.wait_for(guard, _first_frame, [&] { return shared.latest || shared.ended; });
  if (shared.ended) throw CaptureError("screen capture of " + _name(display) + " stopped: " + *shared.ended);
  if (!shared.latest)
    throw CaptureError(_name(display) + " delivered no picture within " + std::to_string(_first_frame.count()) +
                       " ms");
  Taken taken{*shared.latest, std::move(shared.changed)};
  shared.changed.emplace();  // from now on: nothing changed yet
  ++feed.takes;
  return taken;
}

GrabbedImage StreamGrabber::grab(const Monitor& area) {
  if (_displays.empty()) monitors();
  _handed.clear();
  for (const DisplayInfo& d : _displays) {
    if (d.bounds != area) continue;
    Taken taken = _take(_feed(d), d);
    _handed.push_back(taken.frame.hold);
    return {taken.frame.data, taken.frame.width, taken.frame.height, taken.frame.pitch, std::move(taken.changed)};
  }
  std::vector<DisplayInfo> covered;
  for (const DisplayInfo& d : _displays)
    if (intersects(d.bounds, area)) covered.push_back(d);
  if (covered.empty() || area.width <= 0 || area.height <= 0) throw CaptureError("the area to capture shows no display");
  return _compose(area, covered);
}

GrabbedImage StreamGrabber::_compose(const Monitor& area, const std::vector<DisplayInfo>& covered) {
  // The canvas has the finest density among the displays; a coarser one is enlarged.
  double density = 1.0;
  for (const DisplayInfo& d : covered)
    if (d.bounds.width > 0) density = std::max(density, static_cast<double>(d.pixel_width) / d.bounds.width);
  const int width = std::max(1, static_cast<int>(std::lround(area.width * density)));
  const int height = std::max(1, static_cast<int>(std::lround(area.height * density)));

  std::vector<Taken> taken;
  std::vector<std::pair<DisplayInfo, Rect>> layout;  // where each display lands, unclipped
  // A display's changes are known since its previous take: they describe the canvas only
  // when that take was for the previous composition.
  bool continued = true;
  std::vector<std::uint64_t> takes;
  for (const DisplayInfo& d : covered) {
    Feed& feed = _feed(d);
    const std::size_t at = takes.size();
    continued = continued && at < _layout_takes.size() && _layout_takes[at] == feed.takes;
    taken.push_back(_take(feed, d));
    takes.push_back(feed.takes);
    const int x0 = static_cast<int>(std::lround((d.bounds.left - area.left) * density));
    const int y0 = static_cast<int>(std::lround((d.bounds.top - area.top) * density));
    const int x1 = static_cast<int>(std::lround((d.bounds.left + d.bounds.width - area.left) * density));
    const int y1 = static_cast<int>(std::lround((d.bounds.top + d.bounds.height - area.top) * density));
    DisplayInfo placed = d;
    placed.pixel_width = taken.back().frame.width;  // the picture's own size decides the mapping
    placed.pixel_height = taken.back().frame.height;
    layout.push_back({placed, Rect{x0, y0, x1 - x0, y1 - y0}});
  }

  const std::size_t pitch = static_cast<std::size_t>(width) * 4;
  std::optional<std::vector<Rect>> changed;
  if (_canvas.size() != pitch * height || layout != _layout) {
    _canvas.assign(pitch * height, 0);  // gaps between displays stay black
    _layout = layout;
  } else if (continued) {
    changed.emplace();
  }
  _layout_takes = std::move(takes);

  for (std::size_t i = 0; i < taken.size(); ++i) {
    const StreamFrame& f = taken[i].frame;
    const Rect dest = layout[i].second;
    if (dest.w <= 0 || dest.h <= 0) continue;
    const int left = std::clamp(dest.x, 0, width), right = std::clamp(dest.x + dest.w, 0, width);
    const int top = std::clamp(dest.y, 0, height), bottom = std::clamp(dest.y + dest.h, 0, height);
    if (right <= left || bottom <= top) continue;

    if (changed) {
      if (!taken[i].changed) {
        changed.reset();
      } else {
        // Frame pixels to canvas pixels, widened by one for the nearest-pixel rounding.
        const double sx = static_cast<double>(dest.w) / f.width, sy = static_cast<double>(dest.h) / f.height;
        for (const Rect& r : *taken[i].changed) {
          const int x0 = std::clamp(dest.x + static_cast<int>(std::floor(r.x * sx)) - 1, left, right);
          const int y0 = std::clamp(dest.y + static_cast<int>(std::floor(r.y * sy)) - 1, top, bottom);
          const int x1 = std::clamp(dest.x + static_cast<int>(std::ceil((r.x + r.w) * sx)) + 1, left, right);
          const int y1 = std::clamp(dest.y + static_cast<int>(std::ceil((r.y + r.h) * sy)) + 1, top, bottom);
          if (x1 > x0 && y1 > y0) changed->push_back({x0, y0, x1 - x0, y1 - y0});
        }
      }
    }

    if (f.width == dest.w && f.height == dest.h) {
      for (int y = top; y < bottom; ++y)
        std::memcpy(_canvas.data() + pitch * y + static_cast<std::size_t>(left) * 4,
                    f.data + f.pitch * (y - dest.y) + static_cast<std::size_t>(left - dest.x) * 4,
                    static_cast<std::size_t>(right - left) * 4);
      continue;
    }
    for (int y = top; y < bottom; ++y) {
      const int sy = static_cast<int>(static_cast<std::int64_t>(y - dest.y) * f.height / dest.h);
      const std::uint8_t* src = f.data + f.pitch * sy;
      std::uint8_t* dst = _canvas.data() + pitch * y;
      for (int x = left; x < right; ++x) {
        const int sx = static_cast<int>(static_cast<std::int64_t>(x - dest.x) * f.width / dest.w);
        std::memcpy(dst + static_cast<std::size_t>(x) * 4, src + static_cast<std::size_t>(sx) * 4, 4);
      }
    }
  }
  return {_canvas.data(), width, height, pitch, std::move(changed)};
}

}  // namespace veralume::mac
