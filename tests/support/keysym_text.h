// Key presses back into text, the way the tests' X clients read what was typed.
#pragma once

#include <cstdint>
#include <optional>

#include "common/rfb.h"

namespace veralume::testing {

// The character a keysym types (nothing for function and modifier keys): Latin-1 keysyms are
// their own character, 0x01000000 + c is U+c, EuroSign is U+20AC.
inline std::optional<char32_t> keysym_char(std::uint32_t keysym) {
  if (keysym == 0x20AC) return U'\u20AC';  // EuroSign
  return rfb::keysym_to_char(keysym);
}

}  // namespace veralume::testing
