// Screen capture and change detection: BGRX frames of one display at a chosen scale,
// and the rectangles in which two frames differ.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <optional>

#include "server/capture/cursor.h"
#include "server/capture/frame.h"
#include "server/capture/grabber.h"
#include "server/capture/scale.h"

namespace veralume {

// Edge, in frame pixels, of the square tiles in which changes are detected.
inline constexpr int TILE = 64;

// The frame-rate cap a capture assumes when it is given none.
inline constexpr double DEFAULT_CAPTURE_FPS = 20.0;

// Makes one grabber; called once per thread that grabs.
using GrabberFactory = std::function<std::unique_ptr<ScreenGrabber>()>;

// The screen source: one display of the host at one scale. grab() may be called from
// any thread; every thread gets a grabber of its own, made on its first use. monitor()
// may be read on one thread while another grabs.
//
// Each frame carries its grabber's source number, a serial, and the source's change log
// (what the grabber reported about where its images changed), so that dirty_rects()
// compares only where a frame can differ from an earlier one.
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

  // A new frame of the display at the configured scale; refreshes monitor(). When the
  // grabber reports no change since this thread's previous grab of the same area, that
  // grab's frame itself (same pointer, same serial). Throws the grabber's failure
  // (CaptureError or another std::exception).
  FramePtr grab();
  // Lets go of the calling thread's grabber and what it keeps (its last image, its last frame);
  // the thread's next grab makes a new one.
  void release_grabber() { _drop_local(); }
  // The display's geometry in points as of the latest grab (or the construction).
  Monitor monitor() const;
  // The pointer as of the latest grab; nothing when it cannot be read.
  std::optional<CursorState> cursor() const;
  int display() const { return _display; }
  double scale() const { return _scale; }
  // The frame-rate cap handed to the grabbers (ScreenGrabber::set_frame_rate), each on its
  // own thread at its next grab; DEFAULT_CAPTURE_FPS until set. Below 1: 1.
  void set_frame_rate(double fps);
  double fps() const { return _fps.load(); }

  // A change log keeps at most this many grabs that changed something, and at most this
  // many rectangles; older changes are forgotten (frames before them compare whole).
  static constexpr std::size_t MAX_LOGGED_GRABS = 64;
  static constexpr std::size_t MAX_LOGGED_RECTS = 4096;
  // Frames kept for their memory once newer ones replaced them.
  static constexpr std::size_t MAX_RETIRED_FRAMES = 2;

  // One thread's grabber and what it told about its grabs.
  struct Slot {
    std::unique_ptr<ScreenGrabber> grabber;
    std::uint64_t source = 0;  // unique among all slots of the process
    std::uint64_t serial = 0;  // of the latest frame
    std::optional<Monitor> area;  // of the latest grab
    std::shared_ptr<const ChangeLog> log;
    FramePtr last;  // the latest frame, handed out again while the grabber sees no change
    // The frames before it, newest last: the memory of one nobody else holds any more serves
    // the next frame, which then needs only the pixels changed since.
    std::vector<FramePtr> retired;
    double fps = 0;  // the frame-rate cap the grabber was last given
  };

 private:
  Slot& _local();
  void _drop_local();
  Monitor _entry(ScreenGrabber& grabber) const;
  void _refresh_cursor();
  std::shared_ptr<Frame> _reuse_retired(Slot& slot, const GrabbedImage& image, const Monitor& monitor);

  GrabberFactory _factory;
  int _display;
  double _scale;
  std::atomic<double> _fps{DEFAULT_CAPTURE_FPS};
  std::uint64_t _id;  // never reused: keys this object's slot in each thread's cache

  mutable std::mutex _monitor_lock;  // guards _monitor and _cursor
  Monitor _monitor;
  std::optional<CursorState> _cursor;
  CursorSourceFactory _cursor_factory;

  std::mutex _grabbers_lock;  // guards _grabbers; taken only when a thread has no slot yet
  std::map<std::thread::id, std::unique_ptr<Slot>> _grabbers;
  // Each grabbing thread's pointer source; a thread whose factory gave none keeps a null entry.
  std::map<std::thread::id, std::unique_ptr<CursorSource>> _cursors;
};

// A grabber's changed rectangles (image pixels) as frame pixels at `scale`, widened by
// what the scaling filter spreads a pixel over and clipped to the frame.
std::vector<Rect> scale_changes(const std::vector<Rect>& rects, double scale, int frame_width, int frame_height);

// A new number for Frame::source, never handed out before (for anything that keeps a change
// log of its own frames).
std::uint64_t new_change_source();

// Rectangles that hold every pixel in which `cur` differs from the earlier `prev`, when the
// capture source of both knows them (nothing otherwise).
std::optional<std::vector<Rect>> known_changes(const Frame& prev, const Frame& cur);

// The rectangles in which `cur` differs from `prev` (nothing: the whole frame), as
// non-overlapping runs of dirty tiles merged downwards, top to bottom. When the changes
// from `prev` to `cur` are known (known_changes), only the tiles under them are compared;
// the result is the same as comparing everything.
std::vector<Rect> dirty_rects(const Frame* prev, const Frame& cur, int tile = TILE);

// A merge that adds at most this many unchanged pixels costs less than a rectangle more.
inline constexpr int REFINE_SLACK = 256;
// Unchanged rows between changed ones that stay in one band whatever the width: the space
// between lines of text, which compresses to almost nothing, costs less than cutting there.
inline constexpr int REFINE_GAP_ROWS = 6;

// The changed rectangles made fine, so that a change costs about its own pixels: each of
// `rects` (non-overlapping, where `cur` may differ from the same-sized `prev`) is first cut
// into bands of the rows in which the frames differ (as 32-bit words), unchanged rows kept
// between two bands while there are at most REFINE_GAP_ROWS of them or they add at most
// REFINE_SLACK pixels; each band is looked at in
// cells of `cell` x `cell` pixels from its top left corner; each cell gives the smallest
// rectangle holding every differing pixel there, and neighbouring ones are joined (across a
// row of cells, then down to the row below) when the joined rectangle holds at most
// REFINE_SLACK pixels more than the two apart and meets no other. The result covers every
// differing pixel of `rects`, its rectangles do not overlap, and a rectangle of `rects` with
// no difference gives none.
std::vector<Rect> refine_changes(const Frame& prev, const Frame& cur, std::span<const Rect> rects, int cell = TILE);

}  // namespace veralume
