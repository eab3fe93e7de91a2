// Windows capture with changed regions: the desktop duplication of one display (DXGI) gives
// each new frame with the rectangles drawn and moved since the one before. The calls live
// behind DuplicationShim (the real layer is platform/win/duplication_win.cpp); the logic
// here is portable and tested with a fake. Where duplication is not to be had (a remote
// session, a driver without it, a secure desktop, an area that is not one whole display)
// the GDI grabber it wraps grabs instead.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "server/capture/grabber.h"

namespace veralume::win {

// A rectangle of the frame copied from elsewhere in the previous frame (a window dragged,
// a page scrolled): `to` now shows what was at (from_x, from_y).
struct MovedRect {
  int from_x = 0, from_y = 0;
  Rect to;
  friend bool operator==(const MovedRect&, const MovedRect&) = default;
};

// One duplicated frame: the whole display's pixels (blue, green, red, fourth byte), valid
// until the next acquire() or close(), and what changed since the previous frame.
struct DuplicatedFrame {
  const std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  std::size_t pitch = 0;
  std::vector<Rect> dirty;
  std::vector<MovedRect> moved;
};

class DuplicationShim {
 public:
  enum class Result {
    Frame,       // a new image, in the frame
    NoChange,    // the time-out passed, or only the pointer moved
    AccessLost,  // DXGI_ERROR_ACCESS_LOST: a mode change, a desktop switch; open again
    Failed,      // anything else: the duplication is unusable
  };
  virtual ~DuplicationShim() = default;
  // GetSystemMetrics(SM_REMOTESESSION): duplication shows nothing useful there.
  virtual bool remote_session() = 0;
  // DuplicateOutput for the display whose desktop coordinates are exactly `display`; false
  // when there is none, it is rotated, or the system refuses (not supported, busy, denied).
  virtual bool open(const Monitor& display) = 0;
  virtual void close() = 0;
  // AcquireNextFrame waiting up to `timeout`; on Frame, the frame's move and dirty
  // rectangles and its pixels (copied to memory the CPU reads).
  virtual Result acquire(std::chrono::milliseconds timeout, DuplicatedFrame& frame) = 0;
};

class DuplicationGrabber final : public ScreenGrabber {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // How long a grab waits for a new frame before it reports no change.
  static constexpr std::chrono::milliseconds WAIT{0};
  // The first frame after opening holds the whole display; it is waited for a little longer.
  static constexpr std::chrono::milliseconds FIRST_WAIT{100};
  // After a failure to duplicate, grabs go to GDI for this long before duplication is tried again.
  static constexpr std::chrono::seconds RETRY_AFTER{5};

  DuplicationGrabber(std::unique_ptr<DuplicationShim> shim, std::unique_ptr<ScreenGrabber> fallback,
                     Clock clock = {});
  ~DuplicationGrabber() override;

  std::vector<Monitor> monitors() override { return _fallback->monitors(); }
  GrabbedImage grab(const Monitor& area) override;
  void set_frame_rate(double fps) override { _fallback->set_frame_rate(fps); }

  // True while grabs come from the duplication (for tests and the log).
  bool duplicating() const { return _open; }

 private:
  GrabbedImage _gdi(const Monitor& area);
  bool _try_open(const Monitor& area);
  void _close();
  // Copies `r` (clipped to the image) from the frame into the kept image; false when empty.
  bool _copy(const DuplicatedFrame& frame, Rect& r);

  std::unique_ptr<DuplicationShim> _shim;
  std::unique_ptr<ScreenGrabber> _fallback;
  Clock _clock;
  bool _open = false;
  bool _remote_checked = false, _remote = false;
  bool _fresh = false;  // opened, no frame kept yet
  Monitor _area;
  std::chrono::steady_clock::time_point _retry_at{};
  // The last frame's pixels, kept so that a grab without a new frame has an image.
  std::vector<std::uint8_t> _image;
  int _width = 0, _height = 0;
};

// The system's duplication (defined by the Windows layer only).
std::unique_ptr<DuplicationShim> make_duplication_shim();

}  // namespace veralume::win
