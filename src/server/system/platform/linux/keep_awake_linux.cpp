// Linux keep-awake: a logind inhibitor lock. "systemd-inhibit" holds a block on idle
// actions and system sleep for as long as the command it runs lives; the command waits for
// this process to end (tail --pid), so the lock never outlives the server, and stopping
// terminates both. Without systemd-inhibit, or without a login manager answering it, nothing
// happens. The X screen saver is not touched: viewer input through XTest already counts as
// activity.
#include <unistd.h>

#include <string>

#include "server/system/keep_awake_child.h"

namespace veralume {

std::unique_ptr<KeepAwake> make_keep_awake() {
  return std::make_unique<ChildKeepAwake>(
      "systemd-inhibit",
      std::vector<std::string>{"--what=idle:sleep", "--who=Veralume", "--why=Sharing the screen",
                               "--mode=block", "tail", "--pid=" + std::to_string(::getpid()), "-f",
                               "/dev/null"});
}

}  // namespace veralume
