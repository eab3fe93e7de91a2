// The screen grabber contract: the host's monitor list and one grab of a rectangle.
// Each platform layer defines make_screen_grabber(). This header uses only the standard
// library, so the Windows layer can include it as it is.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/capture/frame.h"

namespace veralume {

// A grab as the grabber delivered it: `height` rows of `width` 4-byte pixels (blue, green,
// red, fourth byte), rows `pitch` bytes apart, top to bottom. The pixels belong to the
// grabber and stay valid until its next grab or its destruction.
struct GrabbedImage {
  const std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  std::size_t pitch = 0;
  // Where the image differs from this grabber's previous grab of the same area: every
  // changed pixel lies inside these rectangles (image pixels). Empty: nothing changed.
  // Absent: the grabber does not know, and the frames are compared whole.
  std::optional<std::vector<Rect>> changed;
};

// A grabber failure with a readable text (no such display, no permission, display gone).
class CaptureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Not thread-safe: one instance per thread, never shared.
class ScreenGrabber {
 public:
  virtual ~ScreenGrabber() = default;
  // Entry 0 is the bounding box of all displays, entries 1..n the displays, in global
  // screen points. Throws CaptureError (or another std::exception) on failure.
  virtual std::vector<Monitor> monitors() = 0;
  // Grabs the rectangle `area` (global points). The pixel size may exceed the point size
  // (high-density displays). Throws on failure.
  virtual GrabbedImage grab(const Monitor& area) = 0;
  // The frame-rate cap of the grabs to come (frames per second, at least 1). A grabber
  // that captures on a schedule of its own paces itself to it; the others ignore it.
  virtual void set_frame_rate(double /*fps*/) {}
};

// Puts the bounding box of `displays` (at least one) in front of them: the list that
// ScreenGrabber::monitors() returns.
inline void prepend_bounding_box(std::vector<Monitor>& displays) {
  Monitor all = displays.front();
  for (const auto& m : displays) {
    const int right = std::max(all.left + all.width, m.left + m.width);
    const int bottom = std::max(all.top + all.height, m.top + m.height);
    all.left = std::min(all.left, m.left);
    all.top = std::min(all.top, m.top);
    all.width = right - all.left;
    all.height = bottom - all.top;
  }
  displays.insert(displays.begin(), all);
}

// The host's grabber (defined by the platform layer chosen at build time). Throws when
// the screen cannot be reached at all (for example no X display).
std::unique_ptr<ScreenGrabber> make_screen_grabber();

}  // namespace veralume
