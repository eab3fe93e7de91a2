// The injector contract: RFB key and pointer events become host input events.
// Every platform variant implements it; all calls come from the server thread.
#pragma once

#include <cstdint>
#include <memory>

#include "common/rfb.h"

namespace veralume {

class InputInjector {
 public:
  virtual ~InputInjector() = default;
  // An X11 keysym pressed (down) or released. Keys that cannot be translated are dropped.
  virtual void key(std::uint32_t keysym, bool down) = 0;
  // The 8-bit RFB button mask at (x, y) in global screen points.
  virtual void pointer(std::uint8_t mask, double x, double y) = 0;
  // Releases every key recorded as held and, when buttons are down, sends an empty
  // mask at the last position.
  virtual void release_all() = 0;
};

// The keysym with Control and Super exchanged, left for left and right for right: what an
// injector does to every key when it swaps Ctrl and Cmd.
inline std::uint32_t ctrl_cmd_swapped(std::uint32_t keysym) {
  switch (keysym) {
    case rfb::XK_Control_L: return rfb::XK_Super_L;
    case rfb::XK_Super_L: return rfb::XK_Control_L;
    case rfb::XK_Control_R: return rfb::XK_Super_R;
    case rfb::XK_Super_R: return rfb::XK_Control_R;
    default: return keysym;
  }
}

// The host's injector (defined by the platform layer chosen at build time).
std::unique_ptr<InputInjector> make_input_injector(bool swap_ctrl_cmd);

}  // namespace veralume
