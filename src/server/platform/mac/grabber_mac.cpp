// The macOS screen grabber over CoreGraphics: displays from CGGetActiveDisplayList (the
// main display first), bounds in global points from CGDisplayBounds, pixels from
// CGDisplayCreateImage (CGWindowListCreateImage for an area that is not one display).
// Images already laid out as 32-bit little-endian B, G, R, A are used as the system
// delivers them; any other layout is drawn into a B, G, R, X bitmap of our own.
#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/grabber.h"

namespace veralume::mac {

namespace {

class QuartzGrabber final : public ScreenGrabber {
 public:
  QuartzGrabber() = default;
  ~QuartzGrabber() override { _release(); }
  QuartzGrabber(const QuartzGrabber&) = delete;
  QuartzGrabber& operator=(const QuartzGrabber&) = delete;

  std::vector<Monitor> monitors() override {
    uint32_t count = 0;
    if (CGGetActiveDisplayList(0, nullptr, &count) != kCGErrorSuccess)
      throw CaptureError("CGGetActiveDisplayList failed");
    std::vector<CGDirectDisplayID> ids(count);
    if (count > 0 && CGGetActiveDisplayList(count, ids.data(), &count) != kCGErrorSuccess)
      throw CaptureError("CGGetActiveDisplayList failed");
    ids.resize(count);
    if (ids.empty()) throw CaptureError("no display is active");

    _ids = ids;
    std::vector<Monitor> displays;
    CGRect all = CGRectNull;
    for (CGDirectDisplayID id : ids) {
      const CGRect bounds = CGDisplayBounds(id);
      all = CGRectUnion(all, bounds);
      displays.push_back(_monitor(bounds));
    }
    displays.insert(displays.begin(), _monitor(all));
    _bounds = displays;
    return displays;
  }

  GrabbedImage grab(const Monitor& area) override {
    // Without the Screen Recording permission the system hands out images of the desktop
    // background only: report that instead of showing a wrong picture.
    if (!CGPreflightScreenCaptureAccess())
      throw CaptureError("Screen Recording permission has not been granted to Veralume");
    _release();
    CGImageRef image = nullptr;
    for (std::size_t i = 1; i < _bounds.size() && i - 1 < _ids.size(); ++i)
      if (_bounds[i] == area) image = CGDisplayCreateImage(_ids[i - 1]);
    if (!image) {
      const CGRect rect = CGRectMake(area.left, area.top, area.width, area.height);
      image = CGWindowListCreateImage(rect, kCGWindowListOptionOnScreenOnly, kCGNullWindowID,
                                      kCGWindowImageDefault);
    }
    if (!image) throw CaptureError("the display image could not be created");
    std::unique_ptr<CGImage, decltype(&CGImageRelease)> owned(image, CGImageRelease);

    const int width = static_cast<int>(CGImageGetWidth(image));
    const int height = static_cast<int>(CGImageGetHeight(image));
    if (width <= 0 || height <= 0) throw CaptureError("the display image is empty");

    const CGBitmapInfo info = CGImageGetBitmapInfo(image);
    const CGImageAlphaInfo alpha = CGImageGetAlphaInfo(image);
    const bool bgra = CGImageGetBitsPerPixel(image) == 32 && CGImageGetBitsPerComponent(image) == 8 &&
                      (info & kCGBitmapByteOrderMask) == kCGBitmapByteOrder32Little &&
                      (alpha == kCGImageAlphaPremultipliedFirst || alpha == kCGImageAlphaNoneSkipFirst ||
                       alpha == kCGImageAlphaFirst);
    if (bgra) {
      _data = CGDataProviderCopyData(CGImageGetDataProvider(image));
      if (!_data) throw CaptureError("the display image has no pixel data");
      const std::size_t pitch = CGImageGetBytesPerRow(image);
      if (static_cast<std::size_t>(CFDataGetLength(_data)) < pitch * (height - 1) + std::size_t(width) * 4)
        throw CaptureError("the display image is shorter than its size");
      return {CFDataGetBytePtr(_data), width, height, pitch};
    }

    // Any other layout: let CoreGraphics draw it into our B, G, R, X buffer.
    _pixels.assign(static_cast<std::size_t>(width) * height * 4, 0);
    CGColorSpaceRef space = CGColorSpaceCreateDeviceRGB();
    CGContextRef context =
        CGBitmapContextCreate(_pixels.data(), width, height, 8, static_cast<std::size_t>(width) * 4, space,
                              static_cast<uint32_t>(kCGImageAlphaNoneSkipFirst) |
                                  static_cast<uint32_t>(kCGBitmapByteOrder32Little));
    CGColorSpaceRelease(space);
    if (!context) throw CaptureError("a bitmap context for the display image could not be created");
    CGContextDrawImage(context, CGRectMake(0, 0, width, height), image);
    CGContextRelease(context);
    return {_pixels.data(), width, height, static_cast<std::size_t>(width) * 4};
  }

 private:
  static Monitor _monitor(CGRect r) {
    return {static_cast<int>(r.origin.x), static_cast<int>(r.origin.y), static_cast<int>(r.size.width),
            static_cast<int>(r.size.height)};
  }

  void _release() {
    if (_data) CFRelease(_data);
    _data = nullptr;
  }

  std::vector<CGDirectDisplayID> _ids;
  std::vector<Monitor> _bounds;
  CFDataRef _data = nullptr;  // pixels of the last grab when used as delivered
  std::vector<std::uint8_t> _pixels;  // pixels of the last grab when drawn
};

}  // namespace

}  // namespace veralume::mac

namespace veralume {

std::unique_ptr<ScreenGrabber> make_screen_grabber() { return std::make_unique<mac::QuartzGrabber>(); }

}  // namespace veralume
