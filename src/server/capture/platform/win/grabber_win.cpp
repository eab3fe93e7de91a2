// The Windows screen grabber: the desktop duplication of the display with its changed
// regions (duplication.h), over GDI where duplication is not to be had. The GDI grabber:
// monitors from EnumDisplayMonitors, each grab a BitBlt of the screen into a top-down 32-bit
// DIB section (B, G, R, X in memory) that is kept while the grab size stays the same.
#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "server/capture/duplication.h"
#include "server/capture/grabber.h"

namespace veralume::win {

namespace {

BOOL CALLBACK collect_monitor(HMONITOR, HDC, LPRECT rect, LPARAM data) {
  auto* list = reinterpret_cast<std::vector<Monitor>*>(data);
  list->push_back({static_cast<int>(rect->left), static_cast<int>(rect->top),
                   static_cast<int>(rect->right - rect->left), static_cast<int>(rect->bottom - rect->top)});
  return TRUE;
}

std::string last_error_text(const char* what) {
  return std::string(what) + " failed (Windows error " + std::to_string(GetLastError()) + ")";
}

class GdiGrabber final : public ScreenGrabber {
 public:
  GdiGrabber() = default;
  ~GdiGrabber() override { _release(); }
  GdiGrabber(const GdiGrabber&) = delete;
  GdiGrabber& operator=(const GdiGrabber&) = delete;

  std::vector<Monitor> monitors() override {
    std::vector<Monitor> displays;
    if (!EnumDisplayMonitors(nullptr, nullptr, collect_monitor, reinterpret_cast<LPARAM>(&displays)))
      throw CaptureError(last_error_text("EnumDisplayMonitors"));
    // The primary display (the one at the origin) comes first.
    std::stable_partition(displays.begin(), displays.end(),
                          [](const Monitor& m) { return m.left == 0 && m.top == 0; });
    if (displays.empty()) throw CaptureError("no display is attached");
    prepend_bounding_box(displays);
    return displays;
  }

  GrabbedImage grab(const Monitor& area) override {
    if (area.width <= 0 || area.height <= 0) throw CaptureError("the area to capture is empty");
    if (!_bitmap || area.width != _width || area.height != _height) _allocate(area.width, area.height);
    HDC screen = GetDC(nullptr);
    if (!screen) throw CaptureError(last_error_text("GetDC"));
    const BOOL copied = BitBlt(_memory, 0, 0, area.width, area.height, screen, area.left, area.top,
                               SRCCOPY | CAPTUREBLT);
    ReleaseDC(nullptr, screen);
    if (!copied) throw CaptureError(last_error_text("BitBlt of the screen"));
    GdiFlush();
    return {static_cast<const std::uint8_t*>(_bits), _width, _height, static_cast<std::size_t>(_width) * 4};
  }

 private:
  void _allocate(int width, int height) {
    _release();
    HDC screen = GetDC(nullptr);
    if (!screen) throw CaptureError(last_error_text("GetDC"));
    _memory = CreateCompatibleDC(screen);
    ReleaseDC(nullptr, screen);
    if (!_memory) throw CaptureError(last_error_text("CreateCompatibleDC"));
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top-down rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    _bitmap = CreateDIBSection(_memory, &info, DIB_RGB_COLORS, &_bits, nullptr, 0);
    if (!_bitmap || !_bits) {
      const std::string text = last_error_text("CreateDIBSection");
      _release();
      throw CaptureError(text);
    }
    _previous = SelectObject(_memory, _bitmap);
    _width = width;
    _height = height;
  }

  void _release() {
    if (_memory && _previous) SelectObject(_memory, _previous);
    if (_bitmap) DeleteObject(_bitmap);
    if (_memory) DeleteDC(_memory);
    _memory = nullptr;
    _bitmap = nullptr;
    _previous = nullptr;
    _bits = nullptr;
    _width = _height = 0;
  }

  HDC _memory = nullptr;
  HBITMAP _bitmap = nullptr;
  HGDIOBJ _previous = nullptr;
  void* _bits = nullptr;
  int _width = 0;
  int _height = 0;
};

}  // namespace

}  // namespace veralume::win

namespace veralume {

std::unique_ptr<ScreenGrabber> make_screen_grabber() {
  return std::make_unique<win::DuplicationGrabber>(win::make_duplication_shim(), std::make_unique<win::GdiGrabber>());
}

}  // namespace veralume
