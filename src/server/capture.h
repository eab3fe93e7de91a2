// Screen capture and change detection: BGRX frames of one display at a chosen scale,
// and the rectangles in which two frames differ.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <optional>

#include "server/cursor.h"
#include "server/frame.h"
#include "server/grabber.h"

namespace veralume {

// Edge, in frame pixels, of the square tiles in which changes are detected.
inline constexpr int TILE = 64;

// Makes one grabber; called once per thread that grabs.
using GrabberFactory = std::function<std::unique_ptr<ScreenGrabber>()>;

// The screen source: one display of the host at one scale. grab() may be called from
// any thread; every thread gets a grabber of its own, made on its first use. monitor()
// may be read on one thread while another grabs.
class ScreenCapture {
 public:
  // Over the host's grabber (make_screen_grabber). Throws when the grabber cannot be made
  // or `display` is not in its monitor list (0 is all displays together, 1 the first).
  explicit ScreenCapture(int display = 1, double scale = 1.0);
  // Over any grabber: `factory` is called once per grabbing thread (tests, other sources);
  // `cursor`, when given, likewise makes each grabbing thread's pointer source.
  ScreenCapture(GrabberFactory factory, int display = 1, double scale = 1.0, CursorSourceFactory cursor = {});
  ~ScreenCapture();
  ScreenCapture(const ScreenCapture&) = delete;
  ScreenCapture& operator=(const ScreenCapture&) = delete;

  // A new frame of the display at the configured scale; refreshes monitor(). Throws the
  // grabber's failure (CaptureError or another std::exception).
  FramePtr grab();
  // The display's geometry in points as of the latest grab (or the construction).
  Monitor monitor() const;
  // The pointer as of the latest grab; nothing when it cannot be read.
  std::optional<CursorState> cursor() const;
  int display() const { return _display; }
  double scale() const { return _scale; }

 private:
  ScreenGrabber& _local();
  void _drop_local();
  Monitor _entry(ScreenGrabber& grabber) const;
  void _refresh_cursor();

  GrabberFactory _factory;
  int _display;
  double _scale;
  std::uint64_t _id;  // never reused: keys this object's slot in each thread's cache

  mutable std::mutex _monitor_lock;  // guards _monitor and _cursor
  Monitor _monitor;
  std::optional<CursorState> _cursor;
  CursorSourceFactory _cursor_factory;

  std::mutex _grabbers_lock;  // guards _grabbers; taken only when a thread has no slot yet
  std::map<std::thread::id, std::unique_ptr<ScreenGrabber>> _grabbers;
  // Each grabbing thread's pointer source; a thread whose factory gave none keeps a null entry.
  std::map<std::thread::id, std::unique_ptr<CursorSource>> _cursors;
};

// A grabbed image turned into a frame at `scale`: exactly 0.5 keeps every second row and
// column; exactly 1.0 copies the image as it is; any other scale resizes to
// max(1, trunc(w * scale)) x max(1, trunc(h * scale)) with a smoothing filter that
// averages every source pixel under an output pixel, all four bytes as channels.
FramePtr scale_image(const GrabbedImage& image, double scale);

// The rectangles in which `cur` differs from `prev` (nothing: the whole frame), as
// non-overlapping runs of dirty tiles merged downwards, top to bottom.
std::vector<Rect> dirty_rects(const Frame* prev, const Frame& cur, int tile = TILE);

}  // namespace veralume
