// The X11 grabber with its timing open to tests: the interval of the periodic full read, the
// clock it is measured by, and a switch that drops damage reports as a driver that misses
// them would. make_screen_grabber() is this with the defaults.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "server/capture/grabber.h"

namespace veralume::x11 {

struct GrabberTiming {
  // However quiet the damage reports, the whole area is read at least this often.
  std::chrono::steady_clock::duration full_read_interval = std::chrono::seconds(5);
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Damage reports are read and dropped: drawing shows only through the periodic read.
  bool drop_damage_reports = false;
};

std::unique_ptr<ScreenGrabber> make_grabber(GrabberTiming timing);

}  // namespace veralume::x11
