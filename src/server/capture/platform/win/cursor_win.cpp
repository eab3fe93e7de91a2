// The Windows pointer: GetCursorInfo for where it is and which cursor shows; the picture is
// drawn once per cursor handle onto black and onto white, which gives its colours and its
// transparency for every kind of cursor (colour with alpha, masked, monochrome).
#include "server/capture/cursor.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace veralume {

namespace {

// One 32-bit top-down DIB section of w x h pixels in a memory DC, filled with `fill`.
struct Canvas {
  HDC dc = nullptr;
  HBITMAP bitmap = nullptr;
  HGDIOBJ old = nullptr;
  std::uint32_t* pixels = nullptr;

  Canvas(HDC screen, int w, int h, std::uint32_t fill) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    dc = CreateCompatibleDC(screen);
    bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!dc || !bitmap || !bits) return;
    old = SelectObject(dc, bitmap);
    pixels = static_cast<std::uint32_t*>(bits);
    std::fill(pixels, pixels + static_cast<std::size_t>(w) * h, fill);
  }
  ~Canvas() {
    if (old) SelectObject(dc, old);
    if (bitmap) DeleteObject(bitmap);
    if (dc) DeleteDC(dc);
  }
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;
};

class WinCursorSource final : public CursorSource {
 public:
  std::optional<CursorState> query() override {
    CURSORINFO info{};
    info.cbSize = sizeof info;
    if (!GetCursorInfo(&info)) return std::nullopt;
    CursorState state;
    state.x = info.ptScreenPos.x;
    state.y = info.ptScreenPos.y;
    if (!(info.flags & CURSOR_SHOWING) || !info.hCursor) return state;  // hidden
    if (info.hCursor != _handle) {
      if (CursorImagePtr image = _picture(info.hCursor)) {
        _image = std::move(image);
        _handle = info.hCursor;
      }
    }
    state.image = _image;
    return state;
  }

 private:
  CursorImagePtr _picture(HCURSOR cursor) {
    ICONINFO icon{};
    if (!GetIconInfo(cursor, &icon)) return nullptr;
    BITMAP bm{};
    const bool got = GetObject(icon.hbmColor ? icon.hbmColor : icon.hbmMask, sizeof bm, &bm) != 0;
    const int w = bm.bmWidth;
    // A monochrome cursor's mask holds the AND half above the XOR half.
    const int h = icon.hbmColor ? bm.bmHeight : bm.bmHeight / 2;
    const int hot_x = static_cast<int>(icon.xHotspot), hot_y = static_cast<int>(icon.yHotspot);
    if (icon.hbmColor) DeleteObject(icon.hbmColor);
    if (icon.hbmMask) DeleteObject(icon.hbmMask);
    if (!got || w <= 0 || h <= 0 || w > 256 || h > 256) return nullptr;

    HDC screen = GetDC(nullptr);
    Canvas black(screen, w, h, 0xFF000000u), white(screen, w, h, 0xFFFFFFFFu);
    ReleaseDC(nullptr, screen);
    if (!black.pixels || !white.pixels) return nullptr;
    if (!DrawIconEx(black.dc, 0, 0, cursor, w, h, 0, nullptr, DI_NORMAL) ||
        !DrawIconEx(white.dc, 0, 0, cursor, w, h, 0, nullptr, DI_NORMAL))
      return nullptr;
    GdiFlush();
    // Over black a pixel shows its colour times its opacity; over white that plus the
    // background's share: the difference is the transparency.
    std::vector<std::uint32_t> argb(static_cast<std::size_t>(w) * h);
    for (std::size_t i = 0; i < argb.size(); ++i) {
      const std::uint32_t b = black.pixels[i] & 0xFFFFFF, o = white.pixels[i] & 0xFFFFFF;
      const int through = std::clamp(static_cast<int>((o >> 8) & 0xFF) - static_cast<int>((b >> 8) & 0xFF), 0, 255);
      const std::uint32_t alpha = static_cast<std::uint32_t>(255 - through);
      argb[i] = (alpha << 24) | (alpha == 0 ? 0 : b);
    }
    return cursor_from_premultiplied_argb(argb.data(), w, h, hot_x, hot_y, ++_serial);
  }

  HCURSOR _handle = nullptr;
  CursorImagePtr _image;
  std::uint64_t _serial = 0;
};

}  // namespace

std::unique_ptr<CursorSource> make_cursor_source() { return std::make_unique<WinCursorSource>(); }

}  // namespace veralume
