// A scripted screen for capture tests: monitors and pixels set by the test, failures on
// demand, and a record of the threads that used each grabber instance.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/capture/capture.h"

namespace veralume::testing {

struct FakeScreen {
  std::mutex lock;
  std::vector<Monitor> monitors{{0, 0, 8, 4}, {0, 0, 8, 4}};
  int pixel_width = 8;   // the grab's pixel size (may exceed the points, like a Retina display)
  int pixel_height = 4;
  std::uint32_t fill = 0x00102030;  // every pixel, as a little-endian word
  std::function<std::uint32_t(int x, int y)> pattern;  // when set, the pixels instead of `fill`
  std::optional<std::vector<Rect>> changed;  // what each grab reports as changed
  std::optional<std::string> fail_grab;  // the next grabs throw CaptureError with this text
  std::atomic<int> grabbers_made{0};
  std::atomic<int> wrong_thread_calls{0};
  std::vector<Monitor> grabbed_areas;
};

class FakeGrabber : public ScreenGrabber {
 public:
  explicit FakeGrabber(FakeScreen& screen) : _screen(screen), _owner(std::this_thread::get_id()) {
    ++_screen.grabbers_made;
  }
  std::vector<Monitor> monitors() override {
    _check_thread();
    std::lock_guard lock(_screen.lock);
    return _screen.monitors;
  }
  GrabbedImage grab(const Monitor& area) override {
    _check_thread();
    std::lock_guard lock(_screen.lock);
    _screen.grabbed_areas.push_back(area);
    if (_screen.fail_grab) throw CaptureError(*_screen.fail_grab);
    // Rows padded by 3 pixels, as grabbers with a pitch deliver them.
    const std::size_t pitch = (static_cast<std::size_t>(_screen.pixel_width) + 3) * 4;
    _pixels.assign(pitch * _screen.pixel_height / 4, 0xdeadbeef);
    for (int y = 0; y < _screen.pixel_height; ++y)
      for (int x = 0; x < _screen.pixel_width; ++x)
        _pixels[y * pitch / 4 + x] = _screen.pattern ? _screen.pattern(x, y) : _screen.fill;
    return {reinterpret_cast<const std::uint8_t*>(_pixels.data()), _screen.pixel_width, _screen.pixel_height,
            pitch, _screen.changed};
  }

 private:
  void _check_thread() {
    if (std::this_thread::get_id() != _owner) ++_screen.wrong_thread_calls;
  }
  FakeScreen& _screen;
  std::thread::id _owner;
  std::vector<std::uint32_t> _pixels;
};

inline GrabberFactory fake_factory(FakeScreen& screen) {
  return [&screen] { return std::make_unique<FakeGrabber>(screen); };
}

}  // namespace veralume::testing
