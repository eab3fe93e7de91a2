// The injector contract: RFB key and pointer events become host input events.
// Every platform variant implements it; all calls come from the server thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/rfb.h"

namespace veralume {

class InputInjector {
 public:
  virtual ~InputInjector() = default;
  // An X11 keysym pressed (down) or released. Keys that cannot be translated are dropped.
  virtual void key(std::uint32_t keysym, bool down) = 0;
  // A key given by its position: `qnum` is the key's XT scan code (E0 keys as 0x80 | code),
  // `keysym` what the viewer's layout made of it (0 when it has nothing). The host key at that
  // position goes down or up, so that the host's own layout decides the character (dead keys
  // and AltGr included). A key the injector has no position for goes by its keysym; the caller
  // passes the press's keysym again with the release. This default has no positions at all.
  virtual void key_code(std::uint32_t qnum, std::uint32_t keysym, bool down) {
    (void)qnum;
    if (keysym != 0) key(keysym, down);
  }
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

// The keys a viewer holds by scan code, with the rules viewers expect of a server: a press
// of a held code is an auto-repeat, only the first release acts, the release acts with the
// keysym of the press, and code 0 is no key.
class HeldKeyCodes {
 public:
  // The keysym to act with for one event, or nothing when the event is to be ignored.
  std::optional<std::uint32_t> event(std::uint32_t qnum, std::uint32_t keysym, bool down) {
    if (qnum == 0) return std::nullopt;
    auto it = _held.begin();
    while (it != _held.end() && it->first != qnum) ++it;
    if (down) {
      if (it != _held.end()) return it->second;  // auto-repeat
      _held.emplace_back(qnum, keysym);
      return keysym;
    }
    if (it == _held.end()) return std::nullopt;  // a release without a press
    const std::uint32_t pressed = it->second;
    _held.erase(it);
    return pressed;
  }

 private:
  std::vector<std::pair<std::uint32_t, std::uint32_t>> _held;  // qnum, keysym of the press
};

// The host's injector (defined by the platform layer chosen at build time).
std::unique_ptr<InputInjector> make_input_injector(bool swap_ctrl_cmd);

}  // namespace veralume
