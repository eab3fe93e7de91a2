// What a recording window on the served display received, for the viewers' input checks.
#pragma once

#include <string>
#include <vector>

#include "input_e2e/x_recorder.h"

namespace veralume::testing {

// True once the pointer moved to (x, y) and button 1 was released there after.
inline bool clicked_at(const std::vector<XInputEvent>& events, int x, int y) {
  bool there = false;
  for (auto& e : events) {
    if (e.kind == XInputEvent::motion) there = e.x == x && e.y == y;
    if (there && e.kind == XInputEvent::button_release && e.button == 1 && e.x == x && e.y == y) return true;
  }
  return false;
}

// The pointer events received, as "move x,y", "press b@x,y", "release b@x,y" (for messages).
inline std::string describe_pointer(const std::vector<XInputEvent>& events) {
  std::string out;
  for (auto& e : events) {
    const char* what = e.kind == XInputEvent::motion           ? "move"
                       : e.kind == XInputEvent::button_press   ? "press"
                       : e.kind == XInputEvent::button_release ? "release"
                                                               : nullptr;
    if (!what) continue;
    out += std::string(what) + (e.kind == XInputEvent::motion ? "" : " " + std::to_string(e.button) + "@") +
           (e.kind == XInputEvent::motion ? " " : "") + std::to_string(e.x) + "," + std::to_string(e.y) + "; ";
  }
  return out.empty() ? "nothing" : out;
}

}  // namespace veralume::testing
