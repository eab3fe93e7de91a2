// The few ScreenCaptureKit and CoreGraphics services the macOS screen grabber uses, behind
// an interface of our own so that the grabber's logic is built and tested on every
// platform. The real layer lives in platform/mac; tests use a recording fake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/capture/frame.h"

namespace veralume::mac {

// One active display: CGDirectDisplayID, CGDisplayBounds (global points), the pixel size
// of its current mode (CGDisplayModeGetPixelWidth/Height) and whether it is CGMainDisplayID.
struct DisplayInfo {
  std::uint32_t id = 0;
  Monitor bounds;
  int pixel_width = 0;
  int pixel_height = 0;
  bool main = false;
  friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

// The SCStreamConfiguration of one display's stream. The pixel format is always
// kCVPixelFormatType_32BGRA in the sRGB colour space (kCGColorSpaceSRGB), which viewers assume.
struct StreamSettings {
  int width = 0;   // output pixels
  int height = 0;
  double min_frame_interval = 0;  // seconds (minimumFrameInterval)
  int queue_depth = 0;            // frames the system may hold for us (queueDepth)
  bool shows_cursor = false;
  friend bool operator==(const StreamSettings&, const StreamSettings&) = default;
};

// SCFrameStatus of a delivered sample.
enum class FrameStatus { Complete, Idle, Blank, Suspended, Started, Stopped };

// One delivered sample. For a complete frame: `height` rows of `width` B, G, R, A pixels,
// `pitch` bytes apart, valid for as long as `hold` lives (the locked pixel buffer); no
// pixels when the picture could not be read.
struct StreamFrame {
  FrameStatus status = FrameStatus::Complete;
  const std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  std::size_t pitch = 0;
  // SCStreamFrameInfoDirtyRects in frame pixels: where this frame differs from the one
  // before it. Absent when the system gave none.
  std::optional<std::vector<Rect>> dirty;
  std::shared_ptr<const void> hold;
};

// Receives a stream's samples and its end, on a queue of the system's.
class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  virtual void frame(StreamFrame frame) = 0;
  // The stream stopped for good (stream:didStopWithError:, a failed start): `reason` is
  // the system's text.
  virtual void stopped(const std::string& reason) = 0;
};

// A running SCStream; destroying it stops the capture.
class Stream {
 public:
  virtual ~Stream() = default;
  // updateConfiguration:completionHandler: (a failure reaches the handler as stopped()).
  virtual void reconfigure(const StreamSettings& settings) = 0;
};

class SckShim {
 public:
  virtual ~SckShim() = default;
  // CGPreflightScreenCaptureAccess. It asks nothing of the user: only start() (through
  // SCShareableContent) makes the system show its Screen Recording prompt.
  virtual bool capture_allowed() = 0;
  // The active displays in CGGetActiveDisplayList order. Throws CaptureError.
  virtual std::vector<DisplayInfo> displays() = 0;
  // Finds the display among SCShareableContent's displays and starts an SCStream on it
  // (SCContentFilter of the display without excluded windows, screen output to `handler`).
  // Throws CaptureError when the content cannot be read or the display is not in it; a
  // start that fails later reaches the handler as stopped().
  virtual std::unique_ptr<Stream> start(std::uint32_t display, const StreamSettings& settings,
                                        std::shared_ptr<StreamHandler> handler) = 0;
};

// The host's ScreenCaptureKit services (defined only in the macOS layer).
std::shared_ptr<SckShim> make_sck_shim();

}  // namespace veralume::mac
