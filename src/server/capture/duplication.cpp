// The duplication grabber's logic over DuplicationShim; portable, so that it is tested
// everywhere.
#include "server/capture/duplication.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace veralume::win {

DuplicationGrabber::DuplicationGrabber(std::unique_ptr<DuplicationShim> shim, std::unique_ptr<ScreenGrabber> fallback,
                                       Clock clock)
    : _shim(std::move(shim)), _fallback(std::move(fallback)), _clock(std::move(clock)) {
  if (!_clock) _clock = [] { return std::chrono::steady_clock::now(); };
}

DuplicationGrabber::~DuplicationGrabber() { _close(); }

void DuplicationGrabber::_close() {
  if (_open) _shim->close();
  _open = false;
  _fresh = false;
}

bool DuplicationGrabber::_try_open(const Monitor& area) {
  if (_clock() < _retry_at) return false;
  if (!_shim->open(area)) {
    _retry_at = _clock() + RETRY_AFTER;
    return false;
  }
  _open = true;
  _fresh = true;
  _area = area;
  return true;
}

GrabbedImage DuplicationGrabber::_gdi(const Monitor& area) {
  GrabbedImage image = _fallback->grab(area);
  image.changed.reset();  // not related to the duplicated frames: compared whole
  return image;
}

bool DuplicationGrabber::_copy(const DuplicatedFrame& frame, Rect& r) {
  const int left = std::max(r.x, 0), top = std::max(r.y, 0);
  const int right = std::min(r.x + r.w, _width), bottom = std::min(r.y + r.h, _height);
  if (right <= left || bottom <= top) return false;
  r = {left, top, right - left, bottom - top};
  const std::size_t pitch = static_cast<std::size_t>(_width) * 4;
  for (int y = top; y < bottom; ++y) {
    std::memcpy(_image.data() + y * pitch + static_cast<std::size_t>(left) * 4,
                frame.data + y * frame.pitch + static_cast<std::size_t>(left) * 4, static_cast<std::size_t>(r.w) * 4);
  }
  return true;
}

GrabbedImage DuplicationGrabber::grab(const Monitor& area) {
  if (area.width <= 0 || area.height <= 0) throw CaptureError("the area to capture is empty");
  // A remote session can begin at any time; its duplicated screen is not what the user sees.
  if (_shim->remote_session()) {
    _close();
    return _gdi(area);
  }
  if (_open && area != _area) _close();
  if (!_open && !_try_open(area)) return _gdi(area);

  DuplicatedFrame frame;
  const auto result = _shim->acquire(_fresh ? FIRST_WAIT : WAIT, frame);
  if (result == DuplicationShim::Result::AccessLost) {
    _close();  // opened again by the next grab
    return _gdi(area);
  }
  if (result == DuplicationShim::Result::Failed) {
    _close();
    _retry_at = _clock() + RETRY_AFTER;
    return _gdi(area);
  }
  const std::size_t pitch = static_cast<std::size_t>(_width) * 4;
  if (result == DuplicationShim::Result::NoChange) {
    if (_fresh) return _gdi(area);  // no frame kept yet
    return {_image.data(), _width, _height, pitch, std::vector<Rect>{}};
  }

  if (_fresh || frame.width != _width || frame.height != _height) {
    // The first frame, or a new size: kept whole, compared whole.
    _width = frame.width;
    _height = frame.height;
    _image.assign(static_cast<std::size_t>(_width) * _height * 4, 0);
    Rect all{0, 0, _width, _height};
    _copy(frame, all);
    _fresh = false;
    return {_image.data(), _width, _height, static_cast<std::size_t>(_width) * 4, std::nullopt};
  }
  // A moved rectangle changes where it lands; where it came from is reported as well, so
  // that nothing depends on the system also calling that area dirty.
  std::vector<Rect> changed;
  auto take = [&](Rect r) {
    if (_copy(frame, r)) changed.push_back(r);
  };
  for (const auto& m : frame.moved) {
    take(m.to);
    take({m.from_x, m.from_y, m.to.w, m.to.h});
  }
  for (const auto& r : frame.dirty) take(r);
  return {_image.data(), _width, _height, pitch, std::move(changed)};
}

}  // namespace veralume::win
