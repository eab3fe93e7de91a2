// The Windows pointer source through the real calls: where the pointer is and its picture.
#include "server/capture/cursor.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "win_window.h"

namespace veralume {
namespace {

TEST(WindowsPointer, PositionAndPictureOfTheArrow) {
  std::unique_ptr<CursorSource> source = make_cursor_source();
  ASSERT_TRUE(source);
  // A window of ours under the pointer, whose class cursor is the arrow.
  wine::TestWindow window(RECT{100, 100, 400, 300});
  ASSERT_TRUE(SetCursorPos(200, 150));
  wine::pump_for(std::chrono::milliseconds(300));
  std::optional<CursorState> state = source->query();
  if (!state) GTEST_SKIP() << "GetCursorInfo failed here";
  EXPECT_EQ(state->x, 200);
  EXPECT_EQ(state->y, 150);
  if (!state->image) GTEST_SKIP() << "GetCursorInfo reports no cursor showing here";
  const CursorImage& image = *state->image;
  EXPECT_GT(image.width, 0);
  EXPECT_GT(image.height, 0);
  EXPECT_EQ(image.bgra.size(), static_cast<std::size_t>(image.width) * image.height * 4);
  // An arrow has opaque pixels and transparent ones, and its hot spot inside the picture.
  int opaque = 0, clear = 0;
  for (std::size_t i = 3; i < image.bgra.size(); i += 4) (image.bgra[i] >= 128 ? opaque : clear) += 1;
  EXPECT_GT(opaque, 0);
  EXPECT_GT(clear, 0);
  EXPECT_LT(image.hot_x, image.width);
  EXPECT_LT(image.hot_y, image.height);
  // The same cursor again: the same picture, not a new one.
  std::optional<CursorState> again = source->query();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->image, state->image);
}

}  // namespace
}  // namespace veralume
