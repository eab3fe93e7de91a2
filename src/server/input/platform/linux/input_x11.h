// X11 input injection through XTest over xcb.
#pragma once

#include <memory>
#include <string>

#include "server/input/input.h"

namespace veralume::x11 {

// An injector with its own connection to `display` (empty: $DISPLAY), opened on first use.
// When the display cannot be opened every event is dropped and one warning is logged.
// With `swap_ctrl_cmd`, the viewer's Control and Super keys are exchanged.
std::unique_ptr<veralume::InputInjector> make_injector(const std::string& display = {},
                                                       bool swap_ctrl_cmd = false);

}  // namespace veralume::x11
