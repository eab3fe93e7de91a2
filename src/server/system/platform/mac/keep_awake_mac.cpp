// macOS keep-awake: the "caffeinate" tool, told to keep the display and the system awake
// for as long as this process lives (-w), and terminated when the server stops.
#include <unistd.h>

#include <string>

#include "server/system/keep_awake_child.h"

namespace veralume {

std::unique_ptr<KeepAwake> make_keep_awake() {
  return std::make_unique<ChildKeepAwake>(
      "caffeinate", std::vector<std::string>{"-d", "-i", "-w", std::to_string(::getpid())});
}

}  // namespace veralume
