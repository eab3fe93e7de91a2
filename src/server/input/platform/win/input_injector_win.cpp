// The host's injector on Windows.
#include <memory>

#include "server/input/input.h"
#include "server/input/input_win.h"
#include "server/input/win32_input_shim.h"

namespace veralume {

std::unique_ptr<InputInjector> make_input_injector(bool swap_ctrl_cmd) {
  return std::make_unique<win::InputInjector>(win::make_win32_input_shim(), swap_ctrl_cmd);
}

}  // namespace veralume
