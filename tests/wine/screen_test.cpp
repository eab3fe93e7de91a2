// The GDI grabber through the real screen: a window of this program painted with known
// colours at a known place is captured pixel for pixel, and the monitors are the screen's.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "server/capture/grabber.h"
#include "win_window.h"

namespace veralume {

void PrintTo(const Monitor& m, std::ostream* os) {
  *os << m.width << "x" << m.height << "+" << m.left << "+" << m.top;
}

namespace {

using wine::TestWindow;

// The window: red left half, blue right half, a green 10x10 square at (20, 30).
constexpr RECT AREA{200, 150, 360, 250};
constexpr COLORREF RED = RGB(255, 0, 0), BLUE = RGB(0, 0, 255), GREEN = RGB(0, 255, 0);

void paint(HDC dc, RECT client) {
  auto fill = [dc](RECT r, COLORREF colour) {
    HBRUSH brush = CreateSolidBrush(colour);
    FillRect(dc, &r, brush);
    DeleteObject(brush);
  };
  const LONG mid = client.right / 2;
  fill({0, 0, mid, client.bottom}, RED);
  fill({mid, 0, client.right, client.bottom}, BLUE);
  fill({20, 30, 30, 40}, GREEN);
}

// The pixel at (x, y) of a grab, as a COLORREF (the grab holds B, G, R, X bytes).
COLORREF pixel(const GrabbedImage& image, int x, int y) {
  const std::uint8_t* p = image.data + static_cast<std::size_t>(y) * image.pitch + static_cast<std::size_t>(x) * 4;
  return RGB(p[2], p[1], p[0]);
}

TEST(WindowsScreen, MonitorsAreTheScreenWithItsBoundingBoxFirst) {
  auto grabber = make_screen_grabber();
  const auto monitors = grabber->monitors();
  const Monitor screen{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[0], screen);
  EXPECT_EQ(monitors[1], screen);
  // The X screen the test runs on.
  if (const char* size = std::getenv("VERALUME_SCREEN")) {
    int width = 0, height = 0;
    ASSERT_EQ(std::sscanf(size, "%dx%d", &width, &height), 2);
    EXPECT_EQ(screen.width, width);
    EXPECT_EQ(screen.height, height);
  }
}

TEST(WindowsScreen, GrabsAPaintedWindowPixelForPixel) {
  TestWindow window(AREA, paint);
  ASSERT_TRUE(window.ok());
  auto grabber = make_screen_grabber();
  const Monitor screen = grabber->monitors()[1];

  // The whole screen: the window where it was put.
  GrabbedImage full = grabber->grab(screen);
  ASSERT_EQ(full.width, screen.width);
  ASSERT_EQ(full.height, screen.height);
  EXPECT_EQ(full.pitch, static_cast<std::size_t>(screen.width) * 4);
  EXPECT_EQ(pixel(full, AREA.left, AREA.top), RED);
  EXPECT_EQ(pixel(full, AREA.left + 79, AREA.bottom - 1), RED);
  EXPECT_EQ(pixel(full, AREA.left + 80, AREA.top), BLUE);
  EXPECT_EQ(pixel(full, AREA.right - 1, AREA.bottom - 1), BLUE);
  EXPECT_EQ(pixel(full, AREA.left + 20, AREA.top + 30), GREEN);
  EXPECT_EQ(pixel(full, AREA.left + 29, AREA.top + 39), GREEN);
  EXPECT_NE(pixel(full, AREA.left + 30, AREA.top + 40), GREEN);
  EXPECT_NE(pixel(full, AREA.left - 1, AREA.top), RED);
  EXPECT_NE(pixel(full, AREA.left, AREA.top - 1), RED);

  // Just the window: another size, so a new bitmap, and the area's corner is (0, 0).
  const Monitor area{AREA.left, AREA.top, AREA.right - AREA.left, AREA.bottom - AREA.top};
  GrabbedImage part = grabber->grab(area);
  ASSERT_EQ(part.width, area.width);
  ASSERT_EQ(part.height, area.height);
  EXPECT_EQ(part.pitch, static_cast<std::size_t>(area.width) * 4);
  for (int y = 0; y < area.height; ++y) {
    for (int x = 0; x < area.width; ++x) {
      const bool green = x >= 20 && x < 30 && y >= 30 && y < 40;
      const COLORREF expected = green ? GREEN : x < area.width / 2 ? RED : BLUE;
      ASSERT_EQ(pixel(part, x, y), expected) << "at " << x << "," << y;
    }
  }

  // A changed window is seen by the next grab of the same size.
  HDC dc = GetDC(window.hwnd());
  RECT corner{0, 0, 5, 5};
  FillRect(dc, &corner, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
  ReleaseDC(window.hwnd(), dc);
  GdiFlush();
  wine::pump_for(std::chrono::milliseconds(200));
  part = grabber->grab(area);
  EXPECT_EQ(pixel(part, 0, 0), RGB(0, 0, 0));
  EXPECT_EQ(pixel(part, 5, 5), RED);
}

TEST(WindowsScreen, AnEmptyAreaIsAnError) {
  auto grabber = make_screen_grabber();
  EXPECT_THROW(grabber->grab(Monitor{0, 0, 0, 10}), CaptureError);
  EXPECT_THROW(grabber->grab(Monitor{0, 0, 10, -1}), CaptureError);
}

}  // namespace
}  // namespace veralume
