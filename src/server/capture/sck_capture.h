// The macOS screen grabber over ScreenCaptureKit: one stream per captured display, in
// B, G, R, A at the display's pixel size and paced to the frame-rate cap; each grab hands
// out the latest frame the system delivered (no copy for one display) with the rectangles
// the system reported as changed. The whole desktop (display 0) is composed from the
// displays' frames. The logic is portable; the OS is reached only through SckShim.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/capture/grabber.h"
#include "server/capture/sck_shim.h"

namespace veralume::mac {

// Frames the system may queue for one stream: the grabber holds at most two (the latest
// and the one handed out), which leaves the system room to draw.
inline constexpr int STREAM_QUEUE_DEPTH = 5;

// The stream configuration of `display` at a frame-rate cap of `fps`.
StreamSettings stream_settings(const DisplayInfo& display, double fps);

// The active displays as the grabber lists them: the main display first, the others in the
// system's order.
std::vector<DisplayInfo> ordered_displays(std::vector<DisplayInfo> displays);

class StreamGrabber final : public ScreenGrabber {
 public:
  // `first_frame` bounds the wait for a new stream's first frame.
  explicit StreamGrabber(std::shared_ptr<SckShim> shim,
                         std::chrono::milliseconds first_frame = std::chrono::milliseconds(3000));
  ~StreamGrabber() override;

  std::vector<Monitor> monitors() override;
  GrabbedImage grab(const Monitor& area) override;
  void set_frame_rate(double fps) override;

  // Displays with a running stream (tests).
  std::vector<std::uint32_t> streaming() const;

 private:
  struct Feed;
  struct Taken {
    StreamFrame frame;
    std::optional<std::vector<Rect>> changed;  // since the previous take
  };

  Feed& _feed(const DisplayInfo& display);
  Taken _take(Feed& feed, const DisplayInfo& display);
  GrabbedImage _compose(const Monitor& area, const std::vector<DisplayInfo>& covered);
  std::string _name(const DisplayInfo& display) const;

  std::shared_ptr<SckShim> _shim;
  std::chrono::milliseconds _first_frame;
  double _fps = 20.0;
  std::vector<DisplayInfo> _displays;  // as of the latest monitors()
  std::map<std::uint32_t, std::unique_ptr<Feed>> _feeds;
  std::vector<std::shared_ptr<const void>> _handed;  // buffers of the latest grab

  // The composed desktop: its pixels, and the layout it was composed with.
  std::vector<std::uint8_t> _canvas;
  std::vector<std::pair<DisplayInfo, Rect>> _layout;
  std::vector<std::uint64_t> _layout_takes;  // each display's take count after it
};

}  // namespace veralume::mac
