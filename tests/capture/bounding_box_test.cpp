// The monitor list's first entry: the bounding box of all displays, put in front of them.
#include <gtest/gtest.h>

#include <vector>

#include "server/capture/grabber.h"

using namespace veralume;

TEST(BoundingBox, CoversEveryDisplayAndComesFirst) {
  struct Case {
    const char* name;
    std::vector<Monitor> displays;
    Monitor all;
  };
  const std::vector<Case> cases = {
      {"one display", {{0, 0, 1920, 1080}}, {0, 0, 1920, 1080}},
      {"side by side, different heights", {{0, 0, 1920, 1080}, {1920, 0, 1280, 1440}}, {0, 0, 3200, 1440}},
      // A display left of and above the primary one: the box starts at negative coordinates.
      {"left of and above the primary", {{0, 0, 1920, 1080}, {-1280, -200, 1280, 1024}}, {-1280, -200, 3200, 1280}},
      {"one inside another", {{0, 0, 2560, 1440}, {100, 100, 800, 600}}, {0, 0, 2560, 1440}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Monitor> list = c.displays;
    prepend_bounding_box(list);
    ASSERT_EQ(list.size(), c.displays.size() + 1);
    EXPECT_EQ(list.front(), c.all);
    EXPECT_EQ(std::vector<Monitor>(list.begin() + 1, list.end()), c.displays);
  }
}
